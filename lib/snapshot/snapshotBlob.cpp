/*
 * snapshotBlob.cpp --
 *
 *    Whole items of a checkpoint file that the snapshot library keeps
 *    without indices: a block of bytes (a machine's configuration, stored
 *    with zero bytes after it so that a slightly longer one can later be
 *    written over it in place) and a 4-byte number.
 */

#include <stdlib.h>
#include <string.h>

#include "checkpointdumper.h"
#include "snapshotInt.h"

namespace {

const int kNoIndex = -1;
/* Blocks are written with a 32-bit count; one read back is held to it too,
 * since its size comes from the file. */
const uint64_t kBlobLimit = 4ull << 30;
const size_t kZeroChunk = 4096;

/* Writes `count` zero bytes into the block being written or updated. */
bool
WriteZeros(Dumper *dumper, uint64_t count, bool update)
{
   static const char zeros[kZeroChunk] = {};
   while (count > 0) {
      size_t chunk = count < kZeroChunk ? (size_t)count : kZeroChunk;
      size_t done = update ? Dumper_UpdateBlock(dumper, zeros, chunk)
                           : Dumper_WriteBlock(dumper, zeros, chunk);
      if (done != chunk) {
         return false;
      }
      count -= chunk;
   }
   return true;
}

bool
SaveBlob(Dumper *dumper, const char *name, const void *data, uint64_t size, uint64_t extra)
{
   if (size == UINT64_MAX || size >= kBlobLimit || extra >= kBlobLimit - size) {
      return false;
   }
   if (!Dumper_BeginWriteBlock(dumper, name, kNoIndex, kNoIndex, size + extra, 0)) {
      return false;
   }
   bool ok = size == 0 || Dumper_WriteBlock(dumper, data, (size_t)size) == size;
   ok = ok && WriteZeros(dumper, extra, false);
   return Dumper_EndWriteBlock(dumper) && ok;
}

bool
RestoreBlob(Dumper *dumper, const char *name, void **data, uint64_t *size)
{
   *data = NULL;
   uint64_t stored = UINT64_MAX;
   if (!Dumper_BeginReadBlock(dumper, name, kNoIndex, kNoIndex, &stored, 0)) {
      *size = UINT64_MAX;
      return false;
   }
   *size = stored;
   if (stored >= kBlobLimit) {
      Dumper_EndReadBlock(dumper);
      return false;
   }
   void *buffer = malloc(stored > 0 ? (size_t)stored : 1);
   if (buffer == NULL) {
      Dumper_EndReadBlock(dumper);
      return false;
   }
   *data = buffer;
   bool ok = stored == 0 || Dumper_ReadBlock(dumper, buffer, (size_t)stored) == stored;
   return Dumper_EndReadBlock(dumper) && ok;
}

} // namespace

bool
SnapshotDumpBlob(Dumper *dumper, bool save, const char *name, void **data, uint64_t *size,
                 uint64_t extra)
{
   if (save) {
      return SaveBlob(dumper, name, *data, *size, extra);
   }
   return RestoreBlob(dumper, name, data, size);
}

bool
SnapshotUpdateBlob(Dumper *dumper, const char *name, const void *data, uint64_t size)
{
   uint64_t stored = UINT64_MAX;
   if (!Dumper_BeginReadBlock(dumper, name, kNoIndex, kNoIndex, &stored, 0)) {
      return false;
   }
   if (stored < size) {
      Dumper_EndReadBlock(dumper);
      return false;
   }
   bool ok = size == 0 || Dumper_UpdateBlock(dumper, data, (size_t)size) == size;
   ok = ok && WriteZeros(dumper, stored - size, true);
   return Dumper_EndReadBlock(dumper) && ok;
}

bool
SnapshotDumpInt(Dumper *dumper, bool save, const char *name, int32_t *value)
{
   if (save) {
      return Dumper_WriteItem(dumper, name, kNoIndex, kNoIndex, value, sizeof *value);
   }
   return Dumper_ReadItem(dumper, name, kNoIndex, kNoIndex, value, sizeof *value);
}
