/*
 * job.cpp --
 *
 *    Jobs: inputs written at once, started through "run", followed through
 *    their status, removed at the end.
 */

#include "vmdbLayout/job.h"

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbLayout/layoutAssert.h"
#include "vmdbxx/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

// Runs one job: the constructor reserves the element and opens its sides, Run commits the start
// flag, and OnVmdbStatus follows the status until Completed removes the element. Unlike a command,
// a job opens no transaction before Run, so its inputs are not held back until the start. Cancel
// only writes a flag; the outcome still comes through the status.
static const char kUnit[] = LAYOUT_UNIT("job");

JobImpl::JobImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath)
   : IoSides(parent)
{
   LAYOUT_ASSERT(kUnit, !arrayPath.empty() && arrayPath[0] == '/');

   path = inCtx->GetAbsPath(inCtx->NewArrayIndex(arrayPath));
   OpenSides(path);
}

JobImpl::~JobImpl() = default;

void
JobImpl::Run()
{
   // A failed commit ends the job inside this method, and a completedSignal listener may then drop
   // the last other reference.
   Job self(this);

   outCtx[path + "status/"].RegisterCallback(sigc::mem_fun(*this, &JobImpl::OnVmdbStatus),
                                             false);
   inCtx->BeginTransaction();
   inCtx[path + "run/"] = vmdb::Value(true);
   // Emitted before the commit, so listeners hear of the start before a failure can complete the
   // job.
   startedSignal.emit(Job(this));
   try {
      inCtx->EndTransaction(true);
   } catch (const vmdb::Error &e) {
      Fail(e);
   }
}

bool
JobImpl::CanCancel()
{
   return outCtx[path + "allowCancel/"];
}

void
JobImpl::Cancel()
{
   inCtx[path + "cancel/"] = vmdb::Value(true);
}

void
JobImpl::OnVmdbStatus()
{
   Job self(this);

   try {
      std::string status = outCtx[path + "status/"];
      if (status == "progress") {
         // The percentage is the value of the status/progress/ node itself: 40 there is emitted as
         // 40.
         int percent = outCtx[path + "status/progress/"];
         progressSignal.emit(Job(this), percent);
      } else if (status == "done") {
         doneSignal.emit(Job(this));
         Completed();
      } else if (status == "canceled") {
         throw vmdb::Error(VMDB_E_CANCELLED);
      } else if (status == "error") {
         std::string text = outCtx[path + "status/error/text/"];
         throw vmdb::Error(text);
      } else if (status.empty()) {
         Log("vmdbLayout::rpc::JobImpl::OnVmdbStatus: status unset\n");
         throw vmdb::Error(VMDB_E_CANCELLED);
      } else {
         LAYOUT_NOT_IMPLEMENTED(kUnit);
      }
   } catch (const vmdb::Error &e) {
      Fail(e);
   }
}

void
JobImpl::Fail(const vmdb::Error &error)
{
   errorSignal.emit(error);
   Completed();
}

void
JobImpl::Completed()
{
   // Must come before the unset, which would otherwise return as an empty status and report a
   // cancellation after the real outcome.
   outCtx->UnregisterCallback(path + "status/", nullptr);
   try {
      inCtx[path].Unset();
   } catch (const vmdb::Error &e) {
      switch (e.GetCode()) {
      case VMDB_E_ONE_OF:
      case VMDB_E_STALE:
      case VMDB_E_PIPE:
      case VMDB_E_PIPE_READ_FAILED:
      case VMDB_E_ACCESS:
         break;   // the machine or its connection is gone: nothing to remove
      default:
         Warning("vmdbLayout::rpc::JobImpl::Completed: unset of %s failed: %d %s\n",
                 path.c_str(), e.GetCode(), e.what());
      }
   }
   // Reached even when the unset fails, so listeners can let the job go.
   completedSignal.emit(Job(this));
}

} // namespace rpc
} // namespace vmdbLayout
