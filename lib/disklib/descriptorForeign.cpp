/*
 * descriptorForeign.cpp --
 *
 *    Descriptors of files that carry no descriptor text: the first file of
 *    a legacy copy-on-write disk, a legacy disk on a SAN volume and the
 *    foreign virtual-PC images.  Each is built from the values the file's
 *    own header gives (an extent's getDDB), so the rest of the library
 *    sees the same descriptor object a text descriptor gives; the
 *    copy-on-write and SAN kinds are written back through setDDB.
 */

#include <stdlib.h>
#include <string.h>

#include "descriptorInt.h"
#include "diskDescriptor.h"
#include "diskLibExtent.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

/* A disk of more files than this is refused, as a legacy descriptor is. */
const uint32_t kMaxFiles = 10000;

/* How a kind built from an extent header reads. */
struct HeaderKind {
   uint32_t extentType;
   uint32_t access;
   bool quoted;          /* location " \"name\" ", else the path itself */
   bool dropLock;        /* the probing open goes without the lock flag */
   const char *openFailed;
   const char *infoFailed;
   const char *notFirst;
};

// The probing open drops the lock flag because OpenFromHeader has locked the same file by then.
// The SAN kind below keeps the flag, just as DescriptorOpenExtentList keeps it for SAN extents.
const HeaderKind kCowd = {DISK_EXTENT_SPARSE, DISK_EXTENT_ACCESS_READ_WRITE, true, true,
                          "Failed to open first BigCOWMember.",
                          "Failed to open first BigCOWMember.",
                          "This is not the first COWMember."};
// With no notFirst text, a wrong disk number is reported with infoFailed instead.
const HeaderKind kSanfs = {DISK_EXTENT_LEGACY_SANFS, DISK_EXTENT_ACCESS_READ_WRITE, false, false,
                           "Failed to open sanfs disk.", "Failed to finish opening sanfs disk.",
                           NULL};
const HeaderKind kVpcSparse = {DISK_EXTENT_VPC_SPARSE, DISK_EXTENT_ACCESS_READ_ONLY, true, true,
                               "Failed to open first VPC sparse member.",
                               "Failed to get info on first VPC Sparse member.",
                               "This is not the first VPC sparse member."};
const HeaderKind kVpcFlat = {DISK_EXTENT_VPC_FLAT, DISK_EXTENT_ACCESS_READ_ONLY, true, true,
                             "Failed to open first VPC flat member.",
                             "Failed to get info on first VPC flat member.",
                             "This is not the first VPC flat member."};

/*
 * The table that opens `type` when it can also report the values of its
 * header; NULL while the kind has no such reader in this build.  The
 * legacy copy-on-write files are read by the sparse kind.
 */
const DiskExtentOps *
HeaderOps(uint32_t type)
{
   // A kind counts as readable when its getDDB is something other than the shared default.
   // Comparing the pointers finds this out without opening a file.
   const DiskExtentOps *ops = DiskExtent_OpsForType(type);
   return ops != NULL && ops->getDDB != DiskExtentDefault_GetDDB ? ops : NULL;
}

// Builds the location string as a text descriptor would carry it, so the ordinary extent opener
// can read it. For a quoted kind, "/vm/disk.img" becomes "disk.img" in double quotes with a space
// on each side; otherwise the path is copied unchanged. The caller owns the result.
char *
Location(const HeaderKind *kind, const char *path)
{
   if (!kind->quoted) {
      return UTIL_STRDUP(path);
   }
   /* Every file of such a disk lies beside the first: its name is read from the descriptor's directory. */
   char *base = NULL;
   File_GetPathName(path, NULL, &base);
   char *text = Str_Asprintf(NULL, " \"%s\" ", base != NULL ? base : "");
   ASSERT_MEM_ALLOC(text);
   free(base);
   return text;
}

