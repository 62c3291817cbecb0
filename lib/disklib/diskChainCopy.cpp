/*
 * diskChainCopy.cpp --
 *
 *    Copies through the normal I/O path: merging consecutive links of a
 *    chain into the lowest of them, and copying what one chain shows into
 *    another.  Both send one read without a buffer over the whole disk;
 *    the extents report every range to the chain's parentIO with whether
 *    they hold it, and the copy's hook reads what some link holds and
 *    writes it to the destination.  Nothing is read where nobody holds
 *    data, and data that reads as zeros reaches a clone's destination as
 *    a range nobody holds, so a new disk stores nothing for it.
 *
 *    Completions may run inside the calls that start I/O, and a record's
 *    callback may free what it belongs to: every completion below is a
 *    heap record of its own that frees itself.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibNetwork.h"
#include "diskLinkInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* Combine moves held ranges in pieces of at most one grain table's span of a sparse extent. */
const uint64_t kCombinePieceSectors = 65536;

struct CopyOperation {
   DiskCopyHook hook;                /* first: the hook leads back to its operation */
   DiskChain *chain;                 /* the chain read from */
   DiskLink *firstLink;              /* combine: the link the merged link stands in for */
   uint32_t firstCID;
   DiskLibDoneFunc done;
   void *doneData;
   DiskLibCompletion *completion;    /* the whole disk's bytes; frees itself */
};

/* One piece on its way from a link to the destination. */
struct CopyStep {
   CopyOperation *op;
   DiskLibCompletion *charge;        /* where the piece's bytes are charged */
   uint8_t *buffer;
   uint64_t startSector;
   uint64_t numSectors;
};

CopyOperation *
OperationOf(DiskCopyHook *hook)
{
   return reinterpret_cast<CopyOperation *>(hook);
}

DiskLibCompletion *
NewCompletion(uint64_t bytes, DiskLibCompletionFunc callback, void *data)
{
   DiskLibCompletion *c = static_cast<DiskLibCompletion *>(Util_SafeCalloc(1, sizeof *c));
   DiskLibCompletion_Init(c, bytes, callback, data);
   c->freeWhenDone = true;
   return c;
}

/*
 * Page-aligned, for transfers that bypass the host's cache.  Not zeroed:
 * a piece's read fills it whole or fails (a short read is an error), and
 * clearing it first was most of a copy's own work.
 */
uint8_t *
AlignedBuffer(uint64_t bytes)
{
   uint64_t rounded = (bytes + 4095) & ~(uint64_t)4095;
   void *p = aligned_alloc(4096, (size_t)rounded);
   ASSERT_MEM_ALLOC(p);
   return static_cast<uint8_t *>(p);
}

DiskLibError
Failure(const CopyOperation *op)
{
   return op->completion->result;
}

