/*
 * diskReencrypt.cpp --
 *
 *    Writing the re-encrypted copy of one disk beside it: the copy's
 *    create type, the stand-in parent of a child's copy, the disk database
 *    and the data of the disk's own link.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "diskLibApiInt.h"
#include "diskLibMaintain.h"
#include "diskLinkInt.h"
#include "diskReencryptInt.h"
#include "file.h"
#include "keySafe.h"
#include "log.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

/* Sectors read and written per step of the copy. */
constexpr uint64_t kCopyChunk = 2048;

/* A range of the source that its own link holds. */
struct HeldRange {
   // Counted in sectors from the start of the link, not of an extent.
   uint64_t start;
   uint64_t count;
};

/* The hook that sees, for each piece of a read, whether the link holds it. */
struct HeldRead {
   DiskCopyHook hook;
   // Owned table that is kept from chunk to chunk and freed at the end of DiskLibCopyOwnData.
   HeldRange *ranges;
   uint32_t numRanges;
   // Room in the table, in entries and not in sectors.
   uint32_t capacity;
};

// Merges a piece with the previous one when they touch, so that a run split by extents or grains
// becomes one write: 0 to 127 followed by 64 sectors at 128 is kept as a single range of 192.
void
NoteHeld(HeldRead *held, uint64_t start, uint64_t count)
{
   if (held->numRanges > 0) {
      HeldRange *last = &held->ranges[held->numRanges - 1];
      if (last->start + last->count == start) {
         last->count += count;
         return;
      }
   }
   if (held->numRanges == held->capacity) {
      // Grows to 16, 32, 64 and so on, so that many small pieces do not cause a reallocation each.
      held->capacity = held->capacity == 0 ? 16 : held->capacity * 2;
      held->ranges = static_cast<HeldRange *>(
         Util_SafeRealloc(held->ranges, held->capacity * sizeof *held->ranges));
   }
   held->ranges[held->numRanges++] = {start, count};
}

// Stands in for the chain's own handling of a piece, so a range the link lacks is not looked up in
// a parent. Held data is read from the extent; anything else is zero-filled and completed here. A
// range that is neither held nor zero is left unnoted, and so never reaches the copy.
DiskLibError
HeldReadHook(DiskChain *chain, DiskLink *link, DiskExtent *extent, IOVector *iov,
             DiskLibCompletion *completion, int mode, DiskCopyHook *hook)
{
   HeldRead *held = static_cast<HeldRead *>(hook->target);
   DiskLibError result = DISKLIBERR_ASYNC;
   /* A zero grain of a child hides its parent: it is data of the link. */
   if (mode == DISKPARENTIO_HELD || mode == DISKPARENTIO_ZERO) {
      // Has to precede DiskLinkDirectIO, which makes the vector's start extent-relative; noted
      // later, a piece of the second extent would land at the wrong place in the copy.
      NoteHeld(held, iov->startSector, iov->numSectors);
   }
   if (mode == DISKPARENTIO_HELD) {
      result = DiskLinkDirectIO(link, chain, extent, iov, completion);
   } else {
      for (uint32_t i = 0; i < iov->numEntries; i++) {
         // Entries marked as having no data have no memory behind them to clear.
         if (iov->entries[i].iov_base != IOV_NODATA_BASE) {
            memset(iov->entries[i].iov_base, 0, iov->entries[i].iov_len);
         }
      }
      // No extent will report these bytes, so they are charged to the completion here; otherwise
      // the read would never finish.
      DiskLibCompletion_Done(completion, iov->numBytes, DISKLIBERR_SUCCESS);
   }
   // The hook takes the place of the chain's handling and so has to free the piece itself, in
   // either branch.
   IOV_Free(iov);
   return result;
}

// Replaces the DISKLIBERR_ASYNC that ReadHeld starts with, which is how it can tell that the read
// has finished.
void
StoreResult(void *data, DiskLibError result)
{
   *static_cast<DiskLibError *>(data) = result;
}

