/*
 * vmhsFileListEnum.cpp --
 *
 *    Listing every host file of a machine with its role: from the
 *    machine's published devices, or from its configuration file alone,
 *    in which case the parents of its disks are found on the host as
 *    well.  Also the tools version the machine's base disks carry.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "cryptoKey.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "str.h"
#include "util.h"
#include "vmhsDiskCmd.h"
#include "vmhsDiskEnum.h"
#include "vmhsFileList.h"
#include "vmhsKeyLocator.h"
#include "vmhsSnapshot.h"

namespace {

/* One device element being listed. */
struct Dev {
   VmdbCtx *ctx;
   const char *dir;        // the configuration's folder
   std::string elem;       // absolute, ending in "/"
   // With a root of "/vm/#1/", the device "/vm/#1/ruk/cfgState/val/dev/#3/" has the relative form
   // "dev/#3/". List entries take their node from this form, so they stay valid whatever root the
   // machine is published under.
   std::string rel;        // the element relative to "ruk/cfgState/val/"
   VMHSFileList *list;
};

/* The node `rel` below the element, allocated, or NULL when unset or empty. */
char *
DevValue(const Dev &d, const std::string &rel)
{
   char *value = NULL;
   // A failed read gives the same NULL as an unset node, so callers cannot tell the two apart and
   // simply skip the item.
   if (Vmdb_AllocGet(d.ctx, NULL, (d.elem + rel).c_str(), &value) < 0) {
      return NULL;
   }
   if (value != NULL && value[0] == '\0') {
      free(value);
      value = NULL;
   }
   return value;
}

/* Lists the file (or device) named at `rel`; files lie below the folder. */
void
AddBacking(const Dev &d, const std::string &rel, uint32_t flags)
{
   char *name = DevValue(d, rel);
   if (name == NULL) {
      return;
   }
   // A host device name is copied as it stands, because joining it to the configuration's folder
   // would turn it into the path of a file that does not exist. Other names go through
   // VMHSFileFromCfg, which resolves relative ones against that folder.
   char *path = (flags & VMHS_FILE_HOST_DEVICE) != 0 ? UTIL_STRDUP(name)
                                                     : VMHSFileFromCfg(d.dir, name);
   if (path != NULL) {
      VMHSFileList_Add(d.list, path, flags, (d.rel + rel).c_str());
   }
   free(path);
   free(name);
}

// Context handed to AddDiskFile through its void pointer. The pointers are borrowed from AddDisk
// and are needed only while the enumeration runs.
struct DiskFiles {
   VMHSFileList *list;
   const char *descriptor;
   const char *node;
};

// Called once for each file of the chain. The comparison is exact, so only the path AddDisk passed
// in becomes the descriptor (16); the descriptor of a parent disk has another path and is listed
// with 32, like an extent.
void
AddDiskFile(void *data, const char *path, bool isParent, uint32_t count, uint32_t index)
{
   (void)isParent;
   (void)count;
   (void)index;
   DiskFiles *files = (DiskFiles *)data;
   bool own = strcmp(path, files->descriptor) == 0;
   VMHSFileList_Add(files->list, path,
                    own ? VMHS_FILE_DISK_DESCRIPTOR : VMHS_FILE_DISK_EXTENT, files->node);
}

/* The descriptor (16) and every file of its chain (32), through the disk library. */
void
AddDisk(const Dev &d, const std::string &cls)
{
   // Every file of the chain is listed under this one node, since the configuration names only the
   // top descriptor.
   const std::string rel = "class/" + cls + "/subclass/disk/file";
   char *name = DevValue(d, rel);
   char *path = name != NULL ? VMHSFileFromCfg(d.dir, name) : NULL;
   free(name);
   if (path == NULL) {
      return;
   }
   const std::string node = d.rel + rel;
   DiskLibHandle handle = NULL;
   // The open is only a probe: the handle is closed again before the chain is enumerated by path.
   // It decides whether the files can be asked for at all.
   DiskLibError err = DiskLib_Open(path, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY, NULL,
                                   &handle);
   if (DISKLIB_FAILED(err)) {
      Warning("VMHSEnumDisk: Failed to enumerate disk: '%s'. Reason: %s.\n", path,
              DiskLib_Err2String(err));
      // A disk that does not open still contributes the path the configuration names, so it is not
      // lost from the list; EnumVmFilesOnHost drops it later if the file is not there.
      VMHSFileList_Add(d.list, path, VMHS_FILE_DISK_DESCRIPTOR, node.c_str());
   } else {
      DiskLib_Close(handle);
      DiskFiles files = {d.list, path, node.c_str()};
      // A chain that breaks off part way is only logged. Entries the callback has already added
      // stay in the list, and the listing goes on with the next device.
      if (!VMHSEnumHostFilesForRkdkFile(path, false, AddDiskFile, &files)) {
         Warning("VMHSEnumDisk: Failed to enumerate disk: '%s'. Reason: %s.\n", path,
                 "a file of its chain cannot be read");
      }
   }
   free(path);
}

