/*
 * vmhsDiskCmdHandlers.cpp --
 *
 *    The util/disk command handlers.  Each runs with its context at the
 *    operation path; a disk library error takes precedence over the
 *    database's result and is shown with the library's own message.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <mutex>
#include <string>

#include "cryptoKey.h"
#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibMaintain.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "undopoint.h"
#include "vmhs.h"
#include "vmhsDiskCmd.h"
#include "vmhsFileList.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"
#include "vmhsKeyLocator.h"

/* Ends a command after a disk library failure (`code` for the command). */
static VmdbResult
FinishDiskLib(VmdbCtx *ctx, const char *cmdPath, VmdbResult res, DiskLibError err,
              VmdbResult code)
{
   // The library's error wins even when `res` is a success or a failure of its own: `code` becomes
   // the command's result and the library's message its text. Handlers can therefore pass both
   // values on unchecked, as long as `err` starts as DISKLIBERR_SUCCESS for the paths that never
   // reach the library.
   if (DISKLIB_FAILED(err)) {
      const char *text = DiskLib_Err2MsgString(err);
      return VMHSCmdFinish(ctx, cmdPath, code, text);
   }
   return VMHSCmdFinish(ctx, cmdPath, res, NULL);
}

/* Writes one partition list as elements of `array` (absolute, "#/"-free). */
static VmdbResult
WritePartitions(VmdbCtx *ctx, const char *array, const DevicePartitionList *list)
{
   VmdbResult res = VMDB_S_OK;
   // A NULL or empty list writes no element and counts as success. The first failing write ends
   // the loop through `res >= 0`, leaving the elements written so far in place.
   for (int32_t i = 0; list != NULL && i < list->numPartitions && res >= 0; i++) {
      const DevicePartition *part = &list->partitions[i];
      char rel[VMDB_PATH_SIZE];
      char saved[VMDB_PATH_SIZE];
      char path[VMDB_PATH_SIZE];
      // Vmdb_NewArrayIndex is given a path relative to the current one, so the context moves to
      // the root for that call. With `array` "/a/out/partition/" the path passed is
      // "a/out/partition/#", and `rel` comes back relative to the root as well.
      Vmdb_GetCurrentPath(ctx, saved);
      Vmdb_SetCurrentPath(ctx, "/");
      res = Str_Snprintf(path, sizeof path, "%s#", array + 1) < 0
            ? VMDB_E_INVALID_PATH : Vmdb_NewArrayIndex(ctx, path, rel);
      // The caller's path is put back before the result is looked at, so that a failure does not
      // leave the context standing at the root.
      Vmdb_SetCurrentPath(ctx, saved);
      if (res < 0) {
         break;
      }
      // The leading slash makes the element absolute again; the writes below then do not depend on
      // where the context stands.
      std::string elem = std::string("/") + rel;
      res = Vmdb_SetBool(ctx, (elem + "accessible").c_str(), part->accessible);
      if (res >= 0) {
         res = Vmdb_SetInt64(ctx, (elem + "start").c_str(), (int64_t)part->start);
      }
      if (res >= 0) {
         // Only the size is turned into bytes. `start` above is stored in the unit the library
         // gave it, so readers must not treat the two fields alike.
         res = Vmdb_SetInt64(ctx, (elem + "size").c_str(),
                             (int64_t)(part->size * DISKLIB_SECTOR_SIZE));
      }
      if (res >= 0) {
         res = Vmdb_Set(ctx, (elem + "type").c_str(),
                        part->typeName != NULL ? part->typeName : "");
      }
   }
   return res;
}

/* ---------------------------------------------------------------------
 * getDiskInfo.
 */

