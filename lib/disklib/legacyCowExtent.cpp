/*
 * legacyCowExtent.cpp --
 *
 *    What the "sparse" extent kind does differently for legacy
 *    copy-on-write ("COWD") files: the header-only open, the check and
 *    repair through the legacy checker, the consistency fields of the
 *    header, grain tables made on demand, and the header's disk values
 *    (geometry, parent, adapter, versions) for the disk database.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "sparseExtentInt.h"
#include "util.h"

namespace {

// Works on a SparseExtent whose legacy field holds the header in memory and whose endSector is
// where the next table is appended. Header changes are made in memory first and reach the disk
// through LegacyExtentWriteHeader, which copies endSector into freeSector, so code that moves the
// end of the file must keep endSector current. The state that a check returns is passed by the
// caller to the repair, and both see the extent through the same small view of it. The disk value
// getter and setter split their cases alike, by the root and big flags of the header.
LegacyCheckExtent
CheckExtentOf(SparseExtent *se)
{
   bool writable = (se->openFlags & DISKLIB_OPEN_READ_ONLY) == 0;
   return LegacyCheckExtent{se->fileName, se->aio, se->legacy, writable};
}

/* The larger of the two capacities a BIG child header gives. */
uint64_t
BigCapacity(const COWDiskHeader *h)
{
   uint64_t total = h->totalCapacity;
   // A root's numSectors is ignored. For a child with totalCapacity 4000 and numSectors 6000 the
   // result is 6000; for a root with the same fields it is 4000.
   if (!(h->flags & COWDISK_ROOT) && h->numSectors > total) {
      total = h->numSectors;
   }
   return total;
}

}  // namespace

