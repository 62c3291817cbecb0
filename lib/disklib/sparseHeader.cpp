/*
 * sparseHeader.cpp --
 *
 *    Reading, checking and writing the two sparse headers, the grain
 *    directory and grain tables.  Every field a file gives is checked
 *    against the format's rules and against the file's size before it is
 *    used to size a buffer or place a read.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibLegacy.h"
#include "diskLibSparse.h"
#include "runtimeHooks.h"

namespace {

// Loads a sparse extent's metadata in one pass: SparseMeta_Load tries the hosted header, falls
// back to the legacy one, derives the geometry and directory place from whichever matched, then
// reads and checks the grain directory. Later steps trust values that earlier ones bounded, so the
// order of the checks matters. The resulting SparseMeta owns its header and directory and goes
// back through SparseMeta_Free. The table and directory transfers further down take their sizes
// from that checked geometry.
bool
IsPowerOfTwo(uint64_t v)
{
   return v != 0 && (v & (v - 1)) == 0;
}

/* [start, start + count) lies within the first fileSectors sectors. */
bool
InFile(uint64_t start, uint64_t count, uint64_t fileSectors)
{
   // Subtracting after the first test avoids a sum that could wrap. In a file of 100 sectors,
   // start 90 with count 10 passes and count 11 fails.
   return start <= fileSectors && count <= fileSectors - start;
}

DiskLibError
Invalid(const char *field, uint64_t value)
{
   Log("DISKLIB-SPARSE: Invalid header: %s = %llu\n", field, (unsigned long long)value);
   return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
}

DiskLibError
FileSize(AIOMgrHandle *handle, uint64_t *size)
{
   AIOMgrError e = AIOMgr_GetSize(handle, size);
   if (e != AIOMGR_SUCCESS) {
      *size = 0;
      return DiskLib_MakeError(DISKLIBERR_IOMGR, e);
   }
   return DISKLIBERR_SUCCESS;
}

/* A header-sized copy read through an aligned buffer. */
template <typename T>
DiskLibError
ReadStruct(AIOMgrHandle *handle, uint64_t offset, T **out)
{
   *out = NULL;
   // The buffer passes to the caller only on success, who then releases it with free(); a failed
   // read frees it here and leaves *out NULL.
   T *buf = static_cast<T *>(Sparse_AllocAligned(sizeof(T)));
   DiskLibError err = Sparse_ReadBytes(handle, offset, buf, sizeof(T));
   if (DISKLIB_FAILED(err)) {
      free(buf);
      return err;
   }
   *out = buf;
   return DISKLIBERR_SUCCESS;
}

bool
Terminated(const char *text, size_t size)
{
   return memchr(text, '\0', size) != NULL;
}

// Capacity and grain size are tested before the geometry is built, and the geometry before the
// offsets, because the directory range checks need gdSectors.
DiskLibError
CheckHosted(SparseMeta *m)
{
   const SparseExtentHeader *h = m->hosted;
   if (h->capacity >= SPARSE_MAX_CAPACITY) {
      return Invalid("capacity", h->capacity);
   }
   // The minimum of 8 is stricter than SparseGeometry_Init, which would accept a grain of one
   // sector.
   if (!IsPowerOfTwo(h->grainSize) || h->grainSize < 8 ||
       h->grainSize > SPARSE_MAX_GRAIN_SIZE) {
      return Invalid("grainSize", h->grainSize);
   }
   // The other two inputs have already passed the same limits, so a refusal here can only come
   // from the table length.
   if (!SparseGeometry_Init(&m->geo, h->capacity, h->grainSize, h->numGTEsPerGT, false)) {
      return Invalid("numGTEsPerGT", h->numGTEsPerGT);
   }
   // Offset 0 means there is no embedded descriptor, and its size is then not looked at.
   if (h->descriptorOffset != 0 &&
       !InFile(h->descriptorOffset, h->descriptorSize, m->fileSectors)) {
      return Invalid("descriptorOffset", h->descriptorOffset);
   }
   // Sector 0 holds the header itself, so a directory can't be there.
   if (h->gdOffset == 0 || !InFile(h->gdOffset, m->geo.gdSectors, m->fileSectors)) {
      return Invalid("gdOffset", h->gdOffset);
   }
   if ((h->flags & SPARSEFLAG_USE_REDUNDANT) &&
       (h->rgdOffset == 0 || !InFile(h->rgdOffset, m->geo.gdSectors, m->fileSectors))) {
      return Invalid("rgdOffset", h->rgdOffset);
   }
   m->gdOffset = h->gdOffset;
   m->rgdOffset = h->rgdOffset;
   return DISKLIBERR_SUCCESS;
}

