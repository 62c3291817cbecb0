/*
 * sparseDefrag.cpp --
 *
 *    Rewriting a sparse extent into a new file: defragmentation keeps every
 *    grain, the copying shrink drops grains that hold only zeros (a child
 *    marks them zeroed so that they still hide the parent).  Grains land in
 *    the new file in the order of the disk's sectors.
 *
 *    The copy is built beside the extent, under the extent's name plus the
 *    temporary extension, so that putting it in place is one rename inside
 *    one directory: a crash leaves either the old file or the complete
 *    copy under the extent's name, never neither.  The copy's tables and
 *    header are written and synced before the rename; the old file is
 *    never removed on its own, the rename replaces it.  The extent object
 *    the link holds stays the same object and takes over the copy's handle
 *    and metadata.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibTempCopy.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "sparseExtentInt.h"
#include "str.h"
#include "util.h"

namespace {

bool (*gRename)(const char *from, const char *to) = File_Rename;

struct Copy {
   SparseExtent *from;
   SparseExtent *to;
   DiskLibProgress *progress;
   bool dropZeros;
   uint8_t *grain;
};

/* Table and entry of extent sector `s` in the new file, its table loaded. */
DiskLibError
TargetEntry(SparseExtent *to, uint64_t s, uint32_t *table, uint32_t *entry)
{
   *table = SparseGeometry_GDIndex(&to->meta->geo, s);
   *entry = SparseGeometry_GTIndex(&to->meta->geo, s);
   return SparseExtentLoadGT(to, *table, false);
}

DiskLibError
MarkZeroed(SparseExtent *to, uint64_t s)
{
   uint32_t table = 0, entry = 0;
   DiskLibError err = TargetEntry(to, s, &table, &entry);
   if (DISKLIB_SUCCEEDED(err)) {
      GTCache_SetNewGTE(to->meta->gts, table, entry, SPARSE_GTE_ZEROED);
      err = SparseExtentCommitGT(to, table);
   }
   return err;
}

/* The grain in the buffer becomes the grain of sector `s`, at the new file's end. */
DiskLibError
Append(SparseExtent *to, uint64_t s, uint8_t *grain)
{
   SparseGrainMeta *m = to->meta;
   uint32_t table = 0, entry = 0;
   DiskLibError err = TargetEntry(to, s, &table, &entry);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint64_t at = to->endSector;
   if (at % m->geo.grainSize != 0 || at + m->geo.grainSize > UINT32_MAX) {
      Log("DISKLIB-SPARSE: \"%s\" : no room for a grain at sector %Ld\n", to->fileName,
          (long long)at);
      return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
   }
   err = SparseExtentGrainIO(to, true, at, s, grain);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   to->endSector += m->geo.grainSize;
   m->sectorsAllocated += m->geo.grainSize;
   GTCache_SetNewGTE(m->gts, table, entry, (uint32_t)at);
   err = SparseExtentGrainsWritten(to, 1);
   return DISKLIB_SUCCEEDED(err) ? SparseExtentCommitGT(to, table) : err;
}

DiskLibError
CopyTable(void *data, uint32_t index, const uint32_t *gt, uint32_t numEntries)
{
   Copy *c = static_cast<Copy *>(data);
   const SparseGeometry *g = &c->from->meta->geo;
   const bool canMark = (c->to->hosted->flags & SPARSEFLAG_ZEROED_GTE) != 0;
   for (uint32_t j = 0; j < numEntries; j++) {
      uint32_t gte = gt[j];
      if (gte == 0) {
         continue;   /* nothing held: nothing to copy */
      }
      uint64_t s = ((uint64_t)index * g->numGTEsPerGT + j) * g->grainSize;
      DiskLibError err = DISKLIBERR_SUCCESS;
      bool zero = gte == SPARSE_GTE_ZEROED;
      if (zero) {
         memset(c->grain, 0, g->grainSize * DISKLIB_SECTOR_SIZE);
      } else {
         err = SparseExtentGrainIO(c->from, false, gte, s, c->grain);
         zero = DISKLIB_SUCCEEDED(err) && c->dropZeros && SparseExtentGrainIsZero(c->from, c->grain);
      }
      if (DISKLIB_SUCCEEDED(err)) {
         if (zero && canMark) {
            err = MarkZeroed(c->to, s);
         } else if (!zero || !c->dropZeros) {
            err = Append(c->to, s, c->grain);
         }
      }
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-SPARSE: \"%s\" : copy of the grain at sector %Ld failed: %s (%d).\n",
             c->from->fileName, (long long)s, DiskLib_Err2String(err), (int)err);
         return err;
      }
      uint64_t sectors = g->capacity - s < g->grainSize ? g->capacity - s : g->grainSize;
      DiskLib_ProgressUpdate(c->progress, sectors * DISKLIB_SECTOR_SIZE);
      if (c->progress != NULL && c->progress->cancelled) {
         return DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
      }
   }
   return DISKLIBERR_SUCCESS;
}