// Chooses by the "subclass" node, which must be "disk" or "cdrom" to yield an entry. Anything
// else, as well as a CD-ROM of an unknown kind, gives a warning and no entry, and does not fail
// the listing.
void
AddIdeScsi(const Dev &d, const std::string &cls)
{
   const bool ide = cls == "ideDev";
   const std::string base = "class/" + cls + "/subclass";
   char *subclass = DevValue(d, base);
   if (subclass == NULL || strcmp(subclass, "passthru") == 0) {
      free(subclass);   // generic SCSI devices are not files of the machine
      return;
   }
   if (strcmp(subclass, "disk") == 0) {
      AddDisk(d, cls);
   } else if (strcmp(subclass, "cdrom") == 0) {
      const std::string hostif = base + "/cdrom/hostif";
      char *kind = DevValue(d, hostif);
      if (kind != NULL && strcmp(kind, "image") == 0) {
         AddBacking(d, hostif + "/image/filePath", VMHS_FILE_BACKING | VMHS_FILE_IMAGE);
      } else if (kind != NULL && strcmp(kind, "device") == 0) {
         char *dev = DevValue(d, hostif + "/device/hostdev");
         // "auto detect" in any case of letters names no particular device, so there is nothing to
         // list for it.
         if (dev != NULL && strcasecmp(dev, "auto detect") != 0) {
            AddBacking(d, hostif + "/device/hostdev", VMHS_FILE_BACKING | VMHS_FILE_HOST_DEVICE);
         }
         free(dev);
      } else {
         Warning(ide ? "unhandled ide cd-rom type: %s\n" : "unhandled scsi cd-rom type: %s\n",
                 kind != NULL ? kind : "");
      }
      free(kind);
   } else {
      Warning(ide ? "unhandled ide disk type: %s\n" : "unhandled scsi disk type: %s\n",
              subclass);
   }
   free(subclass);
}

// 0x40, 0x08 and 0x02 together make 0x4A. The host device bit has two effects: AddBacking keeps
// the name as written, and EnumVmFilesOnHost passes it on without looking for a file.
const uint32_t kDeviceBacked = VMHS_FILE_PERIPHERAL | VMHS_FILE_HOST_DEVICE | VMHS_FILE_BACKING;

// The accepted kinds depend on the class: a floppy may be an image or a device, a parallel port a
// device or a file, and a serial port a device, a file or a pipe. Audio has no "hostif" node and
// is chosen by its emulation instead.
void
AddPeripheral(const Dev &d, const std::string &cls)
{
   const std::string hostif = "class/" + cls + "/hostif";
   if (cls == "audio") {
      char *emulation = DevValue(d, "class/audio/emulation");
      if (emulation != NULL &&
          (strcmp(emulation, "sb16") == 0 || strcmp(emulation, "es1371") == 0)) {
         AddBacking(d, "class/audio/emulation/" + std::string(emulation) + "/hostdev",
                    kDeviceBacked);
      } else {
         Warning("unhandled audio type: %s\n", emulation != NULL ? emulation : "");
      }
      free(emulation);
      return;
   }
   char *kind = DevValue(d, hostif);
   // The copy lets the allocation be freed at once and makes an unset node compare as an empty
   // string, which ends in the warning below.
   const std::string k = kind != NULL ? kind : "";
   free(kind);
   if (cls == "floppy" && k == "image") {
      AddBacking(d, hostif + "/image/filePath",
                 VMHS_FILE_PERIPHERAL | VMHS_FILE_IMAGE | VMHS_FILE_BACKING);
   } else if (k == "device") {
      AddBacking(d, hostif + "/device/hostdev", kDeviceBacked);
   } else if (cls != "floppy" && k == "file") {
      // The output file of a port gets 0x40 alone, without the backing bit that images and devices
      // carry.
      AddBacking(d, hostif + "/file/filePath", VMHS_FILE_PERIPHERAL);
   } else if (cls == "serial" && k == "pipe") {
      // The node is called "filePath", but a pipe is flagged as a host device: its name is neither
      // joined to the folder nor checked for existence.
      AddBacking(d, hostif + "/pipe/filePath", kDeviceBacked);
   } else {
      Warning("unhandled %s type: %s\n", cls.c_str(), k.c_str());
   }
}