/* Opens the first file alone and takes the values of its header. */
DiskLibError
ReadHeaderValues(DiskDescriptor *desc, const HeaderKind *kind, const DiskExtentOps *ops,
                 uint32_t openFlags, LegacyDiskValues **values)
{
   *values = NULL;
   char *dir = NULL;
   File_GetPathName(desc->fileName, &dir, NULL);
   if (dir == NULL || dir[0] == '\0') {
      free(dir);
      dir = UTIL_STRDUP(".");
   }
   char *location = Location(kind, desc->fileName);
   uint32_t flags = kind->dropLock ? openFlags & ~(uint32_t)DISKLIB_OPEN_LOCK : openFlags;
   DiskExtent *extent = NULL;
   // The size is passed as 0 because it is not known until the header has been read. An unquoted
   // location is already the full path, so it goes with an empty directory.
   DiskLibError err = ops->open(flags, kind->access, location, kind->quoted ? dir : "",
                                sizeof(DiskExtentNode), 0, 0, NULL, &extent);
   free(location);
   free(dir);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-DSCPTR: : \"%s\" : %s\n", desc->fileName, kind->openFailed);
      return err;
   }
   // The extent serves just this one read and is closed whether or not getDDB succeeds.
   // DescriptorOpenExtentList opens the file again later, as part of the chain.
   err = DiskExtent_Ops(extent)->getDDB(extent, values);
   DiskExtent_Ops(extent)->close(extent);
   if (DISKLIB_FAILED(err)) {
      *values = NULL;
      Log("DISKLIB-DSCPTR: : \"%s\" : %s\n", desc->fileName, kind->infoFailed);
   }
   return err;
}

// Logs the reason and returns the error, so that a check can refuse the disk in one statement.
DiskLibError
Invalid(const DiskDescriptor *desc, const char *reason)
{
   Log("DISKLIB-DSCPTR: : \"%s\" : %s\n", desc->fileName, reason);
   return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
}

/* Versions, adapter and the parent or geometry entries of a header's values. */
DiskLibError
FillDatabase(DiskDescriptor *desc, const LegacyDiskValues *values, uint32_t adapterType)
{
   if (adapterType < DISK_ADAPTER_IDE || adapterType > DISK_ADAPTER_LAST) {
      return Invalid(desc, "Unknown adapter type.");
   }
   // Zero in the header means the version is not known, and the entry is then left out instead of
   // being stored as "0".
   if (values->virtualHWVersion != 0) {
      DDB_SetFormatted(desc->ddb, "virtualHWVersion", "%u", values->virtualHWVersion);
   }
   if (values->toolsVersion != 0) {
      DDB_SetFormatted(desc->ddb, "toolsVersion", "%u", values->toolsVersion);
   }
   char *word = DiskLib_AdapterTypeToString(adapterType);
   DDB_Set(desc->ddb, "adapterType", word);
   free(word);
   // A child carries its parent's name and generation but no geometry entries; a root disk has the
   // reverse. LegacyDiskValuesWrite relies on this split when it decides which entries must be
   // present.
   if (values->isChild) {
      const char *parent = values->parentFileName;
      // The name ends up as descriptor text, so one that is missing or fails the text check is
      // refused before it is stored. The hint is a copy, because the header's values are freed
      // before the extents are opened.
      if (parent == NULL || !DiskLib_IsDescriptorSafeText(parent)) {
         return Invalid(desc, "Bad parent file name.");
      }
      desc->parentCID = values->parentGeneration;
      free(desc->parentFileNameHint);
      desc->parentFileNameHint = UTIL_STRDUP(parent);
   } else {
      desc->parentCID = DESCRIPTOR_NO_PARENT_CID;
      DDB_SetFormatted(desc->ddb, "geometry.cylinders", "%u", values->cylinders);
      DDB_SetFormatted(desc->ddb, "geometry.heads", "%u", values->heads);
      DDB_SetFormatted(desc->ddb, "geometry.sectors", "%u", values->sectors);
   }
   return DISKLIBERR_SUCCESS;
}

/* Every file of the disk, sized from the header's capacity and single-file size. */
DiskLibError
FillFiles(DiskDescriptor *desc, const HeaderKind *kind, const LegacyDiskValues *values,
          uint32_t numFiles)
{
   uint64_t capacity = values->capacity;
   // The last test keeps the capacity in bytes within 64 bits. The limit on files bounds the loop
   // below, whose count may come straight from the header.
   if (numFiles == 0 || numFiles > kMaxFiles || values->singleFileSize == 0 || capacity == 0 ||
       capacity > UINT64_MAX / DISKLIB_SECTOR_SIZE) {
      return Invalid(desc, "Bad disk size in header.");
   }
   uint64_t before = 0;
   int32_t allocExtents = desc->numExtents;
   for (uint32_t i = 0; i < numFiles; i++) {
      // Each file takes the single-file size until less remains. Capacity 250 with files of 100
      // gives 100, 100 and 50 for three files. A fourth file would have size 0 and is refused
      // here; two files reach only 200 and are refused after the loop.
      uint64_t size = capacity - before;
      if (size > values->singleFileSize) {
         size = values->singleFileSize;
      }
      if (size == 0) {
         return Invalid(desc, "Bad disk size in header.");
      }
      char *path = DiskLib_LegacyExtentName(desc->fileName, i);
      // The location string passes to the descriptor, and Descriptor_Close frees it, also when a
      // later file is refused. The path is only needed to build it and is freed here.
      DescriptorAppendExtent(desc, &allocExtents, kind->extentType, kind->access, size,
                             Location(kind, path));
      free(path);
      before += size;
   }
   if (before != capacity) {
      return Invalid(desc, "Bad disk size in header.");
   }
   return DISKLIBERR_SUCCESS;
}

