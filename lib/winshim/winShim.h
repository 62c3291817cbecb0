/*
 * winShim.h --
 *
 *    Included first in every source file of the Windows build (compiler
 *    option), so that the portable core's POSIX-shaped interfaces compile
 *    for mingw: the user and group id types, which the portable records
 *    carry but Windows never fills, and the signal set that the portable
 *    records of a held-back signal name (mingw declares it for _POSIX only).
 *    Also the few POSIX string calls the core uses that mingw lacks
 *    (strndup, memrchr, explicit_bzero), and the reentrant time calls (ctime_r and
 *    friends, which mingw's time.h gives when asked for).
 */
#pragma once

#ifdef _WIN32
#include <sys/types.h>
typedef int uid_t;
typedef int gid_t;
#ifndef _POSIX
typedef _sigset_t sigset_t;
#endif

#ifndef _POSIX_THREAD_SAFE_FUNCTIONS
#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#endif

#include <stdlib.h>
#include <string.h>

static inline char *
strndup(const char *s, size_t n)
{
   size_t len = strnlen(s, n);
   char *copy = (char *)malloc(len + 1);
   if (copy != NULL) {
      memcpy(copy, s, len);
      copy[len] = '\0';
   }
   return copy;
}

static inline void *
memrchr(const void *s, int c, size_t n)
{
   const unsigned char *p = (const unsigned char *)s + n;
   while (n-- > 0) {
      if (*--p == (unsigned char)c) {
         return (void *)p;
      }
   }
   return NULL;
}

/* A clearing of secrets that the compiler may not drop as a dead store. */
static inline void
explicit_bzero(void *p, size_t n)
{
   volatile unsigned char *v = (volatile unsigned char *)p;
   while (n-- > 0) {
      *v++ = 0;
   }
}
#endif
