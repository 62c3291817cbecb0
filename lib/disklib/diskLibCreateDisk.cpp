/*
 * diskLibCreateDisk.cpp --
 *
 *    Creating a disk of any create type: its extents are laid out here by
 *    type, the chain makes the files, and the new disk is stamped with its
 *    identity, geometry and adapter type.
 */

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto.h"
#include "diskGeo.h"
#include "diskLibApiInt.h"
#include "diskLibDevice.h"
#include "diskLibEncrypt.h"
#include "diskLibExtent.h"
#include "file.h"
#include "fileIO.h"
#include "keySafe.h"
#include "panic.h"
#include "partition.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* A ZERO extent's file name: never a real file. */
const char kZeroFileName[] = "*!?\\/@#$";
// 2^32 sectors, used as an exclusive limit, so a capacity that passes fits in 32 bits.
const uint64_t kRawLimit = 0x100000000ull;

DiskLibError
Inval(const char *format, uint64_t value)
{
   Log(format, (long long)value);
   return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
}

/* The extents of a new disk and the names they own. */
struct Layout {
   // The records hold bare pointers into the names and legacy vectors below, so the layout must
   // outlive the create call that uses them.
   std::vector<DiskLibExtentCreateParam> extents;
   std::vector<std::string> names;
   std::vector<DiskLibLegacyMagic> legacy;
   // Stays NULL for monolithic sparse and legacy sparse disks; the other supported types put the
   // disk's own file name here.
   const char *descriptor = NULL;
   uint64_t capacity = 0;
   DiskGeometry physical = {};
   DiskGeometry bios = {};
   /* A child link: its geometry and adapter are its parent's. */
   bool child = false;

   /* Takes a new name for the next extent pushed without a file name. */
   void Keep(char *owned)
   {
      // Takes a heap string, copies it and frees it. Names must be kept in the same order as the
      // extents that are pushed without a file name.
      names.emplace_back(owned);
      free(owned);
   }
   void Finish()
   {
      /* The names' storage moves while the list grows: point at it only now. */
      size_t n = 0;
      // Only records with no file name consume a name. Device paths set directly and the zero
      // extents' constant are skipped, so the number of kept names must equal the number of
      // records still NULL.
      for (auto &e : extents) {
         if (e.backingFile == NULL) {
            e.backingFile = names[n++].c_str();
         }
      }
   }
};

// Length and offset are in sectors. With create false the record maps a file or device that
// already exists, starting at the given offset.
DiskLibExtentCreateParam
FlatRecord(uint64_t length, bool create, bool allocate, uint64_t offset)
{
   DiskLibExtentCreateParam p = {};
   p.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   p.length = length;
   p.type = DISK_EXTENT_FLAT;
   p.flat.create = create;
   p.flat.allocate = allocate;
   p.flat.backingFileOffset = offset;
   return p;
}

// An embedded descriptor size of 0 is used for the pieces of split and legacy disks; only the
// monolithic sparse file reserves room for one.
DiskLibExtentCreateParam
SparseRecord(uint64_t length, uint64_t grainSize, uint64_t embeddedDescSize)
{
   DiskLibExtentCreateParam p = {};
   p.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   p.length = length;
   p.type = DISK_EXTENT_SPARSE;
   p.sparse.grainSize = grainSize;
   p.sparse.embeddedDescSize = embeddedDescSize;
   p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
   return p;
}

DiskLibExtentCreateParam
ZeroRecord(uint64_t length)
{
   DiskLibExtentCreateParam p = {};
   // The constant name is not NULL, so Finish passes over this record and the kept names stay in
   // step with the others.
   p.backingFile = kZeroFileName;
   p.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   p.length = length;
   p.type = DISK_EXTENT_ZERO;
   return p;
}

/* Pieces of at most `pieceSize` sectors named by the split names with `word`. */
void
AddSplitPieces(Layout *layout, const char *name, const char *word, uint64_t sectors,
               uint64_t pieceSize, uint32_t firstIndex, const DiskLibExtentCreateParam &like)
{
   // Ten sectors with a piece size of four give pieces of 4, 4 and 2. The piece size must not be
   // zero, or the remaining count would never shrink. Zero sectors produce no piece at all.
   for (uint32_t i = firstIndex; sectors > 0; i++) {
      DiskLibExtentCreateParam p = like;
      p.length = sectors < pieceSize ? sectors : pieceSize;
      p.backingFile = NULL;
      layout->Keep(DiskLib_ExtentName(name, word, (int32_t)i));
      layout->extents.push_back(p);
      sectors -= p.length;
   }
}

