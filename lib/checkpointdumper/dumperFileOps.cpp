/*
 * dumperFileOps.cpp --
 *
 *    The default file operations: an encrypted data file container when a
 *    key ring is given, else a plain file, both through the encrypted file
 *    layer.  The handle is the EncFile.
 */

#include <sys/stat.h>

#include "checkpointdumperInt.h"
#include "encFile.h"
#include "file.h"
#include "runtimeHooks.h"

static bool
DefaultClose(Dumper *dumper)
{
   int result = EncFile_Close((EncFile *)dumper->file);
   dumper->file = NULL;
   return result == 0;
}

static size_t
DefaultRead(Dumper *dumper, void *buffer, size_t count)
{
   size_t done = 0;
   EncFileError result = EncFile_Read((EncFile *)dumper->file, buffer, count, &done);
   if (result != ENCFILE_SUCCESS && result != ENCFILE_EOF) {
      Log("DUMPER: file read failed with %d\n", (int)result);
   }
   return done;
}

static size_t
DefaultWrite(Dumper *dumper, const void *buffer, size_t count)
{
   size_t done = 0;
   EncFile_Write((EncFile *)dumper->file, buffer, count, &done);
   return done;
}

static uint64_t
DefaultSeek(Dumper *dumper, uint64_t offset)
{
   if (offset > (uint64_t)INT64_MAX) {
      return UINT64_MAX;
   }
   return EncFile_Seek((EncFile *)dumper->file, (int64_t)offset, 0);
}

static bool
DefaultSetSize(Dumper *dumper, uint64_t size)
{
   return EncFile_SetSize((EncFile *)dumper->file, size);
}

static uint64_t
DefaultGetSize(Dumper *dumper)
{
   return EncFile_GetSize((EncFile *)dumper->file);
}

/*
 * Opens under each key of the ring in turn: an existing container opens
 * only under its own key, and a new one takes the first.
 */
static EncFile *
OpenWithRing(Dumper *dumper, const char *path, int access, FileIOOpenAction action,
             KeySafeUserRing *keyRing)
{
   EncFile *file = NULL;
   if (keyRing == NULL) {
      return EncFile_Open(&file, path, access, action, NULL) == ENCFILE_SUCCESS ? file : NULL;
   }
   uint32_t count = KeySafeUserRing_GetCount(keyRing);
   for (uint32_t i = 0; i < count; i++) {
      CryptoKey *key = NULL;
      if (KeySafeUserRing_GetKey(keyRing, i, &key) != 0 || key == NULL) {
         continue;
      }
      if (EncFile_Open(&file, path, access, action, key) == ENCFILE_SUCCESS) {
         dumper->fileKey = key;
         return file;
      }
      CryptoKey_Free(key);
   }
   return NULL;
}

void *
DumperDefaultOpen(Dumper *dumper, const char *path, bool writable, int access,
                  KeySafeUserRing *keyRing)
{
   EncFile *file;
   if (writable && File_Exists(path)) {
      Log("DUMPER: Modifying checkpoint file %s\n", path);
      file = OpenWithRing(dumper, path, access | FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, keyRing);
   } else {
      // Saved state is the user's alone; the mask covers the create.
      mode_t old = umask(066);
      if (writable) {
         Log("DUMPER: Creating checkpoint file %s\n", path);
      }
      file = OpenWithRing(dumper, path, access, writable ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN,
                          keyRing);
      umask(old);
   }
   if (file == NULL) {
      return NULL;
   }
   Dumper_SetFileOps(dumper, DefaultClose, DefaultRead, DefaultWrite, DefaultSeek, DefaultSetSize);
   dumper->getSize = DefaultGetSize;
   dumper->plainWritable = keyRing == NULL && (access & FILEIO_OPEN_ACCESS_WRITE) != 0;
   return file;
}
