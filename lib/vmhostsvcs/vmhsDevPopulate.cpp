/*
 * vmhsDevPopulate.cpp --
 *
 *    Fills the host's "dev/#" array from the discovery layer and follows
 *    its hot-plug notices.  A kind that fails to add ends its transaction
 *    without committing, so that no half-written element stays behind, and
 *    puts the current path back.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmhsDev.h"
#include "vmhsHostInfo.h"

namespace {

// Describes each device kind by a DevKind record, so that the fill at start and the hot-plug
// additions share AddList, which writes one "dev/#" element for each list entry. Removal goes the
// other way, searching the array for an element with the same class, subclass, name and path and
// unsetting it. Writing an element moves the context's current path, so the work is bracketed by
// saving and restoring it. The hot-plug callbacks share one HotPlugData block, which lives from
// registration to unregistration, and they free the entries they are handed.
typedef bool (*FindFn)(bool unique, HostDeviceInfo **list);

enum class DevClass { Cdrom, Floppy, Audio, Serial, Parallel, Disk, Generic };

struct DevKind {
   DevClass cls;
   FindFn find;
   // Also decides whether AddList puts the current path back. Audio and parallel leave it inside
   // their last element and rely on the restore at the end of VmhsHostDev_Populate.
   bool transaction;
   const char *addWarning;        // the add step's, or NULL
   const char *populateWarning;
};

const DevKind kCdrom = {DevClass::Cdrom, HostDeviceInfo_FindHostCDROMs, true,
                        "VmhsHostDevAddCDROMs: %s\n", "VmhsHostDevPopulateCDROM: %s\n"};
const DevKind kFloppy = {DevClass::Floppy, HostDeviceInfo_FindHostFloppies, true,
                         "VmhsHostDevAddFloppies: %s\n", "VmhsHostDevPopulateFloppy: %s\n"};
const DevKind kAudio = {DevClass::Audio, HostDeviceInfo_FindHostSoundCards, false, NULL,
                        "VmhsHostDevPopulateSound: %s\n"};
const DevKind kSerial = {DevClass::Serial, HostDeviceInfo_FindHostSerialPorts, true,
                         "VmhsHostDevAddSerialPorts: %s\n",
                         "VmhsHostDevPopulateSerialPort: %s\n"};
const DevKind kParallel = {DevClass::Parallel, HostDeviceInfo_FindHostParallelPorts, false, NULL,
                           "VmhsHostDevPopulateParallelPort: %s\n"};
const DevKind kDisk = {DevClass::Disk, HostDeviceInfo_FindHostDisks, true,
                       "VmhsHostDevAddDisks: %s\n", "VmhsHostDevPopulateHardDisk: %s\n"};
const DevKind kGeneric = {DevClass::Generic, HostDeviceInfo_FindHostGenericSCSI, true,
                          "VmhsHostDevAddSCSIs: %s\n", "VmhsHostDevPopulateSCSI: %s\n"};

const char *
ClassOf(DevClass cls, const HostDeviceInfo *entry)
{
   switch (cls) {
   case DevClass::Cdrom:
   case DevClass::Disk:
      // Decided for each entry, so one discovery list may yield both SCSI and IDE elements.
      return HostDeviceInfo_IsSCSI(entry) ? "scsiDev" : "ideDev";
   case DevClass::Generic:
      return "scsiDev";
   case DevClass::Floppy:
      return "floppy";
   case DevClass::Audio:
      return "audio";
   case DevClass::Serial:
      return "serial";
   case DevClass::Parallel:
      return "parallel";
   }
   return NULL;
}

const char *
SubclassOf(DevClass cls)
{
   switch (cls) {
   case DevClass::Cdrom:
      return "cdrom";
   case DevClass::Disk:
      return "disk";
   case DevClass::Generic:
      return "generic";
   default:
      // NULL makes AddEntry leave out the "class/<class>/subclass" node.
      return NULL;
   }
}

/* One element; a failing longName is returned without the kind's warning. */
VmdbResult
AddEntry(VmdbCtx *ctx, const char *root, DevClass cls, const HostDeviceInfo *entry,
         bool *longNameFailed)
{
   char elem[VMDB_PATH_SIZE];
   const char *name = HostDeviceInfo_GetName(entry);
   const char *path = cls == DevClass::Disk && HostDeviceInfo_GetPath(entry) != NULL
                         ? HostDeviceInfo_GetPath(entry)
                         : name;
   const char *klass = ClassOf(cls, entry);
   // Needed for each entry, because the one before left the current path inside its own element
   // and "dev/#" is relative to the root.
   VmdbResult res = Vmdb_SetCurrentPath(ctx, root);
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(ctx, "dev/#", elem);
   }
   if (res >= 0) {
      // The nodes that follow are written relative to the new element.
      res = Vmdb_SetCurrentPath(ctx, elem);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "name", name);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "path", path);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "class", klass);
   }
   const char *subclass = SubclassOf(cls);
   if (res >= 0 && subclass != NULL) {
      char node[VMDB_PATH_SIZE];
      // The subclass sits below the class value: a SCSI disk reads "scsiDev" at "class" and "disk"
      // at "class/scsiDev/subclass". Removal and the auto-detect pass read it at the same place.
      snprintf(node, sizeof node, "class/%s", klass);
      res = Vmdb_SetCurrentPath(ctx, node);
      if (res >= 0) {
         res = Vmdb_Set(ctx, "subclass", subclass);
      }
   }
   const char *longName = HostDeviceInfo_GetLongName(entry);
   if (res >= 0 && cls == DevClass::Generic && longName != NULL) {
      // Relative to "class/scsiDev", set just above, so the name lands in
      // "class/scsiDev/subclass/generic/longName".
      res = Vmdb_SetCurrentPath(ctx, "subclass/generic");
      if (res >= 0) {
         res = Vmdb_Set(ctx, "longName", longName);
         *longNameFailed = res < 0;
      }
   }
   return res;
}

