/*
 * hal.cpp --
 *
 *    The HAL front end: the start, the per-kind lists HAL reports and the
 *    listeners its hot-plug notices go to.  The version back ends load the
 *    HAL client libraries at run time; where they are absent (as on hosts
 *    without the HAL daemon) the start fails and the scans serve.
 */

#include <dlfcn.h>
#include <stdlib.h>

#include "hostDeviceInfoInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

struct CallbackNode {
   HostDeviceInfoCallbacks *callbacks;
   CallbackNode *next;
};

bool gInitialized;
CallbackNode *gCallbacks;   // most recently registered first

bool
HALLoad(const char *library)
{
   void *handle = dlopen(library, RTLD_LAZY);
   if (handle == NULL) {
      return false;
   }
   // The library is there, but no version back end speaks to it.
   Log("HAL: %s found, but this build has no back end for it.\n", library);
   dlclose(handle);
   return false;
}

} // namespace

bool
HALInit(bool notify)
{
   (void)notify;
   VERIFY(!gInitialized);
   if (!HALLoad("libhal.so.0") && !HALLoad("libhal.so.1")) {
      return false;
   }
   gInitialized = true;
   return true;
}

bool
HALIsInitialized(void)
{
   return gInitialized;
}

bool
HALGetList(int kind, HostDeviceInfo **list)
{
   (void)kind;
   (void)list;
   return false;
}

void
HostDeviceInfo_AddCallbacks(HostDeviceInfoCallbacks *callbacks)
{
   VERIFY(callbacks != NULL);
   CallbackNode *node = (CallbackNode *)Util_SafeCalloc(1, sizeof *node);
   node->callbacks = callbacks;
   node->next = gCallbacks;
   gCallbacks = node;
}

void
HostDeviceInfo_RemoveCallbacks(HostDeviceInfoCallbacks *callbacks)
{
   for (CallbackNode **link = &gCallbacks; *link != NULL; link = &(*link)->next) {
      if ((*link)->callbacks == callbacks) {
         CallbackNode *node = *link;
         *link = node->next;
         free(node);
         return;
      }
   }
   Log("HALRemoveCallbacks: Attempted to remvoe a callback that wasn't set.\n");
   Panic("HALRemoveCallbacks: unknown listener\n");
}
