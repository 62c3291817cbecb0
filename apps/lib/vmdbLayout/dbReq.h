/*
 * dbReq.h --
 *
 *    vmdbLayout::rpc::DbReqImpl: a mount request of a database connection
 *    (an element of a connection's "type/sub/mountState/req/#/").  It is
 *    posted and retried like any request; its status says only "done" or
 *    "error", the latter with the database result code in "status/error/".
 *    A mount request cannot be cancelled.
 */
#pragma once

#include "vmdbLayout/req.h"

namespace vmdbLayout {
namespace rpc {

class DbReqImpl : public ReqImpl
{
public:
   DbReqImpl(const vmdb::Ref<vmdb::Context> &parent, const std::string &arrayPath);
   ~DbReqImpl() override;

   bool CanCancel() override;
   /* Stops the program: the database offers no cancellation. */
   void Cancel() override;

protected:
   void OnVmdbStatus() override;
};

} // namespace rpc
} // namespace vmdbLayout
