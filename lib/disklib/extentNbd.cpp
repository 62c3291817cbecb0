/*
 * extentNbd.cpp --
 *
 *    The "nbd" extent kind: a disk that a network block device server
 *    offers, reached through the network block device client.  The extent
 *    holds every sector of its range; each transfer is one client call, and
 *    the client's codes become the library's errors (NBD carrying the code,
 *    or the library error the client stored).
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibNetwork.h"
#include "nbdClient.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Serves a remote disk through one client connection, which NbdOpen stores in the extent record
// and NbdClose gives back. The record is made only after the client has connected, so a failed
// open leaves no extent behind. Transfers are finished inside NbdDirectIO, yet their outcome
// reaches the caller through an I/O token and not through the return value. Information and
// descriptor queries are answered from the disk data captured at open.
struct NbdExtent {
   // Must stay the first member, because the record is cast to and from DiskExtent.
   DiskLevelHeader header;
   NbdConnection *connection;
   NbdDiskInfo diskInfo;
   // Private copy, freed on close. NbdSetInfo may replace it, which changes the reported name but
   // not the connection.
   char *location;
};

NbdExtent *
Nbd(DiskExtent *extent)
{
   // The operations table identifies the record's type, so it is checked before the cast.
   ASSERT(DiskExtent_Ops(extent) == &NbdExtent_Ops);
   return reinterpret_cast<NbdExtent *>(extent);
}

/* The library's answer for a client code of open or close. */
DiskLibError
ClientResult(NbdError code, DiskLibError stored)
{
   if (code == NBD_ERR_SUCCESS) {
      return DISKLIBERR_SUCCESS;
   }
   // Here the client's code says only that the real error is in the stored one, which must
   // therefore be a failure and is passed on unchanged.
   if (code == NBD_ERR_DISKLIB) {
      ASSERT(DISKLIB_FAILED(stored));
      return stored;
   }
   return DiskLib_MakeError(DISKLIBERR_NBD, code);
}

