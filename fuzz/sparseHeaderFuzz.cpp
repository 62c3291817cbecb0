/*
 * Sparse header loading fed arbitrary files: a load either refuses the
 * file or gives a directory whose tables can be read (or whose reads fail
 * cleanly), never an out-of-bounds access or an assertion.  The same
 * bytes are read as an encrypted descriptor container too, which the
 * embedded descriptor area of a sparse extent may hold.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "diskLibEncrypt.h"
#include "diskLibFuzzLog.h"
#include "diskLibSparse.h"
#include "fileIO.h"
#include "runtimeHooks.h"

namespace {

void
Quiet(const char *, va_list)
{
}

const char *
SetUp()
{
   static char path[64];
   if (path[0] == '\0') {
      RuntimeHooks hooks = {};
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      RuntimeHooks_Install(&hooks);
      if (!AIOMgr_Init()) {
         abort();
      }
      snprintf(path, sizeof path, "/tmp/sparsefuzz.%d.rkdk", (int)getpid());
   }
   return path;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   const char *path = SetUp();
   FuzzWriteImage(path, data, size);

   AIOMgrHandle *handle = NULL;
   if (AIOMgr_Open(&handle, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, NULL) !=
       AIOMGR_SUCCESS) {
      abort();
   }
   SparseMeta *meta = NULL;
   if (DISKLIB_SUCCEEDED(SparseMeta_Load(handle, 0, &meta))) {
      uint32_t *gt = static_cast<uint32_t *>(
         Sparse_AllocAligned((size_t)meta->geo.numGTEsPerGT * 4));
      for (uint32_t i = 0; i < meta->geo.numGTs && i < 4; i++) {
         if (meta->gd[i] != 0) {
            (void)SparseGT_Read(handle, meta, meta->gd[i], gt);
         }
      }
      free(gt);
      if (meta->geo.capacity != 0) {
         uint64_t last = meta->geo.capacity - 1;
         if (SparseGeometry_GDIndex(&meta->geo, last) >= meta->geo.numGTs) {
            abort();
         }
      }
      SparseMeta_Free(meta);
   }
   uint64_t off, len, cap;
   uint32_t diskNum, numDisks;
   (void)SparseHeader_GetDescriptorInfo(handle, 0, &off, &len, &cap);
   (void)COWDHeader_GetDiskNumbers(handle, &diskNum, &numDisks);

   DescriptorNoIOInfo info;
   KeySafe *safe = NULL;
   uint8_t *sealed = NULL;
   size_t sealedLength = 0;
   if (DISKLIB_SUCCEEDED(ReadEncryptedDescriptorFromAIO(handle, 0, size, &info, &safe, &sealed,
                                                        &sealedLength))) {
      KeySafe_Destroy(safe);
      free(sealed);
   } else if (safe != NULL || sealed != NULL || sealedLength != 0) {
      abort();
   }
   AIOMgr_Close(handle);
   unlink(path);
   return 0;
}