/* Reads a chunk of the top link, noting which parts it holds. */
DiskLibError
ReadHeld(DiskLibHandle source, uint64_t start, uint64_t count, uint8_t *buffer, HeldRead *held)
{
   DiskChain *chain = source->chain;
   DiskLibError result = DISKLIBERR_ASYNC;
   DiskLibCompletion completion;
   DiskLibCompletion_Init(&completion, count * DISKLIB_SECTOR_SIZE, StoreResult, &result);
   struct iovec entry;
   IOVector iov;
   IOV_Init(&iov, &entry, start, count, DISKLIB_SECTOR_SIZE, buffer, true);
   iov.allocEntries = NULL;
   // Forgets the ranges of the previous chunk but keeps the table for reuse.
   held->numRanges = 0;
   (void)DiskLinkAsyncIO(chain->firstLink->link, chain, &iov, &completion, &held->hook, false);
   // The completion, the vector and the result live on this stack frame, so the read must be
   // finished before the function returns.
   DiskChain_Ops(chain)->drain(chain);
   VERIFY(result != DISKLIBERR_ASYNC);
   return result;
}

/* The copy's create type from the disk's (Data model of the copy). */
uint32_t
CopyCreateType(uint32_t createType, bool hasParent)
{
   // Keeps the monolithic or split layout but drops preallocation for a child: a monolithic flat
   // disk stays flat without a parent and becomes monolithic sparse with one. An unknown type is
   // treated as split sparse.
   const DiskCreateTypeInfo *type = DiskLib_CreateTypeInfo(createType);
   bool monolithic = type != NULL && type->monolithic;
   bool preallocated = type != NULL && type->preallocated && !hasParent;
   if (monolithic) {
      return preallocated ? DISK_CREATETYPE_MONOLITHIC_FLAT : DISK_CREATETYPE_MONOLITHIC_SPARSE;
   }
   return preallocated ? DISK_CREATETYPE_SPLIT_FLAT : DISK_CREATETYPE_SPLIT_SPARSE;
}

/* The CID, parentCID and parent name of a copy, written while it is opened alone. */
DiskLibError
StampCopy(const char *copyName, KeySafeUserRing *ring, uint32_t CID, uint32_t parentCID,
          const char *parentFileName)
{
   DiskLibHandle handle = NULL;
   DiskLibError err = DiskLib_Open(copyName, DISKLIB_OPEN_INFO_ONLY, ring, &handle);
   DiskLibInfo *info = NULL;
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(handle, &info);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The information owns its strings, so the old name is freed and the new one duplicated.
      free(info->parentFileName);
      info->parentFileName = parentFileName != NULL ? UTIL_STRDUP(parentFileName) : NULL;
      info->CID = CID;
      info->parentCID = parentCID;
      err = DiskLib_SetInfo(handle, info);
   }
   DiskLib_FreeInfo(info);
   if (handle != NULL) {
      // The handle is closed on failure too, but a close error counts only if nothing failed
      // before it.
      DiskLibError closeErr = DiskLib_Close(handle);
      err = DISKLIB_SUCCEEDED(err) ? closeErr : err;
   }
   return err;
}

/* Closes a handle still open; a failed close is logged, and is the result if none came first. */
void
CloseLogged(DiskLibHandle *handle, const char *which, const char *fileName,
            const char *failReason, DiskLibError *err, const char **reason)
{
   if (*handle == NULL) {
      return;
   }
   // The handle is cleared even when the close fails, so a later call for the same handle does
   // nothing.
   DiskLibError closeErr = DiskLib_Close(*handle);
   *handle = NULL;
   if (DISKLIB_FAILED(closeErr)) {
      Log("DISKLIB-MIGRATE   : \"%s\" : %s disk close failed: %s.\n", fileName, which,
          DiskLib_Err2String(closeErr));
      if (DISKLIB_SUCCEEDED(*err)) {
         *err = closeErr;
         *reason = failReason;
      }
   }
}

bool
Exists(const char *path)
{
   return File_Exists(path);
}

/*
 * Removes a leftover copy that cannot be opened (sealed for a ring no one
 * holds any more) by the names its files can have: the descriptor, its
 * flat extent and its numbered extents.
 */
