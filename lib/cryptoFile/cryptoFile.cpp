/*
 * cryptoFile.cpp --
 *
 *    Writing a key into a key file and reading it back.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "cryptoFile.h"
#include "err.h"
#include "file.h"
#include "fileIO.h"
#include "runtimeHooks.h"

/*
 * A key text, wrapped or not, takes a few hundred bytes; a larger file is
 * not a key file and is not read into memory.
 */
enum { kMaxKeyFileSize = 64 * 1024 };

CryptoError
CryptoFile_ExportKey(const CryptoKey *key, const char *password, const char *path)
{
   char *text = NULL;
   size_t length = 0;
   CryptoError err = CryptoKey_Export(key, password, &text, &length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   // The export leaves room for its NUL, which becomes the line feed.
   text[length] = '\n';
   FileReplaceStep step = File_ReplaceContents(path, text, length + 1, 0600);
   Crypto_Zero(text, length + 1);
   free(text);
   switch (step) {
   case FILE_REPLACE_OK:
      return CRYPTO_ERROR_SUCCESS;
   case FILE_REPLACE_OPEN_FAILED:
      Log("%s: open: %s.\n", path, Err_ErrString());
      break;
   case FILE_REPLACE_WRITE_FAILED:
      Log("%s: write: %s.\n", path, Err_ErrString());
      break;
   case FILE_REPLACE_CLOSE_FAILED:
      Log("%s: close: error\n", path);
      break;
   }
   return CRYPTO_ERROR_IOERROR;
}

CryptoError
CryptoFile_ImportKey(const char *path, const char *password, CryptoKey **key)
{
   *key = NULL;
   FileIODescriptor fd;
   FileIO_Invalidate(&fd);
   FileIOResult fr = FileIO_Open(&fd, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN);
   if (fr != FILEIO_SUCCESS) {
      Log("%s: open: %s.\n", path, FileIO_MsgError(fr));
      return CRYPTO_ERROR_IOERROR;
   }
   int64_t size = FileIO_GetSize(&fd);
   if (size < 0 || size > kMaxKeyFileSize) {
      Log("%s: stat: %s.\n", path, size < 0 ? Err_ErrString() : "too large for a key file");
      FileIO_Close(&fd);
      return CRYPTO_ERROR_IOERROR;
   }
   CryptoError err;
   char *bytes = (char *)malloc(size > 0 ? (size_t)size : 1);
   if (bytes == NULL) {
      err = CRYPTO_ERROR_NOMEM;
   } else if ((fr = FileIO_Read(&fd, bytes, (size_t)size, NULL)) != FILEIO_SUCCESS) {
      Log("%s: read: %s.\n", path, FileIO_MsgError(fr));
      err = CRYPTO_ERROR_IOERROR;
   } else {
      err = CryptoKey_ImportAny(bytes, (size_t)size, password, key);
   }
   if (FileIO_Close(&fd) != 0) {
      Log("%s: close: error\n", path);
   }
   if (bytes != NULL) {
      Crypto_Zero(bytes, size > 0 ? (size_t)size : 1);
      free(bytes);
   }
   return err;
}
