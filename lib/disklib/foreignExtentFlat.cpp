/*
 * foreignExtentFlat.cpp --
 *
 *    The "vpcFlat" extent kind: a fixed foreign virtual-PC image, the
 *    disk's sectors from the start of the file and the footer in its last
 *    512 bytes.  Read only.
 */

#include <stdlib.h>
#include <string.h>

#include "diskLibExtent.h"
#include "foreignVpcInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Opens a fixed image and serves its sectors at the same offsets in the file. VpcFlatOpen works in
// steps, first the file, then the footer, then a size check, and Release undoes whatever was
// reached. VpcFlatAsyncIO turns writes back and passes reads on; VpcFlatDirectIO then queues one
// file transfer and leaves the completion to its token.
const char kPrefix[] = "DISKLIB-VPCFLAT:";

// The common part must come first: the same address is used as DiskExtent, VpcExtentCommon and
// VpcFlatExtent.
struct VpcFlatExtent {
   VpcExtentCommon common;
   VpcHeader footer;
};

VpcFlatExtent *
Get(DiskExtent *extent)
{
   ASSERT(DiskExtent_Ops(extent) == &VpcFlatExtent_Ops);
   return reinterpret_cast<VpcFlatExtent *>(extent);
}

// Serves both close and a failed open, hence the test for a missing handle. The record goes last
// because the other pointers are read from it.
void
Release(VpcFlatExtent *vf)
{
   if (vf->common.handle != NULL) {
      AIOMgr_Close(vf->common.handle);
   }
   VpcHeaderFree(&vf->footer);
   free(vf->common.fileName);
   DiskExtent_Free(reinterpret_cast<DiskExtent *>(vf));
}

DiskLibError
VpcFlatOpen(uint32_t openFlags, uint32_t, const char *location,
            const char *descriptorDirectory, size_t clientAreaSize, uint64_t, uint64_t,
            DiskLibDataKey *dataKey, DiskExtent **extent)
{
   ASSERT(location != NULL && extent != NULL && clientAreaSize >= 1);
   ASSERT((openFlags & DISKLIB_OPEN_LOCK) == 0 && dataKey == NULL);
   *extent = NULL;
   VpcExtentCommon *vc = NULL;
   DiskLibError err = VpcExtentStart(&VpcFlatExtent_Ops, sizeof(VpcFlatExtent), kPrefix,
                                     openFlags, location, descriptorDirectory, clientAreaSize,
                                     &vc);
   // VpcExtentStart logs its own failures and hands over no record, so there is nothing to log or
   // release here. Later failures take the shared exit below.
   if (DISKLIB_FAILED(err)) {
      return err;
   }
   VpcFlatExtent *vf = reinterpret_cast<VpcFlatExtent *>(vc);
   const char *reason = NULL;
   err = VpcExtentLoadHeader(vc, VpcLoadFlatFooter, &vf->footer, &reason);
   if (DISKLIB_SUCCEEDED(err)) {
      uint64_t fileSize = 0;
      AIOMgrError ae = AIOMgr_GetSize(vc->handle, &fileSize);
      if (ae != AIOMGR_SUCCESS) {
         // A file of 1049088 bytes has room for (1049088 - 512) / 512 = 2048 sectors, so a
         // capacity of 2049 is refused. The subtraction relies on the footer loader having
         // rejected files shorter than a footer.
         err = DiskLib_MakeError(DISKLIBERR_IOMGR, ae);
      } else if (vc->capacity > (fileSize - VPC_FOOTER_SIZE) / DISKLIB_SECTOR_SIZE) {
         /* The data lies in front of the footer: a larger capacity is not in the file. */
         err = DiskLib_MakeError(DISKLIBERR_INVALIDDISK, 0);
         reason = "Disk larger than its file.";
      }
   }
   if (DISKLIB_FAILED(err)) {
      // Logging comes before Release, which frees the file name that the line prints.
      VpcLogOpenFailure(kPrefix, vc->fileName, location, err, reason);
      Release(vf);
      return err;
   }
   *extent = reinterpret_cast<DiskExtent *>(vf);
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VpcFlatClose(DiskExtent *extent)
{
   Release(Get(extent));
   return DISKLIBERR_SUCCESS;
}

DiskLibError
VpcFlatAsyncIO(DiskExtent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
               DiskLibCompletion *completion, void *hook)
{
   Get(extent);
   ASSERT(iov != NULL && completion != NULL);
   // Writes have to stop here, because VpcFlatDirectIO does not look at the direction of a
   // request.
   if (!iov->read) {
      return VpcRefuseWrite(iov, completion);
   }
   return DiskExtent_HeldAsyncIO(extent, link, chain, iov, completion, hook);
}

DiskLibError
VpcFlatDirectIO(DiskExtent *extent, DiskChain *, IOVector *iov, DiskLibCompletion *completion)
{
   VpcFlatExtent *vf = Get(extent);
   ASSERT(iov != NULL && completion != NULL && iov->numBytes != 0);
   DiskLibIOToken *token = DiskLibIOToken_Create(completion, iov->numBytes);
   // Disk sector 8 is read from byte 8 * 512 = 4096; no translation is needed.
   AIOMgrError ae = AIOMgr_Queue(vf->common.handle, iov->entries, iov->numEntries, 0,
                                 iov->startSector * DISKLIB_SECTOR_SIZE, iov->numBytes, 0,
                                 DiskLibIOToken_Done, token);
   // The function reports ASYNC whatever happens next, so the queue call must have promised a
   // callback, or the request would wait forever.
   VERIFY(AIOMGR_ERROR_KIND(ae) == AIOMGR_KIND_ASYNC);
   return DISKLIBERR_ASYNC;
}

}  // namespace

// Positional, in the order of DiskExtentOps. The Vpc entries are shared with the sparse kind and
// work on the common part of the record.
const DiskExtentOps VpcFlatExtent_Ops = {
   "vpcFlat",
   VpcFlatOpen,
   VpcFlatClose,
   VpcFlatAsyncIO,
   VpcFlatDirectIO,
   DiskExtentDefault_CheckCreateParams,
   DiskExtentDefault_CreateSpaceNeeded,
   DiskExtentDefault_Create,
   DiskExtentDefault_MakeCreateLine,
   DiskExtentDefault_GetLineArgs,
   DiskExtentDefault_GetCreateSize,
   VpcExtentGetInfo,
   VpcExtentSetInfo,
   DiskExtentDefault_GetFragmentation,
   DiskExtentDefault_Defragment,
   DiskExtentDefault_Shrink,
   DiskExtentDefault_GetSize,
   DiskExtentDefault_Check,
   DiskExtentDefault_Repair,
   DiskExtentDefault_FreeCheckResult,
   VpcExtentGetDDB,
   DiskExtentDefault_SetDDB,
   VpcExtentDrain,
   DiskExtentDefault_SetMode,
   DiskExtentDefault_IdleFlush,
   VpcExtentGetAllocationBitmap,
};
