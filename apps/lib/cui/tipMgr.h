/*
 * tipMgr.h --
 *
 *    The tip of the day: the host keeps the tips, the user's preferences
 *    keep whether tips show at start-up and the number of the tip shown
 *    last.  One tip dialog at a time; "Next Tip" replaces its text.
 *
 *    Handlers are bound to the manager, so an answer that arrives after the
 *    manager is gone is dropped.
 */
#pragma once

#include <string>

#include <sigc++/trackable.h>

#include "cui/cui.h"
#include "vmdbxx/context.h"

namespace cui {

class DlgMgr;
class DlgTip;
class Host;

class TipMgr : public sigc::trackable
{
public:
   typedef sigc::slot<void, const std::string &, int> TipSlot;

   /* Unbound: it shows nothing until a bound manager is assigned to it. */
   explicit TipMgr(const std::string &locale = "");
   TipMgr(const vmdb::Ref<vmdb::Context> &ctx, DlgMgr *dlgMgr, Host *host,
          const std::string &locale);
   /* Takes the other's binding; an open tip dialog of this manager is
    * closed, the other's stays with it. */
   TipMgr &operator=(const TipMgr &other);
   TipMgr(const TipMgr &) = delete;
   ~TipMgr();

   /* Not forced, nothing is asked when tips are off at start-up. */
   void ShowTip(bool force);
   void RequestNextTip(int index, const CompletionSlot &onError, const TipSlot &onTip);

private:
   void OnTipReceived(const std::string &text, int index);
   void OnTipError(bool cancelled, const Error &error);
   void CreateDialog(const std::string &text);
   int OnDialogChoice();
   void OnDialogDestroyed();
   void CloseDialog();

   vmdb::Ref<vmdb::Context> mCtx;
   DlgMgr *mDlgMgr = nullptr;
   DlgTip *mDlg = nullptr;
   Host *mHost = nullptr;
   std::string mLocale;
};

} // namespace cui