// The common path for all header-built kinds: lock the file, read its header, fill the descriptor,
// then open every file as an ordinary extent. After a failure the lock and any extents filled in
// stay with desc, for Descriptor_Close to release.
DiskLibError
OpenFromHeader(DiskDescriptor *desc, const HeaderKind *kind, uint32_t createType,
               uint32_t openFlags, DiskExtent **firstExtent)
{
   ASSERT(desc != NULL && firstExtent != NULL);
   *firstExtent = NULL;
   // A kind that cannot be read is refused before the lock is taken.
   const DiskExtentOps *ops = HeaderOps(kind->extentType);
   if (ops == NULL) {
      Log("DISKLIB-DSCPTR: : \"%s\" : %s\n", desc->fileName, kind->openFailed);
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   DiskLibError err = DescriptorLock(desc, openFlags);
   LegacyDiskValues *values = NULL;
   if (DISKLIB_SUCCEEDED(err)) {
      err = ReadHeaderValues(desc, kind, ops, openFlags, &values);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DescriptorFillFromDiskValues(desc, values, createType);
   }
   // The values can go now because the descriptor keeps copies of the strings. This also runs
   // after a failure, when values may be NULL.
   DiskLib_FreeLegacyDiskValues(values);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DescriptorOpenExtentList(desc, openFlags, NULL, firstExtent);
   }
   return err;
}

// Returns NULL for kinds that are not built from a header; DescriptorFillFromDiskValues asserts
// that this does not happen.
const HeaderKind *
KindOf(DescriptorKind kind)
{
   switch (kind) {
   case DESCRIPTOR_COWD:
      return &kCowd;
   case DESCRIPTOR_SANFS:
      return &kSanfs;
   case DESCRIPTOR_VPCSPARSE:
      return &kVpcSparse;
   case DESCRIPTOR_VPCFLAT:
      return &kVpcFlat;
   default:
      return NULL;
   }
}

}  // namespace

