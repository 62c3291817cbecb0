/*
 * vmhsDiskCmd.cpp --
 *
 *    Creating a virtual disk from a disk node, and the progress functions
 *    of one disk and of a sequence of disks.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoKey.h"
#include "diskLibCreate.h"
#include "diskLibDevice.h"
#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "keySafe.h"
#include "log.h"
#include "panic.h"
#include "str.h"
#include "vmhs.h"
#include "vmhsDiskCmd.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"
#include "vmhsKeyLocator.h"

/* Longest word a node may hold (controller, adapter, host interface). */
#define DISK_WORD_MAX 39
/* New sparse disks use grains of this many sectors. */
#define DISK_GRAIN_SECTORS 128

/* ---------------------------------------------------------------------
 * Progress.
 */

bool
VMHSDiskLibProgressFunc(void *data, uint64_t done, uint64_t total)
{
   // `data` is the context itself, and its current path is taken as the operation to report on.
   // While VMHSCreateDisk runs, that path is the disk node.
   VmdbCtx *ctx = (VmdbCtx *)data;
   char op[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, op);
   // A total of zero reports 0 percent instead of dividing by it; 512 of 2048 reports 25.
   int32_t percent = total != 0 ? (int32_t)((done * 100) / total) : 0;
   if (res >= 0) {
      res = VMHSCmd_Progress(ctx, op, percent);
   }
   bool cancel = false;
   char elem[VMDB_PATH_SIZE];
   // The cancel flag lies two levels above the operation and is looked up only if the progress was
   // written.
   VmdbResult got = res >= 0 ? VMHSCmdPathUp(op, 2, elem) : res;
   if (got >= 0) {
      char path[VMDB_PATH_SIZE];
      got = Str_Snprintf(path, sizeof path, "%scancel", elem) < 0
            ? VMDB_E_INVALID_PATH : Vmdb_GetBool(ctx, path, &cancel);
   }
   // An absent cancel node is the normal case and is not logged.
   if (res < 0 || (got < 0 && got != VMDB_E_NOT_FOUND)) {
      Log("VMHSDiskLibProgressFunc failed: ret = %s\n",
          Vmdb_GetErrorText(res < 0 ? res : got));
   }
   // A failure to report or to read the flag is only logged, and the work goes on unless the flag
   // read true.
   return !cancel;
}

bool
VMHSDiskLibPartProgressFunc(void *data, uint64_t done, uint64_t total)
{
   VMHSPartProgress *p = (VMHSPartProgress *)data;
   VERIFY(p->count != 0 && total != 0);
   // Each disk gets an equal share of the 100. For index 1 of 4, with 100 of 200 done, this is 25
   // + 10000 / 800 = 37, as the integer division drops the half. `index` counts from zero.
   uint64_t whole = (uint64_t)p->index * 100 / p->count + done * 100 / (total * p->count);
   p->fn(p->data, whole, 100);
   return true;
}

/* ---------------------------------------------------------------------
 * Reading the disk node.
 */

/* A word of at most DISK_WORD_MAX characters ("" when unset); false when
 * longer. */
static bool
NodeWord(VmdbCtx *ctx, const char *rel, char *out)
{
   char *value = VMHSCmdArg(ctx, rel);
   bool ok = value == NULL || strlen(value) <= DISK_WORD_MAX;
   // `out` must hold DISK_WORD_MAX + 1 bytes. It is set to "" for a word that is too long as well,
   // so it always ends up terminated.
   Str_Strcpy(out, ok && value != NULL ? value : "", DISK_WORD_MAX + 1);
   free(value);
   return ok;
}

static bool
NodeBool(VmdbCtx *ctx, const char *rel)
{
   bool value = false;
   // A missing or unreadable node counts as false, so the optional switches of a disk node may be
   // left out.
   return Vmdb_GetBool(ctx, rel, &value) >= 0 && value;
}

/* The partitions a new partitioned-device disk exposes: the device's list
 * with the node's elements' `accessible` copied on. */
