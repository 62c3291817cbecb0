/*
 * hal.cpp --
 *
 *    The HAL front end: the start, the per-kind lists HAL reports and the
 *    listeners its hot-plug notices go to.  The version back ends
 *    (hal-0.4.cpp, hal-0.5.cpp) load the HAL client libraries at run time;
 *    where they are absent (as on hosts without the HAL daemon) the start
 *    fails and the scans serve.
 */

#include <dlfcn.h>
#include <stdlib.h>
#include <strings.h>

#include "hostDeviceInfoInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Keeps one list of devices per kind, fed by a version back end through HALReportStorage,
// HALDeviceAdded and HALDeviceRemoved, and passes each change on to the registered listeners.
// HALInit picks the back end and must succeed before HALGetList hands out a list. Entries are
// identified by their HAL UDI, compared without case. What goes to a listener or a scan is a copy,
// so the lists stay owned by this code. The state is plain globals with no locking.
struct CallbackNode {
   HostDeviceInfoCallbacks *callbacks;
   CallbackNode *next;
};

bool gInitialized;
CallbackNode *gCallbacks;   // most recently registered first
HostDeviceInfo *gLists[5];  // per kind from 400, newest first
// Set by HALInit together with gInitialized. It tells which kinds the chosen back end covers, so
// that HALGetList can refuse the others and leave them to the scans.
bool (*gSupports)(int kind);

HostDeviceInfo **
ListOf(int kind)
{
   // The range check keeps the index inside the five slots: kind 400 gives gLists[0] and 404 gives
   // gLists[4].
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
Supports04(int kind)
{
   return kind >= HOSTDEVICEINFO_CDROM && kind <= HOSTDEVICEINFO_GENERIC_SCSI;
}

bool
Supports05(int kind)
{
   return kind >= HOSTDEVICEINFO_CDROM && kind <= HOSTDEVICEINFO_FLOPPY;
}

} // namespace

bool
HALInit(bool notify)
{
   VERIFY(!gInitialized);
   // 0.4 is tried first and 0.5 only when that start fails. When both fail gInitialized stays
   // false, so a later HALInit passes its check.
   if (HAL04Init(notify)) {
      gSupports = Supports04;
   } else if (HAL05Init(notify)) {
      gSupports = Supports05;
   } else {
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

// Returning false leaves *list untouched and sends the caller to its own scan. The stored list is
// newest first and HostDeviceInfo_CopyList reverses what it copies, so the caller gets discovery
// order.
bool
HALGetList(int kind, HostDeviceInfo **list)
{
   if (!gInitialized || gSupports == NULL || !gSupports(kind)) {
      return false;
   }
   *list = HostDeviceInfo_CopyList(*ListOf(kind));
   return true;
}

void *
HALOpenLibrary(const char *caller, const char *name)
{
   void *library = dlopen(name, RTLD_LAZY);
   if (library == NULL) {
      Log("%s: Could not dlopen %s.\n", caller, name);
   }
   return library;
}

void *
HALSymbol(void *library, const char *name)
{
   void *symbol = dlsym(library, name);
   if (symbol == NULL) {
      Log("HAL: Could not load %s.\n", name);
   }
   return symbol;
}

void
HALReportStorage(const char *udi, const char *driveType, const char *device,
                 bool (*parentOnBus)(const char *udi, const char *bus))
{
   if (driveType == NULL || device == NULL) {
      Log("HAL: %s has no drive type or block device; skipped.\n", udi);
      return;
   }
   if (strcasecmp(driveType, "floppy") == 0) {
      HALDeviceAdded(HOSTDEVICEINFO_FLOPPY, device, udi, false);
      return;
   }
   int kind = strcasecmp(driveType, "cdrom") == 0  ? HOSTDEVICEINFO_CDROM
              : strcasecmp(driveType, "disk") == 0 ? HOSTDEVICEINFO_DISK
                                                   : 0;
   if (kind == 0) {
      return;
   }
   /*
    * Only the two buses a virtual machine's drives can stand for are told
    * apart; a drive on any other bus is passed through as SCSI, the form
    * that reaches it by its generic node.
    */
   bool ide = parentOnBus(udi, "ide");
   // The second lookup is made only for a drive that is not on IDE and affects the log alone: on
   // "scsi" or on neither bus, the flag passed is true.
   if (!ide && !parentOnBus(udi, "scsi")) {
      Log("HAL: %s is on neither the IDE nor the SCSI bus; listed as SCSI.\n", device);
   }
   HALDeviceAdded(kind, device, udi, !ide);
}

void
HALDeviceAdded(int kind, const char *device, const char *udi, bool isSCSI)
{
   HostDeviceInfo **list = ListOf(kind);
   // A UDI already on this kind's list is dropped without a notice, so a device reported twice
   // stays listed once.
   for (HostDeviceInfo *e = *list; e != NULL; e = e->next) {
      if (e->halId != NULL && strcasecmp(e->halId, udi) == 0) {
         return;
      }
   }
   HostDeviceInfo *entry = HostDeviceInfo_NewEntry(device, *list);
   entry->halId = UTIL_STRDUP(udi);
   entry->isSCSI = isSCSI;
   *list = entry;
   // Listeners are sent a separate one-entry list, because entry is already linked to the older
   // devices and copying it would copy them all.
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
      // Walking the links rather than the entries lets the head be unlinked like any other entry.
      for (HostDeviceInfo **link = ListOf(kind); *link != NULL; link = &(*link)->next) {
         HostDeviceInfo *e = *link;
         if (e->halId != NULL && strcasecmp(e->halId, udi) == 0) {
            *link = e->next;
            // Cut off from the rest first, or Notify's copy would carry along the devices behind
            // it in the list.
            e->next = NULL;
            Notify(kind, false, e);
            HostDeviceInfo_FreeList(e);
            return;
         }
      }
   }
}

// Only the pointer is stored, so the table must stay valid until HostDeviceInfo_RemoveCallbacks is
// called with the same pointer. Devices already listed are not announced to the new listener.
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
