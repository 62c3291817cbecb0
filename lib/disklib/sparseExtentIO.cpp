/*
 * sparseExtentIO.cpp --
 *
 *    Reads and writes of an open sparse extent: the routing of each
 *    stretch of a request by what the extent holds there, transfers of
 *    allocated grains, and the allocation of new grains at the end of the
 *    file (with the rest of partly written grains read from the chain).
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibChain.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "sparseExtentInt.h"
#include "util.h"

/* A request waiting for the allocation of grains it touches. */
struct SparseWaiter {
   DiskChain *chain;
   IOVector *iov;
   DiskLibCompletion *completion;
   SparseWaiter *next;
};

namespace {

/* Entries a cursor keeps on the stack. */
const uint32_t kCursorEntries = 64;

/* The reads that fetch what a partial write leaves of its grains. */
struct FillRead {
   IOVector iov;
   struct iovec entry;
   DiskLibCompletion completion;
};

/* One allocation: whole grains [start, start + length) written at the end of the file. */
struct Allocation {
   SparseExtent *se;
   DiskExtent *extent;
   DiskChain *chain;
   DiskLibCompletion *completion;
   SparsePending *pending;
   IOVector *piece;         /* the request's part; freed once its data is in place */
   uint64_t start;
   uint64_t length;
   uint64_t bytes;          /* what the request's completion is charged */
   uint8_t *buffer;         /* whole grains, when the request covers only part of them */
   uint64_t fileSector;
   FillRead reads[2];
   uint32_t readsLeft;
   DiskLibError readError;
};

struct Run {
   uint64_t sectors;
   uint32_t state;       /* GTCACHE_GRAIN_* */
   uint64_t fileSector;  /* allocated: where sector s lies */
};

uint64_t
RoundDown(uint64_t v, uint64_t grain)
{
   return v / grain * grain;
}

uint32_t
StateOf(uint32_t gte)
{
   return gte == 0 ? GTCACHE_GRAIN_UNALLOCATED
                   : gte == SPARSE_GTE_ZEROED ? GTCACHE_GRAIN_ZEROED : GTCACHE_GRAIN_ALLOCATED;
}

uint32_t
GTE(SparseExtent *se, uint64_t sector)
{
   const SparseGeometry *g = &se->meta->geo;
   return GTCache_GetGTE(se->meta->gts, SparseGeometry_GDIndex(g, sector),
                         SparseGeometry_GTIndex(g, sector));
}

/*
 * The stretch from `s` (at most `max` sectors) in which the state stays
 * the same; allocated grains continue it only while they lie back to back
 * in the file.  "diskLib.maxNumGrainsCoalesced" bounds a write to grains
 * that exist.  A read of them runs to the end of the table: however many
 * grains, it is one positioned read, where a cut costs a system call per
 * transfer.  A write over grains that do not exist is one allocation to
 * the end of the table, since each allocation costs a sync before its
 * tables under "noDelay".  The table of `s` is in the cache.
 */
Run
RunFrom(SparseExtent *se, uint64_t s, uint64_t max, bool coalesce, bool write)
{
   const SparseGeometry *g = &se->meta->geo;
   const uint64_t grain = g->grainSize;
   uint32_t first = GTE(se, s);
   Run r = {0, StateOf(first), 0};
   if (r.state == GTCACHE_GRAIN_ALLOCATED) {
      r.fileSector = first + s % grain;
   }
   uint64_t end = RoundDown(s, grain) + grain;
   if (coalesce) {
      uint32_t limit = !write || r.state != GTCACHE_GRAIN_ALLOCATED
                          ? g->numGTEsPerGT
                          : DiskLib_Options()->maxNumGrainsCoalesced;
      uint64_t tableEnd = RoundDown(s, grain * g->numGTEsPerGT) + grain * g->numGTEsPerGT;
      uint32_t k = 1;
      while (k < limit && end < s + max && end < tableEnd && end < g->capacity) {
         uint32_t next = GTE(se, end);
         bool same = r.state == GTCACHE_GRAIN_ALLOCATED
                        ? next == first + (uint64_t)k * grain
                        : next == first;
         if (!same) {
            break;
         }
         end += grain;
         k++;
      }
   }
   r.sectors = end - s < max ? end - s : max;
   return r;
}

/*
 * A legacy table not made yet: the sectors from `s` to the end of what it
 * would map (at most `max`) hold nothing here.
 */
bool
TableAbsent(SparseExtent *se, uint64_t s, uint64_t max, uint64_t *sectors)
{
   const SparseGeometry *g = &se->meta->geo;
   if (se->meta->gd[SparseGeometry_GDIndex(g, s)] != 0) {
      return false;
   }
   uint64_t coverage = g->grainSize * g->numGTEsPerGT;
   uint64_t rest = coverage - s % coverage;
   *sectors = rest < max ? rest : max;
   return true;
}

SparsePending *
FindPending(SparseExtent *se, uint64_t s, uint64_t n)
{
   for (SparsePending *p = se->meta->pending; p != NULL; p = p->next) {
      if (s < p->start + p->length && p->start < s + n) {
         return p;
      }
   }
   return NULL;
}

void
Wait(SparsePending *p, DiskChain *chain, IOVector *piece, DiskLibCompletion *completion)
{
   SparseWaiter *w = static_cast<SparseWaiter *>(Util_SafeCalloc(1, sizeof *w));
   *w = SparseWaiter{chain, piece, completion, NULL};
   *p->waitersTail = w;
   p->waitersTail = &w->next;
}

/* Ends an allocation: the waiters go again, in the order they came. */
void
Finish(Allocation *al, DiskLibError err)
{
   SparseExtent *se = al->se;
   SparsePending **pp = &se->meta->pending;
   while (*pp != al->pending) {
      pp = &(*pp)->next;
   }
   *pp = al->pending->next;
   se->meta->allocationsFinished++;
   SparseWaiter *waiters = al->pending->waiters;
   free(al->pending);
   IOV_Free(al->piece);
   free(al->buffer);
   DiskLibCompletion *completion = al->completion;
   uint64_t bytes = al->bytes;
   DiskExtent *extent = al->extent;
   free(al);

   DiskLibCompletion_Done(completion, bytes, err);
   while (waiters != NULL) {
      SparseWaiter *w = waiters;
      waiters = w->next;
      SparseExtentDirectIO(extent, w->chain, w->iov, w->completion);
      IOV_Free(w->iov);
      free(w);
   }
}

/*
 * Names the allocation's grains in the cached tables (each grain its own
 * sector, or the zeroed-grain marker) and commits every table touched.
 */
DiskLibError
NameGrains(Allocation *al, bool zeroed)
{
   SparseExtent *se = al->se;
   SparseGrainMeta *m = se->meta;
   const SparseGeometry *g = &m->geo;
   const uint64_t end = al->start + al->length;
   for (uint64_t s = al->start; s < end; s += g->grainSize) {
      uint32_t value = zeroed ? SPARSE_GTE_ZEROED : (uint32_t)(al->fileSector + (s - al->start));
      GTCache_SetNewGTE(m->gts, SparseGeometry_GDIndex(g, s), SparseGeometry_GTIndex(g, s),
                        value);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (!zeroed) {
      m->sectorsAllocated += al->length;
      err = SparseExtentGrainsWritten(se, (uint32_t)(al->length / g->grainSize));
   }
   int64_t lastTable = -1;
   for (uint64_t s = al->start; s < end && DISKLIB_SUCCEEDED(err); s += g->grainSize) {
      uint32_t t = SparseGeometry_GDIndex(g, s);
      if ((int64_t)t != lastTable) {
         err = SparseExtentCommitGT(se, t);
         lastTable = t;
      }
   }
   if (DISKLIB_SUCCEEDED(err) && !zeroed) {
      err = SparseExtentEndBatchIfFull(se);
   }
   return err;
}

/* The grains' data is on disk: the tables may name them now. */
void
GrainsDone(void *data, uint32_t, uint64_t transferred, AIOMgrError result)
{
   Allocation *al = static_cast<Allocation *>(data);
   SparseExtent *se = al->se;
   if (result != AIOMGR_SUCCESS || transferred != al->length * DISKLIB_SECTOR_SIZE) {
      DiskLibError err = DiskLib_MakeError(DISKLIBERR_IOMGR,
                                           result != AIOMGR_SUCCESS ? result : AIOMGR_ENDOFFILE);
      Log("DISKLIB-SPARSE: \"%s\" : failed to grow disk: %s (%d).\n", se->fileName,
          DiskLib_Err2String(err), (int)err);
      /* Space at the end that nothing was written to is given back. */
      if (se->endSector == al->fileSector + al->length) {
         se->endSector = al->fileSector;
      }
      Finish(al, err);
      return;
   }
   Finish(al, NameGrains(al, false));
}

void
WriteGrains(Allocation *al, const struct iovec *entries, uint32_t numEntries)
{
   SparseExtent *se = al->se;
   al->fileSector = se->endSector;
   se->endSector += al->length;
   DiskLibEncrypt_Queue(se->dataKey, se->aio, entries, numEntries, DISKLIB_ENCRYPT_WRITE,
                        al->fileSector * DISKLIB_SECTOR_SIZE,
                        al->length * DISKLIB_SECTOR_SIZE, GrainsDone, al,
                        se->startSector + al->start);
}

void
FillsDone(Allocation *al)
{
   if (DISKLIB_FAILED(al->readError)) {
      Finish(al, al->readError);
      return;
   }
   IOVector *piece = al->piece;
   IOV_WriteIovToBuf(piece->entries, piece->numEntries,
                     al->buffer + (piece->startSector - al->start) * DISKLIB_SECTOR_SIZE,
                     (size_t)piece->numBytes);
   struct iovec entry = {al->buffer, (size_t)(al->length * DISKLIB_SECTOR_SIZE)};
   WriteGrains(al, &entry, 1);
}

void
FillReadDone(void *data, DiskLibError result)
{
   Allocation *al = static_cast<Allocation *>(data);
   if (DISKLIB_FAILED(result)) {
      al->readError = result;
   }
   if (--al->readsLeft == 0) {
      FillsDone(al);
   }
}

bool
IsSharedZeros(const IOVector *iov)
{
   const uint8_t *zeros = DiskLib_ZeroBuffer();
   for (uint32_t i = 0; i < iov->numEntries; i++) {
      if (iov->entries[i].iov_base != zeros) {
         return false;
      }
   }
   return true;
}

/* Takes `piece`, a write to grains that are unallocated or zeroed. */
void
Allocate(SparseExtent *se, DiskExtent *extent, DiskChain *chain, IOVector *piece,
         DiskLibCompletion *completion)
{
   SparseGrainMeta *m = se->meta;
   const uint64_t grain = m->geo.grainSize;
   /* Legacy files are not kept to whole grains: their tables come between grains. */
   if (se->legacy == NULL && se->endSector % grain != 0) {
      uint64_t size = 0;
      AIOMgr_GetSize(se->aio, &size);
      Log("DISKLIB-SPARSE: Last sector has become invalid: %Ld vs. %Ld\n",
          (long long)se->endSector, (long long)(size / DISKLIB_SECTOR_SIZE));
      DiskLibCompletion_Done(completion, piece->numBytes,
                             DiskLib_MakeError(DISKLIBERR_NEEDSREPAIR, 0));
      IOV_Free(piece);
      return;
   }
   uint64_t start = RoundDown(piece->startSector, grain);
   uint64_t end = RoundDown(piece->startSector + piece->numSectors + grain - 1, grain);

   Allocation *al = static_cast<Allocation *>(Util_SafeCalloc(1, sizeof *al));
   al->se = se;
   al->extent = extent;
   al->chain = chain;
   al->completion = completion;
   al->piece = piece;
   al->start = start;
   al->length = end - start;
   al->bytes = piece->numBytes;
   al->pending = static_cast<SparsePending *>(Util_SafeCalloc(1, sizeof *al->pending));
   al->pending->start = start;
   al->pending->length = end - start;
   al->pending->chain = chain;
   al->pending->waitersTail = &al->pending->waiters;
   al->pending->next = m->pending;
   m->pending = al->pending;

   bool whole = piece->startSector == start && piece->numSectors == end - start;
   /* Zeros in an extent that has the marker need no data, only the entries. */
   if (whole && se->hosted != NULL && (se->hosted->flags & SPARSEFLAG_ZEROED_GTE) != 0 &&
       IsSharedZeros(piece)) {
      Finish(al, NameGrains(al, true));
      return;
   }
   if (whole) {
      WriteGrains(al, piece->entries, piece->numEntries);
      return;
   }

   /*
    * The rest of the first and last grains comes from the chain beneath:
    * the parent's data or zeros.  Nothing past the disk's end is read.
    */
   al->buffer = static_cast<uint8_t *>(Sparse_AllocAligned(al->length * DISKLIB_SECTOR_SIZE));
   uint64_t limit = m->geo.capacity;
   if (chain->capacity > se->startSector && chain->capacity - se->startSector < limit) {
      limit = chain->capacity - se->startSector;
   }
   uint64_t ranges[2][2];
   uint32_t numRanges = 0;
   uint64_t pieceEnd = piece->startSector + piece->numSectors;
   if (al->length == grain ||
       (piece->numSectors < DiskLib_Options()->sparseRFPWriteSizeThreshold &&
        piece->startSector != start && pieceEnd != end)) {
      ranges[numRanges][0] = start;
      ranges[numRanges++][1] = end;
   } else {
      if (piece->startSector != start) {
         ranges[numRanges][0] = start;
         ranges[numRanges++][1] = piece->startSector;
      }
      if (pieceEnd != end) {
         ranges[numRanges][0] = pieceEnd;
         ranges[numRanges++][1] = end;
      }
   }
   al->readsLeft = 1;
   for (uint32_t i = 0; i < numRanges; i++) {
      uint64_t from = ranges[i][0];
      uint64_t to = ranges[i][1] < limit ? ranges[i][1] : limit;
      if (from >= to) {
         continue;
      }
      FillRead *r = &al->reads[i];
      IOV_Init(&r->iov, &r->entry, se->startSector + from, to - from, DISKLIB_SECTOR_SIZE,
               al->buffer + (from - start) * DISKLIB_SECTOR_SIZE, true);
      DiskLibCompletion_Init(&r->completion, r->iov.numBytes, FillReadDone, al);
      al->readsLeft++;
      DiskChain_Ops(chain)->asyncIO(chain, &r->iov, &r->completion);
   }
   FillReadDone(al, DISKLIBERR_SUCCESS);
}

}  // namespace

bool
SparseExtentDrainAllocations(SparseExtent *se)
{
   SparseGrainMeta *m = se->meta;
   if (m == NULL || m->pending == NULL || se->drainingAllocations) {
      return false;
   }
   /* The chain's drain comes back here through this extent's own drain. */
   se->drainingAllocations = true;
   const uint64_t before = m->allocationsFinished;
   int idleRounds = 0;
   while (m->pending != NULL && idleRounds < 2) {
      uint64_t finished = m->allocationsFinished;
      DiskChain *chain = m->pending->chain;
      DiskChain_Ops(chain)->drain(chain);
      AIOMgr_Drain(se->aio, 0, 0);
      idleRounds = m->allocationsFinished == finished ? idleRounds + 1 : 0;
   }
   se->drainingAllocations = false;
   return m->allocationsFinished != before;
}

DiskLibError
SparseExtentAsyncIO(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                    DiskLibCompletion *completion, void *hook)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(iov != NULL && completion != NULL);
   uint32_t stress = DiskLib_Options()->sparseSplitStress;
   DiskLibError err = DISKLIBERR_SUCCESS;
   if (se->meta == NULL) {
      err = DiskLib_MakeError(DISKLIBERR_NOIO, 0);
   }
   while (DISKLIB_SUCCEEDED(err) && iov->numSectors > 0) {
      uint64_t s = iov->startSector;
      const SparseGeometry *g = &se->meta->geo;
      if (s >= g->capacity || iov->numSectors > g->capacity - s) {
         err = DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0);
         break;
      }
      Run r = {0, GTCACHE_GRAIN_UNALLOCATED, 0};
      if (!TableAbsent(se, s, iov->numSectors, &r.sectors)) {
         err = SparseExtentLoadGT(se, SparseGeometry_GDIndex(g, s), iov->read);
         if (DISKLIB_FAILED(err)) {
            break;
         }
         r = RunFrom(se, s, iov->numSectors, true, !iov->read);
      }
      if (stress != 0 && r.sectors > stress) {
         r.sectors = stress;
      }
      IOVector *piece = IOV_Split(iov, r.sectors, DISKLIB_SECTOR_SIZE);
      int mode = r.state == GTCACHE_GRAIN_ALLOCATED  ? DISKPARENTIO_HELD
                 : r.state == GTCACHE_GRAIN_ZEROED ? DISKPARENTIO_ZERO
                                                   : DISKPARENTIO_NOT_HELD;
      DiskLink_Ops(link)->parentIO(link, chain, extent, piece, completion, mode,
                                   static_cast<DiskCopyHook *>(hook));
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : request failed: %s (%d).\n", se->fileName,
          DiskLib_Err2String(err), (int)err);
      DiskLibCompletion_Done(completion, iov->numBytes, err);
   }
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

