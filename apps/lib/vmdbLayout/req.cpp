/*
 * req.cpp --
 *
 *    Requests: post through the node's "new", wait for it when it is taken,
 *    follow the element's status, remove the element at the end.
 */

#include "vmdbLayout/req.h"

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbWalk.h"
#include "vmdbLayout/layoutAssert.h"
#include "vmdbxx/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

// Gathers the caller's writes in a transaction that the constructor opens, then posts them in one
// commit together with the element's own path in "new". From there database callbacks drive the
// object: one on the status word, which leads to progress, done or error, and one on "new", which
// serves a request waiting to be built again. Fail decides between waiting and reporting. Done,
// error and retry all end in Completed, which lets the manager drop its hold.
static const char kUnit[] = LAYOUT_UNIT("req");
static const char kNew[] = "../../new/";
static const char kStatus[] = "status/";

/* The pointer with one more reference, for a new handle. */
static ReqImpl *
Hold(ReqImpl *impl)
{
   LAYOUT_ASSERT(kUnit, impl != nullptr);
   // The base class takes the pointer over without counting it, so the new handle's reference has
   // to be added here first.
   impl->IncRef();
   return impl;
}

Req::Req(ReqImpl *impl)
   : vmdb::Ref<ReqImpl>(Hold(impl))
{
}

vmdb::ProxyContext
Req::operator[](const std::string &name) const
{
   return (**this)[name];
}

vmdb::ProxyContext
Req::operator[](const char *name) const
{
   return (**this)[name];
}

ReqImpl::ReqImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath)
   : ctx(parent->NewChild(9))
{
   LAYOUT_ASSERT(kUnit, !arrayPath.empty() && arrayPath[0] == '/');
   // The element becomes the current path, so relative names such as "status/" and "val/" resolve
   // inside it.
   ctx->SetCurrentPath(ctx->GetAbsPath(ctx->NewArrayIndex(arrayPath)));
   ctx->BeginTransaction();
}

ReqImpl::~ReqImpl() = default;

vmdb::ProxyContext
ReqImpl::operator[](const std::string &name)
{
   return ctx[name];
}

void
ReqImpl::CopyValues(const std::string &valPath)
{
   VmdbResult res = Vmdb_CopyValuesIntoTransaction(ctx->GetVmdbCtx(), ctx->GetVmdbCtx(),
                                                   valPath.c_str(), "val/");
   if (res < 0) {
      throw vmdb::Error(res);
   }
}

std::string
ReqImpl::GetPath()
{
   return ctx->GetCurrentPath();
}

// True means the transaction was dropped and the watch on "new" stays. False means both are still
// open, and the caller has to finish them.
bool
ReqImpl::CheckNewBusy()
{
   LAYOUT_ASSERT(kUnit, !Vmdb_IsOutsideTransaction(ctx->GetVmdbCtx()));
   ctx[kNew].RegisterCallback(sigc::mem_fun(*this, &ReqImpl::OnNewChanged), false);
   if (ctx[kNew] != std::string()) {
      ctx->EndTransaction(false);
      return true;
   }
   return false;
}

void
ReqImpl::Submit()
{
   // Completed makes the manager drop its reference, perhaps the last one, while this call is
   // still running.
   Req self(this);

   ctx[kStatus].RegisterCallback(sigc::mem_fun(*this, &ReqImpl::OnVmdbStatus), false);
   if (CheckNewBusy()) {
      // Nobody could build the request again, so it ends by exception before submittedSignal: the
      // manager never lists it and completedSignal stays silent.
      if (retrySignal.empty()) {
         ctx->UnregisterCallback(kNew, nullptr);
         ctx->UnregisterCallback(kStatus, nullptr);
         throw vmdb::Error(VMDB_E_STALE);
      }
      submittedSignal.emit(Req(this));
      return;
   }
   ctx->UnregisterCallback(kNew, nullptr);
   ctx[kNew] = vmdb::Value(ctx->GetCurrentPath());
   // Comes before the commit because a failed commit can run straight into Completed, and the
   // manager must be connected to completedSignal by then.
   submittedSignal.emit(Req(this));
   try {
      ctx->EndTransaction(true);
   } catch (const vmdb::Error &e) {
      Fail(e);
   }
}

