/*
 * timeutil.h --
 *
 *    Text forms of times.
 */
#pragma once

#include <time.h>

/*
 * The C library's ctime text of `t` in local time ("Thu Jan  1 00:00:00
 * 1970", 24 characters) without its newline, as a heap copy the caller
 * frees; NULL when the C library has no text for the time (a year out of
 * its range).
 */
char *TimeUtil_GetTimeString(time_t t);