VmdbResult
AddList(VmdbCtx *ctx, const char *root, const DevKind &kind, const HostDeviceInfo *list)
{
   char saved[VMDB_PATH_SIZE] = "";
   if (kind.transaction) {
      (void)Vmdb_BeginTransaction(ctx);
      Vmdb_GetCurrentPath(ctx, saved);
   }
   VmdbResult res = VMDB_S_OK;
   bool longNameFailed = false;
   // Stops at the first entry that fails; with a transaction the entries before it are dropped
   // too.
   for (const HostDeviceInfo *e = list; e != NULL && res >= 0; e = e->next) {
      res = AddEntry(ctx, root, kind.cls, e, &longNameFailed);
   }
   if (kind.transaction) {
      VmdbResult restore = Vmdb_SetCurrentPath(ctx, saved);
      // Commits only when the entries were written and the path was put back. The result then
      // keeps the earliest failure: the entries', the restore's, the commit's.
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0 && restore >= 0);
      res = res < 0 ? res : restore < 0 ? restore : end;
   }
   if (res < 0 && kind.addWarning != NULL && !longNameFailed) {
      Warning(kind.addWarning, Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
PopulateKind(VmdbCtx *ctx, const char *root, const DevKind &kind)
{
   HostDeviceInfo *list = NULL;
   // A failed search counts as having no such devices, so the kinds after it are still filled in.
   if (!kind.find(false, &list)) {
      return VMDB_S_OK;
   }
   VmdbResult res = AddList(ctx, root, kind, list);
   // AddList only reads the list, so it is freed here whether or not the entries were written.
   HostDeviceInfo_FreeList(list);
   if (res < 0) {
      Warning(kind.populateWarning, Vmdb_GetErrorText(res));
   }
   return res;
}

struct HotPlugData {
   VmdbCtx *ctx;
   // An own copy of the registered root path, freed on unregistration; `ctx` is only borrowed.
   char *root;
};

HotPlugData *
DataOf(void *clientData)
{
   return (HotPlugData *)clientData;
}

void
OnAdd(void *clientData, HostDeviceInfo *entry, const DevKind &kind, const char *warning)
{
   HotPlugData *data = DataOf(clientData);
   VmdbResult res = AddList(data->ctx, data->root, kind, entry);
   if (res < 0) {
      // The callback returns nothing, so this log line is the only trace of a failure.
      Warning(warning, Vmdb_GetErrorText(res));
   }
   // The entry belongs to the callback and is freed after a failed addition as well.
   HostDeviceInfo_FreeList(entry);
}

void
OnRemove(void *clientData, HostDeviceInfo *entry, const char *cls, const char *subclass,
         const char *warning)
{
   HotPlugData *data = DataOf(clientData);
   const char *name = HostDeviceInfo_GetName(entry);
   VmdbResult res = VmhsHostDevRemoveDevice(data->ctx, data->root, cls, subclass, name, name);
   if (res < 0) {
      Warning(warning, Vmdb_GetErrorText(res));
   }
   HostDeviceInfo_FreeList(entry);
}

const char *
BusOf(const HostDeviceInfo *entry)
{
   // Must choose as ClassOf does for CD-ROMs and disks, or removal would look for a class that the
   // addition never wrote.
   return HostDeviceInfo_IsSCSI(entry) ? "scsiDev" : "ideDev";
}

// The five kinds with callbacks all have `transaction` set, so an addition notice puts the
// context's current path back after its writes.
void OnCdromAdd(void *d, HostDeviceInfo *e) { OnAdd(d, e, kCdrom, "VmhsHostDevOnCDROMAdd: %s\n"); }
void OnCdromRemove(void *d, HostDeviceInfo *e)
{
   OnRemove(d, e, BusOf(e), "cdrom", "VmhsHostDevOnCDROMRemove: %s\n");
}
void OnDiskAdd(void *d, HostDeviceInfo *e) { OnAdd(d, e, kDisk, "VmhsHostDevOnDiskAdd: %s\n"); }
void OnDiskRemove(void *d, HostDeviceInfo *e)
{
   OnRemove(d, e, BusOf(e), "disk", "VmhsHostDevOnDiskRemove: %s\n");
}
void OnFloppyAdd(void *d, HostDeviceInfo *e)
{
   OnAdd(d, e, kFloppy, "VmhsHostDevOnFloppyAdd: %s\n");
}
void OnFloppyRemove(void *d, HostDeviceInfo *e)
{
   OnRemove(d, e, "floppy", NULL, "VmhsHostDevOnFloppyRemove: %s\n");
}
void OnGenericAdd(void *d, HostDeviceInfo *e)
{
   OnAdd(d, e, kGeneric, "VmhsHostDevOnGenericSCSIAdd: %s\n");
}
void OnGenericRemove(void *d, HostDeviceInfo *e)
{
   OnRemove(d, e, "scsiDev", "generic", "VmhsHostDevOnGenericSCSIRemove: %s\n");
}
void OnSerialAdd(void *d, HostDeviceInfo *e)
{
   OnAdd(d, e, kSerial, "VmhsHostDevOnSerialPortAdd: %s\n");
}
void OnSerialRemove(void *d, HostDeviceInfo *e)
{
   OnRemove(d, e, "serial", NULL, "VmhsHostDevOnSerialPortRemove: %s\n");
}

/* Whether the element's node `leaf` reads `want`; a read failure is returned. */
VmdbResult
NodeIs(VmdbCtx *ctx, const char *elem, const std::string &leaf, const char *want, bool *equal)
{
   char value[254];
   // The comparison ignores case, and `equal` is false whenever the read fails.
   VmdbResult res = Vmdb_Get(ctx, VmhsDevJoin(elem, leaf).c_str(), value, sizeof value);
   *equal = res >= 0 && strcasecmp(value, want) == 0;
   return res;
}

} // namespace

VmdbResult
VmhsHostDev_Populate(VmdbCtx *ctx)
{
   char root[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, root);
   if (res < 0) {
      return res;
   }
   // Generic SCSI is not in this list because a preference can turn its probing off; it comes
   // last, after the LANX state.
   const DevKind *before[] = {&kCdrom, &kFloppy, &kAudio, &kSerial, &kParallel, &kDisk};
   for (const DevKind *kind : before) {
      // After a failure the remaining kinds are passed over, but the elements of kinds already
      // added are not taken out again.
      if (res >= 0) {
         res = PopulateKind(ctx, root, *kind);
      }
   }
   if (res >= 0) {
      res = VmhsHostDevPopulateLanxState(ctx, root);
   }
   if (res >= 0) {
      // The default is false, so probing takes place unless the preference is set.
      if (Preference_GetBool(false, "scsi.skipProbing")) {
         Log("scsi.skipProbing = TRUE. Skipping scsi device probing.\n");
      } else {
         res = PopulateKind(ctx, root, kGeneric);
      }
   }
   // Done after a failure as well, since a kind without a transaction may have left the path
   // inside an element. The earlier failure is the one returned.
   VmdbResult restore = Vmdb_SetCurrentPath(ctx, root);
   res = res < 0 ? res : restore;
   if (res < 0) {
      Warning("VmhsHostDev_Populate: %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

HostDeviceInfoCallbacks *
VmhsHostDev_RegisterHotPlug(VmdbCtx *ctx, const char *rootPath)
{
   HotPlugData *data = (HotPlugData *)Util_SafeCalloc(1, sizeof *data);
   // Kept as a plain pointer, so the context must outlive the registration.
   data->ctx = ctx;
   data->root = UTIL_STRDUP(rootPath);
   // The initialiser below goes by position: the add and remove functions must follow the order of
   // the structure's fields, with the client data last.
   HostDeviceInfoCallbacks *cb = (HostDeviceInfoCallbacks *)Util_SafeCalloc(1, sizeof *cb);
   *cb = {OnDiskAdd,    OnDiskRemove,   OnCdromAdd,   OnCdromRemove,   OnFloppyAdd,
          OnFloppyRemove, OnGenericAdd, OnGenericRemove, OnSerialAdd, OnSerialRemove,
          data};
   HostDeviceInfo_AddCallbacks(cb);
   return cb;
}

void
VmhsHostDev_UnregisterHotPlug(HostDeviceInfoCallbacks *callbacks)
{
   VERIFY(callbacks != NULL && callbacks->clientData != NULL);
   // Comes before the frees, because the callbacks reach `data` through this block.
   HostDeviceInfo_RemoveCallbacks(callbacks);
   HotPlugData *data = DataOf(callbacks->clientData);
   free(data->root);
   free(data);
   free(callbacks);
}

VmdbResult
VmhsHostDevRemoveDevice(VmdbCtx *ctx, const char *rootPath, const char *cls,
                        const char *subclass, const char *name, const char *path)
{
   VERIFY(ctx != NULL && cls != NULL && name != NULL && path != NULL);
   (void)Vmdb_BeginTransaction(ctx);
   char saved[VMDB_PATH_SIZE] = "";
   Vmdb_GetCurrentPath(ctx, saved);
   char array[VMDB_PATH_SIZE];
   // `rootPath` must end in a slash, as none is added here.
   snprintf(array, sizeof array, "%sdev/#", rootPath);
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = VMDB_S_OK;
   VmdbResult walk = Vmdb_GetNextSibling(ctx, array, elem);
   for (; walk == VMDB_S_OK; walk = Vmdb_GetNextSibling(ctx, elem, elem)) {
      bool match = false;
      // Each test runs only if the one before matched, and a failed read ends the search instead
      // of passing on to the next element.
      res = NodeIs(ctx, elem, "class/", cls, &match);
      if (res >= 0 && match) {
         res = NodeIs(ctx, elem, "name/", name, &match);
      }
      if (res >= 0 && match && subclass != NULL) {
         res = NodeIs(ctx, elem, std::string("class/") + cls + "/subclass/", subclass, &match);
      }
      if (res >= 0 && match) {
         char value[254];
         res = Vmdb_Get(ctx, VmhsDevJoin(elem, "path/").c_str(), value, sizeof value);
         // Unlike the class, name and subclass, the path is compared with case.
         match = res >= 0 && strcmp(value, path) == 0;
      }
      if (res < 0 || match) {
         break;
      }
   }
   // Leaving the loop by `break` keeps `walk` at VMDB_S_OK, and that marks a found element. A
   // search that runs out leaves `res` alone, so removing an unknown device is a success.
   if (res >= 0 && walk == VMDB_S_OK) {
      // Done after the loop, so the element is never unset while the walk still needs it as its
      // cursor.
      res = Vmdb_Unset(ctx, elem);
   } else if (res >= 0 && walk < 0) {
      res = walk;
   }
   VmdbResult restore = Vmdb_SetCurrentPath(ctx, saved);
   VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
   res = res < 0 ? res : restore < 0 ? restore : end;
   if (res < 0) {
      Warning("VmhsHostDevRemoveDevice: %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}
