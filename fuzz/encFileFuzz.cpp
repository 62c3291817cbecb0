/*
 * Encrypted data files fed arbitrary bytes: opened with a fixed key and
 * without one, then read through, in pieces and at a few positions.  What
 * the reader hands back never exceeds the length the header claims.
 */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "cryptoFuzzHooks.h"
#include "encFile.h"

// Each input overwrites one scratch file, which is then opened twice, first with the key and then
// with none. An open that fails must leave the handle null; one that succeeds goes through
// ReadThrough and is closed. The path and the key are made on first use and kept in statics, so
// later inputs reuse them.
static const char *
FuzzPath(void)
{
   static char path[64];
   if (path[0] == '\0') {
      // mkstemp fills in the Xs in place, so the non-empty path also marks the set-up as done.
      strcpy(path, "/tmp/encFileFuzzXXXXXX");
      int fd = mkstemp(path);
      CryptoFuzzCheck(fd >= 0);
      close(fd);
      atexit([] { unlink(path); });
   }
   return path;
}

static CryptoKey *
FuzzKey(void)
{
   static CryptoKey *key;
   if (key == NULL) {
      static const uint8_t bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
      const CryptoCipher *cipher = NULL;
      CryptoFuzzCheck(CryptoCipher_FromString("AES-128", &cipher) == CRYPTO_ERROR_SUCCESS);
      CryptoFuzzCheck(CryptoKey_Create(cipher, bytes, sizeof bytes, &key) ==
                      CRYPTO_ERROR_SUCCESS);
   }
   return key;
}

static void
ReadThrough(EncFile *file, const uint8_t *data, size_t size)
{
   static uint8_t buffer[6000];
   uint64_t length = EncFile_GetSize(file);
   uint64_t total = 0;
   size_t done = 0;
   EncFileError err;
   // Only a full buffer suggests more data: 8000 bytes come as 6000, then 2000, and the short read
   // ends the loop. Bytes reported along with an error count towards the total too.
   do {
      err = EncFile_Read(file, buffer, sizeof buffer, &done);
      CryptoFuzzCheck(done <= sizeof buffer);
      total += done;
   } while (err == ENCFILE_SUCCESS && done == sizeof buffer);
   CryptoFuzzCheck(total <= length);
   // A few positions taken from the input itself.
   for (size_t i = 0; i + 2 <= size && i < 16; i += 2) {
      // Two bytes, high one first, times 37, so a position may lie past the end: 01 02 gives 258 *
      // 37 = 9546.
      uint64_t at = (uint64_t)data[i] << 8 | data[i + 1];
      EncFile_Seek(file, (int64_t)(at * 37), FILEIO_SEEK_BEGIN);
      // Asks for 100 to 355 bytes, well inside the buffer.
      EncFile_Read(file, buffer, 100 + data[i], &done);
      CryptoFuzzCheck(done <= 100u + data[i]);
   }
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   CryptoFuzzSetUp();
   const char *path = FuzzPath();
   FILE *f = fopen(path, "wb");
   CryptoFuzzCheck(f != NULL);
   CryptoFuzzCheck(fwrite(data, 1, size, f) == size);
   fclose(f);

   for (CryptoKey *key : {FuzzKey(), (CryptoKey *)NULL}) {
      EncFile *file = NULL;
      EncFileError err = EncFile_Open(&file, path, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN, key);
      if (err != ENCFILE_SUCCESS) {
         CryptoFuzzCheck(file == NULL);
         continue;
      }
      ReadThrough(file, data, size);
      EncFile_Close(file);
   }
   EncFile_IsEncrypted(path);
   return 0;
}
