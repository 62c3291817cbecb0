/*
 * diskLibClone.cpp --
 *
 *    Copying an open disk into a new one: the destination is created, gets
 *    the source's disk database, then everything the source shows that
 *    some link holds, and finally the source's content identifier.  A copy
 *    that fails deletes its destination.  One progress bar runs through
 *    both the create and the copy.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibApiInt.h"
#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* Disks laid over devices or over the legacy plain files are never made by a copy. */
bool
CannotCloneInto(uint32_t createType)
{
   return createType == DISK_CREATETYPE_LEGACY_PLAIN ||
          createType == DISK_CREATETYPE_LEGACY_SAFE_RAW ||
          createType == DISK_CREATETYPE_FULL_DEVICE ||
          createType == DISK_CREATETYPE_PARTITIONED_DEVICE;
}

// One record serves the create and the copy, so that both report on a single scale. The first
// total reported by the create is kept as the length of each half of the bar; twoPhase tells
// whether the create reported at all.
struct CloneProgress {
   DiskLibProgressFunc callback;
   void *data;
   bool createPhase;
   bool twoPhase;
   uint64_t firstTotal;
};

bool
CloneProgressReport(void *data, uint64_t done, uint64_t total)
{
   CloneProgress *p = static_cast<CloneProgress *>(data);
   if (p->callback == NULL) {
      return true;
   }
   // The create fills the first half: its progress is shown against twice its first total, so the
   // bar stands at the middle when done reaches that total.
   if (p->createPhase) {
      if (!p->twoPhase) {
         p->twoPhase = true;
         p->firstTotal = total;
      }
      return p->callback(p->data, done, 2 * p->firstTotal);
   }
   // If the create never reported, the copy has the bar to itself and its numbers pass through
   // unscaled. A total of 0 also takes this way, which keeps it out of the division below.
   if (!p->twoPhase || total == 0) {
      return p->callback(p->data, done, total);
   }
   // The copy's progress is rescaled to the second half. With a first total of 1000, a report of
   // 100 out of 400 becomes 1000 + 100 * 1000 / 400 = 1250 out of 2000. The product is formed in
   // 128 bits because two 64-bit values may overflow 64.
   const uint64_t t = p->firstTotal;
   uint64_t scaled = (uint64_t)((unsigned __int128)done * t / total);
   return p->callback(p->data, t + scaled, 2 * t);
}

struct CloneDone {
   DiskLibHandle destination;
   uint32_t CID;
   DiskLibError result;
};

/* The end of either copy path: the destination's identity, then it is closed. */
void
CloneFinish(void *data, DiskLibError result)
{
   CloneDone *d = static_cast<CloneDone *>(data);
   // The mode is set back even after a failed copy, but an error from doing so counts only if the
   // copy itself succeeded.
   DiskLibError modeErr = DiskLib_SetMode(d->destination, 0);
   if (DISKLIB_SUCCEEDED(result)) {
      result = modeErr;
   }
   // The source's CID is written last and only after success, so a partial copy is not stamped
   // with the identity of the full content.
   if (DISKLIB_SUCCEEDED(result)) {
      DiskLibInfo *info = NULL;
      result = DiskLib_GetInfo(d->destination, &info);
      if (DISKLIB_SUCCEEDED(result)) {
         info->CID = d->CID;
         result = DiskLib_SetInfo(d->destination, info);
      }
      DiskLib_FreeInfo(info);
   }
   DiskLibError closeErr = DiskLib_Close(d->destination);
   // Clearing the handle tells CopyInto that the destination is already closed; otherwise it would
   // close it a second time.
   d->destination = NULL;
   d->result = DISKLIB_SUCCEEDED(result) ? closeErr : result;
}

