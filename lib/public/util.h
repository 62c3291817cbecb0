/*
 * util.h --
 *
 *    Allocation that never returns NULL: running out of memory is fatal and
 *    reported with the source location of the call.  Path and process
 *    utilities join this header as they land.
 */
#pragma once

#include <stddef.h>

void *UtilSafeMalloc0(size_t size, const char *file, int line);
void *UtilSafeCalloc0(size_t count, size_t size, const char *file, int line);
void *UtilSafeRealloc0(void *ptr, size_t size, const char *file, int line);
/* A copy of `s` (NULL for NULL); out of memory panics with file, line and,
 * unless it is -1, the bug number. */
char *Util_SafeStrdup(int bugNumber, const char *s, const char *file, int line);
char *UtilSafeStrndup0(const char *s, size_t n, const char *file, int line);

#define Util_SafeMalloc(size) UtilSafeMalloc0((size), __FILE__, __LINE__)
#define Util_SafeCalloc(count, size) UtilSafeCalloc0((count), (size), __FILE__, __LINE__)
#define Util_SafeRealloc(ptr, size) UtilSafeRealloc0((ptr), (size), __FILE__, __LINE__)
#define UTIL_STRDUP(s) Util_SafeStrdup(-1, (s), __FILE__, __LINE__)
#define Util_SafeStrndup(s, n) UtilSafeStrndup0((s), (n), __FILE__, __LINE__)
