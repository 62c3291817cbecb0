/*
 * cryptoRandom.cpp --
 *
 *    The process-wide random source and the zeroing of secrets.
 */

#include <openssl/crypto.h>
#include <stdlib.h>

#include "cryptoInt.h"
#include "panic.h"
#include "random.h"

// Hands out random bytes through one replaceable process-wide source, and wipes memory that held
// secrets. Requests go to whatever source gSource points at, which starts as the default built on
// Random_Crypto.
CryptoError
Default_GetRandomBytes(CryptoRandomSource *source, void *buffer, size_t length)
{
   if (!Random_Crypto(length, buffer)) {
      Log("Default_GetRandomBytes: could not obtain random bytes\n");
      return CRYPTO_ERROR_RANDOM_DEVICE;
   }
   return CRYPTO_ERROR_SUCCESS;
}

static CryptoRandomSource gDefaultSource = {Default_GetRandomBytes, Default_GetRandomBytes, NULL};
static CryptoRandomSource *gSource = &gDefaultSource;

CryptoError
Crypto_GetRandomBytes(void *buffer, size_t length)
{
   ASSERT(buffer != NULL);
   CryptoError err = gSource->getBytes(gSource, buffer, length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      // Clears anything the source wrote before failing, so partial output is not mistaken for
      // random data.
      Crypto_Zero(buffer, length);
   }
   return err;
}

// NULL brings back the default source. The return value is the source now in force, not the one
// replaced.
CryptoRandomSource *
Crypto_SetRandomSource(CryptoRandomSource *source)
{
   gSource = source != NULL ? source : &gDefaultSource;
   return gSource;
}

void
Crypto_SeedRandom(CryptoRandomSource *source)
{
   ASSERT(source != NULL);
   if (source->seed == NULL) {
      NOT_REACHED();
   }
   source->seed(source);
}

void
Crypto_Zero(void *buffer, size_t length)
{
   ASSERT(buffer != NULL || length == 0);
   if (length != 0) {
      /* libcrypto's cleanse is built so that the compiler cannot drop it. */
      OPENSSL_cleanse(buffer, length);
   }
}

// The length must not exceed the allocation, as that many bytes are overwritten before the free. A
// NULL buffer is ignored whatever the length.
void
CryptoZeroFree(void *buffer, size_t length)
{
   if (buffer != NULL) {
      Crypto_Zero(buffer, length);
      free(buffer);
   }
}
