/*
 * dumper.cpp --
 *
 *    The Dumper's life, its positioned I/O helpers and its small accessors.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "checkpointdumperInt.h"
#include "err.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"

// Creates and frees the Dumper and holds the helpers through which saving and restoring reach the
// file. All file access goes through function pointers in the Dumper: the open function is preset
// at allocation, and DumperDefaultOpen installs the others once it has a file. The seek, read and
// write helpers keep the Dumper's own position in step with the file. A non-null handle marks an
// open file, and closing clears it.
Dumper *
Dumper_Allocate(void)
{
   Dumper *dumper = (Dumper *)calloc(1, sizeof *dumper);
   ASSERT_MEM_ALLOC(dumper);
   dumper->open = DumperDefaultOpen;
   return dumper;
}

void
Dumper_Free(Dumper *dumper)
{
   if (dumper == NULL) {
      return;
   }
   // A block may still be open here, so its zlib stream and buffer go before the file does.
   DumperEndStream(dumper);
   DumperForgetItems(dumper);
   if (dumper->file != NULL) {
      DumperCloseFile(dumper);
   }
   CryptoKey_Free(dumper->fileKey);
   free(dumper);
}

bool
DumperCloseFile(Dumper *dumper)
{
   bool ok = dumper->close != NULL ? dumper->close(dumper) : true;
   // Cleared even when the close function fails, so the Dumper can open another file afterwards.
   dumper->file = NULL;
   CryptoKey_Free(dumper->fileKey);
   dumper->fileKey = NULL;
   return ok;
}

bool
DumperSeekTo(Dumper *dumper, uint64_t offset)
{
   dumper->position = offset;
   return dumper->seek(dumper, offset) == offset;
}

// Advances the position by the bytes really written, so it stays right after a short write, which
// returns false.
bool
DumperWriteAll(Dumper *dumper, const void *data, size_t count)
{
   size_t done = dumper->write(dumper, data, count);
   dumper->position += done;
   return done == count;
}

bool
DumperReadAll(Dumper *dumper, void *data, size_t count)
{
   size_t done = dumper->read(dumper, data, count);
   dumper->position += done;
   return done == count;
}

// Stores the low bytes first whatever the host's order: 0x0102 at width 2 goes out as 02 01. The
// width must not exceed 8.
static bool
WriteLE(Dumper *dumper, uint64_t value, int width)
{
   uint8_t b[8];
   for (int i = 0; i < width; i++) {
      b[i] = (uint8_t)(value >> (8 * i));
   }
   return DumperWriteAll(dumper, b, (size_t)width);
}

bool
DumperWriteU16(Dumper *dumper, uint16_t value)
{
   return WriteLE(dumper, value, 2);
}

bool
DumperWriteU32(Dumper *dumper, uint32_t value)
{
   return WriteLE(dumper, value, 4);
}

bool
DumperWriteU64(Dumper *dumper, uint64_t value)
{
   return WriteLE(dumper, value, 8);
}

// Index -1 means absent, and a second index needs a first: (3, -1) gives 1, (3, 5) gives 2, but
// (-1, 5) gives -1, which WriteItemHead refuses.
int
DumperIndexCount(int index1, int index2)
{
   if (index1 == -1) {
      return index2 == -1 ? 0 : -1;
   }
   return index2 == -1 ? 1 : 2;
}

void
DumperForgetItems(Dumper *dumper)
{
   DumperItem *cursor = dumper->remembered;
   if (cursor != NULL) {
      // Opens the ring just before the cursor, so the walk ends at NULL instead of returning to
      // freed items.
      cursor->prev->next = NULL;
      while (cursor != NULL) {
         DumperItem *next = cursor->next;
         free(cursor);
         cursor = next;
      }
   }
   dumper->remembered = NULL;
   dumper->rememberedCount = 0;
}

bool
Dumper_DeleteCheckpoint(Dumper *dumper, const char *path)
{
   (void)dumper;
   if (!File_Exists(path)) {
      return false;
   }
   if (File_Unlink(path) != 0) {
      Log("%s: %s\n", "DUMPER: failed to delete checkpoint file", Err_ErrString());
      return false;
   }
   Log("DUMPER: Deleted checkpoint file %s\n", path);
   return true;
}

DumperOpenFn
Dumper_SetOpenFunction(Dumper *dumper, DumperOpenFn open)
{
   DumperOpenFn previous = dumper->open;
   dumper->open = open;
   return previous;
}

void
Dumper_SetFileOps(Dumper *dumper, DumperCloseFn close, DumperReadFn read, DumperWriteFn write,
                  DumperSeekFn seek, DumperSetSizeFn setSize)
{
   ASSERT(close != NULL && read != NULL && write != NULL && seek != NULL && setSize != NULL);
   dumper->close = close;
   dumper->read = read;
   dumper->write = write;
   dumper->seek = seek;
   dumper->setSize = setSize;
   // An open function that has a size operation must set it after this call, as DumperDefaultOpen
   // does.
   dumper->getSize = NULL;
}

uint64_t
Dumper_GetPosition(const Dumper *dumper)
{
   return dumper->position;
}

void
Dumper_SetPosition(Dumper *dumper, uint64_t position)
{
   DumperSeekTo(dumper, position);
}

bool
Dumper_SetSize(Dumper *dumper, uint64_t size)
{
   return dumper->file != NULL && dumper->setSize(dumper, size);
}

void *
Dumper_GetFile(const Dumper *dumper)
{
   return dumper->file;
}

bool
Dumper_IsSuccess(DumperError error)
{
   return error == DUMPER_SUCCESS;
}

const char *
Dumper_ErrorString(DumperError error)
{
   static const char *const texts[DUMPER_NUM_ERRORS] = {
      "The operation completed successfully.",
      "Required key was not supplied.",
      "Unrecognized data format.",
      "I/O error.",
      "Cryptography failed.",
      "Unknown error.",
      "Can't open the file",
      "Bad magic in the header",
      "Checkpoint is from a newer version",
      "Too many groups in the checkpoint file",
      "A group of the checkpoint file lies outside it",
   };
   // The unsigned cast turns negative values into large ones, so one test guards both ends of the
   // table.
   if ((unsigned)error >= DUMPER_NUM_ERRORS) {
      return "Unknown dumper error.";
   }
   return texts[error];
}
