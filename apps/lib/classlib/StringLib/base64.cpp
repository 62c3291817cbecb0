/*
 * Converts bytes to Base64 text and back, passing each group of three bytes or four characters
 * through a 24-bit integer. Both directions check the lengths first and answer a null target with
 * the size, so a caller can ask, allocate and call again. Encoding picks characters from
 * kAlphabet; decoding uses kValues, the inverse table built from it at compile time.
 */
#include "classlib/StringLib/base64.h"

#include <array>
#include <climits>

#include "classlib/exceptions.h"

namespace zel {
namespace StringLib {

/* The 64 digits and, last, the padding character. */
static constexpr char kAlphabet[] =
   "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
// One past the digit values 0 to 63, so it serves both as the index of "=" and as its mark in
// kValues.
static constexpr int kPad = 64;

/* A byte's position in kAlphabet, -1 for any other byte.  A table rather
 * than a search of the text, which would find a NUL at its terminator. */
static constexpr std::array<signed char, 256>
MakeValues()
{
   std::array<signed char, 256> values{};
   for (int i = 0; i < 256; i++) {
      values[i] = -1;
   }
   // The bound includes kPad, so "=" maps to 64, while the terminator at index 65 is left out and
   // NUL stays -1.
   for (int i = 0; i <= kPad; i++) {
      values[(unsigned char)kAlphabet[i]] = (signed char)i;
   }
   return values;
}

static constexpr std::array<signed char, 256> kValues = MakeValues();

void
Base64Encode(const uint8_t *source, int32_t sourceLength, char *target, int32_t *targetLength)
{
   if (sourceLength < 0) {
      throw NewIllegalArgumentException("Base64Encode");
   }
   // Rounds up to whole groups, in 64 bits because the result can pass INT32_MAX: 4 bytes need (4
   // + 2) / 3 * 4 = 8 characters.
   int64_t needed = ((int64_t)sourceLength + 2) / 3 * 4;
   if (needed > INT32_MAX) {
      throw NewRuntimeException("target buffer too small");
   }
   if (target == nullptr) {
      *targetLength = (int32_t)needed;
      return;
   }
   if (*targetLength < needed) {
      throw NewRuntimeException("target buffer too small");
   }
   char *out = target;
   int32_t i = 0;
   for (; sourceLength - i >= 3; i += 3) {
      uint32_t group = (uint32_t)source[i] << 16 | (uint32_t)source[i + 1] << 8 | source[i + 2];
      *out++ = kAlphabet[group >> 18 & 0x3f];
      *out++ = kAlphabet[group >> 12 & 0x3f];
      *out++ = kAlphabet[group >> 6 & 0x3f];
      *out++ = kAlphabet[group & 0x3f];
   }
   // One byte fills two digits, the second ending in four zero bits: 0x4D gives "TQ==".
   if (sourceLength - i == 1) {
      uint32_t group = (uint32_t)source[i] << 16;
      *out++ = kAlphabet[group >> 18 & 0x3f];
      *out++ = kAlphabet[group >> 12 & 0x3f];
      *out++ = kAlphabet[kPad];
      *out++ = kAlphabet[kPad];
   } else if (sourceLength - i == 2) {
      // Two bytes fill three digits, the third ending in two zero bits: 0x4D 0x61 gives "TWE=".
      uint32_t group = (uint32_t)source[i] << 16 | (uint32_t)source[i + 1] << 8;
      *out++ = kAlphabet[group >> 18 & 0x3f];
      *out++ = kAlphabet[group >> 12 & 0x3f];
      *out++ = kAlphabet[group >> 6 & 0x3f];
      *out++ = kAlphabet[kPad];
   }
   *targetLength = (int32_t)needed;
}

void
Base64Decode(const char *source, int32_t sourceLength, uint8_t *target, int32_t *targetLength)
{
   if (sourceLength < 0 || sourceLength % 4 != 0) {
      throw NewRuntimeException("sourceLen not a multiple of 4");
   }
   int32_t capacity = sourceLength / 4 * 3;
   if (target == nullptr) {
      *targetLength = capacity;
      return;
   }
   if (*targetLength < capacity) {
      throw NewRuntimeException("target buffer too small");
   }
   int32_t padding = 0;
   uint8_t *out = target;
   for (int32_t g = 0; g < sourceLength; g += 4) {
      bool last = g + 4 == sourceLength;
      int values[4];
      for (int k = 0; k < 4; k++) {
         // Plain char may be signed; the cast keeps bytes from 0x80 up from indexing below the
         // table.
         int v = kValues[(unsigned char)source[g + k]];
         if (v < 0) {
            // Earlier groups are already in the target by now; only targetLength is still
            // unchanged.
            throw NewRuntimeException("bad character");
         }
         if (v == kPad) {
            /* Padding closes the last group: its fourth character, or its
             * third and fourth. */
            if (!last || k < 2 || (k == 2 && kValues[(unsigned char)source[g + 3]] != kPad)) {
               throw NewRuntimeException("bad character");
            }
            padding++;
            // Left at 64, the mark would set a bit belonging to the digit before it.
            v = 0;
         }
         values[k] = v;
      }
      uint32_t group = (uint32_t)values[0] << 18 | (uint32_t)values[1] << 12 |
                       (uint32_t)values[2] << 6 | (uint32_t)values[3];
      *out++ = (uint8_t)(group >> 16);
      *out++ = (uint8_t)(group >> 8);
      *out++ = (uint8_t)group;
   }
   *targetLength = capacity - padding;
}

} // namespace StringLib
} // namespace zel
