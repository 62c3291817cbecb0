/*
 * dataCacheStandIn.cpp --
 *
 *    The data cache's entry points while the cache itself is not in this
 *    build: a start that fails, so disks work without a cache, and an end
 *    that leaves the handle without one.
 */

#include "diskLibDataCache.h"
#include "panic.h"

void
DataCache_ParamsFromOptions(const DiskLibOptions *options, DataCacheParams *params)
{
   ASSERT(options != NULL && params != NULL);
   params->maxSize = options->dataCacheMaxSize;
   params->pageSize = options->dataCachePageSize;
   params->minReadAhead = options->dataCacheMinReadAheadSize;
   params->maxReadAhead = options->dataCacheMaxReadAheadSize;
   params->maxSeqReadAhead = options->dataCacheMaxSeqRA;
   params->maxReadAheadBusy = options->dataCacheMaxRABusyCnt;
   params->seqThreshold = options->dataCacheSeqThreshold;
   params->useExtraReadAhead = options->dataCacheUseExtraRA;
   params->updateFrequency = options->dataCacheUpdateFrequency;
}

DiskLibError
DataCache_Init(DiskLibHandle handle, DataCacheParams *)
{
   ASSERT(handle != NULL && handle->dataCache == NULL);
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

void
DataCache_Exit(DiskLibHandle handle)
{
   ASSERT(handle != NULL);
   handle->dataCache = NULL;
}

DiskLibError
DataCache_RWv(DiskLibHandle, IOVector *, struct DiskLibCompletion *)
{
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}
