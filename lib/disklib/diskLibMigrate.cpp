/*
 * diskLibMigrate.cpp --
 *
 *    Migration of legacy disks to disks with a text descriptor under the
 *    same name.  The new disk is built beside the old one under
 *    "%s-migratetmp"; only when it is complete is it swapped in: the old
 *    disk moves aside to "%s-migrateold", the new one takes the old name,
 *    and only then is the old one removed.  A failure before the new disk
 *    is in place moves the old one back, so at every step the path holds a
 *    readable disk, or (after a crash in the middle of the swap) the old
 *    disk waits under "%s-migrateold" and the next migration puts it back
 *    before anything else.
 *
 *    A legacy plain disk keeps its flat data files: only a new descriptor
 *    is written over them.  Its data therefore belongs to the old and the
 *    new descriptor at once, and a leftover descriptor of either kind is
 *    removed as a file alone, never as a disk with its extents.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "diskDescriptor.h"
#include "diskLibApiInt.h"
#include "diskLibDevice.h"
#include "diskLibLegacy.h"
#include "diskLibMaintain.h"
#include "diskLinkInt.h"
#include "diskReencryptInt.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

DiskLibMigrateFaultFunc gFault;

/* Every step passes here first, so that a test can fail it as its operation would. */
DiskLibError
Step(const char *reason)
{
   if (gFault == NULL) {
      return DISKLIBERR_SUCCESS;
   }
   return gFault(reason);
}

std::string
Suffixed(const char *fileName, const char *suffix)
{
   return std::string(fileName) + suffix;
}

/* The create type of the disk at `name`, or 0 when it does not open. */
uint32_t
CreateTypeOf(const char *name)
{
   DiskLibHandle handle = NULL;
   DiskLibInfo *info = NULL;
   uint32_t type = 0;
   if (DISKLIB_SUCCEEDED(DiskLib_Open(name, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY,
                                      NULL, &handle)) &&
       DISKLIB_SUCCEEDED(DiskLib_GetInfo(handle, &info))) {
      type = info->createType;
   }
   DiskLib_FreeInfo(info);
   if (handle != NULL) {
      DiskLib_Close(handle);
   }
   return type;
}

/*
 * A disk at `name` goes with every file it names, unless its data files
 * may be shared with another descriptor: then the descriptor file alone.
 */
void
RemoveDisk(const std::string &name, bool sharesData)
{
   if (sharesData || CreateTypeOf(name.c_str()) == DISK_CREATETYPE_LEGACY_PLAIN ||
       DISKLIB_FAILED(DiskLib_Unlink(name.c_str(), NULL))) {
      /* Shared, or not a disk the library can open: the file alone. */
      File_Unlink(name.c_str());
   }
}

/* A disk under `name` left by an earlier attempt goes. */
void
RemoveLeftover(const std::string &name, const char *who, bool sharesData = false)
{
   if (!File_Exists(name.c_str())) {
      return;
   }
   Log("DISKLIB-MIGRATE   : %s: destination file '%s' already exists. Removing.\n", who,
       name.c_str());
   RemoveDisk(name, sharesData);
}

/*
 * An earlier migration that stopped during its swap: with nothing at the
 * path the old disk is put back; with the new disk in place the old one
 * is what is left to remove.
 */
DiskLibError
RecoverSwap(const char *fileName)
{
   std::string old = Suffixed(fileName, "-migrateold");
   if (!File_Exists(old.c_str())) {
      return DISKLIBERR_SUCCESS;
   }
   if (!File_Exists(fileName)) {
      Log("DISKLIB-MIGRATE   : \"%s\" : restoring the disk an interrupted migration moved "
          "aside.\n", fileName);
      DiskLibError err = DiskLib_Rename(old.c_str(), fileName, NULL);
      std::string tmp = Suffixed(fileName, "-migratetmp");
      if (DISKLIB_FAILED(err) && CreateTypeOf(tmp.c_str()) != 0) {
         /*
          * The old disk no longer opens: the stop came while the new one,
          * complete by then, was taking its files' new names.  It takes
          * the name; of the old disk only the file that named it goes.
          */
         err = DiskLib_Rename(tmp.c_str(), fileName, NULL);
         if (DISKLIB_SUCCEEDED(err)) {
            Log("DISKLIB-MIGRATE   : \"%s\" : the migrated disk took the name.\n", fileName);
            File_Unlink(old.c_str());
         }
      }
      return err;
   }
   RemoveLeftover(old, "Migrate");
   return DISKLIBERR_SUCCESS;
}