void
ReqImpl::Fail(const vmdb::Error &error)
{
   if (error.GetCode() == VMDB_E_STALE && !retrySignal.empty()) {
      ScheduleRetry();
      return;
   }
   errorSignal.emit(error);
   Completed();
}

void
ReqImpl::ScheduleRetry()
{
   try {
      ctx->BeginTransaction();
      if (CheckNewBusy()) {
         return;
      }
      /* Free already: touch it so that the watch fires from the loop. */
      ctx[kNew].Unset();
      ctx->EndTransaction(true);
   } catch (const vmdb::Error &e) {
      // The error may have struck before the commit closed the transaction; an open one would
      // swallow the unset in Completed.
      if (!Vmdb_IsOutsideTransaction(ctx->GetVmdbCtx())) {
         Vmdb_EndTransaction(ctx->GetVmdbCtx(), false);
      }
      if (e.GetCode() == VMDB_E_STALE) {
         return;   // "new" changed under us: the watch reports it
      }
      /* The watch must go with the request, or a later change of "new"
       * would complete it a second time. */
      ctx->UnregisterCallback(kNew, nullptr);
      errorSignal.emit(e);
      Completed();
   }
}

void
ReqImpl::OnNewChanged()
{
   Req self(this);

   try {
      if (ctx[kNew].IsSet()) {
         return;
      }
   } catch (const vmdb::Error &e) {
      /* The node went (for example with its connection): nothing to wait
       * for any more. */
      ctx->UnregisterCallback(kNew, nullptr);
      errorSignal.emit(e);
      Completed();
      return;
   }
   ctx->UnregisterCallback(kNew, nullptr);
   retrySignal.emit();
   Completed();
}

void
ReqImpl::OnVmdbStatus()
{
   Req self(this);

   try {
      std::string status = ctx[kStatus];
      if (status == "progress") {
         int percent = ctx["status/progress/"];
         progressSignal.emit(Req(this), percent);
      } else if (status == "done") {
         // A vmdb::Error thrown by a done slot reaches the catch below, so the request then ends
         // through Fail.
         doneSignal.emit();
         Completed();
      } else if (status == "canceled") {
         throw vmdb::Error(VMDB_E_CANCELLED);
      } else if (status == "error") {
         std::string text = ctx["status/error/text/"];
         throw vmdb::Error(text);
      } else if (status.empty()) {
         Log("vmdbLayout::rpc::ReqImpl::OnVmdbStatus: status unset\n");
         throw vmdb::Error(VMDB_E_CANCELLED);
      } else {
         LAYOUT_NOT_IMPLEMENTED(kUnit);
      }
   } catch (const vmdb::Error &e) {
      Fail(e);
   }
}

bool
ReqImpl::CanCancel()
{
   return ctx["allowCancel/"];
}

void
ReqImpl::Cancel()
{
   // Before Submit this write joins the open transaction and is posted with the values.
   ctx["cancel/"] = vmdb::Value(true);
}

void
ReqImpl::Completed()
{
   // With the watch still in place, unsetting the element could report an empty status, which
   // OnVmdbStatus takes for a cancellation.
   ctx->UnregisterCallback(kStatus, nullptr);
   std::string path;
   try {
      path = ctx->GetCurrentPath();
      ctx[path].Unset();
   } catch (const vmdb::Error &e) {
      if (e.GetCode() != VMDB_E_ONE_OF && e.GetCode() != VMDB_E_STALE) {
         Warning("vmdbLayout::rpc::ReqImpl::Completed: unset of %s failed: %d %s\n",
                 path.c_str(), e.GetCode(), e.what());
      }
   }
   completedSignal.emit(Req(this));
}

} // namespace rpc
} // namespace vmdbLayout
