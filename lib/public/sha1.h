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

#define SHA1_HASH_LEN 20

typedef struct SHA1_CTX {
   uint32_t state[5];     // chaining value
   uint32_t count[2];     // message bits digested so far: low, high
   uint8_t buffer[64];    // the partial block not yet digested
} SHA1_CTX;

void SHA1Init(SHA1_CTX *context);
/* Digests `len` bytes of `data`; the caller's data is never modified. */
void SHA1Update(SHA1_CTX *context, const void *data, size_t len);
void SHA1Final(uint8_t digest[SHA1_HASH_LEN], SHA1_CTX *context);
