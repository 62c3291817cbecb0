/*
 * diskLib.cpp --
 *
 *    The library's process-wide state: its reference-counted start and
 *    stop, the options, the list of open disks under the library's one
 *    mutex, the shared zero buffer and the small counters and names the
 *    levels share.
 */

#include <stdlib.h>
#include <string.h>

#include "aiomgr.h"
#include "diskLib.h"
#include "diskLibDataCache.h"
#include "diskLibLevels.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "sync.h"

const DiskLibOptions DiskLib_DefaultOptions = {
   /* flatAllocWriteSize */ 128,
   /* createSpaceSafetyMargin */ 8192,
   /* defaultEmbeddedDescSize */ 20,
   /* twoGBSparseExtentSize */ 0x3FF800,
   /* twoGBFlatExtentSize */ 0x3FFE00,
   /* defaultGTEsPerGT */ 512,
   /* gtCacheMode */ 0,
   /* gtCacheSize */ 0,
   /* bufferedAioMgr */ "Simple",
   /* unbufferedAioMgr */ "Unbuf",
   /* tmpShrinkDefragExtension */ ".dfgshkgrw-tmp",
   /* altTmpDirectory */ ".",
   /* diskLocking */ true,
   /* redundantGrainMetadata */ true,
   /* maxUnsyncedWrites */ 64,
   /* disableSparseChecker */ false,
   /* ignorePermissions */ false,
   /* traceLevel */ 0,
   /* dataCachePageSize */ 8,
   /* dataCacheMinReadAheadSize */ 0,
   /* dataCacheMaxReadAheadSize */ 512,
   /* dataCacheMaxSeqRA */ 0,
   /* dataCacheMaxRABusyCnt */ 4,
   /* dataCacheUseExtraRA */ 1,
   /* dataCacheSeqThreshold */ 8,
   /* dataCacheMaxSize */ 2048,
   /* dataCacheUpdateFrequency */ 10000,
   /* bufferedMigrate */ 1,
   /* gtWritePolicy */ 0,
   /* rgtWritePolicy */ 0,
   /* maxChangesBeforeFlush */ 5,
   /* bigJobGTWritePolicy */ 1,
   /* bigJobRGTWritePolicy */ 1,
   /* bigJobMaxChangesBeforeFlush */ 1000,
   /* bigJobMaxDirtyGTEs */ 1000,
   /* grainCoalescing */ true,
   /* maxNumGrainsCoalesced */ 10,
   /* sparseRFPWriteSizeThreshold */ 32,
   /* copyChunk */ 128,
   /* dataCipherName */ "AES-128",
   /* sparseSplitStress */ 0,
   /* legacyCheckerTolerateHoles */ true,
   /* redoGrainSize */ 128,
   /* sparseOpenForceCheck */ false,
};

namespace {

struct LibState {
   uint32_t initCount;
   DiskLibHandle openDisks;
   SyncMutex lock;
   DiskLibOptions options;
   bool optionsSet;        // options hold the defaults or what a caller set
   const uint8_t *zeroBuffer;
   uint32_t nextIOId;
   char failedFileName[DISKLIB_FAILED_FILE_NAME_SIZE];
};

LibState gLib;

/* The options start from the defaults the first time anyone looks at them and
 * then stay the process's: a host's setup may fill them in before the first
 * init, and an init after a full exit keeps them. */
DiskLibOptions *
LibOptions()
{
   if (!gLib.optionsSet) {
      gLib.options = DiskLib_DefaultOptions;
      gLib.optionsSet = true;
   }
   return &gLib.options;
}

alignas(4096) const uint8_t gZeroArea[DISKLIB_ZERO_BUFFER_SIZE] = {};

}  // namespace

bool
DiskLib_Init(void)
{
   if (gLib.initCount++ != 0) {
      return true;
   }
   LibOptions();
   if (!SyncMutex_Init(&gLib.lock, NULL)) {
      return false;
   }
   bool aioOk = AIOMgr_Init();
   if (gLib.zeroBuffer == NULL) {
      gLib.zeroBuffer = gZeroArea;
   }
   return aioOk;
}

