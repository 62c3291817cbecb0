/*
 * cmd.cpp --
 *
 *    Commands: build the element in one transaction, follow its status,
 *    remove it at the end.
 */

#include "vmdbLayout/cmd.h"

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbLayout/layoutAssert.h"
#include "vmdbxx/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

// Runs one command from its reserved element to its removal. The constructor opens a transaction
// that stays open while the caller fills in the inputs, and Invoke commits it. From then on
// changes of the status node drive OnVmdbStatus, which passes on progress or ends the command.
// Failures go through Fail, and both endings meet in Completed.
static const char kUnit[] = LAYOUT_UNIT("cmd");

CmdImpl::CmdImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath,
                 const std::string &op)
   : IoSides(parent)
{
   LAYOUT_ASSERT(kUnit, !arrayPath.empty() && arrayPath[0] == '/');

   // Kept absolute because OpenSides may move the current paths of both contexts. With op "query"
   // the sides are op/query/in/ and op/query/out/ below this path.
   path = inCtx->GetAbsPath(inCtx->NewArrayIndex(arrayPath));

   OpenSides(path + "op/" + op + "/");

   inCtx->BeginTransaction();
   inCtx[path + "op/"] = vmdb::Value(op);
}

CmdImpl::~CmdImpl() = default;

void
CmdImpl::Invoke()
{
   Cmd self(this);   // a failed commit may complete, and so release, us

   // Registered before the commit, so that a status set in answer to it is not missed.
   outCtx[path + "status/"].RegisterCallback(sigc::mem_fun(*this, &CmdImpl::OnVmdbStatus),
                                             false);
   // Sent before the commit, because a failed commit runs Completed at once and listeners must
   // know the command by then.
   invokedSignal.emit(Cmd(this));
   try {
      inCtx->EndTransaction(true);
   } catch (const vmdb::Error &e) {
      Fail(e);
   }
}

bool
CmdImpl::CanCancel()
{
   return outCtx[path + "allowCancel/"];
}

void
CmdImpl::Cancel()
{
   inCtx[path + "cancel/"] = vmdb::Value(true);
}

void
CmdImpl::OnVmdbStatus()
{
   Cmd self(this);   // completion drops the manager's reference

   try {
      std::string status = outCtx[path + "status/"];
      if (status == "inProgress") {
         int percent = outCtx[path + "status/inProgress/percentDone/"];
         progressSignal.emit(Cmd(this), percent);
      } else if (status == "done") {
         doneSignal.emit(Cmd(this));
         Completed();
      } else if (status == "error") {
         int code = outCtx[path + "status/error/errCode/"];
         std::string msg = outCtx[path + "status/error/errMsg/"];
         throw vmdb::Error(code, msg);
      } else if (status.empty()) {
         Log("vmdbLayout::rpc::CmdImpl::OnVmdbStatus: status unset\n");
         throw vmdb::Error(VMDB_E_CANCELLED);
      } else {
         LAYOUT_NOT_IMPLEMENTED(kUnit);
      }
   } catch (const vmdb::Error &e) {
      Fail(e);
   }
}

void
CmdImpl::Abandon(const vmdb::Error &error)
{
   Cmd self(this);   // completion drops the manager's reference
   Fail(error);
}

void
CmdImpl::Fail(const vmdb::Error &error)
{
   errorSignal.emit(error);
   Completed();
}

void
CmdImpl::Completed()
{
   // The callback goes first: removing the element empties the status, which OnVmdbStatus would
   // take for a cancellation, ending the command a second time.
   outCtx->UnregisterCallback(path + "status/", nullptr);
   try {
      inCtx[path].LocalArrayUnset(true);
   } catch (const vmdb::Error &e) {
      if (e.GetCode() != VMDB_E_ONE_OF && e.GetCode() != VMDB_E_STALE) {
         Warning("vmdbLayout::rpc::CmdImpl::Completed: unset of %s failed: %d %s\n",
                 path.c_str(), e.GetCode(), e.what());
      }
   }
   completedSignal.emit(Cmd(this));
}

} // namespace rpc
} // namespace vmdbLayout
