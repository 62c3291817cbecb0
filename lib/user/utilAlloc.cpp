/*
 * utilAlloc.cpp --
 *
 *    Allocation wrappers whose failure is fatal, with the caller's location.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "util.h"

// Wraps the C allocators so that a caller need not test for exhaustion: each wrapper hands its
// file and line to one routine that panics. A NULL result from the string copies means a NULL
// source, not a failure. Results come from the C heap and are released with free.
[[noreturn]] static void
AllocFailed(int bugNumber, const char *file, int line)
{
   if (bugNumber != -1) {
      Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n",
            file, line, bugNumber);
   }
   Panic("Unrecoverable memory allocation failure at %s:%d\n", file, line);
}

void *
UtilSafeMalloc0(size_t size, const char *file, int line)
{
   // malloc(0) may return NULL, which would look like exhaustion here.
   void *p = malloc(size == 0 ? 1 : size);
   if (p == NULL) {
      AllocFailed(-1, file, line);
   }
   return p;
}

void *
UtilSafeCalloc0(size_t count, size_t size, const char *file, int line)
{
   void *p = calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
   if (p == NULL) {
      AllocFailed(-1, file, line);
   }
   return p;
}

void *
UtilSafeRealloc0(void *ptr, size_t size, const char *file, int line)
{
   // A size of 0 could free ptr and return NULL, so one byte is requested instead.
   void *p = realloc(ptr, size == 0 ? 1 : size);
   if (p == NULL) {
      AllocFailed(-1, file, line);
   }
   return p;
}

char *
Util_SafeStrdup(int bugNumber, const char *s, const char *file, int line)
{
   if (s == NULL) {
      return NULL;
   }
   char *copy = strdup(s);
   if (copy == NULL) {
      AllocFailed(bugNumber, file, line);
   }
   return copy;
}

char *
UtilSafeStrndup0(const char *s, size_t n, const char *file, int line)
{
   if (s == NULL) {
      return NULL;
   }
   // By hand: the Windows C library has no strndup.
   size_t length = strnlen(s, n);
   char *copy = (char *)malloc(length + 1);
   if (copy == NULL) {
      AllocFailed(-1, file, line);
   }
   memcpy(copy, s, length);
   copy[length] = '\0';
   return copy;
}