/* The devices of the machine: disks and CD-ROMs first, then the rest. */
VmdbResult
AddDevices(VmdbCtx *ctx, const char *vmRoot, const char *dir, VMHSFileList *list)
{
   char array[VMDB_PATH_SIZE];
   if (Str_Snprintf(array, sizeof array, "%sruk/cfgState/val/dev/#", vmRoot) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   // Length of everything up to and including "val/". For "/vm/#1/" the array path has 29
   // characters, less 5 for "dev/#" leaves 24, and an element's text from offset 24 on is
   // "dev/#3/".
   const size_t valLen = strlen(array) - strlen("dev/#");
   // The same array is walked twice, which puts disks and CD-ROMs ahead of peripherals whatever
   // their order in the tree. A device of another class is passed over in both walks without a
   // warning.
   for (int pass = 0; pass < 2; pass++) {
      char elem[VMDB_PATH_SIZE];
      const char *prev = NULL;
      char prevBuf[VMDB_PATH_SIZE];
      /* A machine has far fewer devices; a damaged tree ends here. */
      for (int n = 0; n < 1024 && VMHSSnapshotNextElem(ctx, array, prev, elem) == VMDB_S_OK;
           n++) {
         // The next call overwrites `elem`, so the position to continue from must be kept in a
         // buffer of its own. A NULL `prev` starts each pass at the first element.
         Str_Strcpy(prevBuf, elem, sizeof prevBuf);
         prev = prevBuf;
         Dev d = {ctx, dir, elem, std::string(elem + valLen), list};
         char *cls = DevValue(d, "class");
         const std::string c = cls != NULL ? cls : "";
         free(cls);
         const bool ideScsi = c == "ideDev" || c == "scsiDev";
         if (pass == 0 && ideScsi) {
            AddIdeScsi(d, c);
         } else if (pass == 1 &&
                    (c == "floppy" || c == "serial" || c == "parallel" || c == "audio")) {
            AddPeripheral(d, c);
         }
      }
   }
   return VMDB_S_OK;
}

}  // namespace

// Works in two stages: names are first gathered as configured in `all`, then checked, made
// canonical and merged into the caller's list. A failure while gathering therefore leaves the
// caller's list untouched.
VmdbResult
EnumVmFilesOnHost(VmdbCtx *ctx, const char *vmRoot, VMHSFileList *list)
{
   char path[VMDB_PATH_SIZE];
   char *cfgPath = NULL;
   if (Str_Snprintf(path, sizeof path, "%scfgPath", vmRoot) < 0 ||
       Vmdb_AllocGet(ctx, NULL, path, &cfgPath) < 0 || cfgPath == NULL || cfgPath[0] == '\0') {
      free(cfgPath);
      return VMDB_E_INVALID_ARG;
   }
   char *dir = NULL;
   File_GetPathName(cfgPath, &dir, NULL);
   VMHSFileList *all = VMHSFileList_Create();
   VMHSFileList_Add(all, cfgPath, 0, NULL);
   VmdbResult res = AddDevices(ctx, vmRoot, dir != NULL ? dir : "", all);
   if (res >= 0) {
      VMHSFileListAddCompanions(ctx, vmRoot, cfgPath, cfgPath, false, all);
   }
   // A file that is missing or has no canonical form is skipped with a warning and does not change
   // the result.
   for (uint32_t i = 0; res >= 0 && i < all->count; i++) {
      const VMHSFileListEntry *e = &all->entries[i];
      char *canon = NULL;
      if ((e->flags & VMHS_FILE_HOST_DEVICE) != 0) {
         canon = UTIL_STRDUP(e->path);
      } else if (!File_Exists(e->path)) {
         Warning("File doesn't exist: '%s'\n", e->path);
         continue;
      } else if ((canon = Util_GetCanonicalPath(e->path)) == NULL) {
         Warning("EnumVmFilesOnHost: got NULL from GetCanonicalPath: '%s'\n", e->path);
         continue;
      }
      // Different spellings can lead to one canonical path, so the search comes after the
      // conversion. Flags are combined and the first node is kept: a descriptor (0x10) that is
      // also in another disk's chain (0x20) ends as 0x30.
      VMHSFileListEntry *known = VMHSFileList_Find(list, canon);
      if (known != NULL) {
         known->flags |= e->flags;
      } else {
         VMHSFileList_Add(list, canon, e->flags, e->node);
      }
      free(canon);
   }
   VMHSFileList_Destroy(all);
   free(dir);
   free(cfgPath);
   return res;
}

