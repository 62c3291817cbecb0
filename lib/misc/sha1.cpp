/*
 * sha1.cpp --
 *
 *    SHA-1 over libcrypto's plain digest record (see sha1.h).  The record
 *    lives inside the caller's context, so nothing is allocated and a copied
 *    context digests on independently.
 */

#include <string.h>

#include "panic.h"
#include "sha1.h"

#include <openssl/crypto.h>

void
SHA1Init(SHA1_CTX *context)
{
   VERIFY(SHA1_Init(&context->impl) == 1);
}

void
SHA1Update(SHA1_CTX *context, const void *data, size_t len)
{
   if (len > 0) {
      VERIFY(SHA1_Update(&context->impl, data, len) == 1);
   }
}

void
SHA1Final(uint8_t digest[SHA1_HASH_LEN], SHA1_CTX *context)
{
   VERIFY(SHA1_Final(digest, &context->impl) == 1);
   OPENSSL_cleanse(context, sizeof *context);
}
