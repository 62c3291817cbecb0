/*
 * diskLinkHousekeeping.cpp --
 *
 *    The operations a link runs over its extents in descriptor order:
 *    fragmentation, defragmentation, shrinking, key changes, sizes,
 *    checks and the I/O manager's drain and modes.
 */

#include <stdlib.h>

#include "cryptoKey.h"
#include "diskLinkInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Carries out a link's operations by walking its list of extents and calling each extent's own
// table of functions. Defragmenting and shrinking hand all extents one shared completion, and the
// result reaches the caller's callback when the last extent has charged its part. Key changes
// build a new key safe first and only then replace the one in the descriptor. Checking yields a
// list with one entry for each extent in order, which repairing relies on to pair results with
// extents.
DiskExtent *
FirstExtent(DiskLink *link)
{
   return link->firstExtent != NULL ? link->firstExtent->extent : NULL;
}

// Marks the descriptor changed before handing it to Descriptor_Write, together with the first
// extent, or NULL when the link has none.
DiskLibError
WriteDescriptor(DiskLink *link)
{
   link->descriptor->dirty = true;
   return Descriptor_Write(link->descriptor, FirstExtent(link));
}

// Adds up the sizes in the extent list, not the space in use. Defragment and shrink size their
// completion by it and treat 0 as nothing to do.
uint64_t
SectorsOf(DiskLink *link)
{
   uint64_t sectors = 0;
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      sectors += node->numSectors;
   }
   return sectors;
}

// What must outlive the DiskLinkShrink call: allocated there, freed by ShrinkDone.
struct ShrinkState {
   DiskLibProgress *progress;
   DiskLibDoneFunc done;
   void *doneData;
};

// Calls the caller first and frees afterwards. It touches only its own state and never the link,
// which the callback may have ended the use of. The progress is NULL when no progress callback was
// given, which free accepts.
void
ShrinkDone(void *data, DiskLibError result)
{
   ShrinkState *state = static_cast<ShrinkState *>(data);
   state->done(state->doneData, result);
   free(state->progress);
   free(state);
}

}  // namespace

// Returns NULL without a callback; otherwise the caller owns the result and releases it with free.
DiskLibProgress *
DiskLinkProgressCreate(DiskLibProgressFunc callback, void *data, uint64_t total)
{
   if (callback == NULL) {
      return NULL;
   }
   DiskLibProgress *progress = static_cast<DiskLibProgress *>(Util_SafeCalloc(1, sizeof *progress));
   // Total and step are both kept at 1 or more. The step is a thousandth of the total: 5000000
   // gives 5000, while 500 would give 0 and becomes 1.
   progress->total = total > 0 ? total : 1;
   progress->step = progress->total / 1000 > 0 ? progress->total / 1000 : 1;
   progress->callback = callback;
   progress->callbackData = data;
   return progress;
}

// Stops at the first failing extent; the two sums then hold what the extents before it reported.
DiskLibError
DiskLinkGetFragmentation(DiskLink *link, uint64_t *fragmented, uint64_t *total)
{
   DiskLinkCheck(link);
   ASSERT(fragmented != NULL && total != NULL);
   *fragmented = 0;
   *total = 0;
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      uint64_t f = 0;
      uint64_t t = 0;
      DiskLibError err = DiskExtent_Ops(node->extent)->getFragmentation(node->extent, &f, &t);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
      *fragmented += f;
      *total += t;
   }
   return DISKLIBERR_SUCCESS;
}