static VmdbResult
WriteDiskInfo(VmdbCtx *ctx, const char *file, DiskLibHandle handle, const DiskLibInfo *info)
{
   // A disk without a readable adapter type still has its information reported: `adapter` stays
   // NULL, the failure is logged and the controller becomes "other".
   char *adapter = NULL;
   DiskLibError err = DiskLib_DBGet(handle, "adapterType", &adapter);
   if (DISKLIB_FAILED(err)) {
      Log("VMHS: failed to get DDB entry 'adapterType' from '%s' : %s (%d).\n", file,
          DiskLib_Err2String(err), (int)err);
   }
   int32_t hw = -1;
   int32_t tools = 0;
   // The results are ignored on purpose of the command going on: an entry that cannot be read is
   // logged by VMHSDiskDBNumber and does not fail it. An absent hardware version is reported as
   // -1, an absent tools version as 0.
   VMHSDiskDBNumber(handle, file, "virtualHWVersion", -1, &hw);
   VMHSDiskDBNumber(handle, file, "toolsVersion", 0, &tools);
   const char *ctlr = "other";
   // The comparison ignores case, and both SCSI adapter names fold into one controller type:
   // "LsiLogic" gives "scsi", while a name outside these three gives "other".
   if (adapter != NULL && strcasecmp(adapter, "ide") == 0) {
      ctlr = "ide";
   } else if (adapter != NULL &&
              (strcasecmp(adapter, "buslogic") == 0 || strcasecmp(adapter, "lsilogic") == 0)) {
      ctlr = "scsi";
   }
   free(adapter);
   const uint32_t type = info->createType;
   VmdbResult res = Vmdb_SetInt(ctx, "out/hwVersion", hw);
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "out/toolsVersion", tools);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "out/ctlrType", ctlr);
   }
   // The flag is written only when it is true; for the other types `out/legacy` is left untouched
   // rather than set to false.
   if (res >= 0 && (type == DISK_CREATETYPE_LEGACY_SPARSE || type == DISK_CREATETYPE_LEGACY_PLAIN ||
                    type == DISK_CREATETYPE_LEGACY_SAFE_RAW)) {
      res = Vmdb_SetBool(ctx, "out/legacy", true);
   }
   if (res >= 0) {
      res = Vmdb_SetInt64(ctx, "out/capacity", (int64_t)(info->capacity * DISKLIB_SECTOR_SIZE));
   }
   if (res < 0) {
      return res;
   }
   // The creation type decides which branch of `out/hostif` is filled: "file", "device" or
   // "other". The value of `out/hostif` is set first, then the fields below the chosen branch.
   switch (type) {
   case DISK_CREATETYPE_MONOLITHIC_SPARSE:
   case DISK_CREATETYPE_MONOLITHIC_FLAT:
   case DISK_CREATETYPE_LEGACY_SPARSE:
   case DISK_CREATETYPE_LEGACY_PLAIN:
   case DISK_CREATETYPE_SPLIT_SPARSE:
   case DISK_CREATETYPE_SPLIT_FLAT: {
      // The two flags are independent. A monolithic flat disk gives mono and flat both true, a
      // split sparse one both false, and a legacy plain one is flat but not mono.
      const bool mono = type == DISK_CREATETYPE_MONOLITHIC_SPARSE ||
                        type == DISK_CREATETYPE_MONOLITHIC_FLAT;
      const bool flat = type == DISK_CREATETYPE_MONOLITHIC_FLAT ||
                        type == DISK_CREATETYPE_LEGACY_PLAIN || type == DISK_CREATETYPE_SPLIT_FLAT;
      res = Vmdb_Set(ctx, "out/hostif", "file");
      if (res >= 0) {
         res = Vmdb_SetBool(ctx, "out/hostif/file/mono", mono);
      }
      if (res >= 0) {
         res = Vmdb_SetBool(ctx, "out/hostif/file/flat", flat);
      }
      // A negative answer means that the free space is not known; the field is then left out and
      // the command still succeeds. The local `free` hides the C function inside this block, so
      // memory cannot be released by that name here.
      int64_t free = File_GetFreeSpace(file);
      if (res >= 0 && free >= 0) {
         res = Vmdb_SetInt64(ctx, "out/hostif/file/freeSpace", free);
      }
      if (res >= 0) {
         res = Vmdb_SetInt64(ctx, "out/hostif/file/spaceUsed", (int64_t)info->fileBytes);
      }
      return res;
   }
   case DISK_CREATETYPE_LEGACY_SAFE_RAW:
   case DISK_CREATETYPE_FULL_DEVICE:
   case DISK_CREATETYPE_PARTITIONED_DEVICE: {
      res = Vmdb_Set(ctx, "out/hostif", "device");
      if (res >= 0) {
         res = Vmdb_Set(ctx, "out/hostif/device/hostdev",
                        info->deviceName != NULL ? info->deviceName : "");
      }
      if (res >= 0) {
         // Whole-disk access is reported for the full device type alone. The legacy raw type
         // shares "partition" with the partitioned type, but only the latter gets a partition list
         // below.
         res = Vmdb_Set(ctx, "out/hostif/device/accessType",
                        type == DISK_CREATETYPE_FULL_DEVICE ? "wholeDisk" : "partition");
      }
      if (res >= 0 && type == DISK_CREATETYPE_PARTITIONED_DEVICE) {
         char op[VMDB_PATH_SIZE];
         char array[VMDB_PATH_SIZE];
         // WritePartitions needs an absolute array path, whereas the other fields here are written
         // relative to the operation path, so the current path is put in front.
         Vmdb_GetCurrentPath(ctx, op);
         Str_Snprintf(array, sizeof array, "%sout/hostif/device/accessType/partition/", op);
         res = WritePartitions(ctx, array, info->partitions);
      }
      return res;
   }
   default:
      // A type outside the groups above is not an error: its number is passed on so that the
      // client can still tell what it met.
      res = Vmdb_Set(ctx, "out/hostif", "other");
      return res >= 0 ? Vmdb_SetInt(ctx, "out/hostif/other", (int32_t)type) : res;
   }
}

