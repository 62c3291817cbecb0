/*
 * str.cpp --
 *
 *    Bounded formatting and copying; see str.h for the two overflow
 *    policies.  Nothing is written to the destination before the check in
 *    the copy and concatenation functions.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "panic.h"
#include "str.h"

// Formats, copies, joins and case-converts narrow and wide strings, with sizes counted in
// characters of the buffer's type, terminator included. Bounded formatters share one va_list core
// per width, which turns a cut into -1. Functions that take a file and line go through
// BufferTooSmall instead and do not come back when the text does not fit. The allocating
// formatters return a heap buffer that the caller frees, or NULL. No state is kept between calls.
[[noreturn]] static void
BufferTooSmall(const char *file, int line, const void *caller)
{
   // The cast keeps only the low 32 bits of the return address, to match %x.
   Panic("%s:%d Buffer too small 0x%x\n", file, line, (unsigned)(uintptr_t)caller);
}

int
Str_Vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
   int n = vsnprintf(buf, size, fmt, args);
   // vsnprintf returns the length the whole text needs, so n equal to size is already a cut:
   // "hello" needs size 6, and size 5 leaves "hell" and gives -1. A size of 0 can never pass this
   // test.
   if ((unsigned)n < size) {
      return n;
   }
   return -1;
}

int
Str_Snprintf(char *buf, size_t size, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = Str_Vsnprintf(buf, size, fmt, args);
   va_end(args);
   return n;
}

int
StrSprintfWhere(const char *file, int line, char *buf, size_t size, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = Str_Vsnprintf(buf, size, fmt, args);
   va_end(args);
   if (n < 0) {
      // Taken here rather than inside BufferTooSmall, so that the address is the one this function
      // returns to. Unlike in the copy functions, the cut text is already in buf by now.
      BufferTooSmall(file, line, __builtin_return_address(0));
   }
   return n;
}

char *
StrStrcpyWhere(const char *file, int line, char *dst, const char *src, size_t size)
{
   size_t len = strlen(src);
   if (len >= size) {
      BufferTooSmall(file, line, __builtin_return_address(0));
   }
   return static_cast<char *>(memcpy(dst, src, len + 1));
}

char *
StrStrcatWhere(const char *file, int line, char *dst, const char *src, size_t size)
{
   size_t d = strlen(dst);
   size_t s = strlen(src);
   // The first test catches a sum that wrapped around. With size 8, "abc" plus "defg" gives 7 and
   // fits, while "abcd" plus "efgh" gives 8 and leaves no room for the terminator.
   if (d + s < s || d + s >= size) {
      BufferTooSmall(file, line, __builtin_return_address(0));
   }
   memcpy(dst + d, src, s + 1);
   return dst;
}

char *
StrStrncatWhere(const char *file, int line, char *dst, size_t size, const char *src, size_t n)
{
   size_t d = strlen(dst);
   // strnlen looks at no more than n characters, so src needs no terminator within them.
   size_t s = strnlen(src, n);
   // Only the part that would really be appended has to fit.
   if (d + s >= size || d + s < d) {
      BufferTooSmall(file, line, __builtin_return_address(0));
   }
   memcpy(dst + d, src, s);
   // Set by hand because src may go on after the s characters copied.
   dst[d + s] = '\0';
   return dst;
}

char *
Str_Vasprintf(size_t *length, const char *fmt, va_list args)
{
   char *out = NULL;
   int n = vasprintf(&out, fmt, args);
   // After a failure the content of out cannot be relied on, so it is neither returned nor freed,
   // and *length stays untouched.
   if (n < 0) {
      return NULL;
   }
   if (length != NULL) {
      *length = (size_t)n;
   }
   return out;
}

char *
Str_Asprintf(size_t *length, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *out = Str_Vasprintf(length, fmt, args);
   va_end(args);
   return out;
}

char *
Str_ToLower(char *s)
{
   for (char *p = s; *p != '\0'; p++) {
      // Only ASCII letters match, whatever the locale, so the bytes of multibyte UTF-8 characters
      // pass through unchanged.
      if (*p >= 'A' && *p <= 'Z') {
         *p = (char)(*p - 'A' + 'a');
      }
   }
   return s;
}

char *
Str_ToUpper(char *s)
{
   for (char *p = s; *p != '\0'; p++) {
      if (*p >= 'a' && *p <= 'z') {
         *p = (char)(*p - 'a' + 'A');
      }
   }
   return s;
}

/*
 * Wide twins.  A zero size has no room for the terminator: it is treated as
 * an overflow (-1) by the reporting functions and as a stop by the others.
 */

