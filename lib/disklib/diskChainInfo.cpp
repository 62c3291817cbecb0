/*
 * diskChainInfo.cpp --
 *
 *    A chain's information, disk database and housekeeping: each walks the
 *    links from the top and hands the work to them.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLinkInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Runs whole-chain operations by calling the matching per-link operation on each node and
// combining the answers: sizes and fragment counts are summed, key lists are joined, and a failing
// link usually ends the walk. The first node is the top link, and information arrays and check
// lists hold one entry per link in that order. What DiskChainGetInfo or DiskChainCheck returns can
// therefore go back into DiskChainSetInfo or DiskChainRepair only while the chain keeps the same
// links. Database writes, shrinking and rekeying act on the top link alone. Defragmentation
// advances through a callback that carries its own heap state.
DiskChain *
Chain(DiskChain *chain)
{
   DiskLevel_Check(chain, DISKLEVEL_CHAIN);
   return chain;
}

/* The state of a defragmentation that goes from link to link. */
struct DefragState {
   // The link to start next, not the one being worked on; NULL once the last link has been
   // started.
   DiskChainNode *node;
   // Shared by all the links, so that progress runs once over the whole chain; freed together with
   // the state.
   DiskLibProgress *progress;
   DiskLibDoneFunc done;
   void *doneData;
};

// Serves both as the starter and as each link's completion callback. Every successful call starts
// one more link; a failure, or running out of links, reports to the caller's done function and
// releases the state.
void
DefragNext(void *data, DiskLibError result)
{
   DefragState *state = static_cast<DefragState *>(data);
   if (DISKLIB_SUCCEEDED(result) && state->node != NULL) {
      DiskChainNode *node = state->node;
      // Advance before starting the link: its completion re-enters this function with the same
      // state, and may free it, so nothing here may touch the state after the call.
      state->node = node->next;
      DiskLibError r = DiskLinkDefragment(node->link, state->progress, DefragNext, state);
      // A link has to report its outcome through the callback. If it returned an error directly,
      // nobody would call done or free the state.
      ASSERT(r == DISKLIBERR_ASYNC);
      (void)r;
      return;
   }
   state->done(state->doneData, result);
   free(state->progress);
   free(state);
}

}  // namespace

// Counts by walking the nodes, as no count is stored; the result sizes the array in
// DiskChainGetInfo and is checked against it in DiskChainSetInfo.
uint32_t
DiskChain_NumLinks(const DiskChain *chain)
{
   uint32_t n = 0;
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      n++;
   }
   return n;
}

// Builds one information entry per link, top first. The caller releases the result with
// DiskChainFreeInfo; on failure the output stays NULL and the partial result is freed here.
DiskLibError
DiskChainGetInfo(DiskChain *chain, DiskLibChainInfo **infoOut)
{
   Chain(chain);
   ASSERT(infoOut != NULL);
   *infoOut = NULL;
   DiskLibChainInfo *info = static_cast<DiskLibChainInfo *>(Util_SafeCalloc(1, sizeof *info));
   // The extra slot leaves a NULL after the last entry.
   info->links = static_cast<DiskLinkInfo **>(
      Util_SafeCalloc(DiskChain_NumLinks(chain) + 1, sizeof(DiskLinkInfo *)));
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      DiskLibError err = DiskLinkGetInfo(node->link, &info->links[info->numLinks]);
      if (DISKLIB_FAILED(err)) {
         DiskChainFreeInfo(info);
         return err;
      }
      // Counted only after success, so the failure path above frees just the entries that were
      // filled in.
      info->numLinks++;
   }
   *infoOut = info;
   return DISKLIBERR_SUCCESS;
}

// Applies the entries to the links by position, so the array must match the chain in length and
// order. A failure returns at once: links already handled keep their new information, and the
// chain's cached fields are not refreshed.
DiskLibError
DiskChainSetInfo(DiskChain *chain, const DiskLibChainInfo *info)
{
   Chain(chain);
   ASSERT(info != NULL && info->numLinks == DiskChain_NumLinks(chain));
   uint32_t i = 0;
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next, i++) {
      ASSERT(info->links[i] != NULL);
      DiskLibError err = DiskLinkSetInfo(node->link, info->links[i]);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   // These cached fields follow from the new information: the capacity is that of the top link,
   // and the chain is complete only when its lowest link names no parent.
   chain->capacity = info->links[0]->capacity;
   chain->isComplete = info->links[info->numLinks - 1]->parentCID == DESCRIPTOR_NO_PARENT_CID;
   return DISKLIBERR_SUCCESS;
}

