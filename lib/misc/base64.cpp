/*
 * base64.cpp --
 *
 *    Base64 encoding and decoding (see base64.h).  The decoder's class
 *    table is built at compile time, so threads never race to fill it.
 */

#include <stdlib.h>
#include <string.h>

#include <array>

#include "base64.h"
#include "panic.h"

// Converts bytes to Base64 text and back. Encoding packs three bytes into four characters from
// this alphabet, pads with "=" and ends with a NUL; decoding looks up each character in a table
// derived from the same alphabet and collects six bits at a time. The Easy functions compute a
// size, allocate with malloc and call the plain functions, handing the caller a block to free().
static constexpr char kAlphabet[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Classes of a byte for the decoder; alphabet characters map to 0..63. */
enum : signed char {
   // Special classes are negative, so one sign test separates them from the values 0 to 63.
   B64_INVALID = -1,
   B64_SPACE = -2,   // skipped
   B64_END = -3,     // NUL and "="
};

static constexpr std::array<signed char, 256>
Base64MakeClasses()
{
   std::array<signed char, 256> t{};
   for (int i = 0; i < 256; i++) {
      t[i] = B64_INVALID;
   }
   // Runs after the invalid fill, which it overwrites, and stops at 64 to leave out the string's
   // own NUL.
   for (int i = 0; i < 64; i++) {
      t[(unsigned char)kAlphabet[i]] = (signed char)i;
   }
   /* isspace() of the "C" locale. */
   for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'}) {
      t[c] = B64_SPACE;
   }
   t['\0'] = B64_END;
   t['='] = B64_END;
   return t;
}

static constexpr std::array<signed char, 256> kClasses = Base64MakeClasses();

bool
Base64_Encode(const uint8_t *src, size_t srcSize, char *dst, size_t dstMax, size_t *dstSize)
{
   ASSERT(dstSize != NULL);
   ASSERT(dst != NULL || dstMax == 0);
   ASSERT(src != NULL || srcSize == 0);

   *dstSize = 0;
   // Keeps the size calculation below, including room for the NUL, from overflowing.
   if (srcSize / 3 >= SIZE_MAX / 4 - 1) {
      return false;
   }
   size_t need = (srcSize + 2) / 3 * 4;
   // Equality fails too, because the NUL needs a byte: 4 source bytes give 8 characters and need
   // dstMax of at least 9.
   if (dstMax <= need) {
      return false;
   }

   char *o = dst;
   size_t i = 0;
   for (; i + 3 <= srcSize; i += 3) {
      uint32_t v = (uint32_t)src[i] << 16 | (uint32_t)src[i + 1] << 8 | src[i + 2];
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = kAlphabet[(v >> 6) & 63];
      *o++ = kAlphabet[v & 63];
   }
   // One leftover byte gives two characters and two pads, "M" becoming "TQ=="; two bytes give
   // three and one, "Ma" becoming "TWE=".
   if (srcSize - i == 1) {
      uint32_t v = (uint32_t)src[i] << 16;
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = '=';
      *o++ = '=';
   } else if (srcSize - i == 2) {
      uint32_t v = (uint32_t)src[i] << 16 | (uint32_t)src[i + 1] << 8;
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 63];
      *o++ = kAlphabet[(v >> 6) & 63];
      *o++ = '=';
   }
   *o = '\0';
   *dstSize = (size_t)(o - dst);
   return true;
}

bool
Base64_Decode(const char *src, uint8_t *dst, size_t dstMax, size_t *dstSize)
{
   ASSERT(src != NULL);
   ASSERT(dstSize != NULL);
   ASSERT(dst != NULL || dstMax == 0);

   uint32_t bits = 0;
   int nBits = 0;
   size_t n = 0;
   bool ok = true;

   for (const unsigned char *p = (const unsigned char *)src;; p++) {
      signed char c = kClasses[*p];
      if (c == B64_END) {
         break;
      }
      if (c == B64_SPACE) {
         continue;
      }
      // The space check precedes the write, so dst is never overrun. On failure *dstSize still
      // tells how many bytes were written.
      if (c == B64_INVALID || n >= dstMax) {
         ok = false;
         break;
      }
      bits = bits << 6 | (uint32_t)c;
      nBits += 6;
      // For "TW", 19 and 22 combine to 1238 with 12 bits; shifting by 4 yields 77, "M", and the
      // low 4 bits wait for the next character.
      if (nBits >= 8) {
         nBits -= 8;
         dst[n++] = (uint8_t)(bits >> nBits);
         bits &= (1u << nBits) - 1;
      }
   }
   *dstSize = n;
   return ok;
}

bool
Base64_ValidEncoding(const char *src, size_t srcLength)
{
   for (size_t i = 0; i < srcLength; i++) {
      unsigned char c = (unsigned char)src[i];
      // Whitespace and NUL are rejected here, although the decoder skips the one and stops at the
      // other.
      if (c != '=' && kClasses[c] < 0) {
         return false;
      }
   }
   return true;
}

size_t
Base64_EncodedLength(const uint8_t *src, size_t srcLength)
{
   return (srcLength + 2) / 3 * 4 + 1;
}

size_t
Base64_DecodedLength(const char *src, size_t srcLength)
{
   size_t len = srcLength / 4 * 3;
   for (size_t i = 1; i <= 2 && i <= srcLength; i++) {
      // "TQ==" gives 3 - 2 = 1. The len test keeps a lone "=" from wrapping below zero.
      if (src[srcLength - i] == '=' && len > 0) {
         len--;
      }
   }
   return len;
}

bool
Base64_EasyEncode(const uint8_t *src, size_t srcLength, char **target)
{
   ASSERT(target != NULL);

   *target = NULL;
   // Checked before Base64_EncodedLength, which has no overflow check of its own.
   if (srcLength / 3 >= SIZE_MAX / 4 - 1) {
      return false;
   }
   size_t size = Base64_EncodedLength(src, srcLength);
   char *text = static_cast<char *>(malloc(size));
   if (text == NULL) {
      return false;
   }
   size_t len;
   if (!Base64_Encode(src, srcLength, text, size, &len)) {
      free(text);
      return false;
   }
   *target = text;
   return true;
}

bool
Base64_EasyDecode(const char *src, uint8_t **target, size_t *targSize)
{
   ASSERT(src != NULL);
   ASSERT(target != NULL);
   ASSERT(targSize != NULL);

   *target = NULL;
   *targSize = 0;
   size_t max = Base64_DecodedLength(src, strlen(src));
   /* An empty result still gets a block of its own, so success is never NULL. */
   uint8_t *bytes = static_cast<uint8_t *>(malloc(max > 0 ? max : 1));
   if (bytes == NULL) {
      return false;
   }
   size_t len;
   if (!Base64_Decode(src, bytes, max, &len)) {
      free(bytes);
      return false;
   }
   *target = bytes;
   *targSize = len;
   return true;
}
