/*
 * timeutil.h --
 *
 *    Text forms of times, and the monotonic clock that deadlines and
 *    rates are measured on.
 */
#pragma once

#include <stdint.h>
#include <time.h>

/*
 * The C library's ctime text of `t` in local time ("Thu Jan  1 00:00:00
 * 1970", 24 characters) without its newline, as a heap copy the caller
 * frees; NULL when the C library has no text for the time (a year out of
 * its range).
 */
char *TimeUtil_GetTimeString(time_t t);

/* The monotonic clock in milliseconds and in microseconds: never set back,
 * so deadlines and intervals measured on it survive changes of the date. */
int64_t TimeUtil_MonotonicMs(void);
uint64_t TimeUtil_MonotonicUs(void);