DiskLibError
RemoveByName(const char *name)
{
   DiskLibError err = DISKLIBERR_SUCCESS;
   // Takes over the path and frees it even when nothing is removed. After a first failure further
   // calls remove nothing, so the first error is the one returned.
   auto remove = [&err](char *path) {
      if (DISKLIB_SUCCEEDED(err) && Exists(path) && DiskLib_UnlinkFileOrLink(path) != 0) {
         err = DiskLib_ErrnoToError(errno);
      }
      free(path);
   };
   remove(DiskLib_ExtentName(name, "flat", DISKLIB_EXTENT_NO_INDEX));
   for (const char *word : {"s", "f"}) {
      // The numbering ends at the first name that does not exist: with pieces 0, 1 and 3 present,
      // the loop stops at 2.
      for (int32_t i = 0; DISKLIB_SUCCEEDED(err); i++) {
         char *piece = DiskLib_ExtentName(name, word, i);
         if (!Exists(piece)) {
            free(piece);
            break;
         }
         remove(piece);
      }
   }
   // The descriptor goes last, because DiskLib_Reencrypt looks for this name to detect a leftover;
   // if an extent cannot be removed, the next attempt still finds it.
   remove(UTIL_STRDUP(name));
   return err;
}

/*
 * An entry as the chain's own lookup finds it (the top link's shadows its
 * parents'), without its refusal of a disk opened without its parents:
 * such a disk's entries are all there is to copy.
 */
DiskLibError
OwnDBGet(DiskLibHandle handle, const char *key, char **value)
{
   *value = NULL;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (DiskChainNode *node = handle->chain->firstLink; node != NULL; node = node->next) {
      err = DiskLink_Ops(node->link)->dbGet(node->link, key, value);
      if (DISKLIB_SUCCEEDED(err) && *value != NULL) {
         break;
      }
      // Cleared between links, so that a key no link has ends with a NULL value, possibly together
      // with success; the caller must test both.
      free(*value);
      *value = NULL;
   }
   return err;
}

}  // namespace

// The caller owns the returned string and frees it.
char *
DiskLibReencryptName(const char *format, const char *fileName)
{
   return Str_Asprintf(NULL, format, fileName);
}

// Copies in chunks just what the source's top link holds, leaving the other ranges unwritten so
// that they still fall through to the parent. The destination must be open for writing and at
// least as large as the source.
DiskLibError
DiskLibCopyOwnData(DiskLibHandle source, DiskLibHandle destination,
                   DiskLibProgressFunc progress, void *progressData)
{
   const uint64_t capacity = source->chain->capacity;
   uint8_t *buffer =
      static_cast<uint8_t *>(Util_SafeMalloc(kCopyChunk * DISKLIB_SECTOR_SIZE));
   HeldRead held = {};
   held.hook.kind = 2;
   held.hook.function = HeldReadHook;
   // The hook receives only itself as context, so its target leads back to the table it fills.
   held.hook.target = &held;
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (uint64_t start = 0; start < capacity && DISKLIB_SUCCEEDED(err);) {
      // The last chunk is cut to what is left: a capacity of 5000 sectors gives 2048, 2048 and
      // 904.
      uint64_t count = capacity - start < kCopyChunk ? capacity - start : kCopyChunk;
      err = ReadHeld(source, start, count, buffer, &held);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Read error: %s (%d).\n", DiskLib_Err2String(err), (int)err);
         break;
      }
      for (uint32_t i = 0; i < held.numRanges && DISKLIB_SUCCEEDED(err); i++) {
         const HeldRange &r = held.ranges[i];
         ASSERT(r.start >= start && r.start + r.count <= start + count);
         // Range starts are link-relative while the buffer begins at the chunk: in the chunk at
         // 2048, a range at 2148 lies 100 sectors into the buffer.
         err = DiskLib_Write(destination, r.start, r.count,
                             buffer + (r.start - start) * DISKLIB_SECTOR_SIZE, NULL, NULL);
         if (DISKLIB_FAILED(err)) {
            Log("DISKLIB-LIB   : Write error: %s (%d).\n", DiskLib_Err2String(err), (int)err);
         }
      }
      start += count;
      if (DISKLIB_SUCCEEDED(err) && progress != NULL &&
          !progress(progressData, start, capacity)) {
         err = DiskLib_MakeError(DISKLIBERR_CANCELLED, 0);
      }
   }
   free(held.ranges);
   free(buffer);
   return err;
}

