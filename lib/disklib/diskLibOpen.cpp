/*
 * diskLibOpen.cpp --
 *
 *    Opening and closing disks and their requests: every read and write of
 *    a handle takes a record from the handle's pool, goes to the data cache
 *    when the handle has one (else to the chain) and comes back through one
 *    completion routine that counts it, traces it and tells the caller.
 */

#include <stdlib.h>
#include <string.h>

#include "diskGeo.h"
#include "diskLibApiInt.h"
#include "diskLibDataCache.h"
#include "diskLibDevice.h"
#include "diskLibNetwork.h"
#include "panic.h"
#include "partition.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

/* Entries of a caller's vector kept in the record itself; longer ones are allocated. */
constexpr uint32_t kInlineEntries = 60;

/* One read or write in flight. */
struct DiskLibRequest {
   DiskLibDoneFunc done;
   void *doneData;
   IOVector iov;                   /* the caller's vector, copied */
   struct iovec entries[kInlineEntries];
   DiskLibError *resultWord;       /* synchronous requests */
   uint32_t ioId;
   DiskLibCompletion completion;
   DiskLibHandle handle;
};

static_assert(sizeof(DiskLibRequest) <= DISKLIB_REQUEST_SIZE,
              "a request fits the records of the handle's pool");

/* Whether any link of the disk keeps its data encrypted. */
bool
IsEncrypted(DiskChain *chain)
{
   for (DiskChainNode *node = chain->firstLink; node != NULL; node = node->next) {
      DiskLink *link = node->link;
      if (link->dataKey != NULL || link->descriptor->dataKeySafe != NULL) {
         return true;
      }
   }
   return false;
}

void
RequestDone(void *data, DiskLibError status)
{
   DiskLibRequest *request = static_cast<DiskLibRequest *>(data);
   DiskLibHandle handle = request->handle;
   if (DiskLib_Options()->traceLevel != 0) {
      if (IsEncrypted(handle->chain)) {
         DiskLib_TraceIOVNoData(&request->iov);
      } else {
         DiskLib_TraceIOV(&request->iov);
      }
   }
   free(request->iov.allocEntries);
   request->iov.allocEntries = NULL;
   if (DISKLIB_FAILED(status)) {
      Log("DISKLIB-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", (int)request->ioId,
          (int)status, (int)DISKLIB_ERROR_KIND(status), "");
   }
   handle->numIOs++;
   if (request->completion.flag1) {
      handle->numSplitIOs++;
   } else if (request->completion.flag2) {
      handle->numMergedIOs++;
   }
   if (handle->numIOs % 50000 == 0) {
      Log("DISKLIB-LIB   :numIOs = %d numMergedIOs = %d numSplitIOs = %d\n",
          (int)handle->numIOs, (int)handle->numMergedIOs, (int)handle->numSplitIOs);
   }
   DiskLibDoneFunc done = request->done;
   void *doneData = request->doneData;
   DiskLibError *resultWord = request->resultWord;
   PoolCtx_Free(request);
   if (done != NULL) {
      done(doneData, status);
   } else {
      *resultWord = status;
   }
}

/* A result given to the callback when there is one (then ASYNC), else returned. */
DiskLibError
Answer(DiskLibError result, DiskLibDoneFunc done, void *doneData)
{
   if (done == NULL) {
      return result;
   }
   done(doneData, result);
   return DISKLIBERR_ASYNC;
}

DiskLibError
SingleRW(DiskLibHandle handle, bool read, uint64_t startSector, uint64_t numSectors,
         void *buffer, DiskLibDoneFunc done, void *doneData)
{
   if (!DiskLib_IsInitialized()) {
      return Answer(DiskLib_MakeError(DISKLIBERR_NOINIT, 0), done, doneData);
   }
   if (buffer == NULL) {
      return Answer(DiskLib_MakeError(DISKLIBERR_INVAL, 0), done, doneData);
   }
   struct iovec entry;
   IOVector iov;
   IOV_Init(&iov, &entry, startSector, numSectors, DISKLIB_SECTOR_SIZE, buffer, read);
   /* The entry is the caller's: no separate array goes with this vector. */
   iov.allocEntries = NULL;
   return DiskLib_RWv(handle, &iov, done, doneData);
}

