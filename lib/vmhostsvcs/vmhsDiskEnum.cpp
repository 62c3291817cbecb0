/*
 * vmhsDiskEnum.cpp --
 *
 *    The host files of a machine, from its configuration file.  Disks are
 *    walked through the disk library for information only, parents first;
 *    a parent chain that loops back or runs deeper than any real chain is
 *    cut with a warning rather than followed for ever.  A redo log found
 *    by name is walked only when it was made on top of its disk: a file of
 *    that name made for another disk is not this machine's, and callers
 *    delete what this walk reports.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dictionary.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmhsDiskEnum.h"

namespace {

// These bounds give the positions that VMHSForEachDiskDevice visits: 2 * 2 for IDE plus 4 * 16 for
// SCSI, 68 in all.
const int kIdeControllers = 2;
const int kIdeUnits = 2;
const int kScsiControllers = 4;
const int kScsiUnits = 16;
/* Deeper than any chain a machine can have; a loop of parent names ends here. */
const int kMaxChainDepth = 256;

// What EnumDevice needs for each position. It only borrows its pointers and lives on the stack of
// VMHSEnumHostFilesForVm, so it must not be kept after the walk.
struct Walk {
   Dictionary *dict;
   const char *configPath;
   VMHSHostFileFunc callback;
   void *data;
};

// Carries the caller's callback through DiskLib_EnumFiles, together with the parent flag that the
// library's own callback has no argument for.
struct FileList {
   VMHSHostFileFunc callback;
   void *data;
   bool isParent;
};

void
ReportEnumeratedFile(void *data, const char *file, uint32_t count, uint32_t index)
{
   FileList *list = (FileList *)data;
   if (file != NULL) {
      list->callback(list->data, file, list->isParent, count, index);
   }
}

// Calls itself for the parent before reporting the descriptor, which yields the order from the
// base disk to the newest child. A failure makes the result false but does not stop the walk:
// whatever can still be found is reported.
bool
EnumRkdk(const char *descriptor, bool isParent, VMHSHostFileFunc callback, void *data, int depth)
{
   if (descriptor == NULL) {
      return false;
   }
   bool result = true;
   DiskLibHandle handle = NULL;
   // Only this one link is opened, without the chain flag; its parent is reached by name through
   // the recursion. A missing parent therefore does not keep this link's own files from being
   // reported.
   DiskLibError err = DiskLib_Open(descriptor, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY,
                                   NULL, &handle);
   if (DISKLIB_FAILED(err)) {
      Warning("VMHSEnumHostFilesForRkdkFile failed to open file '%s': 0x%08x %s.\n", descriptor,
              (unsigned)err, DiskLib_Err2String(err));
      result = false;
   } else {
      DiskLibInfo *info = NULL;
      err = DiskLib_GetInfo(handle, &info);
      if (DISKLIB_FAILED(err)) {
         Warning("VMHSEnumHostFilesForRkdkFile failed to query file: 0x%08x %s.\n",
                 (unsigned)err, DiskLib_Err2String(err));
         result = false;
      } else if (info->parentFileName != NULL && info->parentFileName[0] != '\0') {
         // The parent's name is resolved against this descriptor, not against the configuration,
         // so each link's reference is read relative to the link that holds it.
         char *parent = Util_DeriveFileName(descriptor, info->parentFileName, NULL);
         if (parent == NULL) {
            Warning("ProcessDeviceRKDKFiles couldn't get filename\n");
            result = false;
         } else if (depth >= kMaxChainDepth) {
            Warning("couldn't process parent filename: %s\n", parent);
            Warning("VMHSEnumHostFilesForRkdkFile: chain of '%s' deeper than %d links.\n",
                    descriptor, kMaxChainDepth);
            result = false;
         } else if (!EnumRkdk(parent, true, callback, data, depth + 1)) {
            Warning("couldn't process parent filename: %s\n", parent);
            result = false;
         }
         // The handle stays open while the parents are walked, so a chain of ten links has up to
         // ten disks open at once.
         free(parent);
      }
      DiskLib_FreeInfo(info);
      DiskLib_Close(handle);
   }

   // The descriptor is reported even if it could not be opened, as a list of one file. The files
   // that the library enumerates follow, with their own count and index.
   callback(data, descriptor, isParent, 1, 0);
   FileList list = {callback, data, isParent};
   err = DiskLib_EnumFiles(descriptor, NULL, ReportEnumeratedFile, &list);
   if (DISKLIB_FAILED(err)) {
      Warning("VMHSEnumHostFilesForRkdkFile failed to enum file: 0x%08x %s.\n", (unsigned)err,
              DiskLib_Err2String(err));
      result = false;
   }
   return result;
}