// Goes on past a bad entry, so that as much as possible is copied and logged. An entry that could
// not be read outranks a failed write in the result, and among failed writes the last one counts.
DiskLibError
DiskLibCopyDDB(DiskLibHandle source, DiskLibHandle destination)
{
   char **keys = DiskLib_GetDBKeys(source);
   if (keys == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibError result = DISKLIBERR_SUCCESS;
   bool unreadable = false;
   for (char **key = keys; *key != NULL; key++) {
      char *value = NULL;
      DiskLibError err = OwnDBGet(source, *key, &value);
      if (DISKLIB_FAILED(err) || value == NULL) {
         Log("DISKLIB-LIB   : CopyDDB: cannot read '%s'.\n", *key);
         unreadable = true;
      } else {
         err = DiskLib_DBSet(destination, *key, value);
         if (DISKLIB_FAILED(err)) {
            result = err;
         }
      }
      free(value);
   }
   for (char **key = keys; *key != NULL; key++) {
      free(*key);
   }
   free(keys);
   return unreadable ? DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0) : result;
}

DiskLibError
DiskLibCreateParent(DiskLibHandle disk, DiskLibProgressFunc progress, void *progressData,
                    const DiskLibInfo *info, const char *parentFileName, uint32_t adapterType)
{
   (void)disk;
   DiskLibCreateParam params = {};
   params.adapterType = adapterType;
   params.createType = DISK_CREATETYPE_SPLIT_SPARSE;
   params.fileName = parentFileName;
   params.capacity = info->capacity;
   params.grainSize = 128;
   const char *reason = "Creation of parent failed";
   bool created = false;
   DiskLibHandle handle = NULL;
   DiskLibInfo *parentInfo = NULL;
   DiskLibError err = DiskLib_Create(&params, progress, progressData);
   if (DISKLIB_SUCCEEDED(err)) {
      created = true;
      reason = "Couldn't open parent";
      err = DiskLib_Open(parentFileName, 0, NULL, &handle);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      reason = "Couldn't get info";
      err = DiskLib_GetInfo(handle, &parentInfo);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      reason = "Couldn't set info for Parent";
      parentInfo->CID = info->parentCID;
      err = DiskLib_SetInfo(handle, parentInfo);
   }
   DiskLib_FreeInfo(parentInfo);
   if (handle != NULL) {
      DiskLibError closeErr = DiskLib_Close(handle);
      if (DISKLIB_SUCCEEDED(err) && DISKLIB_FAILED(closeErr)) {
         reason = "Couldn't close parent";
         err = closeErr;
      }
   }
   if (DISKLIB_FAILED(err)) {
      // A file that was there before a failed create is not this call's to remove.
      if (created) {
         DiskLib_Unlink(parentFileName, NULL);
      }
      Log("DISKLIB-MIGRATE   : Create Parent failed %s (%d) %s.\n", parentFileName, (int)err,
          reason);
   }
   return err;
}

void
DiskLibReencryptStateFree(DiskLibReencryptState *state)
{
   if (state == NULL) {
      return;
   }
   KeySafeUserRing_Destroy(state->newRing);
   KeySafeUserRing_Destroy(state->oldRing);
   free(state->fileName);
   free(state->tmpFileName);
   free(state);
}