// Fills the geometry from a legacy header, then replaces the computed table count with the
// directory length the file states. startSector matters only for COWDISK_BIG headers, where it is
// taken off the total capacity.
DiskLibError
CheckLegacy(SparseMeta *m, uint64_t startSector)
{
   const COWDiskHeader *h = m->legacy;
   uint64_t capacity;
   if (!IsPowerOfTwo(h->grainSize) || h->grainSize > SPARSE_MAX_GRAIN_SIZE) {
      return Invalid("grainSize", h->grainSize);
   }
   if (!COWDHeader_GetCapacity(h, startSector, &capacity)) {
      return Invalid("capacity", h->numSectors);
   }
   SparseGeometry_Init(&m->geo, capacity, h->grainSize, COWDISK_GTES_PER_GT, true);
   /* The checker that every legacy open runs handles no larger directory. */
   if (h->numRootEntries > LEGACYCHK_MAX_ROOT_ENTRIES) {
      return Invalid("numRootEntries", h->numRootEntries);
   }
   if (h->numRootEntries < m->geo.numGTs) {
      /* Sectors past the last table would have nowhere to go. */
      return Invalid("numRootEntries", h->numRootEntries);
   }
   // The directory may be longer than the capacity needs, and all of it is read. With 512-byte
   // sectors, 200 root entries take 800 bytes and so 2 sectors, even if 32 tables would cover the
   // disk.
   m->geo.numGTs = h->numRootEntries;
   m->geo.gdSectors = (uint32_t)(((uint64_t)h->numRootEntries * 4 + DISKLIB_SECTOR_SIZE - 1) /
                                 DISKLIB_SECTOR_SIZE);
   m->geo.metadataSectors = m->geo.gdSectors;
   // The root directory must start after the header's own sectors, or the two would overlap.
   if (h->rootOffset < COWDISK_HEADER_SECTORS ||
       !InFile(h->rootOffset, m->geo.gdSectors, m->fileSectors)) {
      return Invalid("rootOffset", h->rootOffset);
   }
   // Only a child has a parent name; in a root the same union holds the disk's cylinders, heads
   // and sectors.
   if (!(h->flags & COWDISK_ROOT) &&
       !Terminated(h->u.child.parentFileName, sizeof h->u.child.parentFileName)) {
      return Invalid("parentFileName", sizeof h->u.child.parentFileName);
   }
   if (!Terminated(h->driveType, sizeof h->driveType)) {
      return Invalid("driveType", sizeof h->driveType);
   }
   m->gdOffset = h->rootOffset;
   m->rgdOffset = 0;
   return DISKLIBERR_SUCCESS;
}

/*
 * Hosted tables are all allocated at create, so a zero entry or one whose
 * table (or redundant table) is not in the file means damage.  Legacy
 * entries may be 0; where the others point is the checker's to judge, and
 * a read there fails cleanly at the end of the file.
 */