/* Reads and writes chunk by chunk, for disks the chain copy cannot reach. */
void
CopyByIO(DiskLibHandle source, DiskLibHandle destination, DiskLibProgressFunc progress,
         void *progressData, CloneDone *done)
{
   const uint64_t chunk = DiskLib_Options()->copyChunk != 0 ? DiskLib_Options()->copyChunk : 128;
   const uint64_t capacity = source->chain->capacity;
   uint8_t *buffer = static_cast<uint8_t *>(Util_SafeMalloc(chunk * DISKLIB_SECTOR_SIZE));
   DiskLibError err = DISKLIBERR_SUCCESS;
   // The last chunk is cut to what remains: a capacity of 300 with chunks of 128 gives 128, 128
   // and 44 sectors. A capacity of 0 copies nothing and still reaches CloneFinish.
   for (uint64_t s = 0; s < capacity && DISKLIB_SUCCEEDED(err); s += chunk) {
      uint64_t n = capacity - s < chunk ? capacity - s : chunk;
      err = DiskLib_Read(source, s, n, buffer, NULL, NULL);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Read error: %s (%d).\n", DiskLib_Err2String(err), (int)err);
         break;
      }
      err = DiskLib_Write(destination, s, n, buffer, NULL, NULL);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Write error: %s (%d).\n", DiskLib_Err2String(err), (int)err);
         break;
      }
      // The callback's answer is ignored, so a caller cannot stop a copy on this path through its
      // progress function.
      if (progress != NULL) {
         (void)progress(progressData, s + n, capacity);
      }
   }
   free(buffer);
   CloneFinish(done, err);
}

/*
 * The chain's copy may end inside the destination's last write: the
 * result is only kept, and the destination finished once that returned.
 */
void
ChainCloneDone(void *data, DiskLibError result)
{
   // Storing the result replaces DISKLIBERR_ASYNC, the value on which DiskLibWaitResult keeps
   // waiting.
   static_cast<CloneDone *>(data)->result = result;
}

DiskLibError
CopyDatabase(DiskLibHandle source, DiskLibHandle destination)
{
   char **keys = DiskLib_GetDBKeys(source);
   DiskLibError err = DISKLIBERR_SUCCESS;
   for (size_t i = 0; keys != NULL && keys[i] != NULL; i++) {
      char *value = NULL;
      // After an error nothing more is copied, but the loop still walks to the terminating NULL
      // because each key has to be freed. A key without a value is left out of the destination.
      if (DISKLIB_SUCCEEDED(err)) {
         err = DiskLib_DBGet(source, keys[i], &value);
      }
      if (DISKLIB_SUCCEEDED(err) && value != NULL) {
         err = DiskLib_DBSet(destination, keys[i], value);
      }
      free(value);
      free(keys[i]);
   }
   free(keys);
   return err;
}

/*
 * Deletes what a failed copy made.  A destination too broken to open
 * loses at least its descriptor file.
 */
void
RemoveDestination(const DiskLibCreateParam *params)
{
   KeySafeUserRing *ring = params->encryption != NULL && params->encryption->encrypt
                              ? params->encryption->userRing
                              : NULL;
   DiskLibError err = DiskLib_Unlink(params->fileName, ring);
   if (DISKLIB_FAILED(err) && File_UnlinkIfExists(params->fileName) != 0) {
      Log("DISKLIB-LIB   : Could not delete the failed copy '%s': %s.\n", params->fileName,
          DiskLib_Err2String(err));
   }
}

DiskLibError
CloneFailed(DiskLibError err)
{
   Log("DISKLIB-LIB   : Failed to clone : %s (%d).\n", DiskLib_Err2String(err), (int)err);
   return err;
}

