/*
 * crcTest.cpp --
 *
 *    The CRC-32 against its published check values, whole and in pieces.
 */

#include <gtest/gtest.h>
#include <string.h>

#include "crc.h"

// Compares CRC_Compute and a chain of CRC_Update calls with known CRC-32 values.
TEST(CrcTest, CheckValues)
{
   struct Case {
      const char *text;
      uint32_t crc;
   } cases[] = {
      {"", 0},
      {"123456789", 0xCBF43926u},
      {"a", 0xE8B7BE43u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.crc, CRC_Compute(c.text, strlen(c.text))) << c.text;
   }
}

TEST(CrcTest, UpdateContinuesAcrossPieces)
{
   // CRC_Update carries the value before the final inversion: start from all ones and invert at
   // the end.
   uint32_t crc = CRC_Update(0xFFFFFFFFu, 4, "1234");
   crc = CRC_Update(crc, 5, "56789");
   EXPECT_EQ(0xCBF43926u, ~crc);
}