DiskLibError
CheckDirectory(const SparseMeta *m)
{
   if (m->kind != DISK_SPARSE_NEW) {
      return DISKLIBERR_SUCCESS;
   }
   bool redundant = (m->hosted->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
   for (uint32_t i = 0; i < m->geo.numGTs; i++) {
      uint32_t gde = m->gd[i];
      // The whole table has to fit, not just its first sector, since SparseGT_Read fetches it in
      // one transfer.
      if (gde == 0 || !InFile(gde, m->geo.gtSectors, m->fileSectors)) {
         Log("DISKLIB-SPARSE: Invalid grain directory entry %u: %u\n", i, gde);
         return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
      if (redundant) {
         // Each redundant table lies as far from its directory as the primary table does from its
         // own. With gdOffset 150, rgdOffset 21 and entry 151 the copy is at 22; unsigned
         // wrap-around keeps this right when the redundant directory comes first.
         uint32_t rgte = (uint32_t)(gde + (uint32_t)m->rgdOffset - (uint32_t)m->gdOffset);
         if (rgte == 0 || !InFile(rgte, m->geo.gtSectors, m->fileSectors)) {
            Log("DISKLIB-SPARSE: Invalid redundant grain table %u: %u\n", i, rgte);
            return DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         }
      }
   }
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// A wrong magic number gives DISKLIBERR_INVAL, apart from transfer errors, and SparseMeta_Load
// relies on that difference to go on to the legacy format.
DiskLibError
SparseHeader_Read(AIOMgrHandle *handle, uint64_t offset, SparseExtentHeader **header)
{
   DiskLibError err = ReadStruct(handle, offset, header);
   if (DISKLIB_SUCCEEDED(err) && (*header)->magicNumber != SPARSE_MAGICNUMBER) {
      free(*header);
      *header = NULL;
      err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return err;
}

// On success the descriptor's offset and size come back in bytes but the capacity in sectors. On
// failure all three are 0, as are the descriptor values when the header has no descriptor.
bool
SparseHeader_GetDescriptorInfo(AIOMgrHandle *handle, uint64_t headerSector,
                               uint64_t *descOffset, uint64_t *descSize, uint64_t *capacity)
{
   SparseExtentHeader *h = NULL;
   uint64_t size = 0;
   *descOffset = *descSize = *capacity = 0;
   // The first test keeps the multiplication below from overflowing. The header read comes last,
   // so a failure at any of these steps leaves nothing to free.
   if (headerSector > UINT64_MAX / DISKLIB_SECTOR_SIZE ||
       DISKLIB_FAILED(FileSize(handle, &size)) ||
       DISKLIB_FAILED(SparseHeader_Read(handle, headerSector * DISKLIB_SECTOR_SIZE, &h))) {
      return false;
   }
   bool ok = h->descriptorOffset == 0 ||
             InFile(h->descriptorOffset, h->descriptorSize, size / DISKLIB_SECTOR_SIZE);
   if (ok && h->descriptorOffset != 0) {
      *descOffset = h->descriptorOffset * DISKLIB_SECTOR_SIZE;
      *descSize = h->descriptorSize * DISKLIB_SECTOR_SIZE;
   }
   if (ok) {
      *capacity = h->capacity;
   }
   free(h);
   return ok;
}

// Has three outcomes: an error, success with a header the caller must free, and success with NULL
// when the file is too short or has another magic number. Callers must test both the error and the
// pointer.
DiskLibError
COWDHeader_Read(AIOMgrHandle *handle, COWDiskHeader **header)
{
   uint64_t size;
   *header = NULL;
   DiskLibError err = FileSize(handle, &size);
   if (DISKLIB_FAILED(err) || size < sizeof(COWDiskHeader)) {
      return err;
   }
   err = ReadStruct(handle, 0, header);
   if (DISKLIB_SUCCEEDED(err) && (*header)->magicNumber != COWDISK_MAGICNUMBER) {
      free(*header);
      *header = NULL;
   }
   return err;
}

bool
COWDHeader_GetDiskNumbers(AIOMgrHandle *handle, uint32_t *diskNum, uint32_t *numDisks)
{
   COWDiskHeader *h;
   *diskNum = *numDisks = 0;
   if (DISKLIB_FAILED(COWDHeader_Read(handle, &h)) || h == NULL) {
      return false;
   }
   *diskNum = h->diskNum;
   *numDisks = h->numDisks;
   free(h);
   return true;
}

bool
COWDHeader_GetCapacity(const COWDiskHeader *h, uint64_t startSector, uint64_t *capacity)
{
   *capacity = 0;
   if (h->flags & COWDISK_BIG) {
      uint64_t total = h->totalCapacity;
      // A child may state more sectors of its own than the total, and the larger figure then
      // counts.
      if (!(h->flags & COWDISK_ROOT) && h->numSectors > total) {
         total = h->numSectors;
      }
      if (startSector > total) {
         return false;
      }
      // This extent gets what remains after its start, up to the size of one file. With a total of
      // 5000 and files of 2000, start 0 gives 2000 and start 4000 gives 1000; a start equal to the
      // total gives 0 and still succeeds.
      uint64_t c = total - startSector;
      *capacity = c < h->singleCOWDiskSize ? c : h->singleCOWDiskSize;
      return true;
   }
   if (!(h->flags & COWDISK_ROOT)) {
      *capacity = h->numSectors;
      return true;
   }
   uint64_t c = (uint64_t)h->u.root.cylinders * h->u.root.heads;
   // Bounding the first product keeps the second one within 64 bits.
   if (c > UINT32_MAX || c * h->u.root.sectors > UINT32_MAX) {
      return false;
   }
   *capacity = c * h->u.root.sectors;
   return true;
}

DiskLibError
SparseMeta_Load(AIOMgrHandle *handle, uint64_t startSector, SparseMeta **out)
{
   uint64_t size;
   *out = NULL;
   DiskLibError err = FileSize(handle, &size);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // Zeroed memory lets SparseMeta_Free run at any later point, as pointers not yet filled are
   // NULL.
   SparseMeta *m = static_cast<SparseMeta *>(calloc(1, sizeof *m));
   m->fileSectors = size / DISKLIB_SECTOR_SIZE;
   if (size >= sizeof(SparseExtentHeader)) {
      err = SparseHeader_Read(handle, 0, &m->hosted);
      // DISKLIBERR_INVAL only says that this is not a hosted header, so the legacy reader gets its
      // turn. Other errors end the load.
      if (DISKLIB_FAILED(err) && DISKLIB_ERROR_KIND(err) != DISKLIBERR_INVAL) {
         goto fail;
      }
   }
   if (m->hosted != NULL) {
      m->kind = DISK_SPARSE_NEW;
      // The version is judged before the other fields, so a newer format is reported as
      // unsupported and not as damaged.
      if (m->hosted->version > SPARSE_MAX_VERSION) {
         Log("DISKLIB-SPARSE: Unsupported file header version %u.\n", m->hosted->version);
         err = DiskLib_MakeError(DISKLIBERR_UNSUPPORTEDDISKVERSION, 0);
         goto fail;
      }
      err = CheckHosted(m);
   } else {
      err = COWDHeader_Read(handle, &m->legacy);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-SPARSE: Failed to load header.\n");
         goto fail;
      }
      if (m->legacy == NULL) {
         Log("DISKLIB-SPARSE: Failed to load header: no sparse header.\n");
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         goto fail;
      }
      m->kind = DISK_SPARSE_LEGACY;
      err = CheckLegacy(m, startSector);
   }
   if (DISKLIB_FAILED(err)) {
      goto fail;
   }
   // Needs the kind, directory offset and geometry that the header check has just set.
   err = SparseGD_Read(handle, m, false, &m->gd);
   if (DISKLIB_SUCCEEDED(err)) {
      err = CheckDirectory(m);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      *out = m;
      return err;
   }
// Also reached by falling through when reading or checking the directory failed.
fail:
   SparseMeta_Free(m);
   return err;
}

void
SparseMeta_Free(SparseMeta *meta)
{
   if (meta != NULL) {
      free(meta->hosted);
      free(meta->legacy);
      free(meta->gd);
      free(meta);
   }
}

DiskLibError
SparseHeader_Write(AIOMgrHandle *handle, SparseMeta *meta)
{
   if (meta->kind == DISK_SPARSE_NEW) {
      return Sparse_WriteCopy(handle, 0, meta->hosted, sizeof *meta->hosted);
   }
   uint64_t size;
   DiskLibError err = FileSize(handle, &size);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The free sector is taken from the current file size, rounded up: with 512-byte sectors, 1000
   // bytes give 2. This also updates the header in memory.
   meta->legacy->freeSector =
      (uint32_t)((size + DISKLIB_SECTOR_SIZE - 1) / DISKLIB_SECTOR_SIZE);
   return Sparse_WriteCopy(handle, 0, meta->legacy, sizeof *meta->legacy);
}

static size_t
GTBytes(const SparseMeta *meta)
{
   return (size_t)meta->geo.numGTEsPerGT * 4;
}

// The buffer must hold numGTEsPerGT entries. It goes straight to the transfer with no aligned copy
// in between, unlike in Sparse_WriteCopy.
DiskLibError
SparseGT_Read(AIOMgrHandle *handle, const SparseMeta *meta, uint64_t sector, uint32_t *gt)
{
   return Sparse_ReadBytes(handle, sector * DISKLIB_SECTOR_SIZE, gt, GTBytes(meta));
}

DiskLibError
SparseGT_Write(AIOMgrHandle *handle, const SparseMeta *meta, uint64_t sector,
               const uint32_t *gt)
{
   return Sparse_WriteBytes(handle, sector * DISKLIB_SECTOR_SIZE, gt, GTBytes(meta));
}

DiskLibError
SparseGD_Read(AIOMgrHandle *handle, const SparseMeta *meta, bool redundant, uint32_t **gd)
{
   *gd = NULL;
   if (redundant && meta->kind != DISK_SPARSE_NEW) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);   /* the legacy form keeps no copy */
   }
   uint64_t at = redundant ? meta->rgdOffset : meta->gdOffset;
   size_t bytes = (size_t)meta->geo.gdSectors * DISKLIB_SECTOR_SIZE;
   // An empty directory still yields a real one-entry array, because Sparse_AllocAligned returns
   // NULL for length 0. The caller frees either kind with free().
   if (bytes == 0) {
      *gd = static_cast<uint32_t *>(calloc(1, sizeof **gd));
      return DISKLIBERR_SUCCESS;
   }
   /* Whole sectors keep the transfer aligned; the padding is not an entry. */
   uint32_t *buf = static_cast<uint32_t *>(Sparse_AllocAligned(bytes));
   DiskLibError err = Sparse_ReadBytes(handle, at * DISKLIB_SECTOR_SIZE, buf, bytes);
   if (DISKLIB_FAILED(err)) {
      free(buf);
      return err;
   }
   *gd = buf;
   return DISKLIBERR_SUCCESS;
}