/* Everything after the destination was created; a failure deletes it again. */
DiskLibError
CopyInto(DiskLibHandle source, const DiskLibInfo *sourceInfo, DiskLibCreateParam *params,
         CloneProgress *progress)
{
   KeySafeUserRing *ring = params->encryption != NULL && params->encryption->encrypt
                              ? params->encryption->userRing
                              : NULL;
   uint32_t flags = DiskLib_Options()->bufferedMigrate != 0 ? DISKLIB_OPEN_BUFFERED : 0;
   CloneDone done = {};
   done.CID = sourceInfo->CID;
   // The result starts as pending, so the wait below cannot take the zeroed record for a finished
   // copy.
   done.result = DISKLIBERR_ASYNC;
   DiskLibError err = DiskLib_Open(params->fileName, flags, ring, &done.destination);
   // The opened destination is measured, not the requested size, since a caller that keeps its own
   // capacity may have asked for less than the source holds. A larger destination is accepted.
   if (DISKLIB_SUCCEEDED(err) && done.destination->chain->capacity < sourceInfo->capacity) {
      Log("DISKLIB-LIB   : The destination disk isn't large enough: %Ld < %Ld\n",
          (long long)done.destination->chain->capacity, (long long)sourceInfo->capacity);
      err = DiskLib_MakeError(DISKLIBERR_RAWTOOSMALL, 0);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_SetMode(done.destination, 1);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = CopyDatabase(source, done.destination);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      const DiskCreateTypeInfo *from = DiskLib_CreateTypeInfo(sourceInfo->createType);
      const DiskCreateTypeInfo *to = DiskLib_CreateTypeInfo(params->createType);
      // This switches the shared progress record to its second half and has to happen before the
      // first copy report.
      progress->createPhase = false;
      // A sanfs type on either side rules out the chain copy. CopyByIO finishes and closes the
      // destination itself, whereas the chain path does so only after its wait.
      if ((from != NULL && from->sanfs) || (to != NULL && to->sanfs)) {
         CopyByIO(source, done.destination, CloneProgressReport, progress, &done);
      } else {
         DiskChain *chain = source->chain;
         DiskChain *destChain = done.destination->chain;
         err = DiskChain_Ops(chain)->clone(chain, destChain, CloneProgressReport, progress,
                                           ChainCloneDone, &done);
         // Only an asynchronous start leads to the completion callback, and both chains are
         // drained until it has stored a result. Any other return is an immediate refusal, kept as
         // the result without waiting.
         if (err == DISKLIBERR_ASYNC) {
            DiskLibWaitResult(chain, destChain, &done.result);
         } else {
            ASSERT(DISKLIB_FAILED(err));
            done.result = err;
         }
         CloneFinish(&done, done.result);
      }
      err = done.result;
   }
   // The handle is still set here only if a step before the copy failed. It is closed before the
   // destination is deleted below.
   if (done.destination != NULL) {
      DiskLib_Close(done.destination);
   }
   if (DISKLIB_FAILED(err)) {
      RemoveDestination(params);
   }
   return err;
}