DiskLibError
NbdOpen(uint32_t openFlags, uint32_t, const char *location, const char *descriptorDirectory,
        size_t clientAreaSize, uint64_t startSector, uint64_t numSectors,
        DiskLibDataKey *dataKey, DiskExtent **extent)
{
   ASSERT(location != NULL && descriptorDirectory != NULL && extent != NULL);
   // The disk is opened whole and without a data key; a start or length other than 0 is not
   // supported.
   if (dataKey != NULL || startSector != 0 || numSectors != 0) {
      NOT_IMPLEMENTED();
   }
   *extent = NULL;
   NbdConnection *connection = NULL;
   NbdDiskInfo info = {};
   DiskLibError stored = DISKLIBERR_SUCCESS;
   NbdError code = NbdClient_Open(location, 0, openFlags, &connection, &info, &stored);
   // No record exists yet, so this path can return at once, with the caller's extent pointer still
   // NULL.
   if (code != NBD_ERR_SUCCESS) {
      return ClientResult(code, stored);
   }
   NbdExtent *nbd = reinterpret_cast<NbdExtent *>(
      DiskExtent_Alloc(&NbdExtent_Ops, sizeof(NbdExtent), clientAreaSize));
   nbd->connection = connection;
   nbd->diskInfo = info;
   nbd->location = UTIL_STRDUP(location);
   *extent = reinterpret_cast<DiskExtent *>(nbd);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
NbdClose(DiskExtent *extent)
{
   NbdExtent *nbd = Nbd(extent);
   DiskLibError stored = DISKLIBERR_SUCCESS;
   // The result is held back until the record is freed. The extent is gone even when the client
   // reports an error, so it must not be closed a second time.
   NbdError code = NbdClient_Close(nbd->connection, &stored);
   free(nbd->location);
   DiskExtent_Free(extent);
   return ClientResult(code, stored);
}

DiskLibError
NbdDirectIO(DiskExtent *extent, DiskChain *, IOVector *iov, DiskLibCompletion *completion)
{
   NbdExtent *nbd = Nbd(extent);
   ASSERT(iov != NULL && completion != NULL && iov->numBytes != 0);
   DiskLibIOToken *token = DiskLibIOToken_Create(completion, iov->numBytes);
   DiskLibError stored = DISKLIBERR_SUCCESS;
   NbdError code = iov->read ? NbdClient_Read(nbd->connection, iov->startSector, iov->entries,
                                              iov->numEntries, &stored)
                             : NbdClient_Write(nbd->connection, iov->startSector, iov->entries,
                                               iov->numEntries, &stored);
   AIOMgrError result = AIOMGR_SUCCESS;
   // An I/O manager error wrapped by the library is unwrapped first: the shift by 8 drops the kind
   // and leaves the I/O manager's own code for the token.
   if (code == NBD_ERR_DISKLIB && DISKLIB_ERROR_KIND(stored) == DISKLIBERR_IOMGR) {
      result = stored >> 8;
   } else if (code != NBD_ERR_SUCCESS) {
      /* Reported by the library as NBD carrying the I/O manager's code. */
      result = AIOMgr_MakeError(6, code);
   }
   DiskLibIOToken_Done(token, 0, result == AIOMGR_SUCCESS ? iov->numBytes : 0, result);
   // Returned after a failed transfer as well, since the token has already carried the error and a
   // second report would complete the request twice.
   return DISKLIBERR_ASYNC;
}

/* A disk of this kind cannot be made here: its server makes it. */
DiskLibError
NbdCheckCreateParams(const DiskLibExtentCreateParam *)
{
   return DiskLib_MakeError(DISKLIBERR_NOTSUPPORTED, 0);
}

DiskLibError
NbdGetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   NbdExtent *nbd = Nbd(extent);
   ASSERT(info != NULL);
   *info = DiskExtentInfo_New(nbd->location, (uint64_t)(int64_t)nbd->diskInfo.capacity,
                              nbd->diskInfo.byteSize, DISK_EXTENT_NBD);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
NbdSetInfo(DiskExtent *extent, const DiskExtentInfo *info)
{
   NbdExtent *nbd = Nbd(extent);
   ASSERT(info != NULL && info->fileName != NULL);
   // Copied before the old name is freed, so the call also works when the new name points at the
   // stored one.
   char *copy = UTIL_STRDUP(info->fileName);
   free(nbd->location);
   nbd->location = copy;
   return DISKLIBERR_SUCCESS;
}

DiskLibError
NbdGetDDB(DiskExtent *extent, LegacyDiskValues **values)
{
   NbdExtent *nbd = Nbd(extent);
   ASSERT(values != NULL);
   LegacyDiskValues *v = static_cast<LegacyDiskValues *>(Util_SafeCalloc(1, sizeof *v));
   // The descriptor gets the legacy capacity, while NbdGetInfo reports the full capacity field.
   uint64_t capacity = (uint64_t)(int64_t)nbd->diskInfo.legacyCapacity;
   v->numDisks = 1;
   v->diskNum = 0;
   v->capacity = capacity;
   v->singleFileSize = capacity;
   v->generation = 1;
   v->toolsVersion = 1;
   v->virtualHWVersion = 4;
   v->adapterType = DISK_ADAPTER_BUSLOGIC;
   v->isChild = 0;
   v->cylinders = nbd->diskInfo.cylinders;
   v->heads = nbd->diskInfo.heads;
   v->sectors = nbd->diskInfo.sectors;
   *values = v;
   return DISKLIBERR_SUCCESS;
}

}  // namespace

// A name matches when a colon follows its first at sign: "a@b:1" does, "a:b@c" does not, and NULL
// gives false.
bool
DiskLib_IsNbdName(const char *name)
{
   const char *at = name != NULL ? strchr(name, '@') : NULL;
   return at != NULL && strchr(at, ':') != NULL;
}

// The initializers are positional, so their order must follow the members of DiskExtentOps.
const DiskExtentOps NbdExtent_Ops = {
   "nbd",
   NbdOpen,
   NbdClose,
   DiskExtent_HeldAsyncIO,
   NbdDirectIO,
   NbdCheckCreateParams,
   DiskExtentDefault_CreateSpaceNeeded,
   DiskExtentDefault_Create,
   DiskExtentDefault_MakeCreateLine,
   DiskExtentDefault_GetLineArgs,
   DiskExtentDefault_GetCreateSize,
   NbdGetInfo,
   NbdSetInfo,
   DiskExtentDefault_GetFragmentation,
   DiskExtentDefault_Defragment,
   DiskExtentDefault_Shrink,
   DiskExtentDefault_GetSize,
   DiskExtentDefault_Check,
   DiskExtentDefault_Repair,
   DiskExtentDefault_FreeCheckResult,
   NbdGetDDB,
   DiskExtentDefault_SetDDB,
   DiskExtentDefault_Drain,
   DiskExtentDefault_SetMode,
   DiskExtentDefault_IdleFlush,
   DiskExtentDefault_GetAllocationBitmap,
};