namespace {

struct ParentWalk {
   VMHSFileList *list;
};

// Adds what the walk of the host finds to a list that already holds the machine's own files. A
// known file that is no parent stays as it is; a known parent gains 0x01 and 0x40, together 0x41.
void
CallbackForEachHostDiskFile(void *data, const char *path, bool isParent, uint32_t count,
                            uint32_t index)
{
   (void)count;
   (void)index;
   ParentWalk *walk = (ParentWalk *)data;
   char *canon = File_Exists(path) ? Util_GetCanonicalPath(path) : NULL;
   if (canon == NULL) {
      Warning("CallbackForEachHostDiskFile: file '%s' doesn't exist\n", path);
      return;
   }
   VMHSFileListEntry *known = VMHSFileList_Find(walk->list, canon);
   if (known == NULL) {
      VMHSFileList_Add(walk->list, canon, isParent ? VMHS_FILE_PARENT_DISK : 0, NULL);
   } else if (isParent) {
      known->flags |= VMHS_FILE_PARENT_DISK | VMHS_FILE_PERIPHERAL;
   }
   free(canon);
}

}  // namespace

VmdbResult
VMHS_EnumVmFilesForCfgFile(const char *cfgPath, VMHSFileList *list)
{
   if (cfgPath == NULL || !File_Exists(cfgPath)) {
      Warning("VMHS_EnumVmFilesForCfgFile can't open config file: '%s'\n",
              cfgPath != NULL ? cfgPath : "");
      return VMDB_E_FAIL;
   }
   VMHSPrivateVM pvm;
   VmdbResult res = VMHSPrivateVMOpen(cfgPath, &pvm);
   if (res >= 0) {
      // The private database is closed whether or not the listing worked. The walk below needs
      // only the path of the configuration file, not the database.
      res = EnumVmFilesOnHost(pvm.ctx, VMHS_PRIVATE_VM_ROOT, list);
      VMHSPrivateVMClose(&pvm);
   }
   if (res >= 0) {
      ParentWalk walk = {list};
      // Must follow the listing, because the callback tells known files from new ones by what is
      // already in the list. If the walk fails, the entries gathered so far remain with the
      // caller.
      if (!VMHSEnumHostFilesForVm(cfgPath, NULL, NULL, CallbackForEachHostDiskFile, &walk)) {
         Log("VMHSEnumHostFilesForVm failed\n");
         res = VMDB_E_FAIL;
      }
   }
   return res;
}

int
VMHSGetDisksToolsVersion(VmdbCtx *ctx, const char *vmRoot)
{
   VMHSFileList *list = VMHSFileList_Create();
   int highest = 0;
   // The result is not needed: after a failure the list is empty, the loop does nothing and the
   // answer is 0.
   EnumVmFilesOnHost(ctx, vmRoot, list);
   for (uint32_t i = 0; i < list->count; i++) {
      const VMHSFileListEntry *e = &list->entries[i];
      /* Only a disk's descriptor opens as a disk; images, extents and the
       * files beside the configuration do not. */
      if ((e->flags & VMHS_FILE_DISK_DESCRIPTOR) == 0 ||
          (e->flags & (VMHS_FILE_IMAGE | VMHS_FILE_DISK_EXTENT)) != 0) {
         continue;
      }
      char *path = VMHSFindVMFile(ctx, vmRoot, e->path);
      CryptoKey *key = NULL;
      KeySafeUserRing *ring = NULL;
      VMHSCryptoGetDiskKey(ctx, path, vmRoot, &key, &ring);
      DiskLibHandle handle = NULL;
      DiskLibInfo *info = NULL;
      DiskLibError err = VMHSDiskOpenInfo(path, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY,
                                          ring, &handle, &info);
      int32_t tools = 0;
      // A parent content ID of all ones marks a disk without a parent, so redo logs and other
      // children are left out. `info` is read only after a successful open. With versions 7299 and
      // 8290 on two base disks the result is 8290.
      if (DISKLIB_SUCCEEDED(err) && info->parentCID == 0xFFFFFFFFu &&
          VMHSDiskDBNumber(handle, path, "toolsVersion", 0, &tools) && tools > highest) {
         highest = tools;
      }
      // Runs after a failed open too, which is why both pointers start as NULL. The disk is closed
      // before the key ring it was opened with is destroyed.
      VMHSDiskCloseInfo(handle, info);
      CryptoKey_Free(key);
      KeySafeUserRing_Destroy(ring);
      free(path);
   }
   VMHSFileList_Destroy(list);
   return highest;
}
