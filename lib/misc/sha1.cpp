/*
 * sha1.cpp --
 *
 *    SHA-1 of FIPS 180-1 (see sha1.h).  The context is a plain record the
 *    caller owns and may copy, so the digest is computed here rather than
 *    in an allocated library context.
 */

#include <string.h>

#include "panic.h"
#include "sha1.h"

static inline uint32_t
SHA1Rol(uint32_t v, int n)
{
   return v << n | v >> (32 - n);
}

/* Digests one 64-byte block.  The block is read into a local schedule. */
static void
SHA1Transform(uint32_t state[5], const uint8_t block[64])
{
   uint32_t w[80];
   for (int t = 0; t < 16; t++) {
      w[t] = (uint32_t)block[4 * t] << 24 | (uint32_t)block[4 * t + 1] << 16 |
             (uint32_t)block[4 * t + 2] << 8 | block[4 * t + 3];
   }
   for (int t = 16; t < 80; t++) {
      w[t] = SHA1Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
   }

   uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
   for (int t = 0; t < 80; t++) {
      uint32_t f, k;
      if (t < 20) {
         f = (b & c) | (~b & d);
         k = 0x5A827999;
      } else if (t < 40) {
         f = b ^ c ^ d;
         k = 0x6ED9EBA1;
      } else if (t < 60) {
         f = (b & c) | (b & d) | (c & d);
         k = 0x8F1BBCDC;
      } else {
         f = b ^ c ^ d;
         k = 0xCA62C1D6;
      }
      uint32_t temp = SHA1Rol(a, 5) + f + e + k + w[t];
      e = d;
      d = c;
      c = SHA1Rol(b, 30);
      b = a;
      a = temp;
   }
   state[0] += a;
   state[1] += b;
   state[2] += c;
   state[3] += d;
   state[4] += e;

   /* The schedule held message words; leave none of them on the stack. */
   volatile uint32_t *vw = w;
   for (int t = 0; t < 80; t++) {
      vw[t] = 0;
   }
}

void
SHA1Init(SHA1_CTX *context)
{
   ASSERT(context != NULL);

   context->state[0] = 0x67452301;
   context->state[1] = 0xEFCDAB89;
   context->state[2] = 0x98BADCFE;
   context->state[3] = 0x10325476;
   context->state[4] = 0xC3D2E1F0;
   context->count[0] = 0;
   context->count[1] = 0;
}

void
SHA1Update(SHA1_CTX *context, const void *data, size_t len)
{
   ASSERT(context != NULL);
   ASSERT(data != NULL || len == 0);

   const uint8_t *in = static_cast<const uint8_t *>(data);
   size_t used = (context->count[0] >> 3) & 63;

   uint64_t bits = (uint64_t)context->count[1] << 32 | context->count[0];
   bits += (uint64_t)len << 3;
   context->count[0] = (uint32_t)bits;
   context->count[1] = (uint32_t)(bits >> 32);

   if (used + len < 64) {
      if (len > 0) {
         memcpy(context->buffer + used, in, len);
      }
      return;
   }
   size_t i = 64 - used;
   memcpy(context->buffer + used, in, i);
   SHA1Transform(context->state, context->buffer);
   for (; i + 64 <= len; i += 64) {
      uint8_t block[64];
      memcpy(block, in + i, 64);
      SHA1Transform(context->state, block);
   }
   memcpy(context->buffer, in + i, len - i);
}

void
SHA1Final(uint8_t digest[SHA1_HASH_LEN], SHA1_CTX *context)
{
   ASSERT(digest != NULL);
   ASSERT(context != NULL);

   uint8_t length[8];
   for (int i = 0; i < 4; i++) {
      length[i] = (uint8_t)(context->count[1] >> (24 - 8 * i));
      length[i + 4] = (uint8_t)(context->count[0] >> (24 - 8 * i));
   }
   static const uint8_t pad[64] = {0x80};
   size_t used = (context->count[0] >> 3) & 63;
   SHA1Update(context, pad, used < 56 ? 56 - used : 120 - used);
   SHA1Update(context, length, sizeof length);

   for (int i = 0; i < SHA1_HASH_LEN; i++) {
      digest[i] = (uint8_t)(context->state[i >> 2] >> (24 - 8 * (i & 3)));
   }
   volatile uint8_t *p = reinterpret_cast<volatile uint8_t *>(context);
   for (size_t i = 0; i < sizeof *context; i++) {
      p[i] = 0;
   }
}