// Turns header values into extents and database entries without opening anything. desc->kind must
// be set beforehand, since it selects the extent type, the access and the form of the locations.
DiskLibError
DescriptorFillFromDiskValues(DiskDescriptor *desc, const LegacyDiskValues *values,
                             uint32_t createType)
{
   const HeaderKind *kind = KindOf(desc->kind);
   ASSERT(kind != NULL && values != NULL);
   // The file names and sizes are worked out from the first file, so a later member of the disk is
   // not accepted as a starting point.
   if (values->diskNum != 0) {
      return Invalid(desc, kind->notFirst != NULL ? kind->notFirst : kind->infoFailed);
   }
   desc->createType = createType;
   // The virtual-PC kinds get a CID of 0; the others take the header's generation number.
   desc->CID = desc->kind == DESCRIPTOR_VPCSPARSE || desc->kind == DESCRIPTOR_VPCFLAT
                  ? 0
                  : values->generation;
   uint32_t adapterType = values->adapterType;
   DiskLibError err;
   if (desc->kind == DESCRIPTOR_COWD) {
      err = FillFiles(desc, kind, values, values->numDisks);
   } else {
      /* One file holding the whole disk. */
      err = FillFiles(desc, kind, values, 1);
      if (desc->kind == DESCRIPTOR_SANFS) {
         // For this kind the adapter named in the header is ignored and a fixed one is used.
         adapterType = DISK_ADAPTER_LEGACY_DUNMORE;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = FillDatabase(desc, values, adapterType);
   }
   return err;
}

DiskLibError
CowdDescriptorOpen(DiskDescriptor *desc, uint32_t openFlags, DiskExtent **firstExtent)
{
   return OpenFromHeader(desc, &kCowd, DISK_CREATETYPE_LEGACY_SPARSE, openFlags, firstExtent);
}

DiskLibError
VmfsDescriptorOpen(DiskDescriptor *desc, uint32_t openFlags, DiskExtent **firstExtent)
{
   return OpenFromHeader(desc, &kSanfs, DISK_CREATETYPE_SANFS_LEGACY, openFlags, firstExtent);
}

DiskLibError
VpcSparseDescriptorOpen(DiskDescriptor *desc, uint32_t openFlags, DiskExtent **firstExtent)
{
   return OpenFromHeader(desc, &kVpcSparse, DISK_CREATETYPE_CUSTOM, openFlags, firstExtent);
}

DiskLibError
VpcFlatDescriptorOpen(DiskDescriptor *desc, uint32_t openFlags, DiskExtent **firstExtent)
{
   return OpenFromHeader(desc, &kVpcFlat, DISK_CREATETYPE_CUSTOM, openFlags, firstExtent);
}

// Puts the descriptor's state back into the headers of the opened files, the reverse of
// DescriptorFillFromDiskValues. It needs the chain from the open, because each extent writes its
// own header through setDDB.
DiskLibError
LegacyDiskValuesWrite(DiskDescriptor *desc, DiskExtent *firstExtent)
{
   ASSERT(desc != NULL);
   switch (desc->kind) {
   case DESCRIPTOR_COWD:
   case DESCRIPTOR_SANFS:
      break;
   case DESCRIPTOR_VPCSPARSE:
   case DESCRIPTOR_VPCFLAT:
   case DESCRIPTOR_NBD:
   case DESCRIPTOR_BLKLST:
      /* Their headers keep nothing the descriptor could change. */
      return DISKLIBERR_SUCCESS;
   default:
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   int hwVersion = 0, toolsVersion = 0;
   int geometry[3] = {};
   // Without a parent hint the disk is a root and must have all three geometry numbers; a child
   // needs just the hardware version. A missing toolsVersion does not count as incomplete.
   bool root = desc->parentFileNameHint == NULL;
   bool complete = DDB_GetInt(desc->ddb, "virtualHWVersion", &hwVersion);
   if (complete && root) {
      complete = DDB_GetInt(desc->ddb, "geometry.cylinders", &geometry[0]) &&
                 DDB_GetInt(desc->ddb, "geometry.heads", &geometry[1]) &&
                 DDB_GetInt(desc->ddb, "geometry.sectors", &geometry[2]);
   }
   if (!complete) {
      Warning("DISKLIB-DSCPTR:Attempt to write incomplete descriptor aborted.  Bad.\n");
      return DISKLIBERR_SUCCESS;
   }
   (void)DDB_GetInt(desc->ddb, "toolsVersion", &toolsVersion);
   char *adapterWord = DDB_Get(desc->ddb, "adapterType");
   uint64_t capacity = 0;
   // The headers hold the size of the whole disk, so it is summed from the extents: 100, 100 and
   // 50 give 250. The first extent's 100 then serves as the single-file size, since only the last
   // file may be shorter.
   for (int32_t i = 0; i < desc->numExtents; i++) {
      capacity += desc->extents[i].numSectors;
   }

   DiskLibError err = DISKLIBERR_SUCCESS;
   DiskExtent *extent = firstExtent;
   for (uint32_t i = 0; extent != NULL && DISKLIB_SUCCEEDED(err); i++) {
      LegacyDiskValues values = {};
      values.numDisks = (uint32_t)desc->numExtents;
      values.diskNum = i;   /* each file keeps its own place in the disk */
      values.capacity = capacity;
      values.singleFileSize = desc->numExtents > 0 ? desc->extents[0].numSectors : 0;
      values.generation = desc->CID;
      values.toolsVersion = (uint32_t)toolsVersion;
      values.virtualHWVersion = (uint32_t)hwVersion;
      values.adapterType = adapterWord != NULL ? DiskLib_AdapterTypeFromString(adapterWord) : 0;
      values.isChild = !root;
      if (root) {
         values.cylinders = (uint32_t)geometry[0];
         values.heads = (uint32_t)geometry[1];
         values.sectors = (uint32_t)geometry[2];
      } else {
         values.parentGeneration = desc->parentCID;
         // The name is lent for the call: values is a local that is never passed to
         // DiskLib_FreeLegacyDiskValues, so the hint stays the descriptor's.
         values.parentFileName = const_cast<char *>(desc->parentFileNameHint);
      }
      // The first failure ends the walk through the loop condition, and its error is what the
      // caller gets; desc then stays dirty.
      err = DiskExtent_Ops(extent)->setDDB(extent, &values);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-DSCPTR:SetLegacyInfo failed\n");
      }
      DiskExtentNode *node = static_cast<DiskExtentNode *>(DiskExtent_ClientArea(extent));
      extent = node->next != NULL ? node->next->extent : NULL;
   }
   free(adapterWord);
   return err;
}
