/*
 * quillanPanic.cpp --
 *
 *    The library's fatal error: what went wrong on standard error, and the
 *    process ends with exit code 255 (no dialogue, no core: the library
 *    lives inside its caller's process).
 */

#include <stdio.h>
#include <stdlib.h>

#include "quillanInt.h"

void
QuillanPanic(const char *fmt, ...)
{
   fputs("Quillan Panic: ", stderr);
   va_list args;
   va_start(args, fmt);
   vfprintf(stderr, fmt, args);
   va_end(args);
   fflush(stderr);
   exit(255);
}
