/*
 * webUpdate.cpp --
 *
 *    The update check: starting it, its worker thread, and its end on the
 *    main loop.
 */

#include "cui/webUpdate.h"

#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include <glib.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/cui.h"
#include "cui/webUpdateInfo.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmdb.h"

namespace cui {

/* The command array in the local tree, and the operation no service serves. */
static const char kCmdArray[] = "/user/cmd/##/";
static const char kDownloadOp[] = "httpDownload";

/* The status words the worker writes, and the error code that says the
 * server had answered (with an error status or a malformed response). */
static const char kStatusDone[] = "done";
static const char kStatusError[] = "error";
static const int kErrCodeServerAnswered = 1;

/* Checks waiting for their worker, by command element.  Main thread only. */
static std::map<std::string, WebUpdate *> &
RunningChecks()
{
   // The map does not own the checks. ReleaseCheck takes an entry out before its object is
   // deleted, so a path found here leads to a live check.
   static std::map<std::string, WebUpdate *> running;
   return running;
}

// Once the thread runs, it owns this struct and ctx, and ThreadMain frees both. If the thread
// cannot start, DoAsyncUpdateCheck frees them.
struct WebUpdate::ThreadData {
   VmdbCtx *ctx;           // the worker's own context
   std::string cmdPath;    // the element, absolute
   std::string url;
   FILE *stream;           // not owned: the main thread closes it
   HttpLimits limits;      // read on the main thread
};

WebUpdate::WebUpdate(int kind)
   : kind(kind),
     mCtx(NewVmdbCtx()),
     mStream(nullptr)
{
   // A throw here leaves no object, so the destructor does not run and Start passes the error to
   // its caller without calling a slot.
   if (kind < 0 || kind >= kWebUpdateKindCount) {
      throw Error(Format("WebUpdate: no product kind %d", kind));
   }
}

// A check that ended normally has a null mStream, since ReleaseCheck cleared it, and nothing is
// left to do.
WebUpdate::~WebUpdate()
{
   /* Deleted while its worker runs (against the rules): leave nothing. */
   if (mStream != nullptr) {
      FILE *stream;
      std::string tempPath;
      ReleaseCheck(&stream, &tempPath);
      fclose(stream);
      unlink(tempPath.c_str());
   }
}

// Nobody else holds the new object: it deletes itself in OnDone or OnError, which may happen
// before this call returns.
void
WebUpdate::Start(int kind, bool force, const ErrorSlot &onError, const DoneSlot &onDone)
{
   (new WebUpdate(kind))->Run(force, onError, onDone);
}

void
WebUpdate::Run(bool force, const ErrorSlot &onError, const DoneSlot &onDone)
{
   mOnError = onError;
   mOnDone = onDone;
   if (!force) {
      bool due = true;
      try {
         due = WebUpdate_IsCheckDue();
      } catch (const Error &e) {
         // A failed test counts as due, so a broken preference cannot stop the checks.
         Log("WebUpdate: cannot tell whether a check is due (%s); checking\n", e.what());
      }
      if (!due) {
         // OnError deletes this object, so the return must follow at once.
         OnError(true, Prefs::DoneNone);
         return;
      }
   }
   bool started = false;
   try {
      started = DoAsyncUpdateCheck();
   } catch (const Error &e) {
      Log("WebUpdate: the check could not start: %s\n", e.what());
   }
   if (!started) {
      /* Whatever part of the check exists goes before the report. */
      FILE *stream;
      std::string tempPath;
      // The start can fail at any stage, so either part may be absent: no path if the temporary
      // file was not made, a path but no stream if fdopen failed.
      ReleaseCheck(&stream, &tempPath);
      if (stream != nullptr) {
         fclose(stream);
      }
      if (!tempPath.empty()) {
         unlink(tempPath.c_str());
      }
      OnError(false, Prefs::ErrGeneral);
   }
}

// True means that the worker runs and the outcome comes later. On false or an exception, the
// pieces made so far stay in the members for Run to release.
bool
WebUpdate::DoAsyncUpdateCheck()
{
   char *tempName = nullptr;
   int fd = Util_MakeSafeTemp(nullptr, &tempName);
   if (fd < 0) {
      Log("WebUpdate: no temporary file for the information page\n");
      return false;
   }
   mTempPath = tempName;
   free(tempName);
   // The worker writes the page through this stream and EndCheck parses it from the same one,
   // hence a mode for both. From here on fclose also closes fd.
   mStream = fdopen(fd, "w+");
   if (mStream == nullptr) {
      close(fd);
      return false;
   }
   const std::string url = WebUpdate_GetURL(kind, false);

   mCmdPath = PostDownloadCmd(url);
   // Entered before the thread exists, so OnWorkerLost can find the check however soon the worker
   // fails.
   RunningChecks()[mCmdPath] = this;
   /* Watched before the worker starts: no outcome can pass unseen. */
   mCtx[mCmdPath + "status/"].RegisterCallback(sigc::mem_fun(*this, &WebUpdate::OnStatusChanged),
                                               false);

   VmdbCtx *workerCtx = nullptr;
   if (Vmdb_CloneCtx(mCtx->GetVmdbCtx(), VMDB_CLONE_USER, &workerCtx) < 0) {
      Log("WebUpdate: no database context for the worker\n");
      return false;
   }
   ThreadData *worker = new ThreadData{workerCtx, mCmdPath, url, mStream, {}};
   Http_GetLimits(&worker->limits);
   try {
      // The thread is detached and gets the struct rather than this object, so it does not depend
      // on the check staying alive.
      std::thread(ThreadMain, worker).detach();
   } catch (const std::system_error &e) {
      Warning("WebUpdate: the worker thread could not start: %s\n", e.what());
      Vmdb_FreeCtx(workerCtx);
      delete worker;
      return false;
   }
   return true;
}

std::string
WebUpdate::PostDownloadCmd(const std::string &url)
{
   std::string element = mCtx->GetAbsPath(mCtx->NewArrayIndex(kCmdArray));
   // Callers append "status/" and the like directly to the result, so it must end in a slash.
   if (element.empty() || element.back() != '/') {
      element += '/';
   }
   // The transaction makes the operation and its arguments appear together.
   mCtx->BeginTransaction();
   try {
      mCtx[element + "op/"] = std::string(kDownloadOp);
      const std::string in = element + "op/" + kDownloadOp + "/in/";
      mCtx[in + "url/"] = url;
      mCtx[in + "filePath/"] = mTempPath;
      mCtx->EndTransaction(true);
   } catch (const Error &) {
      /* Leave no half-made element behind. */
      try {
         mCtx->EndTransaction(false);
         mCtx[element].LocalArrayUnset(true);
      } catch (const Error &) {
      }
      // Errors of the cleanup were swallowed above, so the caller gets the one that made the post
      // fail.
      throw;
   }
   return element;
}

void
WebUpdate::ThreadMain(ThreadData *worker)
{
   int answered = 0;
   // The stream is not used after the fetch: once the status is committed, the main thread may
   // close it.
   HttpResult result = Http_Fetch(worker->url.c_str(), worker->stream, &worker->limits, &answered);

   /* The element must still be there: a status written under a removed
    * element would bring back a stray one. */
   VmdbCtx *ctx = worker->ctx;
   bool recorded = false;
   if (Vmdb_SetCurrentPath(ctx, worker->cmdPath.c_str()) >= 0 &&
       Vmdb_BeginTransaction(ctx) >= 0) {
      // Status and error code go into one transaction, so the main thread does not see "error"
      // before its code. If any step fails, the transaction is ended without a commit and the
      // outcome counts as not recorded.
      VmdbResult r = Vmdb_PathExists(ctx, "op") == 0 ? VMDB_S_OK : VMDB_E_NOT_FOUND;
      if (r >= 0) {
         r = Vmdb_Set(ctx, "status", result == HTTP_OK ? kStatusDone : kStatusError);
      }
      if (r >= 0 && result != HTTP_OK) {
         r = Vmdb_SetInt(ctx, "status/error/errCode", answered);
      }
      recorded = Vmdb_EndTransaction(ctx, r >= 0) >= 0 && r >= 0;
   }
   if (!recorded) {
      // The idle callback moves the report to the main loop. It gets its own copy of the path,
      // because worker is deleted below, and OnWorkerLost frees that copy.
      g_idle_add(OnWorkerLost, new std::string(worker->cmdPath));
   }
   Vmdb_FreeCtx(ctx);
   delete worker;
}

int
WebUpdate::OnWorkerLost(void *data)
{
   std::unique_ptr<std::string> cmdPath(static_cast<std::string *>(data));
   // The check may have ended meanwhile, so it is looked up by path instead of through a pointer
   // that could dangle.
   auto it = RunningChecks().find(*cmdPath);
   if (it != RunningChecks().end()) {
      Warning("WebUpdate: the check %s could not record its outcome\n", cmdPath->c_str());
      it->second->EndCheck(false, 0, false);
   }
   return G_SOURCE_REMOVE;
}

void
WebUpdate::OnStatusChanged()
{
   vmdb::Ref<vmdb::Context> keep = mCtx;   // the check ends inside its own dispatch
   std::string status;
   try {
      status = (std::string)mCtx[mCmdPath + "status/"];
   } catch (const Error &) {
      return;   // the element is gone: the worker tells
   }
   // An empty status is no outcome yet, so the check goes on waiting.
   if (status.empty()) {
      return;
   }
   // If the code cannot be read it stays 0, and EndCheck then reports a connection error.
   int errCode = 0;
   if (status == kStatusError) {
      try {
         errCode = (int)mCtx[mCmdPath + "status/error/errCode/"];
      } catch (const Error &) {
      }
   }
   const bool known = status == kStatusDone || status == kStatusError;
   if (!known) {
      Log("WebUpdate: unknown status \"%s\" of %s\n", status.c_str(), mCmdPath.c_str());
   }
   EndCheck(status == kStatusDone, errCode, known);
}

// Hands the stream and the temporary file to the caller, who must close and unlink them. The
// members are cleared, so a second call yields a null stream and an empty path.
void
WebUpdate::ReleaseCheck(FILE **stream, std::string *tempPath)
{
   if (!mCmdPath.empty()) {
      RunningChecks().erase(mCmdPath);
      // The callback goes before the element, so that removing the element does not call
      // OnStatusChanged again.
      mCtx->UnregisterCallback(mCmdPath + "status/", nullptr);
      try {
         mCtx[mCmdPath].LocalArrayUnset(true);
      } catch (const Error &e) {
         Log("WebUpdate: could not remove %s: %s\n", mCmdPath.c_str(), e.what());
      }
      mCmdPath.clear();
   }
   *stream = mStream;
   *tempPath = mTempPath;
   mStream = nullptr;
   mTempPath.clear();
}

// Turns the result into one report and ends the object's life. For example, "error" with code 1
// goes to OnDone with no update, "error" with code 0 gives ErrConnect, and an unknown status or a
// page that fails to parse gives ErrGeneral.
void
WebUpdate::EndCheck(bool done, int errCode, bool statusKnown)
{
   FILE *stream;
   std::string tempPath;
   ReleaseCheck(&stream, &tempPath);

   enum { Answered, Unreachable, Failed } outcome = Failed;
   bool update = false;
   std::string info, message, download;
   if (statusKnown && done) {
      try {
         update = WebUpdate_ParseInfo(stream, kind, &info, &message, &download);
         outcome = Answered;
      } catch (const Error &e) {
         Log("WebUpdate: the information page could not be taken in: %s\n", e.what());
      }
   } else if (statusKnown) {
      /* An error status or an unreadable answer still came from the
       * server: no update. */
      outcome = errCode == kErrCodeServerAnswered ? Answered : Unreachable;
   }
   fclose(stream);
   // A file that is already gone is what was wanted, so ENOENT is not logged.
   if (unlink(tempPath.c_str()) != 0 && errno != ENOENT) {
      Log("WebUpdate: could not remove %s\n", tempPath.c_str());
   }

   if (outcome == Answered) {
      OnDone(update, info, message, download);
   } else {
      OnError(false, outcome == Unreachable ? Prefs::ErrConnect : Prefs::ErrGeneral);
   }
}

void
WebUpdate::OnDone(bool update, const std::string &info, const std::string &message,
                  const std::string &download)
{
   // The object is deleted when this scope ends, even if the slot throws, so callers must not
   // touch it afterwards. The slot is a member and has to be called before that.
   std::unique_ptr<WebUpdate> self(this);
   try {
      GetPrefs()->SetWebUpdateLastCheck((int64_t)::time(nullptr),
                                        update ? Prefs::DoneUpdates : Prefs::DoneNone);
   } catch (const Error &e) {
      Log("WebUpdate: the outcome was not recorded: %s\n", e.what());
   }
   if (!mOnDone.empty() && !mOnDone.blocked()) {
      mOnDone(update, info, message, download);
   }
}

void
WebUpdate::OnError(bool noCheckDue, Prefs::WebUpdateStatus status)
{
   std::unique_ptr<WebUpdate> self(this);
   std::string text;
   // Nothing was checked, so the stored time and status of the last check stay as they are. Real
   // failures are recorded below.
   if (noCheckDue) {
      text = GetLocalizedMsg("@&!*@*@(msg.cui.webUpdate.nocheck)No check due");
   } else {
      try {
         GetPrefs()->SetWebUpdateLastCheck((int64_t)::time(nullptr), status);
      } catch (const Error &e) {
         Log("WebUpdate: the outcome was not recorded: %s\n", e.what());
      }
      text = Prefs::GetWebUpdateStatusText(status);
   }
   if (!mOnError.empty() && !mOnError.blocked()) {
      mOnError(noCheckDue, Error(text));
   }
}

} // namespace cui
