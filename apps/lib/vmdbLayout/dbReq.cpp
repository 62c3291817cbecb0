/*
 * dbReq.cpp --
 *
 *    Mount requests: the database reports done, or error with its code.
 */

#include "vmdbLayout/dbReq.h"

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbLayout/layoutAssert.h"
#include "vmdbxx/proxyContext.h"

namespace vmdbLayout {
namespace rpc {

// Turns the status of a mount request into the request's outcome. "done" emits doneSignal and
// completes the request, while an error or an emptied status is thrown and caught within
// OnVmdbStatus, so that both end in Fail. Check CanCancel before calling Cancel.
static const char kUnit[] = LAYOUT_UNIT("dbReq");

DbReqImpl::DbReqImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath)
   : ReqImpl(parent, arrayPath)
{
}

DbReqImpl::~DbReqImpl() = default;

bool
DbReqImpl::CanCancel()
{
   return false;
}

void
DbReqImpl::Cancel()
{
   LAYOUT_NOT_REACHED(kUnit);
}

void
DbReqImpl::OnVmdbStatus()
{
   // Keeps the request alive until this method returns, even if completion drops the other
   // references.
   Req self(this);

   try {
      std::string status = ctx["status/"];
      if (status == "done") {
         doneSignal.emit();
         Completed();
      } else if (status == "error") {
         int code = ctx["status/error/"];
         throw vmdb::Error(code);
      } else if (status.empty()) {
         Warning("vmdbLayout::rpc::DbReqImpl::OnVmdbStatus: status unset\n");
         throw vmdb::Error(VMDB_E_CANCELLED);
      } else {
         LAYOUT_NOT_IMPLEMENTED(kUnit);
      }
   } catch (const vmdb::Error &e) {
      Fail(e);
   }
}

} // namespace rpc
} // namespace vmdbLayout