/* Version and flags of the copy; false when the shrink cannot keep the disk's meaning. */
bool
CopyHeaderFields(const SparseExtent *se, bool dropZeros, bool isChild, uint32_t *version,
                 uint32_t *flags)
{
   *version = se->hosted->version;
   *flags = se->hosted->flags;
   if (!dropZeros) {
      return true;
   }
   const bool marks = (*flags & SPARSEFLAG_ZEROED_GTE) != 0;
   if (isChild && !marks) {
      /* Dropped grains of zeros must still hide the parent's data. */
      *version = SPARSE_VERSION_ZEROED_GRAINS;
      *flags |= SPARSEFLAG_ZEROED_GTE;
      Log("DISKLIB-SPARSE: Bumped sparse version to %d.\n", SPARSE_VERSION_ZEROED_GRAINS);
   } else if (!isChild && marks && *version == SPARSE_VERSION) {
      *flags &= ~(uint32_t)SPARSEFLAG_ZEROED_GTE;
      Log("DISKLIB-SPARSE: Fixed the flags on older sparse disk.\n");
   } else if (!isChild && marks) {
      Log("DISKLIB-SPARSE: \"%s\" : a root of version %u that marks zeroed grains is not "
          "shrunk by copying.\n", se->fileName, *version);
      return false;
   }
   return true;
}

/* Room for a copy as large as the file, where the copy goes. */
DiskLibError
CheckSpace(SparseExtent *se, const char *copyName)
{
   uint64_t size = 0;
   AIOMgrError ae = AIOMgr_GetSize(se->aio, &size);
   if (ae != AIOMGR_SUCCESS) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
   }
   int64_t space = File_GetFreeSpace(copyName);
   if (space >= 0 && (uint64_t)space >= size) {
      return DISKLIBERR_SUCCESS;
   }
   /*
    * Another file system would turn the final rename into a copy and a
    * delete, which a crash can cut in half: the copy stays beside the disk.
    */
   Log("DISKLIB-SPARSE: Not enough space for '%s'\n", copyName);
   Log("DISKLIB-SPARSE: Not enough space.  You need %Ld bytes free.\n", (long long)size);
   return DiskLib_MakeError(DISKLIBERR_NOSPACE, 0);
}

/* A new empty extent in `copyName` with the extent's parameters, opened as the extent is. */
DiskLibError
CreateCopy(SparseExtent *se, const char *copyName, DiskExtent **copy)
{
   const SparseExtentHeader *h = se->hosted;
   DiskLibExtentCreateParam p = {};
   p.backingFile = copyName;
   p.perm = DISK_EXTENT_ACCESS_READ_WRITE;
   p.length = h->capacity;
   p.type = DISK_EXTENT_SPARSE;
   p.sparse.grainSize = h->grainSize;
   p.sparse.embeddedDescSize = h->descriptorSize;
   p.sparse.sparseLegacyType = DISK_SPARSE_NEW;
   DiskLibError err = SparseExtent_Ops.create(&p, se->dataKey, se->startSector, NULL);
   if (DISKLIB_SUCCEEDED(err)) {
      char *location = Str_Asprintf(NULL, "\"%s\"", copyName);
      ASSERT_MEM_ALLOC(location);
      err = SparseExtent_Ops.open(se->openFlags, DISK_EXTENT_ACCESS_READ_WRITE, location, "",
                                  sizeof(DiskExtentNode), se->startSector, h->capacity,
                                  se->dataKey, copy);
      free(location);
      if (DISKLIB_FAILED(err) && File_Unlink(copyName) != 0) {
         Log("DISKLIB-SPARSE: failed to unlink '%s'\n", copyName);
      }
   }
   if (DISKLIB_SUCCEEDED(err) && h->descriptorSize != 0) {
      SparseExtent *to = SparseExtentGet(*copy);
      size_t bytes = (size_t)(h->descriptorSize * DISKLIB_SECTOR_SIZE);
      void *text = Sparse_AllocAligned(bytes);
      err = Sparse_ReadBytes(se->aio, h->descriptorOffset * DISKLIB_SECTOR_SIZE, text, bytes);
      if (DISKLIB_SUCCEEDED(err)) {
         err = Sparse_WriteBytes(to->aio, to->hosted->descriptorOffset * DISKLIB_SECTOR_SIZE,
                                 text, bytes);
      }
      free(text);
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSE: failed to create extent from extent.\n");
   }
   return err;
}