DiskLibError
LegacyExtentReadHeaderOnly(SparseExtent *se)
{
   // The hosted format is tried first; its capacity is stored before the version test, so it is
   // set even when the version is refused.
   DiskLibError err = SparseHeader_Read(se->aio, 0, &se->hosted);
   if (DISKLIB_SUCCEEDED(err)) {
      se->capacity = se->hosted->capacity;
      if (se->hosted->version > SPARSE_MAX_VERSION) {
         return DiskLib_MakeError(DISKLIBERR_UNSUPPORTEDDISKVERSION, 0);
      }
      return DISKLIBERR_SUCCESS;
   }
   // Only DISKLIBERR_INVAL leads on to the legacy format. Other failures, such as a failed read,
   // are returned as they are instead of being hidden by a second attempt.
   if (DISKLIB_ERROR_KIND(err) != DISKLIBERR_INVAL) {
      return err;
   }
   /* The fields are the checker's to judge; only the capacity is needed here. */
   err = COWDHeader_Read(se->aio, &se->legacy);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // A successful read may still leave no header, hence the NULL test before the capacity is asked
   // for.
   if (se->legacy == NULL || !COWDHeader_GetCapacity(se->legacy, se->startSector, &se->capacity)) {
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LegacyExtentCheck(SparseExtent *se, DiskLibCheckResult *result, LegacyCheckState **state)
{
   // Takes the result when the caller passes NULL and wants only the state or the error.
   DiskLibCheckResult local = {};
   LegacyCheckExtent ce = CheckExtentOf(se);
   return LegacyChecker_Check(&ce, result != NULL ? result : &local, state);
}

DiskLibError
LegacyExtentRepair(SparseExtent *se, LegacyCheckState *state)
{
   // The view carries the extent's own header pointer, so the freeSector set by the repair is
   // visible in se->legacy afterwards.
   LegacyCheckExtent ce = CheckExtentOf(se);
   DiskLibError err = LegacyChecker_Repair(&ce, state);
   if (DISKLIB_SUCCEEDED(err)) {
      /* A cut end hole moves the end; the close writes the header with it. */
      se->endSector = se->legacy->freeSector;
   }
   return err;
}

void
LegacyExtentMarkConsistency(SparseExtent *se, bool problems)
{
   COWDiskHeader *h = se->legacy;
   bool changed = false;
   if (problems) {
      // Compared before the fields are overwritten, so a header already marked is not written
      // again. At generation 7 a marked header has savedGeneration 8, a consistent one has 7.
      changed = !(h->flags & COWDISK_INCONSISTENT) || h->savedGeneration != h->generation + 1;
      h->flags |= COWDISK_INCONSISTENT;
      h->savedGeneration = h->generation + 1;
   } else if ((h->flags & COWDISK_INCONSISTENT) || h->savedGeneration != h->generation) {
      h->flags &= ~(uint32_t)COWDISK_INCONSISTENT;
      h->savedGeneration = h->generation;
      changed = true;
   }
   // The caller gets no error: a failed write is logged, and the new marks remain in memory.
   if (changed && DISKLIB_FAILED(LegacyExtentWriteHeader(se))) {
      Log("DISKLIB-SPARSE: Failed to write header to update consistency info\n");
   }
}

DiskLibError
LegacyExtentWriteHeader(SparseExtent *se)
{
   // Every header write refreshes freeSector from endSector, so a value put into freeSector alone
   // would be lost here.
   se->legacy->freeSector = (uint32_t)se->endSector;
   DiskLibError err = Sparse_WriteCopy(se->aio, 0, se->legacy, sizeof *se->legacy);
   return DISKLIB_SUCCEEDED(err) ? SparseExtentSync(se) : err;
}

DiskLibError
LegacyExtentCreateTable(SparseExtent *se, uint32_t index)
{
   SparseGrainMeta *m = se->meta;
   SparseMeta *sm = m->sm;
   // The slot must be empty: filling a used one would drop the table it names, and with it the
   // grains.
   VERIFY(sm->kind == DISK_SPARSE_LEGACY && index < m->geo.numGTs && sm->gd[index] == 0);
   // The bound covers the end of the table too, so the advanced endSector still fits the 32-bit
   // freeSector of the header.
   if (se->endSector + m->geo.gtSectors > UINT32_MAX) {
      /* A directory entry is 32 bits: no table can start beyond them. */
      Log("DISKLIB-SPARSE: \"%s\" : failed to create GT #%u.\n", se->fileName, index);
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
   }
   uint32_t sector = (uint32_t)se->endSector;
   uint32_t *zeros = static_cast<uint32_t *>(Sparse_AllocAligned(m->gtBytes));
   DiskLibError err = SparseGT_Write(se->aio, sm, sector, zeros);
   free(zeros);
   if (DISKLIB_SUCCEEDED(err)) {
      // The table has to be durable before the directory names it; otherwise a crash could leave
      // an entry pointing at sectors that were not written.
      err = SparseExtentSync(se);
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to create GT #%u.\n", se->fileName, index);
      return err;
   }
   se->endSector += m->geo.gtSectors;
   sm->gd[index] = sector;
   size_t bytes = (size_t)m->geo.gdSectors * DISKLIB_SECTOR_SIZE;
   // The whole directory is written, not just the changed entry.
   err = Sparse_WriteCopy(se->aio, sm->gdOffset * DISKLIB_SECTOR_SIZE, sm->gd, bytes);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : failed to write GD to disk. %Ld byte(s) processed. %s (%d).\n",
          se->fileName, (long long)0, DiskLib_Err2String(err), (int)err);
      /* The table stays appended but unnamed: a later write tries again beyond it. */
      sm->gd[index] = 0;
      return err;
   }
   // The cache learns of the table only once the directory write has succeeded, so a failed
   // creation leaves no cached table behind.
   GTCache_New(m->gts, index);
   GTCache_SetValid(m->gts, index);
   return DISKLIBERR_SUCCESS;
}