// Builds the complete copy under a temporary name and leaves the disk itself in place; the
// returned state carries what is needed to go on. Steps run only while err is success, and each
// sets its reason inside its own guard, so after a failure the reason of the failing step is the
// one logged.
DiskLibError
DiskLib_Reencrypt(const char *fileName, KeySafeUserRing *oldRing,
                  DiskLibEncryptionInfo *newEncryptionInfo, DiskLibProgressFunc progress,
                  void *progressData, DiskLibReencryptState **stateOut)
{
   VERIFY(fileName != NULL && stateOut != NULL);
   if (!DiskLib_IsInitialized()) {
      *stateOut = NULL;
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   DiskLibReencryptState *state =
      static_cast<DiskLibReencryptState *>(Util_SafeCalloc(1, sizeof *state));
   *stateOut = state;
   char *tmpName = DiskLibReencryptName(DISKLIB_REENCRYPT_TMP_FORMAT, fileName);
   char *parentName = DiskLibReencryptName(DISKLIB_REENCRYPT_PARENT_FORMAT, fileName);
   KeySafeUserRing *newRing = newEncryptionInfo != NULL ? newEncryptionInfo->userRing : NULL;
   const char *reason = "";
   bool copyMade = false;     /* only a copy this call made is ever removed */
   bool parentMade = false;
   DiskLibHandle disk = NULL, copy = NULL;
   DiskLibInfo *info = NULL;
   char *adapterWord = NULL;
   uint32_t createType = 0;
   DiskLibCreateParam params = {};

   /* A commit that did not finish decides first whether the disk is the old or the new. */
   DiskLibError err = DiskLib_ReencryptRecover(fileName);
   if (DISKLIB_FAILED(err)) {
      reason = "Couldn't finish an earlier commit";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // The chain is opened because DiskLib_DBGet refuses a disk opened without its parents.
      err = DiskLib_Open(fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_CHAIN, oldRing, &disk);
      reason = "Couldn't open file";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(disk, &info);
      reason = "Couldn't get Info";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_DBGet(disk, "adapterType", &adapterWord);
      if (DISKLIB_SUCCEEDED(err) && adapterWord == NULL) {
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
      }
      reason = "Couldn't read the adapter type";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // Kept aside, since the information is freed here and fetched again from the second open.
      createType = info->createType;
      DiskLib_FreeInfo(info);
      info = NULL;
      err = DiskLib_Close(disk);
      disk = NULL;
      reason = "Couldn't close the old disk";
   }
   /* The disk opens, so leftovers of an earlier attempt are no one's only copy. */
   const char *leftovers[] = {tmpName, parentName};
   for (const char *leftover : leftovers) {
      if (DISKLIB_SUCCEEDED(err) && Exists(leftover)) {
         Log("DISKLIB-MIGRATE   : Reencrypt: destination file '%s' already exists. Removing.\n",
             leftover);
         err = DiskLib_Unlink(leftover, leftover == tmpName ? newRing : NULL);
         if (DISKLIB_FAILED(err)) {
            err = RemoveByName(leftover);
         }
         reason = "Couldn't remove a leftover copy";
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      uint32_t flags = DISKLIB_OPEN_READ_ONLY |
                       ((DiskLib_Options()->bufferedMigrate & 2) != 0 ? DISKLIB_OPEN_BUFFERED : 0);
      // Opened without the chain flag this time, because only the disk's own data and entries are
      // to be copied.
      err = DiskLib_Open(fileName, flags, oldRing, &disk);
      reason = "Couldn't open file";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(disk, &info);
      reason = "Couldn't get Info";
   }
   bool hasParent = false;
   if (DISKLIB_SUCCEEDED(err)) {
      // All ones is the identifier that means no parent.
      hasParent = info->parentCID != 0xFFFFFFFFu;
      int64_t freeBytes = File_GetFreeSpace(tmpName);
      // The safety margin is counted in sectors, the files in bytes.
      uint64_t need = DiskLib_Options()->createSpaceSafetyMargin * DISKLIB_SECTOR_SIZE +
                      info->fileBytes;
      if (freeBytes < 0 || (uint64_t)freeBytes < need) {
         // If the free space cannot be determined, the whole need counts as missing. The error
         // carries units of 64 KB, rounded up: 65537 missing bytes give 2.
         uint64_t missing = freeBytes < 0 ? need : need - (uint64_t)freeBytes;
         err = DiskLib_MakeError(DISKLIBERR_NOSPACE, (uint32_t)((missing + 0xFFFF) >> 16));
         reason = "Not enough disk space for reencryption";
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      params.adapterType = DiskLib_AdapterTypeFromString(adapterWord);
      params.createType = CopyCreateType(createType, hasParent);
      params.encryption = newEncryptionInfo;
      params.fileName = tmpName;
      params.capacity = info->capacity;
      // Only the sparse types are given a grain size; for flat ones it stays 0.
      if (params.createType == DISK_CREATETYPE_MONOLITHIC_SPARSE ||
          params.createType == DISK_CREATETYPE_SPLIT_SPARSE) {
         params.grainSize = 128;
      }
   }
   if (DISKLIB_SUCCEEDED(err) && hasParent) {
      err = DiskLibCreateParent(disk, NULL, NULL, info, parentName, params.adapterType);
      parentMade = DISKLIB_SUCCEEDED(err);
      reason = "Couldn't create parent";
   }
   if (DISKLIB_SUCCEEDED(err) && !hasParent) {
      err = DiskLib_Create(&params, NULL, NULL);
      copyMade = DISKLIB_SUCCEEDED(err);
      reason = "Clone Failed";
   }
   if (DISKLIB_SUCCEEDED(err) && hasParent) {
      /* Over the stand-in parent the copy stores the zeros the disk's own link holds. */
      DiskLibHandle parent = NULL;
      err = DiskLib_Open(parentName, DISKLIB_OPEN_READ_ONLY, NULL, &parent);
      reason = "Couldn't open parent";
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_CreateChild(parent, &params);
         copyMade = DISKLIB_SUCCEEDED(err);
         reason = "Couldn't create Child";
         CloseLogged(&parent, "parent", fileName, "Couldn't close the parent disk", &err,
                     &reason);
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      uint32_t flags = (hasParent ? DISKLIB_OPEN_CHAIN : 0) |
                       ((DiskLib_Options()->bufferedMigrate & 1) != 0 ? DISKLIB_OPEN_BUFFERED : 0);
      err = DiskLib_Open(tmpName, flags, newRing, &copy);
      reason = "Couldn't Open the new Chain";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCopyDDB(disk, copy);
      reason = "Couldn't DBSet";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_SetMode(copy, 1);
      reason = "Couldn't set the write mode";
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLibCopyOwnData(disk, copy, progress, progressData);
      reason = "Clone Failed";
      // The mode is set back even after a failed copy, and the copy's own error takes precedence
      // over one from here.
      DiskLibError modeErr = DiskLib_SetMode(copy, 0);
      err = DISKLIB_SUCCEEDED(err) ? modeErr : err;
   }
   // StampCopy opens the copy again by itself, so this handle must be closed first.
   CloseLogged(&copy, "new", fileName, "Couldn't close the new disk", &err, &reason);
   if (DISKLIB_SUCCEEDED(err)) {
      err = StampCopy(tmpName, newRing, info->CID, info->parentCID, info->parentFileName);
      reason = "Couldn't get Info on new Handle";
   }
   CloseLogged(&disk, "old", fileName, "Couldn't close the old disk", &err, &reason);
   if (parentMade) {
      DiskLibError unlinkErr = DiskLib_Unlink(parentName, NULL);
      if (DISKLIB_SUCCEEDED(err) && DISKLIB_FAILED(unlinkErr)) {
         err = unlinkErr;
         reason = "Couldn't Unlink Parent";
      }
   }
   if (DISKLIB_SUCCEEDED(err) && oldRing != NULL) {
      // The state gets its own clones, so the caller may destroy its rings before the state is
      // used.
      KeySafeError ke = KeySafeUserRing_Clone(oldRing, &state->oldRing);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
         reason = "Couldn't clone the old user ring";
      }
   }
   if (DISKLIB_SUCCEEDED(err) && newRing != NULL) {
      KeySafeError ke = KeySafeUserRing_Clone(newRing, &state->newRing);
      if (ke != KEYSAFE_ERROR_SUCCESS) {
         err = DiskLib_MakeError(DISKLIBERR_KEYSAFE, ke);
         reason = "Couldn't clone the new user ring";
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      state->fileName = UTIL_STRDUP(fileName);
      // The state takes over the string; clearing the local pointer keeps the free below from
      // releasing it.
      state->tmpFileName = tmpName;
      tmpName = NULL;
   } else {
      // Frees any ring already cloned, and the caller is left with NULL instead of a half-filled
      // state.
      DiskLibReencryptStateFree(state);
      *stateOut = NULL;
      if (copyMade && DISKLIB_FAILED(DiskLib_Unlink(tmpName, newRing))) {
         DiskLib_Unlink(tmpName, NULL);
      }
      Log("DISKLIB-MIGRATE   : \"%s\" : failed to reencrypt (%d) %s.\n", fileName, (int)err,
          reason);
   }
   DiskLib_FreeInfo(info);
   free(adapterWord);
   free(tmpName);
   free(parentName);
   return err;
}