// The result comes only through done, which may run before this returns. The progress stays the
// caller's and is not freed here.
DiskLibError
DiskLinkDefragment(DiskLink *link, DiskLibProgress *progress, DiskLibDoneFunc done,
                   void *doneData)
{
   DiskLinkCheck(link);
   uint64_t sectors = SectorsOf(link);
   // A link that cannot be written or has no sectors counts as successfully defragmented. ASYNC is
   // still returned, so the caller has one way to learn the end.
   if ((link->openFlags & (DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY)) != 0 ||
       sectors == 0) {
      done(doneData, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   DiskLibCompletion *completion =
      static_cast<DiskLibCompletion *>(Util_SafeMalloc(sizeof *completion));
   // Expects the bytes of all extents together; it is on the heap and frees itself, because the
   // extents may still be charging it after this function has returned.
   DiskLibCompletion_Init(completion, sectors * DISKLIB_SECTOR_SIZE, done, doneData);
   completion->freeWhenDone = true;
   DiskExtentNode *node = link->firstExtent;
   while (node != NULL) {
      /* The last extent's charge can free the completion and end the caller's use of the link. */
      DiskExtentNode *next = node->next;
      DiskLibError r = DiskExtent_Ops(node->extent)->defragment(node->extent, completion, progress);
      ASSERT(r == DISKLIBERR_ASYNC);
      (void)r;
      node = next;
   }
   return DISKLIBERR_ASYNC;
}

// Errors found up front are returned directly and done is never called; once past those checks the
// return is ASYNC and the result goes to done. Unlike DiskLinkDefragment, a read-only link is an
// error here.
DiskLibError
DiskLinkShrink(DiskLink *link, DiskLibProgressFunc progress, void *progressData,
               DiskLibDoneFunc done, void *doneData, int mode)
{
   DiskLinkCheck(link);
   // The extents are told whether the link has a parent; a COWD link that has one is refused
   // altogether.
   bool isChild = link->descriptor->parentCID != DESCRIPTOR_NO_PARENT_CID;
   if (link->descriptor->kind == DESCRIPTOR_COWD && isChild) {
      return DiskLib_MakeError(DISKLIBERR_CANTSHRINK, 0);
   }
   if ((link->openFlags & (DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY)) != 0) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   uint64_t sectors = SectorsOf(link);
   if (sectors == 0) {
      done(doneData, DISKLIBERR_SUCCESS);
      return DISKLIBERR_ASYNC;
   }
   uint64_t total = 0;
   DiskLinkGetSize(0, link, &total);   /* the sectors in use: what the extents go through */
   ShrinkState *state = static_cast<ShrinkState *>(Util_SafeCalloc(1, sizeof *state));
   state->progress = DiskLinkProgressCreate(progress, progressData, total);
   state->done = done;
   state->doneData = doneData;
   // Held in a local so that the loop need not read state, which ShrinkDone frees once the last
   // charge is in.
   DiskLibProgress *shared = state->progress;
   DiskLibCompletion *completion =
      static_cast<DiskLibCompletion *>(Util_SafeMalloc(sizeof *completion));
   DiskLibCompletion_Init(completion, sectors * DISKLIB_SECTOR_SIZE, ShrinkDone, state);
   completion->freeWhenDone = true;
   DiskExtentNode *node = link->firstExtent;
   while (node != NULL) {
      DiskExtentNode *next = node->next;
      DiskLibError r =
         DiskExtent_Ops(node->extent)->shrink(node->extent, completion, shared, isChild, mode);
      ASSERT(r == DISKLIBERR_ASYNC);
      (void)r;
      node = next;
   }
   return DISKLIBERR_ASYNC;
}

// Adds this link's data key to the caller's list and seals the whole list for the new ring, so
// keys already in the list go into the same safe. The data key must be loaded, and the extents'
// data is not touched.
DiskLibError
DiskLinkRekey(DiskLink *link, DiskChain *, DiskLibDataKeyList *dataKeys, KeySafeUserRing *keyRing)
{
   DiskLinkCheck(link);
   ASSERT(dataKeys != NULL);
   DiskDescriptor *desc = link->descriptor;
   if ((link->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   if (desc->dataKeySafe == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NOTENCRYPTED, 0);
   }
   if (link->dataKey == NULL) {
      return DiskLib_MakeError(DISKLIBERR_NEEDKEY, 0);
   }
   DiskLibDataKeyList_Add(dataKeys, desc->keyID, link->dataKey);
   KeySafe *safe = NULL;
   DiskLibError err = DiskLibDataKeyList_Seal(keyRing, dataKeys, &safe);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // The old safe goes only after sealing has succeeded; an earlier failure leaves the descriptor
   // as it was.
   KeySafe_Destroy(desc->dataKeySafe);
   desc->dataKeySafe = safe;
   WriteDescriptor(link);
   return DISKLIBERR_SUCCESS;
}

// With a ring, seals a newly generated key for it and makes the descriptor an encrypted one; with
// a NULL ring, drops the sealing and makes it a normal one. Data keys are not involved.
DiskLibError
DiskLinkReencryptDescriptor(DiskLink *link, KeySafeUserRing *keyRing)
{
   DiskLinkCheck(link);
   DiskDescriptor *desc = link->descriptor;
   if (desc->kind != DESCRIPTOR_NORMAL && desc->kind != DESCRIPTOR_ENCRYPTED) {
      Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: can only reencrypt normal and encrypted "
          "descriptors\n");
      return DiskLib_MakeError(DISKLIBERR_NOTNORMAL, 0);
   }
   // Stays NULL when there is no ring. Each step that can fail before the write works on locals,
   // so the descriptor is unchanged on those errors.
   KeySafe *safe = NULL;
   if (keyRing != NULL) {
      const CryptoCipher *cipher = NULL;
      CryptoError ce = CryptoCipher_FromString(DiskLib_Options()->dataCipherName, &cipher);
      if (ce != CRYPTO_ERROR_SUCCESS) {
         Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: CryptoCipher_FromString failed\n");
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
      }
      CryptoKey *key = NULL;
      ce = CryptoKey_Generate(cipher, &key);
      if (ce != CRYPTO_ERROR_SUCCESS) {
         Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: CryptoCipher_Generate failed\n");
         return DiskLib_MakeError(DISKLIBERR_CRYPTO, ce);
      }
      KeySafeError ke = KeySafe_Seal(keyRing, &key, &safe, NULL, NULL);
      // Freed before the error check, so that success and failure both release it.
      CryptoKey_Free(key);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         Log("DISKLIB-LINK  :DiskLinkReencryptDescriptor: KeySafe_Seal failed\n");
         return DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
      }
   }
   KeySafe_Destroy(desc->sealingKeySafe);
   desc->sealingKeySafe = safe;
   // Kind and safe change together: an encrypted descriptor has a sealing safe, a normal one has
   // NULL.
   desc->kind = keyRing != NULL ? DESCRIPTOR_ENCRYPTED : DESCRIPTOR_NORMAL;
   return WriteDescriptor(link);
}

// Sums one kind of size over the extents; only kinds 0, 1 and 3 are accepted. Kind 0 is not
// available on an info-only or read-only link: the answer is then false with 0 sectors.
bool
DiskLinkGetSize(int kind, DiskLink *link, uint64_t *sectors)
{
   DiskLinkCheck(link);
   ASSERT(sectors != NULL && (kind == 0 || kind == 1 || kind == 3));
   *sectors = 0;
   if (kind == 0 && (link->openFlags & (DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY)) != 0) {
      return false;
   }
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      uint64_t n = 0;
      DiskExtent_Ops(node->extent)->getSize(kind, node->extent, &n);
      *sectors += n;
   }
   return true;
}

