/*
 * hostRegisteredVM.h --
 *
 *    One machine of a host's inventory as cui::Host::GetRegisteredVMs
 *    reads it from the host's "vms/registeredvms/#/".
 */
#pragma once

#include <string>

#include "cui/host.h"
#include "cui/vm.h"

namespace cui {

struct Host::RegisteredVM {
   std::string name;       // "name/"
   std::string cfgPath;    // "cfgPath/"
   std::string vmdbPath;   // "vm/"
   VM::ExecState execState;
};

} // namespace cui
