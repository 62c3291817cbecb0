/*
 * quillanCallbacks.cpp --
 *
 *    The caller's callbacks: four process-wide lists of functions, one per
 *    callback type, in registration order, each function at most once.
 *    They run on the thread that drives the library, inside its waits and
 *    its handling of the VM process's messages.
 */

#include <algorithm>
#include <vector>

#include "quillanInt.h"
#include "runtimeHooks.h"

#define QUILLAN_FILE_TAG "F(2112)"

namespace {

std::vector<QuillanVMCallback> gCallbacks[QUILLAN_CALLBACK_TYPES];

} // namespace

bool
Quillan_VMRegisterCallback(int type, QuillanVMCallback fn)
{
   if (type < 0 || type >= QUILLAN_CALLBACK_TYPES) {
      Warning("Quillan_VMRegisterCallback: Invalid callback type\n");
      return false;
   }
   std::vector<QuillanVMCallback> &list = gCallbacks[type];
   if (std::find(list.begin(), list.end(), fn) != list.end()) {
      Warning("Quillan_VMRegisterCallback: Callback already registered\n");
      return false;
   }
   list.push_back(fn);
   return true;
}

bool
Quillan_VMUnregisterCallback(int type, QuillanVMCallback fn)
{
   if (type < 0 || type >= QUILLAN_CALLBACK_TYPES) {
      Warning("Quillan_VMUnregisterCallback: Invalid callback type\n");
      return false;
   }
   std::vector<QuillanVMCallback> &list = gCallbacks[type];
   auto it = std::find(list.begin(), list.end(), fn);
   if (it == list.end()) {
      Warning("Quillan_VMUnregisterCallback: Callback not found.\n");
      return false;
   }
   list.erase(it);
   return true;
}

void
QuillanRunCallbacks(int type, QuillanVM *vm, void *record)
{
   QUILLAN_ASSERT(type >= 0 && type < QUILLAN_CALLBACK_TYPES);
   // A callback may register or unregister: run the list as it was.
   std::vector<QuillanVMCallback> list = gCallbacks[type];
   for (QuillanVMCallback fn : list) {
      fn(vm, record);
      if (!QuillanVMIsUp(vm)) {
         Warning("Lost connection to ruk while issuing Quillan callbacks.\n");
         return;
      }
   }
}