// Each result is released by the table recorded in its entry, that of the extent which made it. A
// NULL list is accepted, and entries without a result are just freed.
void
DiskLinkFreeCheckResult(DiskLibCheckList *checkList)
{
   while (checkList != NULL) {
      DiskLibCheckList *next = checkList->next;
      if (checkList->result != NULL) {
         static_cast<const DiskExtentOps *>(checkList->ops)
            ->freeCheckResult(static_cast<DiskLibCheckData *>(checkList->result));
      }
      free(checkList);
      checkList = next;
   }
}

// The caller passes a list pointer set to NULL, and gets a list only if some extent returned data;
// it then frees it with DiskLinkFreeCheckResult.
DiskLibError
DiskLinkCheckExtents(DiskLink *link, uint32_t, DiskLibCheckResult *result,
                     DiskLibCheckList **checkList)
{
   DiskLinkCheck(link);
   ASSERT(checkList != NULL && *checkList == NULL);
   DiskLibCheckList *head = NULL;
   // Points at the link to fill next, so entries are appended in extent order without walking the
   // list.
   DiskLibCheckList **tail = &head;
   bool any = false;
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      DiskLibCheckList *entry = static_cast<DiskLibCheckList *>(Util_SafeCalloc(1, sizeof *entry));
      entry->ops = DiskExtent_Ops(node->extent);
      *tail = entry;
      tail = &entry->next;
      DiskLibCheckData *data = NULL;
      DiskLibError err = DiskExtent_Ops(node->extent)->check(node->extent, result, &data);
      // Stored before the error is looked at, so that data from a failed check is freed with the
      // list.
      entry->result = data;
      if (DISKLIB_FAILED(err)) {
         NOT_TESTED();
         DiskLinkFreeCheckResult(head);
         return err;
      }
      any = any || data != NULL;
   }
   if (any) {
      *checkList = head;
   } else {
      DiskLinkFreeCheckResult(head);
   }
   return DISKLIBERR_SUCCESS;
}