/* The geometry a foreign disk's header leaves out, computed and kept in the database. */
DiskLibError
CorrectForeignGeometry(DiskLibHandle handle)
{
   uint32_t type = 0;
   DiskLibError err = DiskLib_GetBaseExtentType(handle, &type);
   if (DISKLIB_FAILED(err) || (type != DISK_EXTENT_VPC_SPARSE && type != DISK_EXTENT_VPC_FLAT)) {
      return DISKLIBERR_SUCCESS;
   }
   uint8_t *sector0 = static_cast<uint8_t *>(Util_SafeCalloc(1, DISKLIB_SECTOR_SIZE));
   DiskLibInfo *info = NULL;
   char *adapterWord = NULL;
   err = DiskLib_Read(handle, 0, 1, sector0, NULL, NULL);
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_GetInfo(handle, &info);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      err = DiskLib_DBGet(handle, "adapterType", &adapterWord);
   }
   if (DISKLIB_SUCCEEDED(err)) {
      uint32_t adapter = adapterWord != NULL ? DiskLib_AdapterTypeFromString(adapterWord) : 0;
      DiskGeometry geometry = {};
      if (DiskGeo_FromCapacity(adapter, info->capacity, &geometry)) {
         err = DiskLib_SetGeometry(handle, &geometry, false);
      } else {
         Log("DISKLIB-LIB   : Cannot compute geometry of VPC disk -- bad capacity?\n");
      }
      DiskGeometry bios = {};
      if (DISKLIB_SUCCEEDED(err)) {
         if (Partition_GuessGeometry(sector0, info->capacity, &bios) == 0) {
            err = DiskLib_SetGeometry(handle, &bios, true);
         } else {
            Log("DISKLIB-LIB   : Cannot guess geometry of VPC disk -- not partitioned?\n");
         }
      }
   }
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Unable to correct VPC geometry: %s (%d).\n", DiskLib_Err2String(err),
          (int)err);
   }
   free(adapterWord);
   DiskLib_FreeInfo(info);
   free(sector0);
   return err;
}

}  // namespace

DiskLibError
DiskLib_Open(const char *fileName, uint32_t openFlags, KeySafeUserRing *keyRing,
             DiskLibHandle *handleOut)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (fileName == NULL || handleOut == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   *handleOut = NULL;
   if ((openFlags & DISKLIB_OPEN_INFO_ONLY) != 0) {
      openFlags |= DISKLIB_OPEN_BUFFERED;
   }
   DiskChain *chain = NULL;
   DiskLibError err = DiskChain_Ops_Chain.open(fileName, openFlags, sizeof(DiskLibHandleStruct),
                                               keyRing, &chain);
   DiskLibHandle handle = NULL;
   if (DISKLIB_SUCCEEDED(err)) {
      handle = static_cast<DiskLibHandle>(DiskChain_ClientArea(chain));
      memset(handle, 0, sizeof *handle);
      handle->chain = chain;
      handle->openFlags = openFlags;
      DiskLib_AddHandle(handle);
      DiskLib_InitRequestPool(handle);
   }
   const bool forIO = (openFlags & DISKLIB_OPEN_INFO_ONLY) == 0;
   if (DISKLIB_SUCCEEDED(err) && forIO) {
      err = DeviceCheckPartitions(handle);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Sanity check failed!\n");
      } else if (DiskLib_Options()->dataCacheMaxSize != 0) {
         DataCacheParams params;
         DataCache_ParamsFromOptions(DiskLib_Options(), &params);
         /* A cache that cannot start only costs speed: the disk works without one. */
         (void)DataCache_Init(handle, &params);
      }
   }
   /* The correction writes the database: a read-only open leaves the disk as it is. */
   if (DISKLIB_SUCCEEDED(err) && forIO && (openFlags & DISKLIB_OPEN_READ_ONLY) == 0) {
      err = CorrectForeignGeometry(handle);
   }
   if (DISKLIB_SUCCEEDED(err) && forIO) {
      err = DiskLib_SanOpenHierarchy(handle);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Opening COW hierarchy failed!\n");
      }
   }
   if (DISKLIB_FAILED(err)) {
      if (handle != NULL) {
         DiskLib_Close(handle);
      }
      Log("DISKLIB-LIB   : Failed to open '%s' with flags %#x (%s).\n", fileName, openFlags,
          DiskLib_Err2String(err));
      return err;
   }
   if (forIO) {
      Log("DISKLIB-LIB   : Opened \"%s\" (flags %#x).\n", fileName, openFlags);
   }
   *handleOut = handle;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_Close(DiskLibHandle handle)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   /* Nothing a closing hierarchy answers can keep the handle open. */
   (void)DiskLib_SanCloseHierarchy(handle);
   DiskLib_FreeHandleResources(handle);
   DiskLib_RemoveHandle(handle);
   DiskChain *chain = handle->chain;
   DiskLibError err = DiskChain_Ops(chain)->close(chain);
   if (DISKLIB_FAILED(err)) {
      Log("DISKLIB-LIB   : Failed to close handle \"%p\".\n", (void *)handle);
   }
   return err;
}