VmdbResult
VMHSCbUtilDiskGetDiskInfo(VmdbCtx *ctx, const char *cmdPath)
{
   // `in/file` is required and `in/vmPath` is optional. Without a machine the name is used as
   // given and the disk is opened with no key ring.
   char *file = VMHSCmdArg(ctx, "in/file");
   char *vmPath = VMHSCmdArg(ctx, "in/vmPath");
   CryptoKey *key = NULL;
   KeySafeUserRing *ring = NULL;
   VmdbResult res = file != NULL ? VMDB_S_OK : VMDB_E_INVALID_ARG;
   if (res >= 0 && vmPath != NULL) {
      // The lookup returns a string of its own even when nothing is found, so the original name
      // can be freed, but only after the call that reads it. The key lookup must follow, since it
      // works on the resolved name.
      char *found = VMHSFindVMFile(ctx, vmPath, file);
      free(file);
      file = found;
      res = VMHSCryptoGetDiskKey(ctx, file, vmPath, &key, &ring);
   }
   DiskLibHandle handle = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (res >= 0) {
      // Opening the whole chain is what lets `numLinks` below count more than one link; the check
      // for a child disk depends on this flag.
      err = VMHSDiskOpenInfo(file, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_CHAIN |
                                      DISKLIB_OPEN_READ_ONLY,
                             ring, &handle, &info);
   }
   if (res >= 0 && DISKLIB_SUCCEEDED(err)) {
      /* A child's own facts say nothing of the disk a machine sees. */
      res = info->numLinks > 1 || info->parentCID != 0xFFFFFFFFu ? VMDB_E_INVALID_ARG
                                          : WriteDiskInfo(ctx, file, handle, info);
   }
   // The cleanup runs on success and failure alike, which is why each of these variables starts as
   // NULL. The disk is closed before the key ring it was opened with is destroyed.
   VMHSDiskCloseInfo(handle, info);
   CryptoKey_Free(key);
   KeySafeUserRing_Destroy(ring);
   free(file);
   free(vmPath);
   return FinishDiskLib(ctx, cmdPath, res, err, VMDB_E_FAIL);
}

/* ---------------------------------------------------------------------
 * createDisk, getDiskPartitions, defragmentDisk, reparentDisk.
 */