/* The content identifiers of a disk opened for information only. */
bool
DiskCIDs(const char *path, uint32_t *cid, uint32_t *parentCID)
{
   // The outputs are written only on success, so callers must check the result before they use
   // them.
   DiskLibHandle handle = NULL;
   if (DISKLIB_FAILED(DiskLib_Open(path, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY, NULL,
                                   &handle))) {
      return false;
   }
   DiskLibInfo *info = NULL;
   bool ok = DISKLIB_SUCCEEDED(DiskLib_GetInfo(handle, &info));
   if (ok) {
      *cid = info->CID;
      *parentCID = info->parentCID;
      DiskLib_FreeInfo(info);
   }
   DiskLib_Close(handle);
   return ok;
}

/* A redo log is the disk's only when it was made on top of it. */
bool
RedoBelongsTo(const char *redo, const char *disk)
{
   // The test compares the redo log's parent identifier with the disk's current one: 0x1234 in
   // both is a match. If either file cannot be opened or queried the answer is false, which keeps
   // an unverified file out of the report.
   uint32_t diskCID = 0;
   uint32_t redoCID = 0;
   uint32_t unused = 0;
   uint32_t parentCID = 0;
   return DiskCIDs(disk, &diskCID, &unused) && DiskCIDs(redo, &redoCID, &parentCID) &&
          parentCID == diskCID;
}

// A false result from here also ends the walk over the devices, so positions after a failing disk
// are not visited.
bool
EnumDevice(const char *position, void *data)
{
   Walk *walk = (Walk *)data;
   char *disk = Dictionary_DeriveFileName(walk->dict, walk->configPath, position, "filename");
   char *redo = Dictionary_DeriveFileName(walk->dict, walk->configPath, position, "redo");
   // The comparison needs both files. When the configuration names no disk, an existing redo log
   // is kept without it.
   if (redo != NULL && File_Exists(redo) && disk != NULL && !RedoBelongsTo(redo, disk)) {
      Warning("VMHSEnumHostFilesForVmDevice: redo log '%s' was not made on top of '%s'.\n",
              redo, disk);
      free(redo);
      redo = NULL;
   }
   bool fromRedo = redo != NULL && File_Exists(redo);
   // Exactly one of the two strings survives as `disk` and is freed at the end; the other is
   // released here. The redo log's chain is expected to lead to the disk through its parent name.
   if (fromRedo) {
      free(disk);
      disk = redo;
   } else {
      free(redo);
      if (disk == NULL) {
         Warning("VMHSEnumHostFilesForVmDevice got a NULL parent\n");
         return false;
      }
   }

   bool result = true;
   // A failure is remembered rather than returned, so that a legacy redo log is still looked for.
   if (!EnumRkdk(disk, false, walk->callback, walk->data, 0)) {
      Warning("VMHSEnumHostFilesForVmDevice failed to open disk file '%s'\n", disk);
      result = false;
   }
   if (!fromRedo) {
      // The legacy name is the disk's full name with a suffix: "a.rkdk" is checked as
      // "a.rkdk.REDO". A machine without one is normal, so its absence leaves the result as it is.
      char *legacy = Str_Asprintf(NULL, "%s.REDO", disk);
      if (legacy == NULL) {
         Warning("Got NULL while checking for redo disk\n");
         result = false;
      } else if (!File_Exists(legacy)) {
         Warning("Legacy REDO disk was not found\n");
      } else if (!RedoBelongsTo(legacy, disk)) {
         Warning("VMHSEnumHostFilesForVmDevice: '%s' was not made on top of '%s'.\n", legacy,
                 disk);
      } else if (!EnumRkdk(legacy, false, walk->callback, walk->data, 0)) {
         Warning("Failed to enumerate legacy REDO disk\n");
         result = false;
      }
      free(legacy);
   }
   free(disk);
   return result;
}

}  // namespace