/*
 * The new disk at `tmp` takes the place of the disk at `fileName`.  The
 * old disk is removed only once the new one is in place; with
 * `sharesData` only its descriptor file is, its data being the new disk's.
 */
DiskLibError
SwapIn(const char *fileName, const std::string &tmp, const char **reason, bool sharesData)
{
   std::string old = Suffixed(fileName, "-migrateold");
   DiskLibError err = Step("Couldn't move the old disk aside");
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_Rename(fileName, old.c_str(), NULL);
   }
   if (DISKLIB_FAILED(err)) {
      *reason = "Couldn't move the old disk aside";
      return err;
   }
   const char *renameReason =
      sharesData ? "Couldn't rename tmpFileName" : "Couldn't rename tmp file";
   err = Step(renameReason);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_Rename(tmp.c_str(), fileName, NULL);
   }
   if (DISKLIB_FAILED(err)) {
      *reason = renameReason;
      DiskLibError back = DiskLib_Rename(old.c_str(), fileName, NULL);
      if (DISKLIB_FAILED(back)) {
         /* Both disks stay as they are: the next migration restores the old one. */
         Log("DISKLIB-MIGRATE   : \"%s\" : the old disk stays at '%s' (%d).\n", fileName,
             old.c_str(), (int)back);
      }
      return err;
   }
   const char *unlinkReason = sharesData ? "Couldn't Unlink old disk" : "Couldn't unlink";
   err = Step(unlinkReason);
   if (DISKLIB_SUCCEEDED(err)) {
      if (sharesData) {
         err = File_Unlink(old.c_str()) == 0 ? (DiskLibError)DISKLIBERR_SUCCESS
                                             : DiskLib_ErrnoToError(errno);
      } else {
         err = DiskLib_Unlink(old.c_str(), NULL);
      }
   }
   if (DISKLIB_FAILED(err)) {
      /* The migrated disk is in place; the next migration removes what is left. */
      Log("DISKLIB-MIGRATE   : \"%s\" : Couldn't unlink the old disk at '%s' (%d).\n",
          fileName, old.c_str(), (int)err);
   }
   return DISKLIBERR_SUCCESS;
}

/* The old disk's "adapterType"; a disk without one cannot be migrated. */
DiskLibError
AdapterOf(DiskLibHandle handle, uint32_t *adapter)
{
   char *value = NULL;
   /* A child opened without its parents answers from its own link only. */
   DiskLink *top = handle->chain->firstLink->link;
   DiskLibError err = DiskLink_Ops(top)->dbGet(top, "adapterType", &value);
   *adapter = DISKLIB_SUCCEEDED(err) && value != NULL ? DiskLib_AdapterTypeFromString(value)
                                                       : DISK_ADAPTER_INVALID;
   free(value);
   if (*adapter == DISK_ADAPTER_INVALID) {
      Log("DISKLIB-MIGRATE   : no usable adapterType in the disk database.\n");
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   return DISKLIBERR_SUCCESS;
}

/* The identity of the disk the copy replaces: its CID, its parent's CID and name. */
DiskLibError
StampIdentity(const char *fileName, const DiskLibInfo *old)
{
   DiskLibHandle handle = NULL;
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY, NULL, &handle);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(handle, &info);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      free(info->parentFileName);
      info->parentFileName = old->parentFileName != NULL ? strdup(old->parentFileName) : NULL;
      info->CID = old->CID;
      info->parentCID = old->parentCID;
      err = DiskLib_SetInfo(handle, info);
   }
   DiskLib_FreeInfo(info);
   if (handle != NULL) {
      DiskLibError closeErr = DiskLib_Close(handle);
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   return err;
}

/*
 * A child is copied alone: the old disk is stacked onto an empty stand-in
 * parent with its parent's CID, and only the grains its own link holds
 * are copied into a new child of that stand-in.  The copy then names the
 * real parent again.  `old` is open without its parents; it stays open.
 */