int
Str_Vsnwprintf(wchar_t *buf, size_t size, const wchar_t *fmt, va_list args)
{
   if (size == 0) {
      return -1;
   }
   int n = vswprintf(buf, size, fmt, args);
   if (n != -1 && (size_t)n > size) {
      Panic("ASSERT %s:%d\n", __FILE__, __LINE__);
   }
   // vswprintf reports a cut as -1 rather than as the needed length. The last slot is then
   // terminated, so the caller can still read buf as a string.
   if (n == -1 || (size_t)n == size) {
      buf[size - 1] = L'\0';
      return -1;
   }
   return n;
}

int
Str_Snwprintf(wchar_t *buf, size_t size, const wchar_t *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = Str_Vsnwprintf(buf, size, fmt, args);
   va_end(args);
   return n;
}

int
StrSwprintfWhere(const char *file, int line, wchar_t *buf, size_t size, const wchar_t *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = Str_Vsnwprintf(buf, size, fmt, args);
   va_end(args);
   if (n < 0) {
      BufferTooSmall(file, line, __builtin_return_address(0));
   }
   return n;
}

wchar_t *
StrWcscpyWhere(const char *file, int line, wchar_t *dst, const wchar_t *src, size_t size)
{
   size_t len = wcslen(src);
   if (len >= size) {
      BufferTooSmall(file, line, __builtin_return_address(0));
   }
   return wmemcpy(dst, src, len + 1);
}

wchar_t *
StrWcscatWhere(const char *file, int line, wchar_t *dst, const wchar_t *src, size_t size)
{
   size_t d = wcslen(dst);
   size_t s = wcslen(src);
   if (d + s < s || d + s >= size) {
      BufferTooSmall(file, line, __builtin_return_address(0));
   }
   wmemcpy(dst + d, src, s + 1);
   return dst;
}

wchar_t *
StrWcsncatWhere(const char *file, int line, wchar_t *dst, size_t size, const wchar_t *src, size_t n)
{
   size_t d = wcslen(dst);
   size_t s = wcsnlen(src, n);
   if (d + s >= size || d + s < d) {
      BufferTooSmall(file, line, __builtin_return_address(0));
   }
   wmemcpy(dst + d, src, s);
   dst[d + s] = L'\0';
   return dst;
}

wchar_t *
Str_Vaswprintf(size_t *length, const wchar_t *fmt, va_list args)
{
   // Only a first guess. L"%ls=%d" starts at 12; a 13-character result needs 14 slots, so the
   // second round with 24 succeeds.
   size_t capacity = 2 * wcslen(fmt);
   if (capacity == 0) {
      capacity = 16;
   }
   wchar_t *buf = NULL;
   for (;;) {
      wchar_t *grown = static_cast<wchar_t *>(realloc(buf, capacity * sizeof(wchar_t)));
      if (grown == NULL) {
         // A failed realloc leaves the old block allocated, so it is released here.
         free(buf);
         return NULL;
      }
      buf = grown;
      va_list copy;
      // Each attempt consumes its argument list, so every round formats from a new copy.
      va_copy(copy, args);
      int n = Str_Vsnwprintf(buf, capacity, fmt, copy);
      va_end(copy);
      if (n != -1) {
         if (length != NULL) {
            *length = (size_t)n;
         }
         return buf;
      }
      // A conversion error also arrives as -1 and looks like a short buffer; this limit ends the
      // doubling for it too.
      if (capacity > ((size_t)1 << 28)) {   // a format that can never fit
         free(buf);
         return NULL;
      }
      capacity *= 2;
   }
}

wchar_t *
Str_Aswprintf(size_t *length, const wchar_t *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   wchar_t *out = Str_Vaswprintf(length, fmt, args);
   va_end(args);
   return out;
}
