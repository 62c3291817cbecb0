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

static const char kUnit[] = LAYOUT_UNIT("cmd");

/*
 * Whether the schema declares `absPath`.  The command element is only
 * reserved when this is asked, so asking whether the node exists as data
 * would always answer no.
 */
static bool
IsDeclared(const vmdb::Ref<vmdb::Context> &ctx, const std::string &absPath)
{
   VmdbResult res = Vmdb_IsUndeclaredPath(ctx->GetVmdbCtx(), absPath.c_str());
   if (res < 0) {
      throw vmdb::Error(res);
   }
   return res == 0;
}

/* The pointer with one more reference, for a new handle. */
static CmdImpl *
Hold(CmdImpl *impl)
{
   LAYOUT_ASSERT(kUnit, impl != nullptr);
   impl->IncRef();
   return impl;
}

Cmd::Cmd(CmdImpl *impl)
   : vmdb::Ref<CmdImpl>(Hold(impl))
{
}

vmdb::ProxyContext
Cmd::In(const std::string &name) const
{
   return (*this)->In(name);
}

vmdb::ProxyContext
Cmd::In(const char *name) const
{
   return (*this)->In(name);
}

vmdb::ProxyContext
Cmd::Out(const std::string &name) const
{
   return (*this)->Out(name);
}

vmdb::ProxyContext
Cmd::Out(const char *name) const
{
   return (*this)->Out(name);
}

CmdImpl::CmdImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath,
                 const std::string &op)
   : inCtx(parent->NewChild(9)),
     outCtx(inCtx->NewChild(15)),
     hasIn(false),
     hasOut(false)
{
   LAYOUT_ASSERT(kUnit, !arrayPath.empty() && arrayPath[0] == '/');

   path = inCtx->GetAbsPath(inCtx->NewArrayIndex(arrayPath));

   std::string opPath = path + "op/" + op + "/";
   if (IsDeclared(inCtx, opPath + "in/")) {
      hasIn = true;
      inCtx->SetCurrentPath(opPath + "in/");
   }
   if (IsDeclared(outCtx, opPath + "out/")) {
      hasOut = true;
      outCtx->SetCurrentPath(opPath + "out/");
   }

   inCtx->BeginTransaction();
   inCtx[path + "op/"] = vmdb::Value(op);
}

CmdImpl::~CmdImpl() = default;

vmdb::ProxyContext
CmdImpl::In(const std::string &name)
{
   if (!hasIn) {
      throw vmdb::Error(VMDB_E_INVALID_PATH);
   }
   return inCtx[name];
}

vmdb::ProxyContext
CmdImpl::Out(const std::string &name)
{
   if (!hasOut) {
      throw vmdb::Error(VMDB_E_INVALID_PATH);
   }
   return outCtx[name];
}

void
CmdImpl::Invoke()
{
   Cmd self(this);   // a failed commit may complete, and so release, us

   outCtx[path + "status/"].RegisterCallback(sigc::mem_fun(*this, &CmdImpl::OnVmdbStatus),
                                             false);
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
CmdImpl::Fail(const vmdb::Error &error)
{
   errorSignal.emit(error);
   Completed();
}

void
CmdImpl::Completed()
{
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