/* Drops a range once the operation failed; the vector is taken over. */
DiskLibError
DropRange(CopyOperation *op, IOVector *iov, DiskLibCompletion *completion)
{
   DiskLibCompletion_Done(completion, iov->numBytes, Failure(op));
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

DiskLibError
SkipRange(CopyOperation *op, IOVector *iov, DiskLibCompletion *completion)
{
   DiskLib_ProgressUpdate(op->hook.progress, iov->numBytes);
   DiskLibCompletion_Done(completion, iov->numBytes, DISKLIBERR_SUCCESS);
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

void
FinishStep(CopyStep *step, DiskLibError result)
{
   DiskLibCompletion *charge = step->charge;
   uint64_t bytes = step->numSectors * DISKLIB_SECTOR_SIZE;
   free(step->buffer);
   free(step);
   DiskLibCompletion_Done(charge, bytes, result);
}

/* After a piece's write, or a piece that needed none: progress, then the charge. */
void
StepWritten(void *data, DiskLibError result)
{
   CopyStep *step = static_cast<CopyStep *>(data);
   DiskLibProgress *progress = step->op->hook.progress;
   if (DISKLIB_SUCCEEDED(result)) {
      DiskLib_ProgressUpdate(progress, step->numSectors * DISKLIB_SECTOR_SIZE);
      if (progress != NULL && progress->cancelled) {
         result = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
      }
   }
   FinishStep(step, result);
}

/* The read without a buffer over `sectors` from `start`. */
IOVector *
MarkerVector(uint64_t start, uint64_t sectors)
{
   IOVector *iov = IOV_Allocate(1);
   iov->read = true;
   iov->startSector = start;
   iov->numSectors = sectors;
   iov->numBytes = sectors * DISKLIB_SECTOR_SIZE;
   iov->numEntries = 1;
   iov->entries[0].iov_base = IOV_NODATA_BASE;
   iov->entries[0].iov_len = 0;
   return iov;
}

/*
 * The clone's write of a range that holds no data (`marker`, taken over):
 * the destination writes zeros only where it holds something to hide.
 */
void
WriteNothingHeld(CopyOperation *op, CopyStep *step, IOVector *marker)
{
   DiskLibCompletion *written = NewCompletion(marker->numBytes, StepWritten, step);
   marker->read = false;
   DiskLink *top = op->hook.targetTop;
   DiskChain *dest = static_cast<DiskChain *>(op->hook.target);
   DiskLink_Ops(top)->asyncIO(top, dest, marker, written, &op->hook, false);
   IOV_Free(marker);
}

bool
AllZero(const uint8_t *p, uint64_t bytes)
{
   return bytes == 0 || (p[0] == 0 && memcmp(p, p + 1, (size_t)bytes - 1) == 0);
}

void
StepRead(void *data, DiskLibError result)
{
   CopyStep *step = static_cast<CopyStep *>(data);
   if (DISKLIB_FAILED(result)) {
      FinishStep(step, result);
      return;
   }
   CopyOperation *op = step->op;
   /*
    * Data that reads as zeros goes to a clone's destination as if no link
    * held it: a destination without a parent already reads zeros where it
    * holds nothing, so its grains are not written.
    */
   if (op->hook.kind != 0 && DiskChainLinkNode(op->hook.targetTop)->next == NULL &&
       AllZero(step->buffer, step->numSectors * DISKLIB_SECTOR_SIZE)) {
      free(step->buffer);
      step->buffer = NULL;
      WriteNothingHeld(op, step, MarkerVector(step->startSector, step->numSectors));
      return;
   }
   struct iovec entry;
   IOVector write;
   IOV_Init(&write, &entry, step->startSector, step->numSectors, DISKLIB_SECTOR_SIZE,
            step->buffer, false);
   DiskLibCompletion *written =
      NewCompletion(step->numSectors * DISKLIB_SECTOR_SIZE, StepWritten, step);
   if (op->hook.kind == 0) {
      DiskLink *dest = static_cast<DiskChainNode *>(op->hook.target)->link;
      DiskLink_Ops(dest)->asyncIO(dest, op->chain, &write, written, NULL, false);
   } else {
      DiskChain *dest = static_cast<DiskChain *>(op->hook.target);
      DiskLibError r = DiskChain_Ops(dest)->asyncIO(dest, &write, written);
      if (r != DISKLIBERR_ASYNC) {
         DiskLibCompletion_Done(written, write.numBytes, r);
      }
   }
}

/*
 * Hands the range on in pieces of at most `pieceSectors`; once the
 * operation holds a failure, what is left is charged with it.
 */
template <typename HandOn>
void
ForEachPiece(CopyOperation *op, const IOVector *iov, DiskLibCompletion *completion,
             uint64_t pieceSectors, HandOn handOn)
{
   uint64_t sector = iov->startSector;
   uint64_t left = iov->numSectors;
   while (left > 0) {
      DiskLibError failed = Failure(op);
      if (DISKLIB_FAILED(failed)) {
         DiskLibCompletion_Done(completion, left * DISKLIB_SECTOR_SIZE, failed);
         return;
      }
      uint64_t n = left < pieceSectors ? left : pieceSectors;
      handOn(sector, n);
      sector += n;
      left -= n;
   }
}

/* Reads the held range piece by piece; each piece then goes to the destination. */
void
CopyHeldRange(CopyOperation *op, DiskChain *chain, DiskLink *link, DiskExtent *extent,
              const IOVector *iov, DiskLibCompletion *completion, uint64_t pieceSectors)
{
   ForEachPiece(op, iov, completion, pieceSectors, [&](uint64_t sector, uint64_t n) {
      CopyStep *step = static_cast<CopyStep *>(Util_SafeCalloc(1, sizeof *step));
      step->op = op;
      step->charge = completion;
      step->startSector = sector;
      step->numSectors = n;
      step->buffer = AlignedBuffer(n * DISKLIB_SECTOR_SIZE);
      struct iovec entry;
      IOVector read;
      IOV_Init(&read, &entry, sector, n, DISKLIB_SECTOR_SIZE, step->buffer, true);
      DiskLibCompletion *readDone = NewCompletion(read.numBytes, StepRead, step);
      DiskLink_Ops(link)->directIO(link, chain, extent, &read, readDone);
   });
}

/*
 * Zeros over a range of the destination: a vector over the shared zero
 * buffer, which the destination's extents recognise and may store as no
 * data at all.
 */
void
WriteZeros(CopyOperation *op, DiskLink *dest, const IOVector *range,
           DiskLibCompletion *completion)
{
   const uint64_t chunk = DISKLIB_ZERO_BUFFER_SIZE;
   uint64_t bytes = range->numBytes;
   uint32_t count = (uint32_t)((bytes + chunk - 1) / chunk);
   IOVector *zeros = IOV_Allocate(count);
   zeros->read = false;
   zeros->startSector = range->startSector;
   zeros->numSectors = range->numSectors;
   zeros->numBytes = bytes;
   zeros->numEntries = count;
   uint8_t *zeroBuffer = const_cast<uint8_t *>(DiskLib_ZeroBuffer());
   for (uint32_t i = 0; i < count; i++) {
      uint64_t n = bytes - (uint64_t)i * chunk;
      zeros->entries[i].iov_base = zeroBuffer;
      zeros->entries[i].iov_len = (size_t)(n < chunk ? n : chunk);
   }
   CopyStep *step = static_cast<CopyStep *>(Util_SafeCalloc(1, sizeof *step));
   step->op = op;
   step->charge = completion;
   step->startSector = range->startSector;
   step->numSectors = range->numSectors;
   DiskLibCompletion *written = NewCompletion(bytes, StepWritten, step);
   DiskLink_Ops(dest)->asyncIO(dest, op->chain, zeros, written, NULL, false);
   IOV_Free(zeros);
}

DiskLibProgress *
NewProgress(uint64_t total, DiskLibProgressFunc callback, void *data)
{
   if (callback == NULL) {
      return NULL;
   }
   DiskLibProgress *p = static_cast<DiskLibProgress *>(Util_SafeCalloc(1, sizeof *p));
   p->total = total != 0 ? total : 1;
   p->step = p->total / 100 != 0 ? p->total / 100 : 1;
   p->callback = callback;
   p->callbackData = data;
   return p;
}

void
OperationEnd(CopyOperation *op, DiskLibError result)
{
   DiskLibDoneFunc done = op->done;
   void *doneData = op->doneData;
   free(op->hook.progress);
   free(op);
   if (done != NULL) {
      done(doneData, result);
   }
}

void
CombineEnd(void *data, DiskLibError result)
{
   CopyOperation *op = static_cast<CopyOperation *>(data);
   if (DISKLIB_SUCCEEDED(result)) {
      /* Children of the first link must still match the merged link. */
      DiskLink *dest = static_cast<DiskChainNode *>(op->hook.target)->link;
      DiskLinkInfo *info = NULL;
      result = DiskLink_Ops(dest)->getInfo(dest, &info);
      if (DISKLIB_SUCCEEDED(result)) {
         info->CID = op->firstCID;
         result = DiskLink_Ops(dest)->setInfo(dest, info);
         DiskLink_Ops(dest)->freeInfo(info);
      }
   }
   OperationEnd(op, result);
}

void
CloneEnd(void *data, DiskLibError result)
{
   OperationEnd(static_cast<CopyOperation *>(data), result);
}

/* Every key of `from` set in `to`: values of upper links win on their way down. */
DiskLibError
CopyDatabaseDown(DiskLink *from, DiskLink *to)
{
   char **keys = DiskLink_Ops(from)->dbGetKeys(from);
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (size_t i = 0; keys != NULL && keys[i] != NULL; i++) {
      char *value = NULL;
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLink_Ops(from)->dbGet(from, keys[i], &value);
      }
      if (DISKLIB_SUCCEEDED(err) && value != NULL) {
         err = DiskLink_Ops(to)->dbSet(to, keys[i], value);
      }
      free(value);
      free(keys[i]);
   }
   free(keys);
   return err;
}

}  // namespace

