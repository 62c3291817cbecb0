/*
 * hostinfoWin32Test.cpp --
 *
 *    Host facts on Windows: the counter-to-microseconds ratio (exact where
 *    the product passes 64 bits), the clock, the cached facts and the
 *    processor speeds.
 */

#include <windows.h>

#include <gtest/gtest.h>

#include "hostinfoWin32.h"

namespace {

TEST(HostinfoWin32Test, RatioConvertsCountsToMicroseconds)
{
   // Expected results follow from counter - base, times 1000000, over the frequency: 10000000
   // counts at 10 MHz are 1000000 microseconds, and 1000 counts at 2 Hz are 500000000.
   struct Case {
      int64_t frequency;
      uint64_t base;
      uint64_t counter;
   } cases[] = {
      {10000000, 12345, 12345 + 10000000},                   // 10 MHz, one second
      {3000000000LL, 0, 3000000000ULL * 86400 * 365},        // 3 GHz after a year
      {1000000, 7, (1ULL << 62)},                            // product past 64 bits
      {2, 0, 1000},                                          // a slow counter
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.frequency);
      HostinfoRatio ratio;
      ASSERT_TRUE(HostinfoRatioFor(c.frequency, (int64_t)c.base, &ratio));
      // The base is the zero point, so converting it must give exactly 0.
      EXPECT_EQ(0u, HostinfoRatioApply(&ratio, c.base));
      // The reference is computed in floating point because the integer product of counts and
      // 1000000 would overflow 64 bits in the larger cases. The tolerance is relative, plus 2
      // microseconds to cover rounding of small results.
      long double exact = (long double)(c.counter - c.base) * 1e6L / (long double)c.frequency;
      long double got = (long double)HostinfoRatioApply(&ratio, c.counter);
      // The 32-bit multiplier keeps about nine significant digits.
      EXPECT_NEAR((double)exact, (double)got, (double)(exact * 1e-8L + 2));
   }
   HostinfoRatio ratio;
   // A frequency of zero has no ratio. The next one gives 1e6 / 1e16 = 1e-10 microseconds a count,
   // under the limit of about 4.7e-10.
   EXPECT_FALSE(HostinfoRatioFor(0, 0, &ratio));
   EXPECT_FALSE(HostinfoRatioFor(10000000000000000LL, 0, &ratio));   // below 2^-31 us a count
}

TEST(HostinfoWin32Test, RealTimeNeverGoesBack)
{
   uint64_t last = Hostinfo_ReadRealTime();
   for (int i = 0; i < 1000; i++) {
      uint64_t now = Hostinfo_ReadRealTime();
      ASSERT_GE(now, last);
      last = now;
   }
}

TEST(HostinfoWin32Test, CachedFacts)
{
   EXPECT_GE(Hostinfo_NumCPUs(), 1);
   EXPECT_GT(Hostinfo_OSVersion(0), 0);
   // Indexes outside the version's parts, on either side, give 0.
   EXPECT_EQ(0, Hostinfo_OSVersion(4));
   EXPECT_EQ(0, Hostinfo_OSVersion(-1));
   const char *name = Hostinfo_NameGet();
   ASSERT_NE(nullptr, name);
   EXPECT_EQ(name, Hostinfo_NameGet());   // the same cache
   VmTimeType now;
   Hostinfo_GetTimeOfDay(&now);
   // The bound is a moment in September 2020 counted in microseconds from 1970, so a result in
   // seconds or milliseconds would fall far short.
   EXPECT_GT(now, 1600000000LL * 1000000);
   // The minimum starts at 1 so that the 0 expected below proves it was written.
   unsigned minimum = 1, total = 0, available = 0;
   ASSERT_TRUE(Hostinfo_GetMemoryInfoInPages(&minimum, &total, &available));
   EXPECT_EQ(0u, minimum);
   EXPECT_GT(total, 0u);
   EXPECT_LE(available, total);
}

TEST(HostinfoWin32Test, AllProcessorsReportTheFastest)
{
   uint32_t allCurrent = 0, allMax = 0;
   // Processor -1 asks for the highest speeds over all processors. Some systems report none, which
   // skips the test instead of failing it.
   if (!Hostinfo_GetCpuMhz(-1, &allCurrent, &allMax)) {
      GTEST_SKIP() << "the system reports no processor speeds";
   }
   for (int cpu = 0; cpu < Hostinfo_NumCPUs(); cpu++) {
      uint32_t current = 0, maximum = 0;
      // Either output may be NULL, so each speed is asked for alone. Processors without a reading
      // are passed over.
      if (Hostinfo_GetCpuMhz(cpu, &current, NULL) && Hostinfo_GetCpuMhz(cpu, NULL, &maximum)) {
         EXPECT_LE(current, allCurrent) << cpu;
         EXPECT_LE(maximum, allMax) << cpu;
      }
   }
   uint32_t none = 7;
   EXPECT_FALSE(Hostinfo_GetCpuMhz(1000, &none, NULL));
}

} // namespace
