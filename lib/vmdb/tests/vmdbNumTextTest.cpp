/*
 * Numbers as the pipe's text: the same characters printf gives, at the
 * edges of each form (digit boundaries, the widest values, the most
 * negative one, whose magnitude does not fit its own type).
 */

#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdio.h>

#include <string>

#include "vmdbNumText.h"

namespace {

TEST(VmdbNumText, MatchesPrintf)
{
   const uint64_t hex[] = {0, 1, 9, 0xa, 0xf, 0x10, 0xff, 0x100, 0xdeadbeef, UINT32_MAX,
                           (uint64_t)UINT32_MAX + 1, UINT64_MAX};
   for (uint64_t v : hex) {
      char want[32], got[VMDB_NUM_TEXT_SIZE];
      snprintf(want, sizeof want, "%" PRIx64, v);
      EXPECT_EQ(VmdbNumText_Hex(v, got), strlen(want)) << want;
      EXPECT_EQ(std::string(got), want);
   }
   const int64_t dec[] = {0, 1, -1, 9, 10, -10, 99, 100, INT32_MAX, INT32_MIN,
                          INT64_MAX, INT64_MIN, INT64_MIN + 1};
   for (int64_t v : dec) {
      char want[32], got[VMDB_NUM_TEXT_SIZE];
      snprintf(want, sizeof want, "%" PRId64, v);
      EXPECT_EQ(VmdbNumText_Decimal(v, got), strlen(want)) << want;
      EXPECT_EQ(std::string(got), want);
   }
}

}  // namespace