DiskLibError
CopyChild(const char *fileName, DiskLibHandle old, const DiskLibInfo *info,
          DiskLibCreateParam *params, DiskLibProgressFunc progress, void *progressData,
          const char **reason)
{
   std::string parentTmp = Suffixed(fileName, "-parenttmp");
   DiskLibHandle parent = NULL;
   DiskLibHandle copy = NULL;
   *reason = "Couldn't create parent";
   DiskLibError err = Step(*reason);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCreateParent(old, NULL, NULL, info, parentTmp.c_str(), params->adapterType);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      *reason = "Couldn't open parent";
      err = DiskLib_Open(parentTmp.c_str(), DISKLIB_OPEN_READ_ONLY, NULL, &parent);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      *reason = "Couldn't create Child";
      err = Step(*reason);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_CreateChild(parent, params);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      *reason = "Couldn't Attach";
      err = DiskLib_Attach(parent, old);
      if (DISKLIB_SUCCEEDED(err)) {
         parent = NULL;   /* the old disk's chain holds it now */
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      *reason = "Couldn't Open the new Chain";
      uint32_t flags = DISKLIB_OPEN_CHAIN |
                       ((DiskLib_Options()->bufferedMigrate & 1) != 0 ? DISKLIB_OPEN_BUFFERED : 0);
      err = DiskLib_Open(params->fileName, flags, NULL, &copy);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      *reason = "Couldn't DBSet";
      err = DiskLibCopyDDB(old, copy);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      *reason = "Clone Failed";
      err = Step(*reason);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_SetMode(copy, 1);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCopyOwnData(old, copy, progress, progressData);
      DiskLibError modeErr = DiskLib_SetMode(copy, 0);
      err = DISKLIB_SUCCEEDED(err) ? modeErr : err;
   }
   if (copy != NULL) {
      DiskLibError closeErr = DiskLib_Close(copy);
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   if (DISKLIB_SUCCEEDED(err)) {
      *reason = "Couldn't get Info on new Handle";
      err = StampIdentity(params->fileName, info);
   }
   if (parent != NULL) {
      DiskLib_Close(parent);
   }
   return err;
}

DiskLibError
MigrateLegacySparse(const char *fileName, bool monolithic, DiskLibProgressFunc progress,
                    void *progressData, const DiskLibInfo *info)
{
   std::string tmp = Suffixed(fileName, "-migratetmp");
   std::string parentTmp = Suffixed(fileName, "-parenttmp");
   RemoveLeftover(tmp, "MigrateLegacySparse");
   RemoveLeftover(parentTmp, "MigrateLegacySparse");

   const char *reason = NULL;
   DiskLibHandle handle = NULL;
   DiskLibCreateParam params = {};
   uint32_t adapter = 0;
   bool made = false;
   /* Read only: the old disk stays as it was until the new one replaces it. */
   uint32_t flags = DISKLIB_OPEN_READ_ONLY |
                    ((DiskLib_Options()->bufferedMigrate & 2) != 0 ? DISKLIB_OPEN_BUFFERED : 0);
   DiskLibError err = Step("Couldn't open file");
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_Open(fileName, flags, NULL, &handle);
   }
   if (DISKLIB_FAILED(err)) {
      reason = "Couldn't open file";
      goto done;
   }
   {
      int64_t freeBytes = File_GetFreeSpace(tmp.c_str());
      uint64_t needed =
         DiskLib_Options()->createSpaceSafetyMargin * DISKLIB_SECTOR_SIZE + info->fileBytes;
      err = Step("Not enough disk space for migration");
      if (DISKLIB_SUCCEEDED(err) && (freeBytes < 0 || (uint64_t)freeBytes < needed)) {
         err = DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
      }
      if (DISKLIB_FAILED(err)) {
         reason = "Not enough disk space for migration";
         goto done;
      }
   }
   err = AdapterOf(handle, &adapter);
   if (DISKLIB_FAILED(err)) {
      reason = "Couldn't read adapterType";
      goto done;
   }
   params.adapterType = adapter;
   params.createType =
      monolithic ? DISK_CREATETYPE_MONOLITHIC_SPARSE : DISK_CREATETYPE_SPLIT_SPARSE;
   params.fileName = tmp.c_str();
   params.capacity = info->capacity;
   params.grainSize = 128;
   made = true;
   if (info->parentCID != DESCRIPTOR_NO_PARENT_CID) {
      err = CopyChild(fileName, handle, info, &params, progress, progressData, &reason);
   } else {
      reason = "Clone Failed";
      err = Step(reason);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_Clone(handle, &params, progress, progressData);
      }
   }
   if (DISKLIB_FAILED(err)) {
      goto done;
   }
   reason = "Couldn't close the disk?";
   err = DiskLib_Close(handle);
   handle = NULL;
   if (DISKLIB_SUCCEEDED(err)) {
      err = Step(reason);
   }
   if (DISKLIB_SUCCEEDED(err) && File_Exists(parentTmp.c_str())) {
      reason = "Couldn't Unlink Parent";
      err = Step(reason);
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_Unlink(parentTmp.c_str(), NULL);
      }
   }
   if (DISKLIB_FAILED(err)) {
      goto done;
   }
   err = SwapIn(fileName, tmp, &reason, false);