VmdbResult
VMHSCbUtilDiskCreateDisk(VmdbCtx *ctx, const char *cmdPath)
{
   char allow[VMDB_PATH_SIZE];
   // `allowCancel` lies two levels above the command path and is set before the creation starts,
   // so that it is there while the disk is being made. If it cannot be set, no disk is created.
   VmdbResult res = VMHSCmdPathUp(cmdPath, 2, allow);
   if (res >= 0) {
      char path[VMDB_PATH_SIZE];
      res = Str_Snprintf(path, sizeof path, "%sallowCancel", allow) < 0
            ? VMDB_E_INVALID_PATH : Vmdb_SetBool(ctx, path, true);
   }
   VmdbCtx *progressCtx = NULL;
   if (res >= 0) {
      // Progress is reported through a context of its own. The clone must keep the current path,
      // because VMHSDiskLibProgressFunc expects its context to stand at the operation path.
      res = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CURPATH, &progressCtx);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   char node[VMDB_PATH_SIZE];
   if (res >= 0) {
      res = Str_Snprintf(node, sizeof node, "%sin/", cmdPath) < 0 ? VMDB_E_INVALID_PATH
                                                                  : VMDB_S_OK;
   }
   if (res >= 0) {
      // With `forceProgress` false, the callback runs only if the node under `in/` asks for
      // progress. The error of the failing step comes back in `err`, apart from `res`.
      res = VMHSCreateDisk(ctx, node, VMHSDiskLibProgressFunc, progressCtx, false, &err);
   }
   // The clone has to live until the creation returns, since the progress callback holds it as its
   // data.
   if (progressCtx != NULL) {
      Vmdb_FreeCtx(progressCtx);
   }
   // A cancelled creation gets a result code of its own, so that a client can tell it from a
   // failure. The comparison is made on the kind of the error, not on the whole value.
   if (DISKLIB_FAILED(err)) {
      return FinishDiskLib(ctx, cmdPath, res, err,
                           DISKLIB_ERROR_KIND(err) == DISKLIBERR_CANCELLED ? VMDB_E_CANCELLED
                                                                           : VMDB_E_MESSAGE);
   }
   return VMHSCmdFinish(ctx, cmdPath, res, NULL);
}

VmdbResult
VMHSCbUtilDiskGetDiskPartitions(VmdbCtx *ctx, const char *cmdPath)
{
   char *dev = VMHSCmdArg(ctx, "in/hostdev");
   DevicePartitionList *list = NULL;
   DiskLibError err = DISKLIBERR_SUCCESS;
   VmdbResult res = dev != NULL ? VMDB_S_OK : VMDB_E_INVALID_ARG;
   if (res >= 0) {
      // The list belongs to this handler and is freed below whether or not it could be written
      // out.
      err = DiskLib_GetDevicePartitions(dev, &list);
   }
   if (res >= 0 && DISKLIB_SUCCEEDED(err)) {
      char array[VMDB_PATH_SIZE];
      res = Str_Snprintf(array, sizeof array, "%sout/partition/", cmdPath) < 0
            ? VMDB_E_INVALID_PATH : WritePartitions(ctx, array, list);
   }
   DevicePartitionList_Free(list);
   free(dev);
   return FinishDiskLib(ctx, cmdPath, res, err, VMDB_E_FAIL);
}

/* The disk library's temporary-file directory is one setting of the
 * process: defragmentations take turns so that each keeps its own. */
static std::mutex gDefragLock;

/* The file to defragment: the device's redo log when the undo point of
 * `cfgFile` names one that exists as a regular file (it was made on top of
 * the disk), else `file`.  The undo point's folder goes to `undoDir`. */
