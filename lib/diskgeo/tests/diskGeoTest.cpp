/*
 * diskGeoTest.cpp --
 *
 *    The geometry tables at their boundaries.
 */

#include <gtest/gtest.h>

#include "diskGeo.h"
#include "diskLibCreate.h"

namespace {

// Checks the geometry calls with tables of capacities placed on and around the points where the
// layout changes. A row gives an adapter, a capacity and the expected result; a loop runs the call
// and compares all three fields through Same, streaming the capacity so a failing row can be told
// apart. Adapter types without a rule and a null geometry are checked with death tests.
struct Case {
   uint32_t adapter;
   uint64_t capacity;
   DiskGeometry want;
   bool ok;
};

::testing::AssertionResult
Same(const DiskGeometry &want, const DiskGeometry &got)
{
   if (want.cylinders == got.cylinders && want.heads == got.heads &&
       want.sectors == got.sectors) {
      return ::testing::AssertionSuccess();
   }
   return ::testing::AssertionFailure()
          << "want " << want.cylinders << "/" << want.heads << "/" << want.sectors << " got "
          << got.cylinders << "/" << got.heads << "/" << got.sectors;
}

TEST(DiskGeo, FromCapacity)
{
   // The rows at 2097151 and 2097152 straddle the first SCSI step: 1023 cylinders of 2048 sectors,
   // then 512 of 4096.
   const Case cases[] = {
      {DISK_ADAPTER_IDE, 1007, {0, 16, 63}, false},
      {DISK_ADAPTER_IDE, 1008, {1, 16, 63}, true},
      {DISK_ADAPTER_IDE, 16383ull * 1008, {16383, 16, 63}, true},
      {DISK_ADAPTER_IDE, 16384ull * 1008, {16383, 16, 63}, true},
      // A quotient beyond 32 bits is capped as well, never truncated.
      {DISK_ADAPTER_IDE, 1008ull << 33, {16383, 16, 63}, true},
      {DISK_ADAPTER_BUSLOGIC, 2047, {0, 64, 32}, false},
      {DISK_ADAPTER_BUSLOGIC, 2097151, {1023, 64, 32}, true},
      {DISK_ADAPTER_LSILOGIC, 2097152, {512, 128, 32}, true},
      {DISK_ADAPTER_LEGACY_DUNMORE, 4194304, {261, 255, 63}, true},
      {DISK_ADAPTER_LSILOGIC, 4194303, {1023, 128, 32}, true},
   };
   for (const Case &c : cases) {
      // Starting from 7/7/7 shows up a field the call leaves unset, even where the wanted cylinder
      // count is 0.
      DiskGeometry g = {7, 7, 7};
      EXPECT_EQ(c.ok, DiskGeo_FromCapacity(c.adapter, c.capacity, &g))
         << c.adapter << " " << c.capacity;
      EXPECT_TRUE(Same(c.want, g)) << c.adapter << " " << c.capacity;
      EXPECT_LE((uint64_t)g.cylinders * g.heads * g.sectors, c.capacity);
   }
}

TEST(DiskGeo, LegacyGeometryRoundsToWholeCylinders)
{
   // In the last row 4194304 sectors give 261 cylinders of 16065, so the rounded size is 4192965
   // and 1339 sectors are cut off.
   struct LegacyCase {
      uint32_t adapter;
      uint64_t capacity;
      DiskGeometry want;
      uint32_t rounded;
   } cases[] = {
      {DISK_ADAPTER_IDE, 1008 * 100 + 5, {100, 16, 63}, 100800},
      {DISK_ADAPTER_IDE, 16514064, {16383, 16, 63}, 16514064},
      {DISK_ADAPTER_IDE, 16514064 + 77, {16383, 16, 63}, 16514064 + 77},
      {DISK_ADAPTER_BUSLOGIC, 2048 * 10 + 1, {10, 64, 32}, 20480},
      {DISK_ADAPTER_BUSLOGIC, 4194304, {261, 255, 63}, 4192965},
   };
   for (const LegacyCase &c : cases) {
      DiskGeometry g;
      uint32_t rounded = 0;
      EXPECT_TRUE(DiskGeo_LegacyGeometry(c.adapter, c.capacity, &rounded, &g)) << c.capacity;
      EXPECT_TRUE(Same(c.want, g)) << c.capacity;
      EXPECT_EQ(c.rounded, rounded) << c.capacity;
   }
   DiskGeometry g;
   uint32_t rounded;
   EXPECT_FALSE(DiskGeo_LegacyGeometry(DISK_ADAPTER_IDE, 1000, &rounded, &g));
   // The rounded size is stored even when the call returns false; the variable had no value before
   // it.
   EXPECT_EQ(0u, rounded);
   // A death test runs its statement in a child process, so the stop there leaves this process
   // running.
   EXPECT_DEATH(DiskGeo_LegacyGeometry(DISK_ADAPTER_LSILOGIC, 4096, &rounded, &g), "NOT_REACHED");
}

TEST(DiskGeo, BiosGuess)
{
   // 1032192 is 1024 x 16 x 63 and keeps 16 heads; one sector more moves to 32 heads and halves
   // the cylinders.
   const Case cases[] = {
      {DISK_ADAPTER_IDE, 1032192, {1024, 16, 63}, true},
      {DISK_ADAPTER_IDE, 1032193, {512, 32, 63}, true},
      {DISK_ADAPTER_IDE, 0x1F8000, {1024, 32, 63}, true},
      {DISK_ADAPTER_IDE, 0x3F0000, {1024, 64, 63}, true},
      {DISK_ADAPTER_IDE, 0x7E0000, {1024, 128, 63}, true},
      {DISK_ADAPTER_IDE, 0x7E0001, {514, 255, 63}, true},
      {DISK_ADAPTER_IDE, 62, {0, 16, 63}, false},
      {DISK_ADAPTER_LSILOGIC, 2097152, {512, 128, 32}, true},
   };
   for (const Case &c : cases) {
      DiskGeometry g;
      EXPECT_EQ(c.ok, DiskGeo_GuessBiosGeometry(c.adapter, c.capacity, &g)) << c.capacity;
      EXPECT_TRUE(Same(c.want, g)) << c.capacity;
   }
}

TEST(DiskGeo, ProgrammingErrorsStop)
{
   DiskGeometry g;
   // Neither number is expected to match an adapter case, so both must end in the default branch.
   EXPECT_DEATH(DiskGeo_FromCapacity(0, 4096, &g), "NOT_REACHED");
   EXPECT_DEATH(DiskGeo_FromCapacity(5, 4096, &g), "NOT_REACHED");
   EXPECT_DEATH(DiskGeo_FromCapacity(DISK_ADAPTER_IDE, 4096, NULL), "ASSERT");
}

}  // namespace
