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
#include <strings.h>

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
HostDeviceInfo *gLists[5];  // per kind from 400, newest first
bool (*gSupports)(int kind);

HostDeviceInfo **
ListOf(int kind)
{
   VERIFY(kind >= HOSTDEVICEINFO_CDROM && kind <= HOSTDEVICEINFO_SERIAL);
   return &gLists[kind - HOSTDEVICEINFO_CDROM];
}

HostDeviceInfoFn
SlotOf(const HostDeviceInfoCallbacks *cb, int kind, bool added)
{
   switch (kind) {
   case HOSTDEVICEINFO_CDROM:
      return added ? cb->cdromAdded : cb->cdromRemoved;
   case HOSTDEVICEINFO_DISK:
      return added ? cb->diskAdded : cb->diskRemoved;
   case HOSTDEVICEINFO_FLOPPY:
      return added ? cb->floppyAdded : cb->floppyRemoved;
   case HOSTDEVICEINFO_GENERIC_SCSI:
      return added ? cb->genericSCSIAdded : cb->genericSCSIRemoved;
   default:
      return added ? cb->serialAdded : cb->serialRemoved;
   }
}

/* Every listener's slot gets a copy of the one-entry `entry`. */
void
Notify(int kind, bool added, const HostDeviceInfo *entry)
{
   for (CallbackNode *n = gCallbacks; n != NULL; n = n->next) {
      HostDeviceInfoFn slot = SlotOf(n->callbacks, kind, added);
      if (slot != NULL) {
         slot(n->callbacks->clientData, HostDeviceInfo_CopyList(entry));
      }
   }
}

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
   if (!gInitialized || gSupports == NULL || !gSupports(kind)) {
      return false;
   }
   *list = HostDeviceInfo_CopyList(*ListOf(kind));
   return true;
}

void
HALDeviceAdded(int kind, const char *device, const char *udi, bool isSCSI)
{
   HostDeviceInfo **list = ListOf(kind);
   for (HostDeviceInfo *e = *list; e != NULL; e = e->next) {
      if (e->halId != NULL && strcasecmp(e->halId, udi) == 0) {
         return;
      }
   }
   HostDeviceInfo *entry = HostDeviceInfo_NewEntry(device, *list);
   entry->halId = UTIL_STRDUP(udi);
   entry->isSCSI = isSCSI;
   *list = entry;
   HostDeviceInfo *one = HostDeviceInfo_NewEntry(device, NULL);
   one->halId = UTIL_STRDUP(udi);
   one->isSCSI = isSCSI;
   Notify(kind, true, one);
   HostDeviceInfo_FreeList(one);
}

void
HALDeviceRemoved(const char *udi)
{
   static const int order[] = {HOSTDEVICEINFO_CDROM, HOSTDEVICEINFO_FLOPPY, HOSTDEVICEINFO_DISK,
                               HOSTDEVICEINFO_GENERIC_SCSI, HOSTDEVICEINFO_SERIAL};
   for (int kind : order) {
      for (HostDeviceInfo **link = ListOf(kind); *link != NULL; link = &(*link)->next) {
         HostDeviceInfo *e = *link;
         if (e->halId != NULL && strcasecmp(e->halId, udi) == 0) {
            *link = e->next;
            e->next = NULL;
            Notify(kind, false, e);
            HostDeviceInfo_FreeList(e);
            return;
         }
      }
   }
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
