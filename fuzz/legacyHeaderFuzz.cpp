/*
 * A legacy copy-on-write image with a damaged header, root or tables is
 * loaded as an open would, checked, repaired when the check says it can
 * be, and checked again; then the same bytes go through the sparse
 * extent: an open (which checks every legacy file) and, when it opens, a
 * write of one whole grain that makes its table if needed, a read of it,
 * a close, and a read-only open that must find the file sound.
 *
 * Never a crash, an assertion or a read outside the file; after a repair
 * the second check finds nothing; a file that opened stays sound after a
 * write.  The input is the image itself.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "diskLibCompletion.h"
#include "diskLibExtent.h"
#include "diskLibLegacy.h"
#include "fileIO.h"
#include "diskLibFuzzLog.h"
#include "runtimeHooks.h"

namespace {

/* Check, repair when repairable, check again; the handle is the file's. */
void
CheckAndRepair(const char *path)
{
   AIOMgrHandle *handle = NULL;
   if (AIOMgr_Open(&handle, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                   FILEIO_OPEN, NULL) != AIOMGR_SUCCESS) {
      abort();
   }
   /* As an open would: the header and root, checked against the file. */
   SparseMeta *meta = NULL;
   if (DISKLIB_SUCCEEDED(SparseMeta_Load(handle, 0, &meta))) {
      SparseMeta_Free(meta);
   }
   COWDiskHeader *header = NULL;
   if (DISKLIB_FAILED(COWDHeader_Read(handle, &header)) || header == NULL) {
      AIOMgr_Close(handle);
      return;
   }
   LegacyCheckExtent ext = {"fuzz.rkdk", handle, header, true};
   DiskLibCheckResult result = {};
   LegacyCheckState *state = NULL;
   if (DISKLIB_FAILED(LegacyChecker_Check(&ext, &result, &state))) {
      FuzzFail("the check failed on a readable file");
   }
   if (state != NULL && !result.unrepairable) {
      if (DISKLIB_FAILED(LegacyChecker_Repair(&ext, state))) {
         FuzzFail("repair failed");
      }
      LegacyCheckState *again = NULL;
      DiskLibCheckResult second = {};
      FuzzLog().clear();
      if (DISKLIB_FAILED(LegacyChecker_Check(&ext, &second, &again)) || again != NULL) {
         FuzzFail("the second check found something");
      }
   } else if (state != NULL && DISKLIB_SUCCEEDED(LegacyChecker_Repair(&ext, state))) {
      FuzzFail("an unrepairable state was repaired");
   }
   LegacyChecker_Free(state);
   free(header);
   AIOMgr_Close(handle);
}

bool ioDone;
DiskLibError ioResult;

void
IODone(void *, DiskLibError result)
{
   ioDone = true;
   ioResult = result;
}

DiskLibError
Transfer(DiskExtent *extent, bool read, uint64_t sector, uint64_t sectors, void *buffer)
{
   struct iovec entry;
   IOVector iov;
   IOV_Init(&iov, &entry, sector, sectors, 512, buffer, read);
   DiskLibCompletion completion;
   DiskLibCompletion_Init(&completion, sectors * 512, IODone, NULL);
   ioDone = false;
   SparseExtent_Ops.directIO(extent, NULL, &iov, &completion);
   if (!ioDone) {
      FuzzFail("a transfer did not complete");
   }
   return ioResult;
}

/* An open that succeeds leaves a file that still opens after a whole-grain write. */
void
ThroughExtent(const char *path)
{
   char location[96];
   snprintf(location, sizeof location, "\"%s\"", path);
   DiskExtent *extent = NULL;
   if (DISKLIB_FAILED(SparseExtent_Ops.open(0, 2, location, NULL, 16, 0, 0, NULL, &extent))) {
      return;
   }
   DiskExtentInfo *info = NULL;
   if (DISKLIB_FAILED(SparseExtent_Ops.getInfo(extent, &info))) {
      FuzzFail("no information from an open extent");
   }
   uint64_t grain = info->kindValue, capacity = info->numSectors;
   DiskExtentInfo_Free(info);
   if (grain != 0 && grain <= capacity && grain <= 128) {
      uint64_t sector = (capacity / grain - 1) / 2 * grain;
      size_t bytes = (size_t)grain * 512;
      uint8_t *data = static_cast<uint8_t *>(aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
      uint8_t *back = static_cast<uint8_t *>(aligned_alloc(4096, (bytes + 4095) / 4096 * 4096));
      memset(data, 0x5A, bytes);
      if (DISKLIB_SUCCEEDED(Transfer(extent, false, sector, grain, data)) &&
          (DISKLIB_FAILED(Transfer(extent, true, sector, grain, back)) ||
           memcmp(data, back, bytes) != 0)) {
         FuzzFail("a written grain reads back differently");
      }
      free(data);
      free(back);
   }
   SparseExtent_Ops.close(extent);
   FuzzLog().clear();
   if (DISKLIB_FAILED(SparseExtent_Ops.open(DISKLIB_OPEN_READ_ONLY, 2, location, NULL, 16, 0, 0,
                                            NULL, &extent))) {
      FuzzFail("a file that opened does not open after a write");
   }
   SparseExtent_Ops.close(extent);
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *path = FuzzDiskSetUp("legacyheaderfuzz");
   if (size < sizeof(COWDiskHeader) || size > (256 << 10)) {
      return 0;
   }
   /* The check's work grows with the root's entries; a large root adds time, not paths. */
   uint32_t rootEntries;
   memcpy(&rootEntries, data + 0x18, 4);
   if (rootEntries > 2048) {
      return 0;
   }
   FuzzWriteImage(path, data, size);
   CheckAndRepair(path);
   FuzzLog().clear();
   FuzzWriteImage(path, data, size);
   ThroughExtent(path);
   FuzzLog().clear();
   unlink(path);
   return 0;
}