bool
VMHSIsDiskDevice(Dictionary *dict, const char *position)
{
   static const char *const diskTypes[] = {"disk", "rawDisk", "plainDisk", "ata-hardDisk",
                                           "scsi-hardDisk"};
   // An entry without "present" counts as absent, so a position left out of the configuration is
   // skipped.
   if (!Dict_GetBool(dict, false, "%s.present", position)) {
      return false;
   }
   char *type = Dict_GetString(dict, NULL, "%s.deviceType", position);
   // A present device with no type is taken for a disk. Starting with true also keeps strcasecmp
   // from being called with a NULL `type`, as the `||` stops before it.
   bool disk = type == NULL;
   for (const char *word : diskTypes) {
      disk = disk || strcasecmp(type, word) == 0;
   }
   free(type);
   return disk;
}

bool
VMHSForEachDiskDevice(Dictionary *dict, VMHSDiskDeviceStep step, void *data)
{
   char position[32];
   for (int c = 0; c < kIdeControllers; c++) {
      for (int u = 0; u < kIdeUnits; u++) {
         Str_Snprintf(position, sizeof position, "IDE%d:%d", c, u);
         // The step runs only for positions that hold a disk, and `position` is overwritten on the
         // next round, so a step that wants to keep the name must copy it.
         if (VMHSIsDiskDevice(dict, position) && !step(position, data)) {
            return false;
         }
      }
   }
   for (int c = 0; c < kScsiControllers; c++) {
      for (int u = 0; u < kScsiUnits; u++) {
         Str_Snprintf(position, sizeof position, "SCSI%d:%d", c, u);
         if (VMHSIsDiskDevice(dict, position) && !step(position, data)) {
            return false;
         }
      }
   }
   return true;
}

bool
VMHSEnumHostFilesForRkdkFile(const char *descriptor, bool isParent, VMHSHostFileFunc callback,
                             void *data)
{
   return EnumRkdk(descriptor, isParent, callback, data, 0);
}

bool
VMHSEnumHostFilesForVm(const char *configPath, KeyLocatorState *keyContext,
                       KeySafeUserRing *keyRing, VMHSHostFileFunc callback, void *data)
{
   if (configPath == NULL || callback == NULL) {
      Warning("VMHSEnumHostFilesForVm got NULL configFile and/or callback\n");
      return true;
   }
   if (!File_Exists(configPath)) {
      Warning("VMHSEnumHostFilesForVm: config file '%s' is not present\n", configPath);
      return true;
   }
   // The configuration is reported before it is read, so a file that cannot be loaded or unlocked
   // is still passed to the callback.
   callback(data, configPath, false, 1, 0);
   Dictionary *dict = Dictionary_Create();
   if (dict == NULL) {
      Warning("VMHSEnumHostFilesForVm failed to create dictionary\n");
      return true;
   }
   if (!Dictionary_LoadAndUnlock(dict, configPath, keyRing, keyContext, 18)) {
      Warning("VMHSEnumHostFilesForVm failed to load dictionary\n");
      Dictionary_Free(dict);
      return true;
   }

   bool result = true;
   Walk walk = {dict, configPath, callback, data};
   // A failed disk walk lowers the result, but the files beside the configuration are still
   // reported.
   if (!VMHSForEachDiskDevice(dict, EnumDevice, &walk)) {
      Warning("VMHSEnumHostFilesForVm failed to iterate disks\n");
      result = false;
   }

   // These names are derived from the configuration's path; a NULL base or extension leaves that
   // part to Util_DeriveFileName.
   static const struct {
      const char *base;
      const char *extension;
   } beside[] = {
      {"nvram", NULL},   {"nvram", "sav"},     {"tamric", "log"}, {NULL, "png"},
      {NULL, "png.sav"}, {NULL, "ruk.sav"},    {NULL, "rkss"},    {NULL, "rksn"},
   };
   for (const auto &f : beside) {
      char *path = Util_DeriveFileName(configPath, f.base, f.extension);
      if (path == NULL) {
         continue;
      }
      // Unlike disk descriptors, these files are reported only if they exist. One that is missing,
      // or whose name cannot be built, does not change the result.
      if (File_Exists(path)) {
         callback(data, path, false, 1, 0);
      } else {
         Warning("VMHSEnumHostFilesForVm: file '%s' is not present\n", path);
      }
      free(path);
   }
   Dictionary_Free(dict);
   return result;
}