DiskLibError
Clone(DiskLibHandle source, DiskLibCreateParam *params, DiskLibProgressFunc progress,
      void *progressData, bool keepCapacity)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (params == NULL || !DiskLib_IsValidHandle(source)) {
      Log("DISKLIB-LIB   : Invalid handle\n");
      return CloneFailed(DiskLib_MakeError(DISKLIBERR_INVAL, 0));
   }
   const uint32_t type = params->createType;
   if (type < DISK_CREATETYPE_CUSTOM || type > DISK_CREATETYPE_LAST) {
      Log("DISKLIB-LIB   : Invalid type (%d)\n", (int)type);
      return CloneFailed(DiskLib_MakeError(DISKLIBERR_INVAL, 0));
   }
   if (CannotCloneInto(type)) {
      char *word = DiskLib_CreateTypeToString(type);
      Log("DISKLIB-LIB   : Cannot clone into a disk of type %s.\n", word);
      free(word);
      return CloneFailed(DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0));
   }
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(source, &info);
   // The source must be open down to its base. A parent CID on the whole chain means that a lower
   // link is absent, and the copy would lack its data.
   if (DISKLIB_SUCCEEDED(err) && info->parentCID != DESCRIPTOR_NO_PARENT_CID) {
      err = DiskLib_MakeError(DISKLIBERR_PARTIALCHAIN, 0);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      char *adapterWord = NULL;
      err = DiskLib_DBGet(source, "adapterType", &adapterWord);
      uint32_t adapter =
         adapterWord != NULL ? DiskLib_AdapterTypeFromString(adapterWord) : DISK_ADAPTER_INVALID;
      free(adapterWord);
      // The source's adapter type comes first, then the one the caller set, and IDE is used only
      // when neither is valid.
      if (adapter != DISK_ADAPTER_INVALID) {
         params->adapterType = adapter;
      } else if (params->adapterType == DISK_ADAPTER_INVALID) {
         params->adapterType = DISK_ADAPTER_IDE;
      }
   }
   if (DISKLIB_SUCCEEDED(err)) {
      // A custom layout fixes its own size, so its extents must add up exactly to the source: 600
      // and 400 fit a capacity of 1000, 600 and 500 do not. This holds even when the caller keeps
      // its capacity.
      if (type == DISK_CREATETYPE_CUSTOM) {
         uint64_t sum = 0;
         for (uint32_t i = 0; i < params->custom.numExtents; i++) {
            sum += params->custom.extents[i].length;
         }
         if (sum != info->capacity) {
            Log("DISKLIB-LIB   : The total capacity of your disk is different than the "
                "source.\n");
            err = DiskLib_MakeError(DISKLIBERR_INVAL, 0);
         }
      } else if (!keepCapacity) {
         params->capacity = info->capacity;
      }
   }
   CloneProgress record = {};
   record.callback = progress;
   record.data = progressData;
   record.createPhase = true;
   if (DISKLIB_SUCCEEDED(err)) {
      /* A name taken before the copy began is never deleted by it. */
      const bool taken = File_Exists(params->fileName);
      err = DiskLib_Create(params, CloneProgressReport, &record);
      if (DISKLIB_SUCCEEDED(err)) {
         err = CopyInto(source, info, params, &record);
      } else if (!taken) {
         RemoveDestination(params);
      }
   }
   DiskLib_FreeInfo(info);
   return DISKLIB_SUCCEEDED(err) ? err : CloneFailed(err);
}

}  // namespace

DiskLibError
DiskLib_Clone(DiskLibHandle source, DiskLibCreateParam *params, DiskLibProgressFunc progress,
              void *progressData)
{
   return Clone(source, params, progress, progressData, false);
}

// The capacity in params is used as given and has to be set by the caller; for a type other than
// custom, DiskLib_Clone would replace it with the source's.
DiskLibError
DiskLib_CloneKeepCapacity(DiskLibHandle source, DiskLibCreateParam *params,
                          DiskLibProgressFunc progress, void *progressData)
{
   return Clone(source, params, progress, progressData, true);
}

DiskLibError
DiskLib_DefaultCloneParams(DiskLibHandle handle, const char *destinationFileName,
                           DiskLibCreateParam *params)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle) || destinationFileName == NULL || params == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskLibInfo *info = NULL;
   DiskLibError err = DiskLib_GetInfo(handle, &info);
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   // All fields not set below are zero, including the capacity, which DiskLib_Clone fills in
   // later. The file name is stored as a pointer, so the caller's string has to outlive params.
   memset(params, 0, sizeof *params);
   params->fileName = destinationFileName;
   const DiskCreateTypeInfo *t = DiskLib_CreateTypeInfo(info->createType);
   if (t != NULL && t->sanfs) {
      params->createType = DISK_CREATETYPE_SANFS_SPARSE;
   } else if (t != NULL && t->legacy) {
      params->createType = DISK_CREATETYPE_LEGACY_SPARSE;
      params->dynamicAllocGT = 0;
   } else {
      // A single file is chosen only if the source is monolithic and either small enough or bound
      // for a volume that takes large files. An unknown source type ends up as split sparse.
      bool oneFile =
         t != NULL && t->monolithic &&
         (info->capacity <= 0x400000 || File_VolumeSupportsLargeFiles(destinationFileName));
      params->createType =
         oneFile ? DISK_CREATETYPE_MONOLITHIC_SPARSE : DISK_CREATETYPE_SPLIT_SPARSE;
      params->grainSize = DiskLib_Options()->redoGrainSize != 0 ? DiskLib_Options()->redoGrainSize
                                                                : 128;
   }
   DiskLib_FreeInfo(info);
   return DISKLIBERR_SUCCESS;
}