static VmdbResult
NodePartitions(VmdbCtx *ctx, const char *nodePath, DevicePartitionList *list)
{
   char array[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   if (Str_Snprintf(array, sizeof array, "%shostif/device/accessType/partition/", nodePath) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   VmdbResult walk = Vmdb_GetFirstChild(ctx, array, elem);
   for (; walk == VMDB_S_OK; walk = Vmdb_GetNextSibling(ctx, elem, elem)) {
      size_t len = strlen(elem);
      // Skipped before its "start" is asked for, as a child without one fails the whole call.
      if (len >= 2 && strcmp(elem + len - 2, "#/") == 0) {
         continue;
      }
      char path[VMDB_PATH_SIZE];
      int64_t start = 0;
      int64_t size = 0;
      Str_Snprintf(path, sizeof path, "%sstart", elem);
      if (Vmdb_GetInt64(ctx, path, &start) < 0) {
         return VMDB_E_INVALID_ARG;
      }
      for (int32_t i = 0; i < list->numPartitions; i++) {
         DevicePartition *part = &list->partitions[i];
         // Partitions are matched by their start. An element that matches none on the device is
         // passed over without an error.
         if (part->start != (uint64_t)start) {
            continue;
         }
         Str_Snprintf(path, sizeof path, "%ssize", elem);
         // The node holds bytes and the list holds sectors, hence the division. A size or type
         // that differs from the device's refuses the whole request, so a node describing another
         // partition layout is not applied.
         if (Vmdb_GetInt64(ctx, path, &size) < 0 || size < 0 ||
             (uint64_t)size / DISKLIB_SECTOR_SIZE != part->size) {
            return VMDB_E_INVALID_ARG;
         }
         Str_Snprintf(path, sizeof path, "%stype", elem);
         char *type = VMHSCmdArg(ctx, path);
         bool same = type != NULL && strlen(type) <= 255 && part->typeName != NULL &&
                     strcmp(type, part->typeName) == 0;
         free(type);
         if (!same) {
            return VMDB_E_INVALID_ARG;
         }
         Str_Snprintf(path, sizeof path, "%saccessible", elem);
         // Partitions that the node does not mention keep the value the device list came with.
         part->accessible = NodeBool(ctx, path);
      }
   }
   // A missing partition node means that there is nothing to copy and is no failure.
   return walk < 0 && walk != VMDB_E_NOT_FOUND ? walk : VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Creation.
 */

typedef struct NewDisk {
   char *file;
   char *vmPath;
   char *hostdev;
   // Holds borrowed pointers to `file`, `hostdev`, `partitions` and `encryption`, so those must
   // live until DiskLib_Create has returned.
   DiskLibCreateParam params;
   DevicePartitionList *partitions;
   bool encrypt;
   bool protectDescriptor;
   DiskLibEncryptionInfo *encryption;
   // Exported by NewDiskFinish to the command's output when `encrypt` is set.
   CryptoKey *key;
   // Passed to DiskLib_Open when the new disk is opened again to finish it.
   KeySafeUserRing *ring;
   int32_t hwVersion;
   bool progress;
   // The caller's string; NewDiskFree leaves it alone.
   const char *nodePath;
} NewDisk;

static void
NewDiskFree(NewDisk *d)
{
   // After an early stop some members are still NULL from the memset in VMHSCreateDisk and are
   // passed on as such, so each release function used here has to accept NULL.
   free(d->file);
   free(d->vmPath);
   free(d->hostdev);
   DevicePartitionList_Free(d->partitions);
   DiskLibEncryptionInfo_Destroy(d->encryption);
   CryptoKey_Free(d->key);
   KeySafeUserRing_Destroy(d->ring);
}

/* Fills the create parameters from the node at the current path. */
static VmdbResult
NewDiskRead(VmdbCtx *ctx, const char *nodePath, NewDisk *d, DiskLibError *dlErr)
{
   // The names here are relative, so the current path must already be the disk node. `file` is the
   // one setting checked before anything else happens.
   d->file = VMHSCmdArg(ctx, "file");
   if (d->file == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   d->vmPath = VMHSCmdArg(ctx, "vmPath");
   d->progress = NodeBool(ctx, "progress");
   const bool legacy = NodeBool(ctx, "legacy");
   // A missing, unreadable or too small version becomes 4: a 1 turns into 4, while a 7 stays.
   if (Vmdb_GetInt(ctx, "hwVersion", &d->hwVersion) < 0 || d->hwVersion < 2) {
      d->hwVersion = 4;
   }
   if (NodeBool(ctx, "createDir")) {
      VmdbResult res = VMHSUtilFileMakeParentDirs(d->file);
      if (res < 0) {
         return res;
      }
   }
   char ctlr[DISK_WORD_MAX + 1];
   char adapter[DISK_WORD_MAX + 1];
   char hostif[DISK_WORD_MAX + 1];
   if (!NodeWord(ctx, "ctlrType", ctlr) || !NodeWord(ctx, "scsiAdapterType", adapter) ||
       !NodeWord(ctx, "hostif", hostif)) {
      return VMDB_E_INVALID_ARG;
   }
   DiskLibCreateParam *p = &d->params;
   p->fileName = d->file;
   // The adapter type matters for SCSI only; with "ide" it is read but not compared.
   if (strcmp(ctlr, "ide") == 0) {
      p->adapterType = DISK_ADAPTER_IDE;
   } else if (strcmp(ctlr, "scsi") == 0 && strcmp(adapter, "buslogic") == 0) {
      p->adapterType = DISK_ADAPTER_BUSLOGIC;
   } else if (strcmp(ctlr, "scsi") == 0 && strcmp(adapter, "lsilogic") == 0) {
      p->adapterType = DISK_ADAPTER_LSILOGIC;
   } else {
      return VMDB_E_INVALID_ARG;
   }

   if (strcmp(hostif, "file") == 0) {
      int64_t size = 0;
      if (Vmdb_GetInt64(ctx, "hostif/file/size", &size) < 0 || size < VMHS_MIN_DISK_BYTES) {
         return VMDB_E_INVALID_ARG;
      }
      const bool mono = NodeBool(ctx, "hostif/file/mono");
      const bool flat = NodeBool(ctx, "hostif/file/flat");
      // The capacity is in sectors, and a remainder smaller than one sector is dropped.
      p->capacity = (uint64_t)size / DISKLIB_SECTOR_SIZE;
      // Outranks `mono`, `flat` and `legacy`, and returns before the encryption settings are
      // looked up.
      if (NodeBool(ctx, "hostif/file/sanfs")) {
         p->createType = DISK_CREATETYPE_SANFS;
         return VMDB_S_OK;
      }
      // The two switches give four layouts. Flat ones set `allocate`, while sparse ones get a
      // grain size, except the legacy sparse type.
      if (mono && flat) {
         p->createType = DISK_CREATETYPE_MONOLITHIC_FLAT;
         p->allocate = 1;
      } else if (mono || flat) {
         // Legacy disks exist only with both switches on or both off; a single one is refused.
         if (legacy) {
            return VMDB_E_NOT_IMPLEMENTED;
         }
         p->createType = mono ? DISK_CREATETYPE_MONOLITHIC_SPARSE : DISK_CREATETYPE_SPLIT_FLAT;
         if (mono) {
            p->grainSize = DISK_GRAIN_SECTORS;
         } else {
            p->allocate = 1;
         }
      } else if (legacy) {
         p->createType = DISK_CREATETYPE_LEGACY_SPARSE;
      } else {
         p->createType = DISK_CREATETYPE_SPLIT_SPARSE;
         p->grainSize = DISK_GRAIN_SECTORS;
      }
      // Encryption settings come from the machine the disk belongs to, so without `vmPath` the
      // disk is created unencrypted.
      if (d->vmPath != NULL) {
         VmdbResult res = VMHSCryptoNewDiskParams(ctx, d->vmPath, &d->encrypt,
                                                  &d->protectDescriptor, &d->encryption,
                                                  &d->key, &d->ring);
         if (res < 0) {
            Log("VMHS: Failed to create crypto param for new disk: %d\n", res);
            return res;
         }
      }
      return VMDB_S_OK;
   }
   if (strcmp(hostif, "device") != 0) {
      return VMDB_E_INVALID_ARG;
   }
   char access[DISK_WORD_MAX + 1];
   if (!NodeWord(ctx, "hostif/device/accessType", access)) {
      return VMDB_E_INVALID_ARG;
   }
   d->hostdev = VMHSCmdArg(ctx, "hostif/device/hostdev");
   if (strcmp(access, "wholeDisk") == 0) {
      if (legacy) {
         return VMDB_E_NOT_IMPLEMENTED;
      }
      // A whole-disk node has to name its device, since that path becomes `fullDevicePath`.
      if (d->hostdev == NULL) {
         return VMDB_E_INVALID_ARG;
      }
      p->createType = DISK_CREATETYPE_FULL_DEVICE;
      p->fullDevicePath = d->hostdev;
      return VMDB_S_OK;
   }
   if (strcmp(access, "partition") != 0) {
      return VMDB_E_INVALID_ARG;
   }
   if (legacy) {
      return VMDB_E_NOT_IMPLEMENTED;
   }
   DiskLibError err = DiskLib_GetDevicePartitions(d->hostdev != NULL ? d->hostdev : "",
                                                  &d->partitions);
   // The library's own error goes out through `dlErr`, as the returned VMDB_E_FAIL does not tell
   // the cause.
   if (DISKLIB_FAILED(err)) {
      Log("VMHS: failed to get partition info on '%s' : %s (%d).\n",
          d->hostdev != NULL ? d->hostdev : "", DiskLib_Err2String(err), (int)err);
      *dlErr = err;
      return VMDB_E_FAIL;
   }
   // The type and the list are filled in even when this fails; VMHSCreateDisk tests the result
   // before it uses the parameters.
   VmdbResult res = NodePartitions(ctx, nodePath, d->partitions);
   p->createType = DISK_CREATETYPE_PARTITIONED_DEVICE;
   p->partitions = d->partitions;
   return res;
}

/* Writes the hardware version, protects the descriptor and hands out the
 * data key of a disk just made. */
static VmdbResult
NewDiskFinish(VmdbCtx *ctx, NewDisk *d, DiskLibError *dlErr)
{
   DiskLibHandle handle = NULL;
   // The key ring is handed over because the disk may just have been created encrypted.
   DiskLibError err = DiskLib_Open(d->file, DISKLIB_OPEN_INFO_ONLY, d->ring, &handle);
   if (DISKLIB_FAILED(err)) {
      Log("VMHS: failed to open disk '%s' : %s (%d).\n", d->file, DiskLib_Err2String(err),
          (int)err);
      *dlErr = err;
      return VMDB_E_FAIL;
   }
   // Room for two digits and the terminator, which the remainder by 100 guarantees: 4 gives "4"
   // and 12 gives "12". NewDiskRead has already ruled out negative versions.
   char hw[3];
   Str_Snprintf(hw, sizeof hw, "%d", d->hwVersion % 100);
   err = DiskLib_DBSet(handle, "virtualHWVersion", hw);
   if (DISKLIB_FAILED(err)) {
      Log("VMHS: failed to set DDB entry '%s' : %s (%d).\n", "virtualHWVersion",
          DiskLib_Err2String(err), (int)err);
   } else if (d->protectDescriptor) {
      /* The disk library cannot yet encrypt a descriptor on its own: the
       * creation fails rather than report a protected descriptor that is
       * not. */
      err = DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
      Log("VMHS: failed to encrypt disk descriptor: %s (%d).\n", DiskLib_Err2String(err),
          (int)err);
   }
   // Reached on success and on both failures above, so the handle is closed before `err` is acted
   // on.
   DiskLib_Close(handle);
   if (DISKLIB_FAILED(err)) {
      *dlErr = err;
      return VMDB_E_FAIL;
   }
   // Only an encrypted disk has a data key to hand out; for any other the work ends here.
   if (!d->encrypt || d->key == NULL) {
      return VMDB_S_OK;
   }
   char *text = NULL;
   size_t length = 0;
   if (CryptoKey_Export(d->key, NULL, &text, &length) != CRYPTO_ERROR_SUCCESS) {
      return VMDB_E_FAIL;
   }
   char out[VMDB_PATH_SIZE];
   // The key goes to "out/key" beside the disk node, one level up, and not into the node itself.
   VmdbResult res = VMHSCmdPathUp(d->nodePath, 1, out);
   if (res >= 0) {
      char path[VMDB_PATH_SIZE];
      res = Str_Snprintf(path, sizeof path, "%sout/key", out) < 0 ? VMDB_E_INVALID_PATH
                                                                : Vmdb_Set(ctx, path, text);
   }
   memset(text, 0, length);
   // Reached after a failed write as well, so the exported text is released either way.
   free(text);
   return res;
}

VmdbResult
VMHSCreateDisk(VmdbCtx *ctx, const char *nodePath, DiskLibProgressFunc progress,
               void *progressData, bool forceProgress, DiskLibError *dlErr)
{
   char saved[VMDB_PATH_SIZE];
   *dlErr = DISKLIBERR_SUCCESS;
   // Without a path to go back to, nothing is started, and this is the only return that skips the
   // clean-up below.
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res < 0) {
      return res;
   }
   res = Vmdb_SetCurrentPath(ctx, nodePath);
   NewDisk d;
   // Has to come before any step that can fail, because NewDiskFree runs on whatever has been
   // filled in by then.
   memset(&d, 0, sizeof d);
   d.nodePath = nodePath;
   if (res >= 0) {
      res = NewDiskRead(ctx, nodePath, &d, dlErr);
   }
   if (res >= 0) {
      d.params.encryption = d.encrypt ? d.encryption : NULL;
      DiskLib_DumpCreateParams(&d.params);
      // Either the node's own "progress" switch or the caller's flag turns reporting on; otherwise
      // the library gets no function at all.
      const bool report = d.progress || forceProgress;
      DiskLibError err = DiskLib_Create(&d.params, report ? progress : NULL,
                                        report ? progressData : NULL);
      if (DISKLIB_FAILED(err)) {
         Log("VMHS: failed to create disk '%s' : %s (%d).\n", d.file, DiskLib_Err2String(err),
             (int)err);
         *dlErr = err;
         res = VMDB_E_FAIL;
      }
   }
   if (res >= 0) {
      // Opens the disk by its file name, so it can run only once DiskLib_Create has succeeded.
      res = NewDiskFinish(ctx, &d, dlErr);
   }
   NewDiskFree(&d);
   // The path is put back on success and failure alike, and the outcome of the creation is
   // returned whatever this call yields.
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

int
VMHSCbNop(void)
{
   // Does no work and gives the same negative answer to every call.
   return -1;
}

DiskLibError
VMHSDiskOpenInfo(const char *file, uint32_t flags, KeySafeUserRing *ring, DiskLibHandle *handle,
                 DiskLibInfo **info)
{
   *handle = NULL;
   *info = NULL;
   // On success the caller owns both the handle and the info and gives them back through
   // VMHSDiskCloseInfo. On failure both are NULL, so that call would then do nothing.
   DiskLibError err = DiskLib_Open(file, flags, ring, handle);
   if (DISKLIB_FAILED(err)) {
      Log("VMHS: failed to open '%s' : %s (%d).\n", file, DiskLib_Err2String(err), (int)err);
      *handle = NULL;
      return err;
   }
   err = DiskLib_GetInfo(*handle, info);
   if (DISKLIB_FAILED(err)) {
      Log("VMHS: failed to get info on '%s' : %s (%d).\n", file, DiskLib_Err2String(err),
          (int)err);
      // The open succeeded but the info did not, so the handle is closed here and the caller is
      // not left holding half of the pair.
      DiskLib_Close(*handle);
      *handle = NULL;
      *info = NULL;
   }
   return err;
}

void
VMHSDiskCloseInfo(DiskLibHandle handle, DiskLibInfo *info)
{
   // Either argument may be NULL, and the info is freed before the handle it was read from is
   // closed.
   if (info != NULL) {
      DiskLib_FreeInfo(info);
   }
   if (handle != NULL) {
      DiskLib_Close(handle);
   }
}

bool
VMHSDiskDBNumber(DiskLibHandle handle, const char *file, const char *key, int32_t absent,
                 int32_t *value)
{
   char *text = NULL;
   DiskLibError err = DiskLib_DBGet(handle, key, &text);
   *value = absent;
   // `value` already holds `absent` at this point, so the caller has a usable number even when
   // false is returned.
   if (DISKLIB_FAILED(err)) {
      Log("VMHS: failed to get entry '%s' on '%s' : %s (%d).\n", key, file,
          DiskLib_Err2String(err), (int)err);
      return false;
   }
   // An entry without text keeps `absent` and still returns true. Text that does not start with a
   // number gives 0, not `absent`, because atoi is used; "7" gives 7.
   if (text != NULL) {
      *value = atoi(text);
   }
   free(text);
   return true;
}
