/*
 * timeutil.cpp --
 *
 *    Text forms of times and the monotonic clock (see timeutil.h).
 */

#include <string.h>
#include <time.h>

#include "timeutil.h"
#include "panic.h"

char *
TimeUtil_GetTimeString(time_t t)
{
   /* ctime_r writes at most 26 bytes; the spare room is for safety. */
   char text[64];
   if (ctime_r(&t, text) == NULL) {
      return NULL;
   }
   size_t len = strlen(text);
   if (len > 0 && text[len - 1] == '\n') {
      text[len - 1] = '\0';
   }
   char *copy = strdup(text);
   if (copy == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return copy;
}

int64_t
TimeUtil_MonotonicMs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

uint64_t
TimeUtil_MonotonicUs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000 + (uint64_t)ts.tv_nsec / 1000;
}
