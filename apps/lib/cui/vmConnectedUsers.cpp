/*
 * vmConnectedUsers.cpp --
 *
 *    cui::VM's list of the users of the machine's display: one entry per
 *    remote-display connection in the database's order, and the local
 *    owner of the display last.  Built afresh on every call.
 */

#include "cui/vm.h"

#include "vmdbxx/childIter.h"

namespace cui {

std::vector<VM::ConnectedUser>
VM::GetConnectedUsers()
{
   std::vector<ConnectedUser> users;
   for (vmdb::ChildIter it = ctx["ruk/connections/#"].Children(); it; ++it) {
      std::string user = ctx[*it + "username/"];
      std::string address = ctx[*it + "ipAddress/"];
      users.emplace_back(user, address);
   }
   if (ctx->IsSet("ruk/localDuzOwner/")) {
      users.emplace_back(GetLocalizedMsg("@&!*@*@(msg.cui.VM.localUser)Local user"),
                         GetLocalizedMsg("@&!*@*@(msg.cui.VM.localHost)Localhost"));
   }
   return users;
}

} // namespace cui