done:
   if (handle != NULL) {
      DiskLib_Close(handle);
   }
   if (DISKLIB_FAILED(err)) {
      /* A new disk not swapped in is only a copy; the old disk is where it was. */
      if (made && File_Exists(tmp.c_str()) && File_Exists(fileName)) {
         DiskLib_Unlink(tmp.c_str(), NULL);
      }
      if (File_Exists(parentTmp.c_str())) {
         DiskLib_Unlink(parentTmp.c_str(), NULL);
      }
      Log("DISKLIB-MIGRATE   : \"%s\" : failed to migrateLegacySparse (%d) %s.\n", fileName,
          (int)err, reason != NULL ? reason : "");
   }
   return err;
}

/*
 * A disk whose data files stay as they are and get a new descriptor: a
 * legacy plain disk (`plain`: its flat files) or a shared-storage disk
 * without descriptor (its one file).  The descriptor is made at
 * "%s-migratetmp" over the old disk's files, given the old disk's
 * information under its new create type and its database, and then takes
 * the old disk's name.  `info` is the old disk's.
 */
DiskLibError
MigrateDescriptorOnly(const char *fileName, bool plain, const DiskLibInfo *info)
{
   std::string tmp = Suffixed(fileName, "-migratetmp");
   /* A leftover names the old disk's own files: only its descriptor goes. */
   RemoveLeftover(tmp, "MigrateLegacyPlain", true);

   const char *reason = NULL;
   DiskLibHandle old = NULL;
   DiskLibHandle made = NULL;
   DiskLibChainInfo *chainInfo = NULL;
   std::vector<DiskLibExtentCreateParam> extents;
   uint32_t adapter = 0;
   uint32_t newType = DISK_CREATETYPE_SANFS;
   bool created = false;

   reason = "Couldn't open file";
   DiskLibError err = Step(reason);
   if (DISKLIB_SUCCEEDED(err)) {
      /* Read only: the old descriptor stays as it was until the new one replaces it. */
      err = DiskLib_Open(fileName, DISKLIB_OPEN_READ_ONLY, NULL, &old);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      reason = "Couldn't get Info for parent";
      err = Step(reason);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskChain_Ops(old->chain)->getInfo(old->chain, &chainInfo);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      const DiskLinkInfo *link = chainInfo->links[0];
      uint32_t count = plain ? link->numExtents : (link->numExtents > 0 ? 1 : 0);
      for (uint32_t i = 0; i < count; i++) {
         const DiskExtentInfo *e = link->extents[i];
         if (plain && e->fileName != NULL && DeviceIsBlockDevice(e->fileName)) {
            reason = "Partition based extent migration not Implemented";
            err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
            break;
         }
         DiskLibExtentCreateParam p = {};
         p.backingFile = e->fileName;
         p.perm = e->access;
         p.length = e->numSectors;
         p.type = plain ? DISK_EXTENT_FLAT : DISK_EXTENT_SANFS;
         /* Flat: an existing file from its first sector.  Shared storage: its file as it is. */
         p.flat.allocate = plain ? 0 : 1;
         p.flat.create = 0;
         p.flat.backingFileOffset = 0;
         extents.push_back(p);
      }
      if (plain) {
         newType = extents.size() == 1 ? DISK_CREATETYPE_MONOLITHIC_FLAT
                                       : DISK_CREATETYPE_SPLIT_FLAT;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      reason = "Couldn't read adapterType";
      err = AdapterOf(old, &adapter);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      reason = "Couldn't create new DescriptorFile";
      err = Step(reason);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      DiskLibCreateParam params = {};
      params.adapterType = adapter;
      params.createType = DISK_CREATETYPE_CUSTOM;
      params.fileName = tmp.c_str();
      params.custom.numExtents = (uint32_t)extents.size();
      params.custom.extents = extents.data();
      created = true;
      err = DiskLib_Create(&params, NULL, NULL);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      reason = "Couldn't Open the new Chain";
      err = DiskLib_Open(tmp.c_str(), DISKLIB_OPEN_INFO_ONLY, NULL, &made);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      reason = "Couldn't Set Info";
      err = Step(reason);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      DiskLibInfo renamed = *info;
      renamed.createType = newType;
      err = DiskLib_SetInfo(made, &renamed);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      reason = "Couldn't DBSet";
      err = Step(reason);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCopyDDB(old, made);
   }
   if (chainInfo != NULL) {
      DiskChain_Ops(old->chain)->freeInfo(chainInfo);
   }
   if (made != NULL) {
      DiskLibError closeErr = DiskLib_Close(made);
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   if (old != NULL) {
      DiskLib_Close(old);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      if (plain) {
         err = SwapIn(fileName, tmp, &reason, true);
      } else {
         /* The file itself was the disk: it takes its data-file name, the descriptor its name. */
         reason = "Couldn't rename tmpFileName";
         err = Step(reason);
         if (DISKLIB_SUCCEEDED(err)) {
            err = DiskLib_Rename(tmp.c_str(), fileName, NULL);
         }
      }
   }
   if (DISKLIB_FAILED(err)) {
      /* The new descriptor, never the files it shares with the old disk. */
      if (created && File_Exists(tmp.c_str()) && File_Exists(fileName)) {
         File_Unlink(tmp.c_str());
      }
      Log("DISKLIB-MIGRATE   : \"%s\" : failed to %s (%d) %s.\n", fileName,
          plain ? "migrateLegacyPlain" : "migrateLegacyVmfs", (int)err,
          reason != NULL ? reason : "");
   }
   return err;
}

DiskLibError
MigrateLegacyPlain(const char *fileName, const DiskLibInfo *info)
{
   return MigrateDescriptorOnly(fileName, true, info);
}

DiskLibError
MigrateLegacyVmfs(const char *fileName, const DiskLibInfo *info)
{
   return MigrateDescriptorOnly(fileName, false, info);
}

}  // namespace

void
DiskLib_SetMigrateFaultForTest(DiskLibMigrateFaultFunc fault)
{
   gFault = fault;
}

DiskLibError
DiskLib_Migrate(const char *fileName, bool monolithic, DiskLibProgressFunc progress,
                void *progressData)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (fileName == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   const char *reason = NULL;
   DiskLibInfo *info = NULL;
   DiskLibHandle handle = NULL;
   DiskLibError err = RecoverSwap(fileName);
   if (DISKLIB_SUCCEEDED(err)) {
      /* Only the headers: nothing of the disk changes by looking at it. */
      err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY, NULL,
                         &handle);
   }
   if (DISKLIB_FAILED(err)) {
      reason = "Couldn't open file";
   } else {
      err = DiskLib_GetInfo(handle, &info);
      DiskLib_Close(handle);
      if (DISKLIB_FAILED(err)) {
         reason = "Couldn't get Info";
      }
   }
   bool migrated = false;
   if (DISKLIB_SUCCEEDED(err)) {
      switch (info->createType) {
      case DISK_CREATETYPE_LEGACY_SPARSE:
         err = MigrateLegacySparse(fileName, monolithic, progress, progressData, info);
         reason = "Couldn't MigrateLegacySparse";
         migrated = DISKLIB_SUCCEEDED(err);
         break;
      case DISK_CREATETYPE_LEGACY_PLAIN:
         err = MigrateLegacyPlain(fileName, info);
         reason = "Couldn't MigrateLegacyPlain";
         migrated = DISKLIB_SUCCEEDED(err);
         break;
      case DISK_CREATETYPE_SANFS_LEGACY:
         err = MigrateLegacyVmfs(fileName, info);
         reason = "Couldn't MigrateLegacyVmfs";
         migrated = DISKLIB_SUCCEEDED(err);
         break;
      case DISK_CREATETYPE_LEGACY_SAFE_RAW:
         err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
         reason = "Not Implemented yet...";
         break;
      default:
         reason = "No need to Migrate";
         break;
      }
   }
   if (migrated) {
      Log("DISKLIB-MIGRATE   : \"%s\" : migrated successfully.\n", fileName);
   } else {
      Log("DISKLIB-MIGRATE   : \"%s\" : failed to migrate (%d) %s.\n", fileName, (int)err,
          reason != NULL ? reason : "");
   }
   DiskLib_FreeInfo(info);
   return err;
}
