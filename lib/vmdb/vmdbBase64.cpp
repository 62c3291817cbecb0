/*
 * vmdbBase64.cpp --
 *
 *    Binary values of the database, stored as Base64 text: the counting
 *    conventions of the database (-1 for "does not fit") over the runtime's
 *    encoder.
 */

#include <string.h>

#include "base64.h"
#include "vmdb.h"

int
VmdbBase64_Encode(const uint8_t *src, size_t length, char *dst, size_t dstSize)
{
   size_t written = 0;
   if (!Base64_Encode(src, length, dst, dstSize, &written) || written > INT32_MAX) {
      return -1;
   }
   return (int)written;
}

int
VmdbBase64_Decode(const char *src, uint8_t *dst, size_t dstSize)
{
   size_t written = 0;
   if (!Base64_Decode(src, dst, dstSize, &written) || written > INT32_MAX) {
      return -1;
   }
   return (int)written;
}

bool
VmdbBase64_ValidEncoding(const char *src, size_t length)
{
   return Base64_ValidEncoding(src, length);
}

size_t
VmdbBase64_EncodedLength(const uint8_t *src, size_t length)
{
   return (length + 2) / 3 * 4 + 1;
}

size_t
VmdbBase64_DecodedLength(const char *src, size_t length)
{
   size_t n = length / 4 * 3;
   for (size_t i = 0; i < 2 && i < length; i++) {
      if (src[length - 1 - i] == '=' && n > 0) {
         n--;
      }
   }
   return n;
}