DiskLibError
DiskLib_Read(DiskLibHandle handle, uint64_t startSector, uint64_t numSectors, void *buffer,
             DiskLibDoneFunc done, void *doneData)
{
   return SingleRW(handle, true, startSector, numSectors, buffer, done, doneData);
}

DiskLibError
DiskLib_Write(DiskLibHandle handle, uint64_t startSector, uint64_t numSectors,
              const void *buffer, DiskLibDoneFunc done, void *doneData)
{
   /* A write only reads the buffer; the vector type has no read-only entries. */
   return SingleRW(handle, false, startSector, numSectors, const_cast<void *>(buffer), done,
                   doneData);
}

DiskLibError
DiskLib_RWv(DiskLibHandle handle, IOVector *iov, DiskLibDoneFunc done, void *doneData)
{
   uint32_t ioId = DiskLib_NextIOId();
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IOVIsValid(iov) || !DiskLib_IsValidHandle(handle)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   if (iov->numSectors == 0) {
      return Answer(DISKLIBERR_SUCCESS, done, doneData);
   }
   /* A request past the end would reach beyond the last extent. */
   if (iov->startSector > handle->chain->capacity ||
       iov->numSectors > handle->chain->capacity - iov->startSector) {
      return Answer(DiskLib_MakeError(DISKLIBERR_OUTOFRANGE, 0), done, doneData);
   }

   DiskLibError result = DISKLIBERR_ASYNC;
   DiskLibRequest *request = static_cast<DiskLibRequest *>(PoolCtx_Alloc(&handle->requestPool));
   request->done = done;
   request->doneData = doneData;
   request->ioId = ioId;
   request->handle = handle;
   IOV_DuplicateStatic(iov, kInlineEntries, request->entries, &request->iov);
   DiskLibCompletion_Init(&request->completion, iov->numBytes, RequestDone, request);
   request->resultWord = done == NULL ? &result : NULL;

   DiskLibError err = handle->dataCache != NULL
                         ? DataCache_RWv(handle, &request->iov, &request->completion)
                         : DiskChain_Ops(handle->chain)
                              ->asyncIO(handle->chain, &request->iov, &request->completion);
   if (err != DISKLIBERR_ASYNC) {
      Log("DISKLIB-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", (int)ioId, (int)err,
          (int)DISKLIB_ERROR_KIND(err), "");
      free(request->iov.allocEntries);
      PoolCtx_Free(request);
      return Answer(err, done, doneData);
   }
   if (done != NULL) {
      return DISKLIBERR_ASYNC;
   }
   /*
    * Waits only for an answer still to come: a drain also writes the
    * tables a delayed write policy holds back, which would turn every
    * synchronous request into a table write and a sync.
    */
   if (result == DISKLIBERR_ASYNC) {
      DiskLibError drained = DiskLib_Drain(handle);
      VERIFY(DISKLIB_SUCCEEDED(drained));
   }
   if (result == DISKLIBERR_ASYNC) {
      Log("DISKLIB-LIB   : no answer. numBytes didn't reach 0. Dumping iov.\n");
      DiskLib_DumpIOV(iov);
      NOT_REACHED();
   }
   return result;
}

DiskLibError
DiskLib_Drain(DiskLibHandle handle)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle)) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   DiskChain_Ops(handle->chain)->drain(handle->chain);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
DiskLib_SetMode(DiskLibHandle handle, uint32_t mode)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle) || mode > 3) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskChain_Ops(handle->chain)->setMode(handle->chain, mode);
}

DiskLibError
DiskLib_GetFragmentation(DiskLibHandle handle, uint32_t *percent)
{
   if (!DiskLib_IsInitialized()) {
      return DiskLib_MakeError(DISKLIBERR_NOINIT, 0);
   }
   if (!DiskLib_IsValidHandle(handle) || percent == NULL) {
      return DiskLib_MakeError(DISKLIBERR_INVAL, 0);
   }
   return DiskChain_Ops(handle->chain)->getFragmentation(handle->chain, percent);
}
