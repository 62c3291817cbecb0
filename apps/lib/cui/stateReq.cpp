/*
 * Creates a request seeded with the state's committed values, leaving its editing and sending to
 * the caller.
 */
#include "cui/stateReq.h"

#include "cui/cui.h"
#include "vmdbLayout/rpcMgr.h"

namespace cui {

vmdbLayout::rpc::Req
NewStateReq(const std::string &state)
{
   vmdbLayout::rpc::Req req = GetRpcMgr()->NewReq(state + "req/#/");
   req->CopyValues(state + "val/");
   return req;
}

} // namespace cui
