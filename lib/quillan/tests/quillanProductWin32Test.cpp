/*
 * quillanProductWin32Test.cpp --
 *
 *    A machine process's product facts read as numbers, and what a
 *    register result means by the daemon's interface version.
 */

#include <gtest/gtest.h>
#include <string.h>

#include "quillanInt.h"

namespace {

TEST(QuillanProductTest, ProductFactsAsNumbers)
{
   struct Case {
      // Picks the fact. 1 and 2 go by the product name, and 2 also by the platform: Calder gives 2
      // on platform 1 but 1 on platform 2. 3 is the number after "build-", so a bare 12345 gives
      // 0. 4, 5 and 6 are the parts of the version, so 1.7.2 gives 7 for 5; for 6, text must
      // follow the number, or the result is 0.
      int type;
      const char *product;
      const char *version;
      const char *build;
      int platform;
      int expected;
   } cases[] = {
      {1, "Tamric Dunmore", "1.0", "x", 1, 3},
      {1, "Tamric Calder", "1.0", "x", 1, 2},
      {1, "Tamric Atelier", "1.0", "x", 1, 1},
      {1, "Tamric", "1.0", "x", 1, 4},
      {2, "Tamric Dunmore", "1.0", "x", 1, 3},
      {2, "Tamric Calder", "1.0", "x", 1, 2},
      {2, "Tamric Calder", "1.0", "x", 2, 1},
      {2, "Tamric Calder", "1.0", "x", 7, 4},
      {3, "p", "1.0", "build-12345", 1, 12345},
      {3, "p", "1.0", "12345", 1, 0},
      {4, "p", "1.0.2 more", "x", 1, 1},
      {5, "p", "1.7.2 more", "x", 1, 7},
      {6, "p", "1.0.2 more", "x", 1, 2},
      {6, "p", "1.0.2", "x", 1, 0},
      {4, "p", "12", "x", 1, 0},
      {9, "p", "1.0.2 more", "x", 1, 0},
   };
   for (const Case &c : cases) {
      char version[64];
      strcpy(version, c.version);
      // No row expects -1, so a call that never writes result is caught.
      int result = -1;
      EXPECT_EQ(c.expected, QuillanCheckServerProduct(c.type, c.product, version, c.build,
                                                      c.platform, &result))
         << c.type << " " << c.product << " " << c.version << " " << c.build;
      EXPECT_EQ(c.expected, result);
   }
}

TEST(QuillanProductTest, RegisterResultsByInterfaceVersion)
{
   struct Case {
      int major;
      // With version 8 any result but 0 is success, even -20, and 0 is recorded as -999. With
      // version 9 only 0 is success, and -20 or 1 is itself the recorded code.
      int result;
      bool ok;
      int code;
   } cases[] = {
      {8, 1, true, 0},   {8, 0, false, -999}, {8, -20, true, 0},
      {9, 0, true, 0},   {9, -20, false, -20}, {9, 1, false, 1},
      {11, 0, true, 0},  {4, 1, true, 0},
   };
   for (const Case &c : cases) {
      QuillanLastError record = {};
      EXPECT_EQ(c.ok, QuillanRegisterResultOk(c.major, c.result, &record))
         << c.major << " " << c.result;
      EXPECT_EQ(c.code, record.code) << c.major << " " << c.result;
      QuillanClearLastError(&record);
   }
}

} // namespace
