/*
 * diskLinkIO.cpp --
 *
 *    A link's reads and writes: the range check, the new content
 *    identifier of the first write, and the split of a request across the
 *    extents, each piece with an extent-relative start.
 */

#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "diskLinkInt.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

/* Entries a cursor keeps on the stack; longer vectors get a table of their own. */
const uint32_t kCursorEntries = 128;

uint64_t
ProcessorCounter()
{
#if defined(__x86_64__) || defined(__i386__)
   return __rdtsc();
#else
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
#endif
}

uint64_t (*gCounter)(void) = ProcessorCounter;

/* Fails the part of a request that no extent took. */
DiskLibError
FailRest(DiskLibCompletion *completion, uint64_t bytes, DiskLibError err)
{
   Log("DISKLIB-LINK  : RWv failed : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   DiskLibCompletion_Done(completion, bytes, err);
   return DISKLIBERR_ASYNC;
}

}  // namespace

void
DiskLib_SetTimeStampSourceForTest(uint64_t (*source)(void))
{
   gCounter = source != NULL ? source : ProcessorCounter;
}

uint32_t
DiskLib_NewContentID(void)
{
   uint64_t tsc = gCounter();
   uint32_t id = (uint32_t)(tsc >> 32) ^ (uint32_t)tsc;
   /* All ones means "no parent" to every child that records it. */
   return id == DESCRIPTOR_NO_PARENT_CID ? id - 1 : id;
}

DiskLibError
DiskLinkAsyncIO(DiskLink *link, DiskChain *chain, IOVector *iov, DiskLibCompletion *completion,
                DiskCopyHook *hook, bool updateCID)
{
   DiskLinkCheck(link);
   ASSERT(iov != NULL && completion != NULL);

   if ((link->openFlags & DISKLIB_OPEN_INFO_ONLY) != 0) {
      return FailRest(completion, iov->numBytes, DiskLib_MakeError(DISKLIBERR_NOIO, 0));
   }
   if (!iov->read && (link->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return FailRest(completion, iov->numBytes, DiskLib_MakeError(DISKLIBERR_RDONLY, 0));
   }
   /* Written so that no sum can wrap around. */
   if (iov->startSector >= link->capacity || iov->numSectors > link->capacity ||
       iov->numSectors > link->capacity - iov->startSector) {
      return FailRest(completion, iov->numBytes, DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0));
   }

   if (!iov->read && !link->cidUpdated && updateCID) {
      DiskDescriptor *desc = link->descriptor;
      uint32_t oldCID = desc->CID;
      desc->CID = DiskLib_NewContentID();
      desc->dirty = true;
      DiskLibError err =
         Descriptor_Write(desc, link->firstExtent != NULL ? link->firstExtent->extent : NULL);
      if (DISKLIB_FAILED(err)) {
         /* Data written under the old identifier would fool a child's check. */
         desc->CID = oldCID;
         desc->dirty = false;
         return FailRest(completion, iov->numBytes, err);
      }
      link->cidUpdated = true;
   }

   struct iovec inlineEntries[kCursorEntries];
   IOVector cursor;
   IOV_MakeCursor(iov, kCursorEntries, inlineEntries, &cursor);
   const bool ignorePermissions = DiskLib_Options()->ignorePermissions;
   DiskLibError err = DISKLIBERR_SUCCESS;

   for (DiskExtentNode *node = link->firstExtent; node != NULL && cursor.numSectors > 0;
        node = node->next) {
      uint64_t end = node->startSector + node->numSectors;
      if (cursor.startSector >= end) {
         continue;
      }
      if (!ignorePermissions && (node->access == DISK_EXTENT_ACCESS_NONE ||
                                 (node->access == DISK_EXTENT_ACCESS_READ_ONLY && !iov->read))) {
         err = DiskLib_MakeError(DISKLIBERR_PERMISSIONS, 0);
         break;
      }
      uint64_t n = end - cursor.startSector;
      if (n > cursor.numSectors) {
         n = cursor.numSectors;
      }
      /* The piece is freed by the chain's parentIO once handed on. */
      IOVector *piece = IOV_Split(&cursor, n, DISKLIB_SECTOR_SIZE);
      piece->startSector -= node->startSector;
      DiskLibError r = DiskExtent_Ops(node->extent)
                          ->asyncIO(node->extent, link, chain, piece, completion, hook);
      ASSERT(r == DISKLIBERR_ASYNC);
      (void)r;
   }

   /*
    * Read before the failure is charged: the charge can finish the request
    * and free the completion, and the cursor's rest belongs to this call.
    */
   uint64_t rest = cursor.numBytes;
   free(cursor.allocEntries);
   if (DISKLIB_FAILED(err)) {
      return FailRest(completion, rest, err);
   }
   ASSERT(rest == 0);
   return DISKLIBERR_ASYNC;
}

DiskLibError
DiskLinkParentIO(DiskLink *link, DiskChain *chain, DiskExtent *extent, IOVector *iov,
                 DiskLibCompletion *completion, int mode, DiskCopyHook *hook)
{
   DiskLinkCheck(link);
   iov->startSector += DiskLinkExtentNode(extent)->startSector;
   return DiskChain_Ops(chain)->parentIO(chain, link, extent, iov, completion, mode, hook);
}

DiskLibError
DiskLinkDirectIO(DiskLink *link, DiskChain *chain, DiskExtent *extent, IOVector *iov,
                 DiskLibCompletion *completion)
{
   DiskLinkCheck(link);
   iov->startSector -= DiskLinkExtentNode(extent)->startSector;
   return DiskExtent_Ops(extent)->directIO(extent, chain, iov, completion);
}
