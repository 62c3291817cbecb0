/*
 * webUpdate.h --
 *
 *    cui::WebUpdate: one check for a newer version of the product.  It
 *    decides whether a check is due, fetches the information page on a
 *    worker thread into a private temporary file, learns of the outcome
 *    through a command element in the local database ("/user/cmd/##/",
 *    operation "httpDownload", which no host service serves: the element is
 *    only the worker's way back to the main loop), records the outcome in
 *    the preferences and reports through exactly one of its two slots,
 *    after which the object has deleted itself.
 *
 *    The temporary file's stream stays with the check on the main thread
 *    (the element carries its path, never a pointer to be parsed back).
 *    The worker never touches the object.  Its fetch is bounded in all
 *    (time, sizes, redirects), so it always ends; when it then cannot
 *    record its status, it tells the main loop, and the check ends as
 *    "err_general".  Either way the element and the temporary file are gone
 *    when the slot is called.
 *
 *    Create it on the heap; do not use it after Run unless the outcome is
 *    known not to have arrived.  Empty or blocked slots, or slots whose
 *    target is gone, are not called; the object is deleted all the same.
 */
#pragma once

#include <stdio.h>

#include <string>

#include <sigc++/functors/slot.h>
#include <sigc++/trackable.h>

#include "cui/error.h"
#include "cui/prefs.h"
#include "http.h"
#include "vmdbxx/context.h"

namespace cui {

class WebUpdate : public sigc::trackable
{
public:
   /* noCheckDue, the error. */
   typedef sigc::slot<void, bool, const Error &> ErrorSlot;
   /* updateAvailable, information text, message, download address. */
   typedef sigc::slot<void, bool, const std::string &, const std::string &, const std::string &>
      DoneSlot;

   /* `kind`: the product kind, 0-6 (else cui::Error). */
   explicit WebUpdate(int kind);
   virtual ~WebUpdate();

   WebUpdate(const WebUpdate &) = delete;
   WebUpdate &operator=(const WebUpdate &) = delete;

   /* `force` skips the due test. */
   void Run(bool force, const ErrorSlot &onError, const DoneSlot &onDone);
   static void Start(int kind, bool force, const ErrorSlot &onError, const DoneSlot &onDone);

   const int kind;

private:
   struct ThreadData;

   bool DoAsyncUpdateCheck();
   /* The command element for `url` and the temporary file, in one commit;
    * its absolute path.  Throws vmdb::Error. */
   std::string PostDownloadCmd(const std::string &url);
   void OnStatusChanged();
   /* The worker could not record a status for `cmdPath`. */
   static int OnWorkerLost(void *cmdPath);
   static void ThreadMain(ThreadData *worker);
   void EndCheck(bool done, int errCode, bool statusKnown);
   void ReleaseCheck(FILE **stream, std::string *tempPath);
   void OnDone(bool update, const std::string &info, const std::string &message,
               const std::string &download);
   void OnError(bool noCheckDue, Prefs::WebUpdateStatus status);

   vmdb::Ref<vmdb::Context> mCtx;
   ErrorSlot mOnError;
   DoneSlot mOnDone;
   std::string mCmdPath;    // the element, absolute, with its trailing "/"
   std::string mTempPath;
   FILE *mStream;
};

} // namespace cui
