/*
 * Reads decimal and hexadecimal numbers from a piece of text bounded by its length, building the
 * magnitude unsigned and applying the sign last. ParseInt and ParseHex share ParseLong, which has
 * 64 bits of room for a 32-bit result and can test after adding a digit. ParseInt64 and ParseHex64
 * have no wider type to lean on, so they test before each digit goes in.
 */
#include "classlib/StringLib/numbers.h"

#include "classlib/exceptions.h"
#include "escape.h"

namespace zel {
namespace StringLib {

static int
DigitValue(char c)
{
   return Escape_HexDigitValue((unsigned char)c);
}

/* The white space strtol skips before a number (isspace of the C locale). */
static bool
IsLeadingSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Narrower than IsLeadingSpace: a vertical tab or form feed after a number counts as stray text.
static bool
IsTrailingSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

[[noreturn]] static void
ThrowFormat(const char *from, const char *end)
{
   String rest(String::Copy, from, (int32_t)(end - from));
   throw new NumberFormatException(rest);
}

/*
 * strtol's grammar within [text, text + length): where the number ends (the
 * start of the text when nothing converts, as strtol reports it) and whether
 * the value lies outside int32.
 */
static int32_t
ParseLong(const char *text, int32_t length, int base)
{
   if (text == nullptr || length <= 0) {
      return 0;
   }
   const char *end = text + length;
   const char *p = text;
   while (p < end && IsLeadingSpace(*p)) {
      p++;
   }
   bool negative = false;
   if (p < end && (*p == '+' || *p == '-')) {
      negative = *p == '-';
      p++;
   }
   // The prefix is skipped only when a digit follows it. "0x" alone reads the 0 and then throws
   // with "x" as the rest.
   if (base == 16 && end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
       DigitValue(p[2]) >= 0) {
      p += 2;
   }
   const char *digits = p;
   // The negative side reaches one further: -2147483648 fits, 2147483648 does not.
   const uint64_t limit = negative ? (uint64_t)INT32_MAX + 1 : (uint64_t)INT32_MAX;
   uint64_t magnitude = 0;
   bool overflow = false;
   while (p < end) {
      int d = DigitValue(*p);
      if (d < 0 || d >= base) {
         break;
      }
      // Past the limit the magnitude stops growing, so it cannot wrap, but the remaining digits
      // are still consumed.
      if (!overflow) {
         magnitude = magnitude * (uint64_t)base + (uint64_t)d;
         overflow = magnitude > limit;
      }
      p++;
   }
   const char *after = p;
   if (p == digits) {
      /* Nothing converted: strtol leaves its end at the text's start. */
      after = text;
      // Scans again from the very start, so a lone "+" throws with the whole text, sign included.
      for (p = text; p < end && IsTrailingSpace(*p); p++) {
      }
      if (p < end) {
         ThrowFormat(text, end);
      }
      return 0;
   }
   // Range is tested before the trailing text, so "99999999999x" throws NumberRangeException.
   if (overflow) {
      throw new NumberRangeException();
   }
   for (p = after; p < end && IsTrailingSpace(*p); p++) {
   }
   if (p < end) {
      ThrowFormat(after, end);
   }
   // Negating in unsigned arithmetic lets 2147483648 become INT32_MIN without signed overflow.
   return negative ? (int32_t)(0 - magnitude) : (int32_t)magnitude;
}

int32_t
ParseInt(const char *text, int32_t length)
{
   return ParseLong(text, length, 10);
}

int32_t
ParseHex(const char *text, int32_t length)
{
   return ParseLong(text, length, 16);
}

int64_t
ParseInt64(const char *text, int32_t length)
{
   if (text == nullptr || length <= 0) {
      return 0;
   }
   const char *end = text + length;
   const char *p = text;
   bool negative = false;
   // No white space is skipped here, so " 5" throws.
   if (*p == '+' || *p == '-') {
      negative = *p == '-';
      p++;
   }
   const uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX;
   uint64_t magnitude = 0;
   for (; p < end; p++) {
      if (*p < '0' || *p > '9') {
         ThrowFormat(p, end);
      }
      uint64_t d = (uint64_t)(*p - '0');
      // Rearranges magnitude * 10 + d > limit so that nothing can wrap. For a positive number,
      // after 922337203685477580 a 7 is accepted and an 8 throws.
      if (magnitude > (limit - d) / 10) {
         throw new NumberRangeException();
      }
      magnitude = magnitude * 10 + d;
   }
   return negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
}

uint64_t
ParseHex64(const char *text, int32_t length)
{
   if (text == nullptr || length <= 0) {
      return 0;
   }
   const char *end = text + length;
   const char *p = text;
   if (length >= 3 && p[0] == '0' && p[1] == 'x') {
      p += 2;
   }
   uint64_t value = 0;
   for (; p < end; p++) {
      int d = DigitValue(*p);
      if (d < 0) {
         ThrowFormat(p, end);
      }
      // The shift needs the top four bits free; leading zeros cost nothing, but a seventeenth
      // significant digit throws.
      if (value >> 60 != 0) {
         throw new NumberRangeException();
      }
      value = value << 4 | (uint64_t)d;
   }
   return value;
}

} // namespace StringLib
} // namespace zel
