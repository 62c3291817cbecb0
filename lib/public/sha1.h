/*
 * sha1.h --
 *
 *    The SHA-1 message digest of FIPS 180-1 over a context the caller owns
 *    (on the stack or in a record; nothing is allocated, so a context may
 *    be copied to digest a common prefix once and finish two ways).
 *
 *    SHA1Init, any number of SHA1Update calls, then SHA1Final, which writes
 *    the 20-byte digest (each 32-bit word most significant byte first) and
 *    wipes the context.  Note the argument order of SHA1Final: the digest
 *    first, then the context.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#define SHA1_HASH_LEN 20

/*
 * libcrypto's plain SHA-1 record does the work: it allocates nothing, so the
 * caller-owned, copyable context keeps its meaning.
 */
typedef struct SHA1_CTX {
   SHA_CTX impl;
} SHA1_CTX;

void SHA1Init(SHA1_CTX *context);
/* Digests `len` bytes of `data`; the caller's data is never modified. */
void SHA1Update(SHA1_CTX *context, const void *data, size_t len);
void SHA1Final(uint8_t digest[SHA1_HASH_LEN], SHA1_CTX *context);