DiskLibError
DiskChain_CombineHook(DiskChain *chain, DiskLink *link, DiskExtent *extent, IOVector *iov,
                      DiskLibCompletion *completion, int mode, DiskCopyHook *hook)
{
   CopyOperation *op = OperationOf(hook);
   if (DISKLIB_FAILED(Failure(op))) {
      return DropRange(op, iov, completion);
   }
   DiskChainNode *dest = static_cast<DiskChainNode *>(hook->target);
   DiskChainNode *node = DiskChainLinkNode(link);
   if (mode == DISKPARENTIO_NOT_HELD && node->next == dest) {
      return SkipRange(op, iov, completion);
   }
   if (mode == DISKPARENTIO_ZERO && iov->read) {
      /* The newest view is zeros: whatever the destination holds there must go. */
      WriteZeros(op, dest->link, iov, completion);
      IOV_Free(iov);
      return DISKLIBERR_ASYNC;
   }
   if (mode != DISKPARENTIO_HELD) {
      return DiskChainOwnParentIO(chain, link, extent, iov, completion, mode, hook);
   }
   ASSERT(iov->read);
   CopyHeldRange(op, chain, link, extent, iov, completion, kCombinePieceSectors);
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

DiskLibError
DiskChain_CloneHook(DiskChain *chain, DiskLink *link, DiskExtent *extent, IOVector *iov,
                    DiskLibCompletion *completion, int mode, DiskCopyHook *hook)
{
   CopyOperation *op = OperationOf(hook);
   if (DISKLIB_FAILED(Failure(op))) {
      return DropRange(op, iov, completion);
   }
   DiskChainNode *node = DiskChainLinkNode(link);
   if (mode == DISKPARENTIO_NOT_HELD && node->next != NULL) {
      return DiskChainOwnParentIO(chain, link, extent, iov, completion, mode, hook);
   }
   const uint64_t chunk = DiskLib_Options()->copyChunk != 0 ? DiskLib_Options()->copyChunk : 128;
   if (!iov->read) {
      /* A destination extent reports a range of the empty-range write. */
      if (mode != DISKPARENTIO_HELD) {
         return DiskChainOwnParentIO(chain, link, extent, iov, completion, mode, NULL);
      }
      bool marker = iov->numEntries > 0 && iov->entries[0].iov_base == IOV_NODATA_BASE;
      if (!marker) {
         DiskLibError r = DiskLink_Ops(link)->directIO(link, chain, extent, iov, completion);
         IOV_Free(iov);
         return r;
      }
      ForEachPiece(op, iov, completion, chunk, [&](uint64_t sector, uint64_t n) {
         struct iovec entry;
         IOVector zeros;
         IOV_Init(&zeros, &entry, sector, n, DISKLIB_SECTOR_SIZE,
                  const_cast<uint8_t *>(DiskLib_ZeroBuffer()), false);
         DiskLink_Ops(link)->directIO(link, chain, extent, &zeros, completion);
      });
      IOV_Free(iov);
      return DISKLIBERR_ASYNC;
   }
   if (mode != DISKPARENTIO_HELD) {
      /* Nothing in the source: the destination must read zeros there. */
      DiskLink *top = hook->targetTop;
      if (DiskChainLinkNode(top)->next != NULL) {
         return SkipRange(op, iov, completion);
      }
      CopyStep *step = static_cast<CopyStep *>(Util_SafeCalloc(1, sizeof *step));
      step->op = op;
      step->charge = completion;
      step->startSector = iov->startSector;
      step->numSectors = iov->numSectors;
      WriteNothingHeld(op, step, iov);
      return DISKLIBERR_ASYNC;
   }
   CopyHeldRange(op, chain, link, extent, iov, completion, chunk);
   IOV_Free(iov);
   return DISKLIBERR_ASYNC;
}

DiskLibError
DiskChainCombine(DiskChain *chain, uint32_t firstLink, uint32_t numLinks, size_t,
                 DiskLibProgressFunc progress, void *progressData, DiskLibDoneFunc done,
                 void *doneData)
{
   DiskLevel_Check(chain, DISKLEVEL_CHAIN);
   uint32_t count = DiskChain_NumLinks(chain);
   if (numLinks > count || firstLink > count - numLinks || numLinks == 0) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskChainNode *first = chain->firstLink;
   for (uint32_t i = 0; i < firstLink && first != NULL; i++) {
      first = first->next;
   }
   if (first == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskChainNode *dest = first;
   for (uint32_t i = 1; i < numLinks; i++) {
      DiskLibError err = CopyDatabaseDown(dest->link, dest->next->link);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-CHAIN : Combine: failed to copy the disk database: %s.\n",
             DiskLib_Err2String(err));
         return err;
      }
      dest = dest->next;
   }

   DiskLinkInfo *info = NULL;
   DiskLibError err = DiskLink_Ops(first->link)->getInfo(first->link, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   uint32_t firstCID = info->CID;
   uint32_t firstType = info->createType;
   DiskLink_Ops(first->link)->freeInfo(info);
   if (firstType == DISK_CREATETYPE_SANFS_SPARSE) {
      /* The storage server combines these itself; done is not called. */
      return DiskLib_SanCombineLinks(chain, firstLink, numLinks);
   }

   CopyOperation *op = static_cast<CopyOperation *>(Util_SafeCalloc(1, sizeof *op));
   op->hook.kind = 0;
   op->hook.function = DiskChain_CombineHook;
   op->hook.target = dest;
   op->hook.progress = NewProgress(chain->capacity, progress, progressData);
   op->chain = chain;
   op->firstLink = first->link;
   op->firstCID = firstCID;
   op->done = done;
   op->doneData = doneData;
   op->completion = NewCompletion(chain->capacity * DISKLIB_SECTOR_SIZE, CombineEnd, op);
   IOVector *iov = MarkerVector(0, chain->capacity);
   DiskLink *link = first->link;
   err = DiskLink_Ops(link)->asyncIO(link, chain, iov, op->completion, &op->hook, true);
   IOV_Free(iov);
   return err;
}

DiskLibError
DiskChainClone(DiskChain *chain, DiskChain *destination, DiskLibProgressFunc progress,
               void *progressData, DiskLibDoneFunc done, void *doneData)
{
   DiskLevel_Check(chain, DISKLEVEL_CHAIN);
   VERIFY(destination != NULL);
   DiskLevel_Check(destination, DISKLEVEL_CHAIN);
   ASSERT(destination->capacity >= chain->capacity);
   uint64_t sectors = 0;
   if (!DiskChain_GetSize(2, chain, &sectors)) {
      sectors = chain->capacity;
   }
   CopyOperation *op = static_cast<CopyOperation *>(Util_SafeCalloc(1, sizeof *op));
   op->hook.kind = 2;
   op->hook.function = DiskChain_CloneHook;
   op->hook.target = destination;
   op->hook.targetTop = destination->firstLink->link;
   op->hook.progress = NewProgress(sectors, progress, progressData);
   op->chain = chain;
   op->done = done;
   op->doneData = doneData;
   op->completion = NewCompletion(chain->capacity * DISKLIB_SECTOR_SIZE, CloneEnd, op);
   IOVector *iov = MarkerVector(0, chain->capacity);
   DiskLink *top = chain->firstLink->link;
   DiskLibError err = DiskLink_Ops(top)->asyncIO(top, chain, iov, op->completion, &op->hook, true);
   IOV_Free(iov);
   return err;
}