DiskLibError
CheckGeometry(const Layout *layout, uint32_t adapterType, uint64_t capacity,
              DiskGeometry *geometry)
{
   // A child's geometry is left at zero here.
   if (layout->child) {
      return DISKLIBERR_SUCCESS;
   }
   if (!DiskGeo_FromCapacity(adapterType, capacity, geometry)) {
      return Inval("DISKLIB-LIB   : Invalid disk size of %Ld sectors specified\n", capacity);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
CheckDevice(const char *what, uint64_t capacity, bool isIDE, uint32_t adapterType)
{
   if (capacity >= kRawLimit) {
      Log("DISKLIB-LIB   : %s disk too big (%Ld, max: %Ld)\n", what, (long long)capacity,
          (long long)kRawLimit);
      return DiskLib_MakeError(DISKLIBERR_RAWTOOBIG, 0);
   }
   // An IDE adapter needs an IDE device, and each other adapter type needs a device that is not
   // IDE.
   if ((adapterType == DISK_ADAPTER_IDE) != isIDE) {
      Log("DISKLIB-LIB   : Mismatched adapter type (%d vs %d)\n", (int)adapterType, (int)isIDE);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   return DISKLIBERR_SUCCESS;
}

// Splits a legacy disk into fixed-size sparse pieces, each carrying a record of its place in the
// whole. A root disk is first rounded to a geometry; a child keeps the capacity it was given and
// records no geometry.
DiskLibError
LayoutLegacy(DiskLibCreateParam *params, Layout *layout)
{
   const uint32_t adapter = params->adapterType;
   if (adapter != DISK_ADAPTER_IDE && adapter != DISK_ADAPTER_BUSLOGIC) {
      Log("DISKLIB-LIB   : Invalid adapter type (%d)\n", (int)adapter);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   uint64_t capacity = params->capacity;
   const bool root = !layout->child;
   // The limits are 268435456 sectors for IDE and 536870912 for BusLogic, and a disk of exactly
   // that size is still accepted.
   uint64_t limit = adapter == DISK_ADAPTER_IDE ? 0x10000000ull : 0x20000000ull;
   if (capacity >= kRawLimit || capacity > limit) {
      return Inval("DISKLIB-LIB   : Too big a disk for legacy use (%Ld)\n", capacity);
   }
   uint32_t rounded = 0;
   DiskGeometry geometry = {};
   if (root) {
      if (!DiskGeo_LegacyGeometry(adapter, capacity, &rounded, &geometry) || rounded == 0) {
         Log("DISKLIB-LIB   : Disk is too small\n");
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
      capacity = rounded;
   }
   // The rounded size is written back to the caller's request, which then shows the capacity the
   // disk really gets.
   params->capacity = capacity;
   layout->capacity = capacity;
   layout->physical = geometry;
   // A piece holds 4192256 sectors. A capacity of 10000000 rounds up to three pieces: two full
   // ones and a last one of 1615488.
   const uint64_t pieceSize = 0x3FF800;
   const uint32_t pieces = (uint32_t)((capacity + pieceSize - 1) / pieceSize);
   // Sized once before the loop, because each extent record keeps a pointer to its element and a
   // later growth would move them.
   layout->legacy.resize(pieces);
   for (uint32_t i = 0; i < pieces; i++) {
      DiskLibLegacyMagic &magic = layout->legacy[i];
      magic = {};
      magic.isRoot = root;
      magic.driveType = adapter == DISK_ADAPTER_IDE ? "ide" : "scsi";
      if (root) {
         magic.root.totalCylinders = geometry.cylinders;
         magic.root.totalHeads = geometry.heads;
         magic.root.totalSectors = geometry.sectors;
      }
      magic.diskNum = i;
      magic.numDisks = pieces;
      // Every piece records the capacity of the whole disk, not its own length. The limit check
      // above keeps the value within 32 bits.
      magic.totalCapacity = (uint32_t)capacity;
      uint64_t length = i + 1 < pieces ? pieceSize : capacity - pieceSize * (pieces - 1);
      // The grain is fixed at 128 sectors for this type; the request's grain size is not used.
      DiskLibExtentCreateParam p = SparseRecord(length, 128, 0);
      p.sparse.sparseLegacyType = DISK_SPARSE_LEGACY;
      p.sparse.dynamicAllocGT = params->dynamicAllocGT;
      p.sparse.legacyMagic = &magic;
      layout->Keep(DiskLib_LegacyExtentName(params->fileName, i));
      layout->extents.push_back(p);
   }
   layout->descriptor = NULL;
   return DISKLIBERR_SUCCESS;
}

// Covers the device from sector 0 to its end with one extent per step, without gaps or overlaps.
// Accessible partitions map to the device, partition tables to a private copy, and the rest to
// zeros. The partition list must be sorted by start sector.
DiskLibError
LayoutPartitionedDevice(const DiskLibCreateParam *params, Layout *layout)
{
   DevicePartitionList *list = params->partitions;
   if (list == NULL || list->facts == NULL || list->facts->devicePath == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DeviceFacts *facts = list->facts;
   const uint64_t capacity = facts->capacity;
   DiskLibError err = CheckDevice("Partitioned device", capacity, facts->isIDE,
                                  params->adapterType);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   layout->capacity = capacity;
   layout->physical = facts->physical;
   layout->bios = facts->bios;
   layout->descriptor = params->fileName;
   std::string tableFile = "";
   {
      char *name = DiskLib_ExtentName(params->fileName, "pt", DISKLIB_EXTENT_NO_INDEX);
      tableFile = name;
      free(name);
   }

   // The largest value stands for no further partition or table, so it loses each comparison for
   // the nearest boundary.
   const uint64_t none = UINT64_MAX;
   int32_t part = 0;
   int32_t table = 0;
   uint64_t pos = 0;
   // Take 1000 sectors, 63 sectors per track, a table at 0 and an accessible partition of 500
   // sectors at 63. The steps give 63 sectors from the table file, 500 from the device at offset
   // 63, then 437 of zeros, which adds up to 1000.
   while (pos < capacity) {
      while (table < facts->numTables && facts->tableOffsets[table] < pos) {
         // The index still advances for a skipped table, because it also selects the image's
         // position in the table file.
         table++;   /* a table inside a range already mapped */
      }
      uint64_t nextPart = part < list->numPartitions ? list->partitions[part].start : none;
      uint64_t nextTable = table < facts->numTables ? facts->tableOffsets[table] : none;
      DiskLibExtentCreateParam p = {};
      if (part >= list->numPartitions) {
         // Once the partitions are used up, one zero extent covers everything to the end, even
         // where another table lies.
         p = ZeroRecord(capacity - pos);
      } else if (nextPart < pos) {
         // The position has already passed this start: after a partition covering sectors 100 to
         // 299 it is 300, so a next start of 200 overlaps. An unsorted list ends here too.
         Log("DISKLIB-LIB   : Overlapping partitions at sector %Ld\n", (long long)nextPart);
         return DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
      } else if (pos == nextPart) {
         const DevicePartition *dp = &list->partitions[part++];
         // Comparing with the space left, instead of adding start and size, cannot overflow on a
         // huge size.
         if (dp->size == 0 || dp->size > capacity - pos) {
            return DiskLib_MakeError(DISKLIBERR_INVALIDPARTITIONTABLE, 0);
         }
         if (dp->accessible) {
            // The partition keeps its own start as the offset, so guest and device sector numbers
            // agree.
            p = FlatRecord(dp->size, false, false, dp->start);
            layout->Keep(UTIL_STRDUP(facts->devicePath));
         } else {
            // A partition that is not accessible reads as zeros, and its entry is also hidden in
            // the tables held in memory. This changes the caller's list and must happen before
            // those tables are written out at the end.
            p = ZeroRecord(dp->size);
            if (dp->entry == NULL ||
                !Partition_Hide(facts->partitionTables, dp->entry)) {
               Log("DISKLIB-LIB   : Couldn't hide partition\n");
               return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
            }
         }
      } else if (pos == nextTable) {
         uint64_t length = facts->physical.sectors;
         // The table's extent runs for one track but stops where the next partition begins: with
         // 63 sectors per track and a partition 32 sectors away, it is 32 long.
         if (nextPart - pos < length) {
            length = nextPart - pos;
         }
         // The next partition lies beyond the position here, so zero can only come from a geometry
         // without sectors, and the walk would never advance.
         if (length == 0) {
            return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
         }
         // The table images lie back to back in the file, so table number 2 starts at twice the
         // sectors of one image.
         p = FlatRecord(length, false, false, (uint64_t)PARTITION_TABLE_SECTORS * table);
         layout->Keep(UTIL_STRDUP(tableFile.c_str()));
         table++;
      } else {
         // Both boundaries lie beyond the current position at this point, so the gap is never
         // empty.
         uint64_t end = nextTable < nextPart ? nextTable : nextPart;
         p = ZeroRecord(end - pos);
      }
      pos += p.length;
      layout->extents.push_back(p);
   }
   // Written last, after all hiding is done, so a layout that fails earlier leaves no table file
   // behind.
   return DiskLib_WritePartitionTableFile(tableFile.c_str(), list);
}

// Fills the layout for one create type without making the disk's extents. Several cases add their
// extents before returning a geometry error, so the layout may be used only on success. The types
// that the switch does not name must be rejected by the caller.
DiskLibError
LayoutByType(DiskLibCreateParam *params, Layout *layout)
{
   const DiskLibOptions *options = DiskLib_Options();
   const char *name = params->fileName;
   DiskLibError err = DISKLIBERR_SUCCESS;
   switch (params->createType) {
   case DISK_CREATETYPE_CUSTOM:
      layout->descriptor = name;
      // The caller's extents are only summed for the capacity and are not copied, so the layout's
      // own list stays empty for this type.
      for (uint32_t i = 0; i < params->custom.numExtents; i++) {
         layout->capacity += params->custom.extents[i].length;
      }
      return CheckGeometry(layout, params->adapterType, layout->capacity, &layout->physical);
   case DISK_CREATETYPE_MONOLITHIC_SPARSE: {
      layout->capacity = params->capacity;
      err = CheckGeometry(layout, params->adapterType, layout->capacity, &layout->physical);
      DiskLibExtentCreateParam p =
         SparseRecord(params->capacity, params->grainSize, options->defaultEmbeddedDescSize);
      // Data and descriptor share this one file, which is why the layout's separate descriptor
      // name is left NULL.
      p.backingFile = name;
      layout->extents.push_back(p);
      return err;
   }
   case DISK_CREATETYPE_MONOLITHIC_FLAT: {
      layout->capacity = params->capacity;
      layout->descriptor = name;
      err = CheckGeometry(layout, params->adapterType, layout->capacity, &layout->physical);
      // The disk's name goes to the descriptor, and the data goes to a second file such as
      // "disk-flat.vmdk".
      layout->Keep(DiskLib_ExtentName(name, "flat", DISKLIB_EXTENT_NO_INDEX));
      layout->extents.push_back(FlatRecord(params->capacity, true, params->allocate, 0));
      return err;
   }
   case DISK_CREATETYPE_LEGACY_SPARSE:
      return LayoutLegacy(params, layout);
   case DISK_CREATETYPE_SPLIT_SPARSE:
      layout->capacity = params->capacity;
      layout->descriptor = name;
      err = CheckGeometry(layout, params->adapterType, layout->capacity, &layout->physical);
      // Pieces are numbered from index 0, which gives names such as "disk-s001.vmdk". The length
      // of 0 in the model record is replaced for each piece.
      AddSplitPieces(layout, name, "s", params->capacity, options->twoGBSparseExtentSize, 0,
                     SparseRecord(0, params->grainSize, 0));
      return err;
   case DISK_CREATETYPE_SPLIT_FLAT:
      layout->capacity = params->capacity;
      layout->descriptor = name;
      err = CheckGeometry(layout, params->adapterType, layout->capacity, &layout->physical);
      AddSplitPieces(layout, name, "f", params->capacity, options->twoGBFlatExtentSize, 0,
                     FlatRecord(0, true, params->allocate, 0));
      return err;
   case DISK_CREATETYPE_FULL_DEVICE: {
      const char *device = params->fullDevicePath;
      if (device == NULL) {
         return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
      }
      bool isIDE = false;
      // Capacity and both geometries come from the device itself; the capacity in the request is
      // ignored.
      err = DeviceGetFacts(device, &layout->capacity, &layout->physical, &layout->bios, &isIDE);
      if (DISKLIB_SUCCEEDED(err)) {
         err = CheckDevice("Full device", layout->capacity, isIDE, params->adapterType);
      }
      if (DISKLIB_SUCCEEDED(err) && layout->capacity == 0) {
         err = DiskLib_MakeError(DISKLIBERR_RAWTOOSMALL, 0);
      }
      if (DISKLIB_SUCCEEDED(err)) {
         layout->descriptor = name;
         DiskLibExtentCreateParam p = FlatRecord(layout->capacity, false, false, 0);
         p.backingFile = device;
         layout->extents.push_back(p);
      }
      return err;
   }
   case DISK_CREATETYPE_PARTITIONED_DEVICE:
      return LayoutPartitionedDevice(params, layout);
   case DISK_CREATETYPE_SANFS:
   case DISK_CREATETYPE_SANFS_SPARSE:
      Log("DISKLIB-LIB   : Create type %d is not supported on this host\n",
          (int)params->createType);
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   default:
      NOT_REACHED();
   }
}

/* The same request with the laid-out extents (the type's own fields overlap the list). */
DiskLibCreateParam
CustomRequest(const DiskLibCreateParam *params, Layout *layout)
{
   DiskLibCreateParam custom = {};
   custom.adapterType = params->adapterType;
   // The real create type is kept although the extents are now listed explicitly.
   custom.createType = params->createType;
   custom.encryption = params->encryption;
   custom.fileName = layout->descriptor;
   custom.custom.numExtents = (uint32_t)layout->extents.size();
   // Borrowed from the layout, which must neither grow nor go away while this request is in use.
   custom.custom.extents = layout->extents.data();
   return custom;
}

// Makes the request ready before any file exists: the cipher named in the options is used if the
// caller chose none, a key ring with at least one key is required, and a fresh data key list
// replaces the old one. DiskLib_Create destroys that list when it ends.
DiskLibError
PrepareEncryption(DiskLibEncryptionInfo *enc)
{
   if (enc->cipher == NULL) {
      CryptoError ce = CryptoCipher_FromString(DiskLib_Options()->dataCipherName, &enc->cipher);
      if (ce != CRYPTO_ERROR_SUCCESS) {
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
      }
   }
   if (enc->userRing == NULL || KeySafeUserRing_IsEmpty(enc->userRing)) {
      return DiskLib_MakeError(DISKLIBERR_NOKEY, 0);
   }
   DiskLibDataKeyList_Destroy(enc->keyList);
   enc->keyList = DiskLibDataKeyList_Create();
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// Compares the sectors needed on each file system with what is free there. The margin is added
// once per file system, not once per file, and the first shortage ends the loop.
DiskLibError
DiskLib_CheckCreateSpace(const DiskLibCreateParam *params)
{
   DiskLibSpaceNeeded *list = NULL;
   bool sizeSupported = true;
   DiskLibError err = DiskChain_Ops_Chain.createSpaceNeeded(params, &list, &sizeSupported);
   if (DISKLIB_SUCCEEDED(err) && !sizeSupported) {
      err = DiskLib_MakeError(DISKLIBERR_TOOBIGFORFS, 0);
   }
   const uint64_t margin = DiskLib_Options()->createSpaceSafetyMargin;
   for (DiskLibSpaceNeeded *e = list; e != NULL && DISKLIB_SUCCEEDED(err); e = e->next) {
      int64_t freeBytes = File_GetFreeSpace(e->fileName);
      // A failed query gives a negative count, which is treated as no free space.
      uint64_t freeSectors = freeBytes > 0 ? (uint64_t)freeBytes / DISKLIB_SECTOR_SIZE : 0;
      uint64_t needed = e->sectors + margin;
      if (freeSectors < needed) {
         // The shortage is reported in units of 64 KB, rounded up: 300 missing sectors of 512
         // bytes are 153600 bytes and give 3. The value is capped at 0xFFFFFF before it goes into
         // the error.
         uint64_t missing64K = ((needed - freeSectors) * DISKLIB_SECTOR_SIZE + 0xFFFF) >> 16;
         Log("DISKLIB-LIB   : Not enough space for '%s': %Ld sectors free, %Ld needed.\n",
             e->fileName, (long long)freeSectors, (long long)needed);
         err = DiskLib_MakeError(DISKLIBERR_NOSPACE,
                                 (uint32_t)(missing64K > 0xFFFFFF ? 0xFFFFFF : missing64K));
      }
   }
   // Reached on failure as well, so a list filled before an error is also released.
   DiskLib_FreeSpaceList(list);
   return err;
}

// Makes only the files of a child link. Geometry checks are skipped, and neither identity nor
// adapter type is stamped here, so that work stays with the caller.
DiskLibError
DiskLibCreateChildFiles(DiskLibCreateParam *params)
{
   Layout layout;
   layout.child = true;
   DiskLibError err = LayoutByType(params, &layout);
   if (DISKLIB_SUCCEEDED(err)) {
      layout.Finish();
      DiskLibCreateParam custom = CustomRequest(params, &layout);
      err = DiskLib_CreateCustom(&custom, NULL, NULL);
   }
   return err;
}

// Runs the checks in order of extent types, parameters and space, and only then creates. A request
// refused by a check therefore never reaches the chain's create step.
DiskLibError
DiskLib_CreateCustom(const DiskLibCreateParam *params, DiskLibProgressFunc progress,
                     void *progressData)
{
   for (uint32_t i = 0; i < params->custom.numExtents; i++) {
      uint32_t type = params->custom.extents[i].type;
      if (DiskExtent_OpsForType(type) == NULL) {
         Log("DISKLIB-LIB   : Extents of type %u cannot be made on this host.\n", type);
         return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
      }
   }
   DiskLibError err = DiskChain_Ops_Chain.checkCreateParams(params);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_CheckCreateSpace(params);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskChain_Ops_Chain.create(params, progress, progressData);
   }
   return err;
}

// Writes the table images as they stand in memory, including any hidden entries. If the open fails
// nothing is deleted; after a successful open, a failed write, sync or close removes the file.
DiskLibError
DiskLib_WritePartitionTableFile(const char *fileName, const DevicePartitionList *partitions)
{
   const PartitionTable *tables = partitions->facts->partitionTables;
   FileIODescriptor file;
   FileIO_Invalidate(&file);
   FileIOResult fr = FileIO_Open(&file, fileName, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                                 FILEIO_OPEN_CREATE_SAFE);
   if (fr != FILEIO_SUCCESS) {
      Log("DISKLIB-LIB   : Couldn't create partition table backing file.\n");
      return DiskLib_MakeError(DISKLIBERR_FILEIO, fr);
   }
   // Without tables the file is created empty.
   size_t bytes = tables != NULL ? (size_t)tables->tableCount * PARTITION_TABLE_BYTES : 0;
   size_t done = 0;
   if (bytes > 0) {
      fr = FileIO_Write(&file, DynBuf_Get(const_cast<DynBuf *>(&tables->images)), bytes, &done);
   }
   if (fr == FILEIO_SUCCESS && FileIO_Sync(&file) != 0) {
      fr = FILEIO_ERROR;
   }
   // The file is closed even after an error, but a failing close does not replace an earlier
   // result.
   if (FileIO_Close(&file) != 0 && fr == FILEIO_SUCCESS) {
      fr = FILEIO_ERROR;
   }
   if (fr != FILEIO_SUCCESS) {
      Log("DISKLIB-LIB   : Failed to write partition table. (%d)\n", (int)fr);
      File_Unlink(fileName);
      return DiskLib_MakeError(DISKLIBERR_FILEIO, fr);
   }
   return DISKLIBERR_SUCCESS;
}

// Reopens the finished disk by name and stamps it through the normal interface. Each step runs
// only if the one before it succeeded, and the handle is closed in either case.
DiskLibError
DiskLib_PostCreate(const char *fileName, uint32_t adapterType, uint64_t,
                   const DiskGeometry *geometry, const DiskGeometry *biosGeometry,
                   uint32_t createType, KeySafeUserRing *keyRing)
{
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY, keyRing, &handle);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   DiskLibInfo *info = NULL;
   err = DiskLib_GetInfo(handle, &info);
   if (DISKLIB_SUCCEEDED(err)) {
      // Only a disk without a parent may be stamped here, because the next lines overwrite its
      // parent content ID with the all-ones value.
      VERIFY(info->parentFileName == NULL);
      info->createType = createType;
      info->CID = DiskLib_NewContentID();
      info->parentCID = 0xFFFFFFFFu;
      err = DiskLib_SetInfo(handle, info);
   }
   DiskLib_FreeInfo(info);
   /*
    * A failed descriptor write (a full or failing disk) is answered, not
    * treated as a broken program.
    */
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_SetGeometry(handle, geometry, false);
   }
   // Zero cylinders mean that the device supplied no BIOS geometry, so none is stored.
   if (DISKLIB_SUCCEEDED(err) && biosGeometry != NULL && biosGeometry->cylinders != 0) {
      err = DiskLib_SetGeometry(handle, biosGeometry, true);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      char *word = DiskLib_AdapterTypeToString(adapterType);
      err = DiskLib_DBSet(handle, "adapterType", word);
      free(word);
   }
   DiskLibError closeErr = DiskLib_Close(handle);
   // An error from the steps above takes precedence; the close result counts only when they all
   // succeeded.
   return DISKLIB_SUCCEEDED(err) ? closeErr : err;
}

// Validates the request, prepares encryption, lays out the extents, creates the files and stamps
// the new disk, in that order. A failure skips the later steps, but the key list is still cleaned
// up.
DiskLibError
DiskLib_Create(DiskLibCreateParam *params, DiskLibProgressFunc progress, void *progressData)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (params == NULL) {
      Log("DISKLIB-LIB   : Invalid create param\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   const uint32_t type = params->createType;
   if (type < DISK_CREATETYPE_CUSTOM || type > DISK_CREATETYPE_LAST) {
      return Inval("DISKLIB-LIB   : Invalid create type (%d)\n", type);
   }
   // These types are in the valid range but have no layout case, and would reach the not-reached
   // branch there.
   if (type == DISK_CREATETYPE_LEGACY_PLAIN || type == DISK_CREATETYPE_LEGACY_SAFE_RAW ||
       type == DISK_CREATETYPE_SANFS_LEGACY) {
      return Inval("DISKLIB-LIB   : Unsupported create type (%d)\n", type);
   }
   if (params->adapterType < DISK_ADAPTER_IDE || params->adapterType > DISK_ADAPTER_LAST) {
      return Inval("DISKLIB-LIB   : Invalid adapter type (%d)\n", params->adapterType);
   }
   if (params->fileName == NULL) {
      Log("DISKLIB-LIB   : Invalid create param\n");
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibEncryptionInfo *enc = params->encryption;
   bool encrypted = enc != NULL && enc->encrypt;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (encrypted) {
      // Done before the layout, because the layout of a partitioned device already writes a file.
      err = PrepareEncryption(enc);
   }

   Layout layout;
   if (DISKLIB_SUCCEEDED(err)) {
      err = LayoutByType(params, &layout);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      layout.Finish();
      if (type == DISK_CREATETYPE_CUSTOM) {
         // The caller's request already lists the extents, and rebuilding it from the empty layout
         // would lose them.
         err = DiskLib_CreateCustom(params, progress, progressData);
      } else {
         DiskLibCreateParam custom = CustomRequest(params, &layout);
         err = DiskLib_CreateCustom(&custom, progress, progressData);
         if (DISKLIB_FAILED(err) && type == DISK_CREATETYPE_PARTITIONED_DEVICE) {
            /* The table file was made for this disk only. */
            char *tableFile = DiskLib_ExtentName(params->fileName, "pt", DISKLIB_EXTENT_NO_INDEX);
            // The layout step created this file before the chain ran. The name is built again here
            // from the same word, so both places must stay in step.
            File_Unlink(tableFile);
            free(tableFile);
         }
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Only device-backed disks have a BIOS geometry to pass on; the other types have just the
      // computed one.
      const DiskGeometry *bios = type == DISK_CREATETYPE_FULL_DEVICE ||
                                       type == DISK_CREATETYPE_PARTITIONED_DEVICE
                                    ? &layout.bios
                                    : NULL;
      err = DiskLib_PostCreate(params->fileName, params->adapterType, layout.capacity,
                               &layout.physical, bios, type,
                               encrypted ? enc->userRing : NULL);
   }
   // The list is needed only while the disk is being created. Clearing the pointer keeps a reused
   // request from destroying it a second time.
   if (encrypted && enc->keyList != NULL) {
      DiskLibDataKeyList_Destroy(enc->keyList);
      enc->keyList = NULL;
   }
   return err;
}