DiskLibError
SparseExtentDirectIO(DiskExtent *extent, DiskChain *chain, IOVector *iov,
                     DiskLibCompletion *completion)
{
   SparseExtent *se = SparseExtentGet(extent);
   ASSERT(iov != NULL && completion != NULL);
   if (se->meta == NULL) {
      DiskLibCompletion_Done(completion, iov->numBytes, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
      return DISKLIBERR_ASYNC;
   }
   const SparseGeometry *g = &se->meta->geo;
   struct iovec inlineEntries[kCursorEntries];
   IOVector cursor;
   IOV_MakeCursor(iov, kCursorEntries, inlineEntries, &cursor);
   bool coalesce = DiskLib_Options()->grainCoalescing;
   DiskLibError err = DISKLIBERR_SUCCESS;

   while (cursor.numSectors > 0) {
      uint64_t s = cursor.startSector;
      if (s >= g->capacity || cursor.numSectors > g->capacity - s) {
         err = DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0);
         break;
      }
      uint64_t absent = 0;
      if (TableAbsent(se, s, cursor.numSectors, &absent)) {
         if (cursor.read) {
            /* Routing sends no read here for a table not made; it reads as a hole. */
            NOT_TESTED();
            IOVector *piece = IOV_Split(&cursor, absent, DISKLIB_SECTOR_SIZE);
            for (uint32_t i = 0; i < piece->numEntries; i++) {
               memset(piece->entries[i].iov_base, 0, piece->entries[i].iov_len);
            }
            DiskLibCompletion_Done(completion, piece->numBytes, DISKLIBERR_SUCCESS);
            IOV_Free(piece);
            continue;
         }
         err = LegacyExtentCreateTable(se, SparseGeometry_GDIndex(g, s));
         if (DISKLIB_FAILED(err)) {
            break;
         }
      }
      err = SparseExtentLoadGT(se, SparseGeometry_GDIndex(g, s), false);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      Run r = RunFrom(se, s, cursor.numSectors, coalesce, !cursor.read);
      SparsePending *p =
         r.state == GTCACHE_GRAIN_ALLOCATED ? NULL : FindPending(se, s, r.sectors);
      if (p != NULL && coalesce) {
         coalesce = false;
         continue;
      }
      IOVector *piece = IOV_Split(&cursor, r.sectors, DISKLIB_SECTOR_SIZE);
      if (p != NULL) {
         Wait(p, chain, piece, completion);
      } else if (r.state == GTCACHE_GRAIN_ALLOCATED) {
         DiskLibIOToken *token = DiskLibIOToken_Create(completion, piece->numBytes);
         DiskLibEncrypt_Queue(se->dataKey, se->aio, piece->entries, piece->numEntries,
                              piece->read ? DISKLIB_ENCRYPT_READ : DISKLIB_ENCRYPT_WRITE,
                              r.fileSector * DISKLIB_SECTOR_SIZE, piece->numBytes,
                              DiskLibIOToken_Done, token, se->startSector + s);
         IOV_Free(piece);
      } else if (piece->read) {
         /* Routing sends only allocated ranges here; anything else reads as a hole. */
         NOT_TESTED();
         for (uint32_t i = 0; i < piece->numEntries; i++) {
            memset(piece->entries[i].iov_base, 0, piece->entries[i].iov_len);
         }
         DiskLibCompletion_Done(completion, piece->numBytes, DISKLIBERR_SUCCESS);
         IOV_Free(piece);
      } else {
         Allocate(se, extent, chain, piece, completion);
      }
   }
   uint64_t rest = cursor.numBytes;
   free(cursor.allocEntries);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-SPARSE: \"%s\" : request failed: %s (%d).\n", se->fileName,
          DiskLib_Err2String(err), (int)err);
      DiskLibCompletion_Done(completion, rest, err);
   }
   return DISKLIBERR_ASYNC;
}
