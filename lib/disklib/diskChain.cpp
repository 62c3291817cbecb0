/*
 * diskChain.cpp --
 *
 *    Opening a chain by following parent names, closing it, its I/O from
 *    the top link, the fall-through of what a link does not hold, and
 *    joining two chains.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLinkInt.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

namespace {

// Keeps a disk's links as a list from the top link down to its oldest opened parent and serves I/O
// across them. DiskChainAsyncIO starts a request at the top link; DiskChainParentIO then takes a
// range together with whether the link holds it, and DiskChainOwnParentIO uses the link's own
// data, goes on to the next link or settles zeros itself. The list nodes live in the links' client
// areas, so a node lasts no longer than its link.
DiskChain *
Chain(DiskChain *chain)
{
   DiskLevel_Check(chain, DISKLEVEL_CHAIN);
   return chain;
}

void
CloseLinks(DiskChainNode *node, DiskLibError *result)
{
   while (node != NULL) {
      // The node goes away with its link, so next is read before the close.
      DiskChainNode *next = node->next;
      DiskLibError err = DiskLinkClose(node->link);
      // A failed close does not stop the loop; the last failure is the one reported.
      if (DISKLIB_FAILED(err) && result != NULL) {
         *result = err;
      }
      node = next;
   }
}

/* The parent's path the hint names, relative to the child's directory. */
char *
ParentPath(const char *hint, const char *childFullPath)
{
   if (File_IsFullPath(hint)) {
      return UTIL_STRDUP(hint);
   }
   char *dir = NULL;
   File_GetPathName(childFullPath, &dir, NULL);
   // The directory /vm/a and the hint base.vmdk give /vm/a/base.vmdk. The caller frees the path.
   char *path = Str_Asprintf(NULL, "%s%s%s", dir != NULL ? dir : "", "/", hint);
   ASSERT_MEM_ALLOC(path);
   free(dir);
   return path;
}

/* The vector's entries replaced by ones over the shared zero buffer. */
void
PointAtZeros(IOVector *iov)
{
   const uint64_t chunk = DISKLIB_ZERO_BUFFER_SIZE;
   uint64_t bytes = iov->numBytes;
   uint32_t needed = (uint32_t)((bytes + chunk - 1) / chunk);
   if (needed > iov->numEntries) {
      free(iov->allocEntries);
      iov->allocEntries =
         static_cast<struct iovec *>(Util_SafeCalloc(needed, sizeof(struct iovec)));
      iov->entries = iov->allocEntries;
   }
   // The cast only satisfies iov_base. The buffer is shared, so a vector over it may serve writes
   // to the disk but not reads.
   uint8_t *zeros = const_cast<uint8_t *>(DiskLib_ZeroBuffer());
   iov->entries[0].iov_base = zeros;
   // The first entry takes the remainder and the others a full chunk. If chunk were 8, 20 bytes
   // would need three entries of 4, 8 and 8, and 16 bytes two of 8. The vector must not be empty,
   // as bytes - 1 would wrap.
   iov->entries[0].iov_len = (size_t)(((bytes - 1) % chunk) + 1);
   for (uint32_t i = 1; i < needed; i++) {
      iov->entries[i].iov_base = zeros;
      iov->entries[i].iov_len = (size_t)chunk;
   }
   iov->numEntries = needed;
}

bool
IsZeroWrite(const IOVector *iov)
{
   // The no-data marker stands for a range without a buffer, so it is tested before the contents
   // are looked at.
   return (iov->numEntries > 0 && iov->entries[0].iov_base == IOV_NODATA_BASE) ||
          IOV_IsZero(iov);
}

}  // namespace

