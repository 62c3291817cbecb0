/*
 * Foreign virtual-PC images fed arbitrary bytes: the probes answer without
 * reading outside the file, and an image the probes accept either fails to
 * open or opens as a disk whose every read (at the start, at the end and
 * at the first sector of each of the first blocks) completes, with data
 * or with an error, never reading out of bounds or asserting.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "diskLib.h"
#include "diskLibFuzzLog.h"
#include "diskLibCreate.h"
#include "diskLibVpc.h"
#include "fileIO.h"
#include "runtimeHooks.h"

namespace {

/* The shared start, without the data cache: reads go straight to the extents. */
const char *
SetUp()
{
   const char *path = FuzzDiskSetUp("vpcfuzz");
   DiskLib_Options()->dataCacheMaxSize = 0;
   FuzzLog().clear();
   return path;
}

void
ReadSome(DiskLibHandle handle)
{
   DiskLibInfo *info = NULL;
   if (DISKLIB_FAILED(DiskLib_GetInfo(handle, &info))) {
      abort();
   }
   uint64_t capacity = info->capacity;
   DiskLib_FreeInfo(info);
   const uint64_t chunk = 16;
   std::vector<uint8_t> buffer(chunk * 512);
   std::vector<uint64_t> starts = {0};
   if (capacity > chunk) {
      starts.push_back(capacity - chunk);
   }
   for (uint64_t b = 1; b <= 64 && b * VPC_SECTORS_PER_BLOCK < capacity; b++) {
      starts.push_back(b * VPC_SECTORS_PER_BLOCK - 1);
   }
   for (uint64_t s : starts) {
      uint64_t n = capacity - s < chunk ? capacity - s : chunk;
      (void)DiskLib_Read(handle, s, n, buffer.data(), NULL, NULL);
   }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *path = SetUp();
   FuzzWriteImage(path, data, size);

   AIOMgrHandle *file = NULL;
   if (AIOMgr_Open(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, NULL) != AIOMGR_SUCCESS) {
      abort();
   }
   bool foreign = VpcSparse_Probe(file) || VpcFlat_Probe(file);
   AIOMgr_Close(file);
   /* Only images: a text descriptor could name any file of the host. */
   if (foreign) {
      DiskLibHandle handle = NULL;
      if (DISKLIB_SUCCEEDED(DiskLib_Open(path, DISKLIB_OPEN_READ_ONLY, NULL, &handle))) {
         ReadSome(handle);
         DiskLib_Close(handle);
      }
   }
   unlink(path);
   return 0;
}