uint64_t
LegacyExtentMetadataSectors(const SparseExtent *se, uint64_t fileSectors)
{
   const COWDiskHeader *h = se->legacy;
   // The area up to the directory counts as metadata, then the directory in whole sectors: with
   // 512-byte sectors, offset 4 and 1000 entries (4000 bytes, 8 sectors) give 12. Tables are added
   // only when the metadata is loaded.
   uint64_t sectors = (uint64_t)h->rootOffset +
                      ((uint64_t)h->numRootEntries * 4 + DISKLIB_SECTOR_SIZE - 1) /
                         DISKLIB_SECTOR_SIZE;
   if (se->meta != NULL) {
      for (uint32_t i = 0; i < se->meta->geo.numGTs; i++) {
         sectors += se->meta->gd[i] != 0 ? LEGACYCHK_TABLE_SECTORS : 0;
      }
   }
   // Capped, so that a caller subtracting this from the file's sectors does not go below zero.
   return sectors < fileSectors ? sectors : fileSectors;
}

bool
LegacyExtentCreateOverhead(const DiskLibExtentCreateParam *params, uint64_t *overhead)
{
   SparseGeometry geo;
   bool onDemand = params->sparse.dynamicAllocGT != 0;
   // When the geometry is refused, *overhead is left unset; callers must look at the return value
   // first.
   if (!SparseGeometry_Init(&geo, params->length, params->sparse.grainSize, COWDISK_GTES_PER_GT,
                            onDemand)) {
      return false;
   }
   *overhead = COWDISK_ROOT_OFFSET + geo.metadataSectors;
   return true;
}