// Accepts NULL and partly filled information, since only the first numLinks entries are released.
void
DiskChainFreeInfo(DiskLibChainInfo *info)
{
   if (info == NULL) {
      return;
   }
   for (uint32_t i = 0; i < info->numLinks; i++) {
      DiskLinkFreeInfo(info->links[i]);
   }
   free(info->links);
   free(info);
}

// Returns the value from the uppermost link that has the key, so an upper link overrides those
// below it. A key found nowhere gives NULL with the result of the last link asked, which can be
// success; callers must test both. The caller frees the value.
DiskLibError
DiskChainDBGet(DiskChain *chain, const char *key, char **value, bool completeOnly)
{
   Chain(chain);
   ASSERT(key != NULL && value != NULL);
   *value = NULL;
   // Only adapterType may be read from a chain that lacks its lower links; for other keys the
   // missing links could hold the value.
   if (!completeOnly) {
      ASSERT(strcmp(key, "adapterType") == 0);
   } else if (!chain->isComplete) {
      return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
   }
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      err = DiskLink_Ops(node->link)->dbGet(node->link, key, value);
      if (DISKLIB_SUCCEEDED(err) && *value != NULL) {
         break;
      }
      free(*value);
      *value = NULL;
   }
   return err;
}

// Writes to the top link only, which is enough because DiskChainDBGet asks that link first; lower
// links keep their old value.
DiskLibError
DiskChainDBSet(DiskChain *chain, const char *key, const char *value)
{
   Chain(chain);
   ASSERT(key != NULL && value != NULL);
   if (!chain->isComplete) {
      return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
   }
   DiskLink *top = chain->firstLink->link;
   return DiskLink_Ops(top)->dbSet(top, key, value);
}

// Returns a NULL-terminated array, never NULL, whose strings and array belong to the caller. A key
// present in two links appears twice.
char **
DiskChainDBGetKeys(DiskChain *chain)
{
   Chain(chain);
   char **all = static_cast<char **>(Util_SafeCalloc(1, sizeof(char *)));
   size_t count = 0;
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      char **keys = DiskLink_Ops(node->link)->dbGetKeys(node->link);
      for (size_t i = 0; keys != NULL && keys[i] != NULL; i++) {
         // Room for the new key and the terminator: with 3 keys held, 5 slots are requested, for 4
         // keys and the NULL.
         all = static_cast<char **>(Util_SafeRealloc(all, (count + 2) * sizeof(char *)));
         all[count++] = keys[i];
         all[count] = NULL;
      }
      // Only the link's array is freed; its strings now belong to the joined array.
      free(keys);
   }
   return all;
}

// Kind 2 answers from the cached capacity, because links of a chain overlay the same disk and
// adding theirs would count it repeatedly. Kinds 0 and 3 add up the links that can answer, and the
// result is false when none can.
bool
DiskChain_GetSize(int kind, DiskChain *chain, uint64_t *sectors)
{
   Chain(chain);
   ASSERT(sectors != NULL && (kind == 0 || kind == 2 || kind == 3));
   if (kind == 2) {
      *sectors = chain->capacity;
      return true;
   }
   bool any = false;
   uint64_t sum = 0;
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      uint64_t n = 0;
      if (DiskLinkGetSize(kind, node->link, &n)) {
         sum += n;
         any = true;
      }
   }
   *sectors = sum;
   return any;
}

// Weighs links by their size by summing the raw counts before dividing. Links with 1 of 10 and 50
// of 90 fragmented give 51 * 100 / 100 = 51 percent, not the average of 10 and 55. On failure the
// percentage covers only the links read so far.
DiskLibError
DiskChainGetFragmentation(DiskChain *chain, uint32_t *percent)
{
   Chain(chain);
   ASSERT(percent != NULL);
   uint64_t fragmented = 0;
   uint64_t total = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      uint64_t f = 0;
      uint64_t t = 0;
      err = DiskLinkGetFragmentation(node->link, &f, &t);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      fragmented += f;
      total += t;
   }
   *percent = total == 0 ? 0 : (uint32_t)(fragmented * 100 / total);
   return err;
}

