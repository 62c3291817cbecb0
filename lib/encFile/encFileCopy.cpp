/*
 * encFileCopy.cpp --
 *
 *    Whole-file jobs: recognising an encrypted file, copying a file from one
 *    key to another, and rekeying a file in place through a copy beside it.
 */

#include <stdlib.h>
#include <string.h>

#include "encFileInt.h"
#include "err.h"
#include "file.h"
#include "random.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

/* The piece copied at a time between two plain files. */
enum { kPlainCopyBuffer = 16384 };

struct EncFileRekey {
   char *path;
   char *tempPath;
};

EncFileError
EncFile_IsEncrypted(const char *path)
{
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult fr = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (fr != FILEIO_SUCCESS) {
      return (EncFileError)fr;
   }
   EncFileError err = EncFileReadMagic(&fd);
   FileIO_Close(&fd);
   return err;
}

/* Moves the whole content across, one block's data at a time. */
static EncFileError
CopyContent(EncFile *in, EncFile *out, uint64_t length)
{
   size_t bufferSize = in->key != NULL    ? in->header.dataSize
                       : out->key != NULL ? out->header.dataSize
                                          : (size_t)kPlainCopyBuffer;
   uint8_t *buffer = (uint8_t *)malloc(bufferSize);
   if (buffer == NULL) {
      return ENCFILE_NOMEM;
   }
   EncFileError err = ENCFILE_SUCCESS;
   for (uint64_t copied = 0; copied < length && err == ENCFILE_SUCCESS;) {
      size_t piece = length - copied < bufferSize ? (size_t)(length - copied) : bufferSize;
      err = EncFile_Read(in, buffer, piece, NULL);
      if (err == ENCFILE_SUCCESS) {
         err = EncFile_Write(out, buffer, piece, NULL);
      }
      copied += piece;
   }
   Crypto_Zero(buffer, bufferSize);
   free(buffer);
   return err;
}

/* The copy reaches the disk before anyone may rename it over an original. */
static EncFileError
SyncOut(EncFile *out, const char *path)
{
   EncFileError err = EncFile_Flush(out);
   if (err == ENCFILE_SUCCESS && FileIO_Sync(&out->fd) != 0) {
      Log("EncFile_Copy: %s: sync failed: %s.\n", path, Err_ErrString());
      err = ENCFILE_ERROR;
   }
   return err;
}

EncFileError
EncFile_Copy(const char *sourcePath, CryptoKey *sourceKey, const char *destinationPath,
             CryptoKey *destinationKey, bool truncate)
{
   EncFile *in = NULL;
   EncFileError err = EncFile_Open(&in, sourcePath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                                   sourceKey);
   if (err != ENCFILE_SUCCESS) {
      return err;
   }
   uint64_t length = EncFile_GetSize(in);
   if (length == UINT64_MAX) {
      EncFile_Close(in);
      return ENCFILE_ERROR;
   }
   /*
    * Only what this call made is removed on failure: a destination that was
    * there and could not be opened (it exists, no permission) stays.
    */
   bool existed = File_Exists(destinationPath);
   EncFile *out = NULL;
   err = EncFile_Open(&out, destinationPath, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                      truncate ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE,
                      destinationKey);
   bool ours = err == ENCFILE_SUCCESS || !existed;
   if (err == ENCFILE_SUCCESS) {
      err = CopyContent(in, out, length);
      if (err == ENCFILE_SUCCESS) {
         err = SyncOut(out, destinationPath);
      }
      if (EncFile_Close(out) != 0 && err == ENCFILE_SUCCESS) {
         err = ENCFILE_ERROR;
      }
   }
   EncFile_Close(in);
   if (err != ENCFILE_SUCCESS && ours) {
      File_UnlinkIfExists(destinationPath);
   }
   return err;
}

static void
FreeRekey(EncFileRekey *context)
{
   free(context->path);
   free(context->tempPath);
   free(context);
}

EncFileError
EncFile_BeginRekey(const char *path, CryptoKey *oldKey, CryptoKey *newKey,
                   EncFileRekey **context)
{
   *context = NULL;
   uint32_t bits;
   if (!Random_Crypto(sizeof bits, &bits)) {
      return ENCFILE_CRYPTO;
   }
   EncFileRekey *rekey = (EncFileRekey *)calloc(1, sizeof *rekey);
   if (rekey == NULL) {
      return ENCFILE_NOMEM;
   }
   rekey->path = UTIL_STRDUP(path);
   rekey->tempPath = Str_Asprintf(NULL, "%s.tmp%08lx", path, (unsigned long)bits);
   EncFileError err = EncFile_Copy(path, oldKey, rekey->tempPath, newKey, false);
   if (err != ENCFILE_SUCCESS) {
      FreeRekey(rekey);
      return err;
   }
   *context = rekey;
   return ENCFILE_SUCCESS;
}

int
EncFile_CommitRekey(EncFileRekey *context)
{
   int result = 0;
   if (!File_Rename(context->tempPath, context->path)) {
      Log("EncFile_CommitRekey: %s: rename failed: %s.\n", context->path, Err_ErrString());
      File_UnlinkIfExists(context->tempPath);
      result = ENCFILE_ERROR;
   } else if (File_SyncParentDirectory(context->path) != 0) {
      // The new file is in place; only its lasting through a crash is unsure.
      Log("EncFile_CommitRekey: %s: directory sync failed: %s.\n", context->path,
          Err_ErrString());
   }
   FreeRekey(context);
   return result;
}

void
EncFile_AbortRekey(EncFileRekey *context)
{
   File_UnlinkIfExists(context->tempPath);
   FreeRekey(context);
}

const char *
EncFile_RekeyTempPath(const EncFileRekey *context)
{
   return context->tempPath;
}
