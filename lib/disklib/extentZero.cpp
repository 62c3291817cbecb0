/*
 * extentZero.cpp --
 *
 *    The "Zero" extent kind: a run of sectors without storage.  Reads fill
 *    the caller's buffers with zeros and writes are dropped; both complete
 *    inside directIO.
 */

#include <string.h>
#include <sys/uio.h>

#include "diskLibExtent.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Implements an extent whose record is just the common header, with no file or other state behind
// it. Opening therefore ignores its arguments apart from the client area size and the result
// pointer. ZeroDirectIO settles a request on the spot and signals the completion before it
// returns, so a caller must be ready for its completion to run inside the call.
DiskLibError
ZeroOpen(uint32_t, uint32_t, const char *, const char *, size_t clientAreaSize, uint64_t,
         uint64_t, DiskLibDataKey *, DiskExtent **extent)
{
   ASSERT(extent != NULL);
   *extent = DiskExtent_Alloc(&ZeroExtent_Ops, sizeof(DiskLevelHeader), clientAreaSize);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ZeroClose(DiskExtent *extent)
{
   DiskLevel_Check(extent, DISKLEVEL_EXTENT);
   DiskExtent_Free(extent);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
ZeroDirectIO(DiskExtent *extent, DiskChain *, IOVector *iov, DiskLibCompletion *completion)
{
   DiskLevel_Check(extent, DISKLEVEL_EXTENT);
   ASSERT(iov != NULL && completion != NULL);
   if (iov->read) {
      for (uint32_t i = 0; i < iov->numEntries; i++) {
         // An entry may lack an address only if its length is zero.
         ASSERT(iov->entries[i].iov_base != NULL || iov->entries[i].iov_len == 0);
         memset(iov->entries[i].iov_base, 0, iov->entries[i].iov_len);
      }
   } else {
      // Nothing is kept, so a later read of these sectors still gives zeros.
      Log("Writing to Zero extent!\n");
   }
   // Reads and writes alike report the full byte count as done; ASYNC then tells the caller that
   // the result went through the completion.
   DiskLibCompletion_Done(completion, iov->numBytes, DISKLIBERR_SUCCESS);
   return DISKLIBERR_ASYNC;
}

// The line consists of the keyword alone, with no size or file name. The text is a fresh copy
// handed to the caller.
DiskLibError
ZeroMakeCreateLine(const DiskLibExtentCreateParam *, const char *, char **text)
{
   ASSERT(text != NULL);
   *text = UTIL_STRDUP("ZERO\n");
   return DISKLIBERR_SUCCESS;
}

// With no file behind the extent, the name is NULL and both sizes are 0.
DiskLibError
ZeroGetInfo(DiskExtent *extent, DiskExtentInfo **info)
{
   DiskLevel_Check(extent, DISKLEVEL_EXTENT);
   ASSERT(info != NULL);
   *info = DiskExtentInfo_New(NULL, 0, 0, DISK_EXTENT_ZERO);
   return DISKLIBERR_SUCCESS;
}

}  // namespace

const DiskExtentOps ZeroExtent_Ops = {
   "Zero",
   ZeroOpen,
   ZeroClose,
   DiskExtent_HeldAsyncIO,
   ZeroDirectIO,
   DiskExtentDefault_CheckCreateParams,
   DiskExtentDefault_CreateSpaceNeeded,
   DiskExtentDefault_Create,
   ZeroMakeCreateLine,
   DiskExtentDefault_GetLineArgs,
   DiskExtentDefault_GetCreateSize,
   ZeroGetInfo,
   DiskExtentDefault_SetInfo,
   DiskExtentDefault_GetFragmentation,
   DiskExtentDefault_Defragment,
   DiskExtentDefault_Shrink,
   DiskExtentDefault_GetSize,
   DiskExtentDefault_Check,
   DiskExtentDefault_Repair,
   DiskExtentDefault_FreeCheckResult,
   DiskExtentDefault_GetDDB,
   DiskExtentDefault_SetDDB,
   DiskExtentDefault_Drain,
   DiskExtentDefault_SetMode,
   DiskExtentDefault_IdleFlush,
   DiskExtentDefault_GetAllocationBitmap,
};