// Starts with the top link and returns at once with the asynchronous code; the final result,
// including a link's failure, arrives through done. If this returns another error, done is not
// called.
DiskLibError
DiskChainDefragment(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                    DiskLibDoneFunc done, void *doneData)
{
   Chain(chain);
   ASSERT(done != NULL);
   uint64_t total = 0;
   // The summed size is the total for the progress report. No link giving a size is treated as a
   // chain that cannot be defragmented.
   if (!DiskChain_GetSize(0, chain, &total)) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   DefragState *state = static_cast<DefragState *>(Util_SafeCalloc(1, sizeof *state));
   state->node = chain->firstLink;
   state->progress = DiskLinkProgressCreate(progress, progressData, total);
   state->done = done;
   state->doneData = doneData;
   // The success passed in stands for an imaginary previous link, which makes the callback start
   // the first real one.
   DefragNext(state, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

DiskLibError
DiskChainShrink(DiskChain *chain, DiskLibProgressFunc progress, void *progressData,
                DiskLibDoneFunc done, void *doneData, int mode)
{
   Chain(chain);
   return DiskLinkShrink(chain->firstLink->link, progress, progressData, done, doneData, mode);
}

// Rekeys the top link, which needs the data keys of the links below it. A caller's list is used as
// given; without one, the keys are gathered here from the lower links, and that works only on a
// complete chain.
DiskLibError
DiskChainRekey(DiskChain *chain, DiskLibDataKeyList *dataKeys, KeySafeUserRing *keyRing)
{
   Chain(chain);
   DiskLink *top = chain->firstLink->link;
   if (dataKeys != NULL) {
      return DiskLinkRekey(top, chain, dataKeys, keyRing);
   }
   if (!chain->isComplete) {
      return DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
   }
   DiskLibDataKeyList *list = DiskLibDataKeyList_Create();
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Starts below the top link, since that is the one being rekeyed.
   for (DiskChainNode *node = chain->firstLink->next; node != NULL; node = node->next) {
      DiskLinkInfo *info = NULL;
      DiskLibError infoErr = DiskLinkGetInfo(node->link, &info);
      ASSERT(DISKLIB_SUCCEEDED(infoErr));
      (void)infoErr;
      // The link has a data key safe but its key is not available, so the list would be
      // incomplete. Links with neither a safe nor a key are passed over.
      if (info->hasDataKeySafe && info->dataKey == NULL) {
         err = DiskLib_MakeError(DISKLIBERR_NOIO, 0);
      } else if (info->dataKey != NULL) {
         DiskLibDataKeyList_Add(list, info->keyID, info->dataKey);
      }
      DiskLinkFreeInfo(info);
      if (DISKLIB_FAILED(err)) {
         break;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLinkRekey(top, chain, list, keyRing);
   }
   DiskLibDataKeyList_Destroy(list);
   return err;
}

// Stops at the first failure without undoing the links already done, so a failed call can leave
// the chain with descriptors under different keys.
DiskLibError
DiskChainReencryptDescriptor(DiskChain *chain, KeySafeUserRing *keyRing)
{
   Chain(chain);
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      DiskLibError err = DiskLinkReencryptDescriptor(node->link, keyRing);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-CHAIN :DiskChainReencryptDescriptor: link ReencryptDescriptor failed\n");
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

// Frees the outer list and, through the operations stored in each entry, the link's own result. No
// chain is needed, and NULL or a partly built list is accepted.
void
DiskChainFreeCheckResult(DiskLibCheckList *checkList)
{
   while (checkList != NULL) {
      DiskLibCheckList *next = checkList->next;
      if (checkList->result != NULL) {
         static_cast<const DiskLinkOps *>(checkList->ops)
            ->freeCheckResult(static_cast<DiskLibCheckList *>(checkList->result));
      }
      free(checkList);
      checkList = next;
   }
}

// Builds one entry per link even where nothing was found, because DiskChainRepair matches entries
// to links by position. The caller's list stays NULL if no link reported anything or a check
// failed.
DiskLibError
DiskChainCheck(DiskChain *chain, uint32_t checkFlags, DiskLibCheckResult *result,
               DiskLibCheckList **checkList)
{
   Chain(chain);
   ASSERT(checkList != NULL && *checkList == NULL);
   DiskLibCheckList *head = NULL;
   DiskLibCheckList **tail = &head;
   bool any = false;
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      DiskLibCheckList *entry = static_cast<DiskLibCheckList *>(Util_SafeCalloc(1, sizeof *entry));
      // Set before the check runs, so that the entry can already be freed if that check fails.
      entry->ops = DiskLink_Ops(node->link);
      *tail = entry;
      tail = &entry->next;
      DiskLibCheckList *linkList = NULL;
      DiskLibError err = DiskLinkCheckExtents(node->link, checkFlags, result, &linkList);
      // Stored before the error test, so that a list returned along with a failure is freed too.
      entry->result = linkList;
      if (DISKLIB_FAILED(err)) {
         NOT_TESTED();
         DiskChainFreeCheckResult(head);
         return err;
      }
      any = any || linkList != NULL;
   }
   if (any) {
      *checkList = head;
   } else {
      DiskChainFreeCheckResult(head);
   }
   return DISKLIBERR_SUCCESS;
}

// Steps through entries and nodes together, so the list must come from a check of this same chain.
// The list is not freed here.
DiskLibError
DiskChainRepair(DiskChain *chain, DiskLibCheckList *checkList)
{
   Chain(chain);
   ASSERT(checkList != NULL);
   DiskChainNode *node = chain->firstLink;
   for (DiskLibCheckList *entry = checkList; entry != NULL; entry = entry->next) {
      ASSERT(node != NULL);
      if (entry->result != NULL) {
         DiskLibError err =
            DiskLinkRepair(node->link, static_cast<DiskLibCheckList *>(entry->result));
         if (DISKLIB_FAILED(err)) {
            NOT_TESTED();
            return err;
         }
      }
      node = node->next;
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskChainDrain(DiskChain *chain)
{
   Chain(chain);
   bool waited = true;
   // Waiting on one link may let new work reach another already passed, so passes repeat until a
   // full one had nothing to wait for.
   while (waited) {
      waited = false;
      for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
         // The drain call stands first in the condition; the other way round, short-circuiting
         // would skip the remaining links once one had waited.
         waited = DiskLinkDrain(node->link) || waited;
      }
   }
}

// A failure leaves the links above the failing one in the new mode.
DiskLibError
DiskChainSetMode(DiskChain *chain, uint32_t mode)
{
   Chain(chain);
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      DiskLibError err = DiskLinkSetMode(node->link, mode);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskChainIdleFlush(DiskChain *chain)
{
   Chain(chain);
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      DiskLinkIdleFlush(node->link);
   }
}

// Lets the chosen links mark the same bitmap, so it ends up covering all of them together. The
// overhead reported is the largest of any chosen link, not the sum.
DiskLibError
DiskChainGetAllocationBitmap(DiskChain *chain, uint32_t firstLink, uint32_t numLinks,
                             uint64_t grainSectors, BitVector *bitmap,
                             uint64_t *overheadSectors)
{
   Chain(chain);
   ASSERT(bitmap != NULL);
   uint64_t largest = 0;
   uint32_t index = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next, index++) {
      // Subtracting instead of adding avoids overflow: firstLink 1 with the largest possible
      // numLinks still selects every link from index 1 down. The first test keeps the subtraction
      // from wrapping.
      if (index < firstLink || index - firstLink >= numLinks) {
         continue;
      }
      uint64_t overhead = 0;
      err = DiskLink_Ops(node->link)
               ->getAllocationBitmap(node->link, grainSectors, bitmap, &overhead);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      largest = overhead > largest ? overhead : largest;
   }
   if (overheadSectors != NULL) {
      *overheadSectors = largest;
   }
   return err;
}

void
DiskChain_Dump(DiskChain *chain)
{
   Chain(chain);
   uint32_t n = DiskChain_NumLinks(chain);
   /* Lowest first: walk the nodes by index from the end. */
   for (uint32_t i = n; i-- > 0;) {
      DiskChainNode *node = chain->firstLink;
      for (uint32_t k = 0; k < i; k++) {
         node = node->next;
      }
      bool isTop = i == 0;
      // The edge characters join neighbouring boxes: the lowest link has no connector above it,
      // and the top link, printed last, has none below.
      Log("DISKLIB-CHAIN : %s/----------------------------------------\n",
          node->next != NULL ? "`" : " ");
      Log("DISKLIB-CHAIN :  |  ");
      DiskLinkDump(node->link);
      Log("\nDISKLIB-CHAIN : %s\\----------------------------------------\n",
          isTop ? " " : ",");
      if (!isTop) {
         Log("DISKLIB-CHAIN : |\n");
      }
   }
}
