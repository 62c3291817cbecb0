/*
 * clock.h --
 *
 *    The class library's clock: signed 64-bit milliseconds since the epoch,
 *    and the local date record with its conversions.  Everything in the
 *    library that reads the time (logger headers, the timer service) reads
 *    it through NowMillis, so a test can set the clock with SetClock.
 */
#pragma once

#include <cstdint>

#include "classlib/TimeLib/dateRecord.h"

namespace zel {
namespace TimeLib {

typedef int64_t (*ClockFunction)();

/* Seconds x 1000 + microseconds / 1000 of the time of day, unless a clock
 * was set. */
int64_t NowMillis();
/* Replaces the clock; null restores the time of day. */
void SetClock(ClockFunction clock);

/* The local time of `seconds` since the epoch; a negative value or one the
 * platform cannot convert counts as the epoch. */
void BreakDown(int64_t seconds, DateRecord &record);
void Now(DateRecord &record);
/* The record's fields read as UTC, plus offset minutes: the seconds since
 * the epoch of the instant it describes. */
int64_t ToSeconds(const DateRecord &record);

} // namespace TimeLib
} // namespace zel