static VmdbResult
DefragTarget(VmdbCtx *ctx, const char *file, std::string *target, std::string *undoDir)
{
   // `in/cfgFile` is needed: without it, or when the undo point cannot be set up, the command ends
   // with VMDB_E_INVALID_ARG. `in/node` may be missing, in which case the disk itself is the
   // target.
   char *node = VMHSCmdArg(ctx, "in/node");
   char *cfgFile = VMHSCmdArg(ctx, "in/cfgFile");
   /* The undo point opens the configuration without keys: it takes a key
    * ring, and a machine's locator state gives none. */
   UndopointInfo *info = cfgFile != NULL ? Undopoint_InitInfo(cfgFile, NULL) : NULL;
   VmdbResult res = VMDB_S_OK;
   *target = file;
   if (info == NULL) {
      Log("Unable to initialize undopoint info for %s\n", cfgFile != NULL ? cfgFile : "");
      res = VMDB_E_INVALID_ARG;
   } else {
      char *redo = NULL;
      if (node != NULL) {
         Undopoint_GetDiskInfo(info, node, NULL, &redo, NULL, NULL);
      }
      // The redo log replaces the disk only if it is a regular file at this moment; a name left in
      // the undo point without its file falls back to `file`.
      if (redo != NULL && File_IsFile(redo)) {
         *target = redo;
      }
      free(redo);
      // A relative folder is taken from the undo point's own directory: "redo" under "/vm" becomes
      // "/vm/redo". With no folder `undoDir` stays empty, and the caller then leaves the library's
      // setting alone.
      char *dir = Undopoint_GetRedoLogDir(info);
      if (dir != NULL) {
         *undoDir = dir[0] == '/' ? std::string(dir) : std::string(info->directory) + "/" + dir;
      }
      free(dir);
   }
   Undopoint_FreeInfo(info);
   free(node);
   free(cfgFile);
   return res;
}

VmdbResult
VMHSCbUtilDiskDefragmentDisk(VmdbCtx *ctx, const char *cmdPath)
{
   // The snapshot library is asked first. When it takes the command it also finishes it, so
   // finishing it again here would report a second result.
   if (VMHSSnapshotDefragment(ctx, cmdPath)) {
      return VMDB_S_OK;   // the snapshot library did it, status and all
   }
   char *file = VMHSCmdArg(ctx, "in/file");
   bool progress = false;
   Vmdb_GetBool(ctx, "in/progress", &progress);
   VmdbResult res = file != NULL ? VMDB_S_OK : VMDB_E_INVALID_ARG;
   std::string target;
   std::string undoDir;
   if (res >= 0) {
      res = DefragTarget(ctx, file, &target, &undoDir);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (res >= 0) {
      // The lock covers the whole span from reading the setting to restoring it. A narrower one
      // would let a second command save this command's folder as the original and put it back
      // after the string is gone.
      std::lock_guard<std::mutex> hold(gDefragLock);
      const char *saved = DiskLib_Options()->altTmpDirectory;
      if (!undoDir.empty()) {
         // The option receives a pointer into `undoDir`, not a copy made here, so the string must
         // stay unchanged and alive until the old pointer is restored below.
         DiskLib_Options()->altTmpDirectory = undoDir.c_str();
      }
      DiskLibHandle handle = NULL;
      err = DiskLib_Open(target.c_str(), DISKLIB_OPEN_LOCK, NULL, &handle);
      if (DISKLIB_SUCCEEDED(err)) {
         // Without `in/progress` the library gets no callback, and so this command's `cancel` is
         // not looked at. With it, the handler's own context serves, as it already stands at the
         // operation path.
         err = DiskLib_Defragment(handle, progress ? VMHSDiskLibProgressFunc : NULL,
                                  progress ? ctx : NULL);
         DiskLib_Close(handle);
      }
      // This also runs after a failed open or defragmentation; a return placed between the change
      // and this line would leave the process with a dangling folder name.
      DiskLib_Options()->altTmpDirectory = saved;
   }
   free(file);
   return FinishDiskLib(ctx, cmdPath, res, err, VMDB_E_FAIL);
}

VmdbResult
VMHSCbUtilDiskReparentDisk(VmdbCtx *ctx, const char *cmdPath)
{
   char *child = VMHSCmdArg(ctx, "in/child");
   char *parent = VMHSCmdArg(ctx, "in/parent");
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Both names are required; if either is missing the library is not called and neither disk is
   // touched.
   VmdbResult res = child != NULL && parent != NULL ? VMDB_S_OK : VMDB_E_INVALID_ARG;
   if (res >= 0) {
      err = DiskLib_Reparent(child, parent, NULL);
   }
   free(child);
   free(parent);
   return FinishDiskLib(ctx, cmdPath, res, err, VMDB_E_FAIL);
}
