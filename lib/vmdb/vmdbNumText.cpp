/*
 * vmdbNumText.cpp --
 *
 *    Numbers as the pipe's text (see vmdbNumText.h).
 */

#include "vmdbNumText.h"

/* Digits of `value` in `base`, most significant first, then a NUL. */
static size_t
Digits(uint64_t value, unsigned base, char *out)
{
   static const char kDigits[] = "0123456789abcdef";
   char reversed[VMDB_NUM_TEXT_SIZE];
   size_t n = 0;
   do {
      reversed[n++] = kDigits[value % base];
      value /= base;
   } while (value != 0);
   for (size_t i = 0; i < n; i++) {
      out[i] = reversed[n - 1 - i];
   }
   out[n] = '\0';
   return n;
}

size_t
VmdbNumText_Hex(uint64_t value, char *out)
{
   return Digits(value, 16, out);
}

size_t
VmdbNumText_Decimal(int64_t value, char *out)
{
   if (value >= 0) {
      return Digits((uint64_t)value, 10, out);
   }
   out[0] = '-';
   /* The magnitude in unsigned arithmetic: -INT64_MIN does not fit. */
   return 1 + Digits(0 - (uint64_t)value, 10, out + 1);
}
