/*
 * Reads the time through a replaceable clock and converts between epoch seconds and local date
 * fields. Now passes NowMillis through BreakDown, while ToSeconds goes back by pure arithmetic on
 * the record, using its stored offset and not the zone of the process.
 */
#include "classlib/TimeLib/clock.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <sys/time.h>

namespace zel {
namespace TimeLib {

static std::atomic<ClockFunction> gClock{nullptr};

int64_t
NowMillis()
{
   ClockFunction clock = gClock.load(std::memory_order_acquire);
   if (clock != nullptr) {
      return clock();
   }
   struct timeval tv;
   gettimeofday(&tv, nullptr);
   return (int64_t)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void
SetClock(ClockFunction clock)
{
   gClock.store(clock, std::memory_order_release);
}

void
BreakDown(int64_t seconds, DateRecord &record)
{
   struct tm tm;
   time_t t = seconds < 0 ? 0 : (time_t)seconds;
   if (localtime_r(&t, &tm) == nullptr) {
      t = 0;
      localtime_r(&t, &tm);
   }
   // tm_year counts from 1900: 126 gives century 1 + 19 = 20 and yearOfCentury 26.
   record.century = tm.tm_year / 100 + 19;
   record.yearOfCentury = tm.tm_year % 100;
   record.month = tm.tm_mon + 1;
   record.day = tm.tm_mday;
   record.hour = tm.tm_hour;
   record.minute = tm.tm_min;
   record.second = tm.tm_sec;
   record.millisecond = 0;
   record.offset = (int32_t)(-tm.tm_gmtoff / 60);
   record.daylightSaving = tm.tm_isdst > 0;
   memset(record.zoneName, 0, sizeof record.zoneName);
   if (tm.tm_zone != nullptr) {
      strncpy(record.zoneName, tm.tm_zone, sizeof record.zoneName - 1);
   }
}

void
Now(DateRecord &record)
{
   BreakDown(NowMillis() / 1000, record);
}

/* Days from 1970-01-01 to the given civil date (proleptic Gregorian). */
static int64_t
DaysFromCivil(int64_t year, int64_t month, int64_t day)
{
   // Years count from March, so the leap day falls last: 1970-01-01 becomes year 1969, era 4, yoe
   // 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
   year -= month <= 2;
   int64_t era = (year >= 0 ? year : year - 399) / 400;
   int64_t yoe = year - era * 400;
   int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
   int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
   return era * 146097 + doe - 719468;
}

int64_t
ToSeconds(const DateRecord &record)
{
   int64_t year = (int64_t)record.century * 100 + record.yearOfCentury;
   int64_t days = DaysFromCivil(year, record.month, record.day);
   // The offset is minutes west, so adding it gives UTC: 13:00 with offset -60 counts as 12:00
   // UTC.
   return days * 86400 + (int64_t)record.hour * 3600 + (int64_t)record.minute * 60 +
          record.second + (int64_t)record.offset * 60;
}

} // namespace TimeLib
} // namespace zel