DiskLibError
DiskChainOpen(const char *fileName, uint32_t openFlags, size_t clientAreaSize,
              KeySafeUserRing *keyRing, DiskChain **chainOut)
{
   ASSERT(fileName != NULL && chainOut != NULL);
   *chainOut = NULL;
   DiskLibDataKeyList *keys = DiskLibDataKeyList_Create();
   DiskChainNode *top = NULL;
   DiskChainNode *previous = NULL;
   char *current = UTIL_STRDUP(fileName);
   /* The full paths opened so far: a parent met twice is a cycle. */
   char **opened = NULL;
   uint32_t numOpened = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;

   for (;;) {
      DiskLink *link = NULL;
      // Only the top link keeps the access the caller asked for; parents are opened read-only.
      uint32_t flags = previous != NULL ? (openFlags | DISKLIB_OPEN_READ_ONLY) : openFlags;
      err = DiskLinkOpen(current, flags, sizeof(DiskChainNode), keyRing, keys, &link);
      if (DISKLIB_FAILED(err)) {
         // A missing key keeps its own error, so the caller can tell it apart. Other failures of a
         // parent become OPENPARENT, and the top link's error passes unchanged.
         if (DISKLIB_ERROR_KIND(err) != DISKLIBERR_NEEDKEY && previous != NULL) {
            Log("DISKLIB-CHAIN :\"%s\": Failed to open parent \"%s\": %s.\n", fileName,
                current, DiskLib_Err2String(err));
            err = DiskLib_MakeError(DISKLIBERR_OPENPARENT, 0);
         }
         break;
      }
      DiskChainNode *node = DiskChainLinkNode(link);
      node->next = NULL;
      if (previous == NULL) {
         top = node;
      } else if (!DiskLinkAttach(link, previous->link)) {
         // The link is not in the list yet, so CloseLinks at the end would not reach it.
         DiskLinkClose(link);
         err = DiskLib_MakeError(DISKLIBERR_CID_MISMATCH, 0);
         break;
      } else {
         previous->next = node;
      }
      previous = node;
      if ((openFlags & DISKLIB_OPEN_CHAIN) == 0) {
         break;
      }

      char *full = File_FullPath(current);
      if (full == NULL) {
         full = UTIL_STRDUP(current);
      }
      opened = static_cast<char **>(Util_SafeRealloc(opened, (numOpened + 1) * sizeof(char *)));
      opened[numOpened++] = full;
      const char *hint = link->descriptor->parentFileNameHint;
      if (hint == NULL || hint[0] == '\0') {
         break;
      }
      char *parent = ParentPath(hint, full);
      // The loop check below would report this case as TOOMANYREDO; here it gets INVALIDDISK.
      if (strcmp(parent, full) == 0) {
         Log("DISKLIB-CHAIN : Disk %s points to itself as parent\n", parent);
         free(parent);
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         break;
      }
      char *parentFull = File_FullPath(parent);
      // numOpened already counts the current link, so a chain has at most DISKCHAIN_MAX_LINKS
      // links.
      bool seen = numOpened >= DISKCHAIN_MAX_LINKS;
      for (uint32_t i = 0; !seen && i < numOpened; i++) {
         seen = strcmp(parentFull != NULL ? parentFull : parent, opened[i]) == 0;
      }
      free(parentFull);
      if (seen) {
         Log("DISKLIB-CHAIN : Disk %s: the chain of parents loops or is too long at %s\n",
             fileName, parent);
         free(parent);
         err = DiskLib_MakeError(DISKLIBERR_TOOMANYREDO, 0);
         break;
      }
      free(current);
      current = parent;
   }

   for (uint32_t i = 0; i < numOpened; i++) {
      free(opened[i]);
   }
   free(opened);
   DiskLibDataKeyList_Destroy(keys);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-CHAIN : \"%s\" : failed to open (%s).\n", current, DiskLib_Err2String(err));
      free(current);
      CloseLinks(top, NULL);
      return err;
   }
   free(current);

   DiskChain *chain = static_cast<DiskChain *>(DiskLevelObject_Alloc(
      DISKLEVEL_CHAIN, &DiskChain_Ops_Chain, sizeof(DiskChain), clientAreaSize));
   chain->firstLink = top;
   chain->capacity = top->link->capacity;
   // previous is the lowest link opened. If it still names a parent, as when only the top link of
   // several was opened, the chain is not complete.
   chain->isComplete = previous->link->descriptor->parentCID == DESCRIPTOR_NO_PARENT_CID;
   *chainOut = chain;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskChainClose(DiskChain *chain)
{
   Chain(chain);
   DiskLibError result = DISKLIBERR_SUCCESS;
   /* A child's write may still wait on a parent's read: nothing closes before it ends. */
   DiskChainDrain(chain);
   CloseLinks(chain->firstLink, &result);
   free(chain);
   return result;
}

