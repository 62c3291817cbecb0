/*
 * dateRecord.h --
 *
 *    zel::TimeLib::DateRecord: a broken-down local date.  century is
 *    (years since 1900) / 100 + 19, so 20 for 2026, and yearOfCentury the
 *    rest; offset is in minutes west of UTC (-60 for one hour east).
 */
#pragma once

#include <cstdint>

namespace zel {
namespace TimeLib {

struct DateRecord {
   int32_t century = 0;
   int32_t yearOfCentury = 0;
   int32_t month = 0;        // 1..12
   int32_t day = 0;          // 1..31
   int32_t hour = 0;
   int32_t minute = 0;
   int32_t second = 0;
   int32_t millisecond = 0;  // always 0 when filled by BreakDown
   int32_t offset = 0;
   bool daylightSaving = false;
   char zoneName[32] = {};
};

} // namespace TimeLib
} // namespace zel
