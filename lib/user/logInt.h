/*
 * logInt.h --
 *
 *    What the log module shows its own tests: the clock the throttle reads.
 */
#pragma once

#include <stdint.h>

/* Replaces the throttle's wall clock (microseconds); NULL restores it. */
void LogSetClock(int64_t (*now)(void));