DiskLibError
DiskChainAsyncIO(DiskChain *chain, IOVector *iov, DiskLibCompletion *completion)
{
   Chain(chain);
   ASSERT(DiskLib_IOVIsValid(iov) && completion != NULL);
   DiskLink *top = chain->firstLink->link;
   return DiskLinkAsyncIO(top, chain, iov, completion, NULL, true);
}

// A copy's hook takes the range over here, and may still call DiskChainOwnParentIO for the
// ordinary handling.
DiskLibError
DiskChainParentIO(DiskChain *chain, DiskLink *link, DiskExtent *extent, IOVector *iov,
                  DiskLibCompletion *completion, int mode, DiskCopyHook *hook)
{
   Chain(chain);
   DiskLinkCheck(link);
   ASSERT(iov != NULL && completion != NULL);
   if (hook != NULL) {
      return hook->function(chain, link, extent, iov, completion, mode, hook);
   }
   return DiskChainOwnParentIO(chain, link, extent, iov, completion, mode, NULL);
}

// Takes iov over and frees it on every path. A held range goes to the link itself; for the others,
// reads and writes are settled separately. The result is DISKLIBERR_ASYNC even where the
// completion is charged right here.
DiskLibError
DiskChainOwnParentIO(DiskChain *chain, DiskLink *link, DiskExtent *extent, IOVector *iov,
                     DiskLibCompletion *completion, int mode, DiskCopyHook *hook)
{
   ASSERT(mode == DISKPARENTIO_HELD || mode == DISKPARENTIO_NOT_HELD ||
          mode == DISKPARENTIO_ZERO);
   DiskChainNode *parent = DiskChainLinkNode(link)->next;
   DiskLibError result = DISKLIBERR_ASYNC;

   if (mode == DISKPARENTIO_HELD) {
      result = DiskLinkDirectIO(link, chain, extent, iov, completion);
   } else if (iov->read) {
      if (mode == DISKPARENTIO_NOT_HELD && parent != NULL) {
         // The hook goes along, so ranges found in the parent are reported to the same copy.
         result = DiskLinkAsyncIO(parent->link, chain, iov, completion, hook, true);
      } else {
         // No link below is asked, so the range reads as zeros. A marker entry has no memory to
         // clear.
         for (uint32_t i = 0; i < iov->numEntries; i++) {
            if (iov->entries[i].iov_base != IOV_NODATA_BASE) {
               memset(iov->entries[i].iov_base, 0, iov->entries[i].iov_len);
            }
         }
         DiskLibCompletion_Done(completion, iov->numBytes, DISKLIBERR_SUCCESS);
      }
   } else if (!IsZeroWrite(iov)) {
      result = DiskLinkDirectIO(link, chain, extent, iov, completion);
   } else if (mode == DISKPARENTIO_ZERO || parent == NULL) {
      // The range already reads as zeros, so nothing is stored and the bytes just count as done.
      DiskLibCompletion_Done(completion, iov->numBytes, DISKLIBERR_SUCCESS);
   } else {
      /* Zeros written over data the parent holds must hide it. */
      PointAtZeros(iov);
      result = DiskLinkDirectIO(link, chain, extent, iov, completion);
   }
   IOV_Free(iov);
   return result;
}

DiskLibError
DiskChainAttach(DiskChain *parentChain, DiskChain *childChain)
{
   Chain(parentChain);
   Chain(childChain);
   DiskChainNode *lowest = childChain->firstLink;
   while (lowest->next != NULL) {
      lowest = lowest->next;
   }
   // The child's lowest link is matched with the parent's top. On a mismatch both lists stay as
   // they were, and the caller still has both chains to close.
   if (!DiskLinkAttach(parentChain->firstLink->link, lowest->link)) {
      Log("DISKLIB-CHAIN : failed to attach \n");
      return DiskLib_MakeError(DISKLIBERR_CID_MISMATCH, 0);
   }
   lowest->next = parentChain->firstLink;
   childChain->isComplete = parentChain->isComplete;
   // The links now belong to childChain. With its list empty, closing parentChain closes none of
   // them and frees the chain object, which the caller must not use after success.
   parentChain->firstLink = NULL;
   DiskLibError err = DiskChainClose(parentChain);
   ASSERT(DISKLIB_SUCCEEDED(err));
   (void)err;
   return DISKLIBERR_SUCCESS;
}