DiskLibError
LegacyExtentGetDDB(DiskExtent *extent, LegacyDiskValues **out)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(out != NULL);
   *out = NULL;
   const COWDiskHeader *h = se->legacy;
   if (h == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   const bool root = (h->flags & COWDISK_ROOT) != 0;
   const bool big = (h->flags & COWDISK_BIG) != 0;
   // One byte longer than the field and zeroed, so a drive type that fills the field without a
   // terminator still ends.
   char driveType[COWDISK_DRIVETYPE_SIZE + 1] = {};
   memcpy(driveType, h->driveType, COWDISK_DRIVETYPE_SIZE);
   uint32_t adapter;
   if (strcmp(driveType, "scsi") == 0) {
      adapter = DISK_ADAPTER_BUSLOGIC;
   } else if (strcmp(driveType, "ide") == 0 || driveType[0] == '\0') {
      // An empty drive type counts as IDE.
      adapter = DISK_ADAPTER_IDE;
   } else {
      Log("DISKLIB-SPARSE: \"%s\" : unknown drive type \"%s\".\n", se->fileName, driveType);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
   }
   // Zeroed, so a child keeps a geometry of 0/0/0 and a root a NULL parent name. On success the
   // caller owns the structure and the name in it.
   LegacyDiskValues *v = static_cast<LegacyDiskValues *>(Util_SafeCalloc(1, sizeof *v));
   if (big) {
      v->numDisks = h->numDisks;
      v->diskNum = h->diskNum;
      v->capacity = BigCapacity(h);
      v->singleFileSize =
         h->singleCOWDiskSize != 0 ? h->singleCOWDiskSize : COWDISK_DEFAULT_SINGLE_SIZE;
   } else {
      v->numDisks = 1;
      v->diskNum = 0;
      // Without the big flag a root has its capacity from its geometry: 1024/16/63 gives 1032192
      // sectors. The cast keeps the product in 64 bits.
      v->capacity = root ? (uint64_t)h->u.root.cylinders * h->u.root.heads * h->u.root.sectors
                         : h->numSectors;
      v->singleFileSize = v->capacity;
   }
   v->generation = h->generation;
   v->toolsVersion = h->toolsVersion;
   v->virtualHWVersion = h->virtualHWVersion;
   v->adapterType = adapter;
   v->isChild = !root;
   if (root) {
      v->cylinders = big ? h->totalCylinders : h->u.root.cylinders;
      v->heads = big ? h->totalHeads : h->u.root.heads;
      v->sectors = big ? h->totalSectors : h->u.root.sectors;
      // Can only fail for a big root, as otherwise the capacity is this same product. 100/16/63 is
      // 100800 sectors and is refused against a capacity of 100000.
      if ((uint64_t)v->cylinders * v->heads * v->sectors > v->capacity) {
         Log("DISKLIB-SPARSE: \"%s\" : geometry %u/%u/%u exceeds the capacity %Ld.\n",
             se->fileName, v->cylinders, v->heads, v->sectors, (long long)v->capacity);
         free(v);
         return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
   } else {
      v->parentGeneration = h->u.child.parentGeneration;
      // The name may fill the whole field without a terminator, so the length is bounded and the
      // copy gets a byte more.
      size_t n = strnlen(h->u.child.parentFileName, COWDISK_MAX_PARENT_FNAME);
      v->parentFileName = static_cast<char *>(Util_SafeCalloc(1, n + 1));
      memcpy(v->parentFileName, h->u.child.parentFileName, n);
   }
   *out = v;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
LegacyExtentSetDDB(DiskExtent *extent, const LegacyDiskValues *v)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(v != NULL);
   COWDiskHeader *h = se->legacy;
   if (h == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   if ((se->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   const bool root = (h->flags & COWDISK_ROOT) != 0;
   const bool big = (h->flags & COWDISK_BIG) != 0;
   const char *driveType = NULL;
   // LSI Logic shares "scsi" with BusLogic, so it reads back as BusLogic in LegacyExtentGetDDB.
   switch (v->adapterType) {
   case DISK_ADAPTER_IDE:
      driveType = "ide";
      break;
   case DISK_ADAPTER_BUSLOGIC:
      driveType = "scsi";
      break;
   case DISK_ADAPTER_LSILOGIC:
      Log("DISKLIB-SPARSE: Using an lsilogic adapter with a legacy disk.\n");
      driveType = "scsi";
      break;
   default:
      Log("DISKLIB-SPARSE: \"%s\" : adapter type %u has no legacy drive type.\n", se->fileName,
          v->adapterType);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // The last test before the header is touched, so a refusal leaves it unchanged. A child cannot
   // be turned into a root or the reverse, and a parent name must be shorter than its field to
   // keep a terminator.
   if ((big && v->numDisks != h->numDisks) || (v->isChild != 0) == root ||
       (v->isChild && (v->parentFileName == NULL ||
                       strlen(v->parentFileName) >= COWDISK_MAX_PARENT_FNAME))) {
      Log("DISKLIB-SPARSE: \"%s\" : disk values do not fit the legacy header.\n", se->fileName);
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   // Equal generations mean consistent and must stay equal: 5 and 5 become 9 and 9. If they
   // differ, as 5 and 6, only the generation moves and savedGeneration remains 6.
   if (h->generation == h->savedGeneration) {
      h->savedGeneration = v->generation;
   }
   h->generation = v->generation;
   if (root && big) {
      h->totalCylinders = v->cylinders;
      h->totalHeads = v->heads;
      h->totalSectors = v->sectors;
   } else if (root) {
      h->u.root.cylinders = v->cylinders;
      h->u.root.heads = v->heads;
      h->u.root.sectors = v->sectors;
   } else {
      h->u.child.parentGeneration = v->parentGeneration;
      memset(h->u.child.parentFileName, 0, sizeof h->u.child.parentFileName);
      memcpy(h->u.child.parentFileName, v->parentFileName, strlen(v->parentFileName));
   }
   // Cleared first, since "ide" copied over "scsi" would otherwise read as "idei".
   memset(h->driveType, 0, sizeof h->driveType);
   memcpy(h->driveType, driveType, strlen(driveType));
   h->toolsVersion = v->toolsVersion;
   h->virtualHWVersion = v->virtualHWVersion;
   return LegacyExtentWriteHeader(se);
}