// Takes the list from DiskLinkCheckExtents for the same link and leaves it to the caller to free.
// A NULL list repairs nothing and succeeds. The first failure ends the walk, with earlier extents
// already repaired.
DiskLibError
DiskLinkRepair(DiskLink *link, DiskLibCheckList *checkList)
{
   DiskLinkCheck(link);
   if ((link->openFlags & DISKLIB_OPEN_READ_ONLY) != 0) {
      return DiskLib_MakeError(DISKLIBERR_RDONLY, 0);
   }
   DiskExtentNode *node = link->firstExtent;
   for (DiskLibCheckList *entry = checkList; entry != NULL; entry = entry->next) {
      ASSERT(node != NULL);
      if (entry->result != NULL) {
         DiskLibError err = DiskExtent_Ops(node->extent)
                               ->repair(node->extent,
                                        static_cast<DiskLibCheckData *>(entry->result));
         if (DISKLIB_FAILED(err)) {
            NOT_TESTED();
            return err;
         }
      }
      // Moves on even when the entry had no result, as entries and extents are matched by position
      // alone.
      node = node->next;
   }
   return DISKLIBERR_SUCCESS;
}

// Repeats whole passes until one finds every extent idle, since an extent passed earlier may have
// got work while a later one drained. If the first pass meets a busy extent and the second none,
// the answer is true.
bool
DiskLinkDrain(DiskLink *link)
{
   DiskLinkCheck(link);
   bool everBusy = false;
   bool busy = true;
   while (busy) {
      busy = false;
      for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
         // The call stands left of the || so that it is made for every extent; the other way
         // round, one busy extent would keep the rest from being drained.
         busy = DiskExtent_Ops(node->extent)->drain(node->extent) || busy;
      }
      everBusy = everBusy || busy;
   }
   return everBusy;
}

// Stops at the first extent that refuses; those before it keep the new mode.
DiskLibError
DiskLinkSetMode(DiskLink *link, uint32_t mode)
{
   DiskLinkCheck(link);
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      DiskLibError err = DiskExtent_Ops(node->extent)->setMode(node->extent, mode);
      if (DISKLIB_FAILED(err)) {
         return err;
      }
   }
   return DISKLIBERR_SUCCESS;
}

void
DiskLinkIdleFlush(DiskLink *link)
{
   DiskLinkCheck(link);
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      DiskExtent_Ops(node->extent)->idleFlush(node->extent);
   }
}

// All extents mark the same bitmap, so it must cover the whole link at this grain size. On failure
// the bitmap is partly marked and the overhead is the sum of the extents before the failing one; a
// NULL overheadSectors skips that answer.
DiskLibError
DiskLinkGetAllocationBitmap(DiskLink *link, uint64_t grainSectors, BitVector *bitmap,
                            uint64_t *overheadSectors)
{
   DiskLinkCheck(link);
   ASSERT(bitmap != NULL);
   uint64_t sum = 0;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskExtentNode *node = link->firstExtent; node != NULL; node = node->next) {
      uint64_t overhead = 0;
      err = DiskExtent_Ops(node->extent)
               ->getAllocationBitmap(node->extent, grainSectors, bitmap, &overhead);
      if (DISKLIB_FAILED(err)) {
         break;
      }
      sum += overhead;
   }
   if (overheadSectors != NULL) {
      *overheadSectors = sum;
   }
   return err;
}