void
DiskLib_Exit(void)
{
   if (gLib.initCount == 0) {
      Warning("DiskLib_Exit called on uninitialized DiskLib\n");
      return;
   }
   if (--gLib.initCount != 0) {
      return;
   }
   while (gLib.openDisks != NULL) {
      DiskLibHandle handle = gLib.openDisks;
      gLib.openDisks = handle->next;
      /* The handle lives in the chain's client area: it goes with the chain. */
      DiskLib_FreeHandleResources(handle);
      DiskChain *chain = handle->chain;
      DiskLibError err = DiskChain_Ops(chain)->close(chain);
      if (DISKLIB_FAILED(err)) {
         Log("DISKLIB-LIB   : Failed to close a disk: %s (%d).\n", DiskLib_Err2String(err),
             (int)err);
      }
   }
   AIOMgr_Exit();
   SyncMutex_Destroy(&gLib.lock);
   DiskLevel_ResetOps();
}

bool
DiskLib_IsInitialized(void)
{
   return gLib.initCount != 0;
}

DiskLibOptions *
DiskLib_Options(void)
{
   return LibOptions();
}

bool
DiskLib_IsValidHandle(DiskLibHandle handle)
{
   if (gLib.initCount == 0) {
      return false;
   }
   SyncMutex_Lock(&gLib.lock);
   bool found = false;
   for (DiskLibHandle h = gLib.openDisks; h != NULL; h = h->next) {
      if (h == handle) {
         found = DiskLevel_IsValid(h->chain, DISKLEVEL_CHAIN);
         break;
      }
   }
   SyncMutex_Unlock(&gLib.lock);
   return found;
}

void
DiskLib_AddHandle(DiskLibHandle handle)
{
   ASSERT(handle != NULL);
   SyncMutex_Lock(&gLib.lock);
   handle->next = gLib.openDisks;
   gLib.openDisks = handle;
   SyncMutex_Unlock(&gLib.lock);
}

void
DiskLib_RemoveHandle(DiskLibHandle handle)
{
   SyncMutex_Lock(&gLib.lock);
   DiskLibHandle *link = &gLib.openDisks;
   while (*link != NULL && *link != handle) {
      link = &(*link)->next;
   }
   bool found = *link != NULL;
   if (found) {
      *link = handle->next;
      handle->next = NULL;
   }
   SyncMutex_Unlock(&gLib.lock);
   ASSERT(found);
}

void
DiskLib_IdleFlushAll(void)
{
   if (gLib.initCount == 0) {
      return;
   }
   SyncMutex_Lock(&gLib.lock);
   for (DiskLibHandle h = gLib.openDisks; h != NULL; h = h->next) {
      DiskChain_Ops(h->chain)->idleFlush(h->chain);
   }
   SyncMutex_Unlock(&gLib.lock);
}

void
DiskLib_InitRequestPool(DiskLibHandle handle)
{
   PoolCtx_Init(&handle->requestPool, DISKLIB_REQUEST_SIZE);
}

void
DiskLib_FreeHandleResources(DiskLibHandle handle)
{
   if (handle->dataCache != NULL) {
      DataCache_Exit(handle);
      ASSERT(handle->dataCache == NULL);
   }
   PoolCtx_Reset(&handle->requestPool);
}

uint32_t
DiskLib_NextIOId(void)
{
   return gLib.nextIOId++;
}

const uint8_t *
DiskLib_ZeroBuffer(void)
{
   return gLib.zeroBuffer;
}

void
DiskLib_SetFailedFileName(const char *fileName)
{
   /* A name longer than the buffer is cut, never a reason to stop. */
   Str_Snprintf(gLib.failedFileName, sizeof gLib.failedFileName, "%s",
                fileName != NULL ? fileName : "");
}

const char *
DiskLib_GetFailedFileName(void)
{
   return gLib.failedFileName;
}