/* Every grain of `se` into the copy, then the copy's tables and header made durable. */
DiskLibError
FillCopy(SparseExtent *se, SparseExtent *to, DiskLibProgress *progress, bool dropZeros)
{
   Copy c = {se, to, progress, dropZeros,
             static_cast<uint8_t *>(Sparse_AllocAligned(se->meta->geo.grainSize *
                                                        DISKLIB_SECTOR_SIZE))};
   DiskLibError err = SparseExtentWalkTables(se, CopyTable, &c);
   free(c.grain);
   if (DISKLIB_SUCCEEDED(err)) {
      err = SparseExtentFlush(to);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = SparseExtentSync(to);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = Sparse_WriteCopy(to->aio, 0, to->hosted, sizeof *to->hosted);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = SparseExtentSync(to);
   }
   return err;
}

/* The extent object takes the copy's file and metadata; the old ones are let go. */
void
TakeOver(SparseExtent *se, SparseExtent *to)
{
   SparseExtent old = {};
   old.meta = se->meta;
   AIOMgrHandle *oldHandle = se->aio;

   se->aio = to->aio;
   se->meta = to->meta;
   se->hosted = to->hosted;
   se->endSector = to->endSector;
   se->unbuffered = to->unbuffered;

   /* The old file is gone from its directory: nothing more is written to it. */
   SparseExtentMetaFree(&old);
   AIOMgr_Close(oldHandle);

   DiskLibDataKey_Release(to->dataKey);
   free(to->fileName);
   free(to->directory);
   DiskExtent_Free(reinterpret_cast<DiskExtent *>(to));
}

}  // namespace

void
SparseExtent_SetRenameForTest(bool (*renameFn)(const char *from, const char *to))
{
   gRename = renameFn != NULL ? renameFn : File_Rename;
}

DiskLibError
SparseExtentCopy(SparseExtent *se, DiskLibProgress *progress, bool dropZeros, bool isChild)
{
   ASSERT(se->meta != NULL);
   if (se->meta->sm->kind != DISK_SPARSE_NEW) {
      Log("DISKLIB-SPARSE: \"%s\" : legacy extents are not rewritten by copying.\n",
          se->fileName);
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   uint32_t version = 0, flags = 0;
   if (!CopyHeaderFields(se, dropZeros, isChild, &version, &flags)) {
      return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
   }
   /* Grains still being allocated would be missed by the table walk. */
   AIOMgr_Drain(se->aio, 0, 0);
   VERIFY(se->meta->pending == NULL);

   char *copyName = Str_Asprintf(NULL, "%s%s", se->fileName,
                                 DiskLib_Options()->tmpShrinkDefragExtension);
   ASSERT_MEM_ALLOC(copyName);
   bool locked = false;
   DiskLibError err = DiskLibTempCopy_Claim(se->fileName, copyName, &locked);
   if (DISKLIB_SUCCEEDED(err)) {
      err = CheckSpace(se, copyName);
   }
   DiskExtent *copy = NULL;
   if (DISKLIB_SUCCEEDED(err)) {
      err = CreateCopy(se, copyName, &copy);
   }
   if (DISKLIB_FAILED(err)) {
      DiskLibTempCopy_Release(se->fileName, locked);
      free(copyName);
      return err;
   }

   SparseExtent *to = SparseExtentGet(copy);
   const uint32_t redundant = to->hosted->flags & SPARSEFLAG_USE_REDUNDANT;
   to->hosted->version = version;
   to->hosted->flags = (flags & ~(uint32_t)SPARSEFLAG_USE_REDUNDANT) | redundant;
   err = FillCopy(se, to, progress, dropZeros);
   if (DISKLIB_SUCCEEDED(err) && !gRename(copyName, se->fileName)) {
      Log("DISKLIB-SPARSE: Failed to rename from '%s' to '%s'\n", copyName, se->fileName);
      err = DiskLib_MakeError(DISKLIBERR_SYSTEM, 0);
   }
   if (DISKLIB_FAILED(err)) {
      SparseExtent_Ops.close(copy);
      if (File_Unlink(copyName) != 0) {
         Log("DISKLIB-SPARSE: failed to unlink '%s'\n", copyName);
      }
      DiskLibTempCopy_Release(se->fileName, locked);
      free(copyName);
      return err;
   }
   if (File_SyncParentDirectory(se->fileName) != 0) {
      Log("DISKLIB-SPARSE: \"%s\" : the directory could not be synced after the rename.\n",
          se->fileName);
   }
   DiskLibTempCopy_Release(se->fileName, locked);
   free(copyName);
   TakeOver(se, to);
   return DISKLIBERR_SUCCESS;
}
