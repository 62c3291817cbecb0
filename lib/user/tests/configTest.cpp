/*
 * The process configuration of the console: every read answers its default
 * (strings as a caller-owned copy), writes leave no trace, and writing the
 * configuration back succeeds.
 */

#include <gtest/gtest.h>
#include <stdlib.h>

#include "config.h"

namespace {

TEST(Config, ReadsAnswerDefaultsAndWritesLeaveNoTrace)
{
   Config_SetString("set", "k.string");
   Config_SetBool(true, "k.bool");
   Config_SetLong(5, "k.long");
   Config_SetTriState(1, "k.tri");
   EXPECT_TRUE(Config_Write());

   const char dflt[] = "default";
   char *s = Config_GetString(dflt, "k.string");
   ASSERT_NE(s, nullptr);
   EXPECT_STREQ(s, "default");
   EXPECT_NE(s, dflt) << "the caller owns a copy";
   free(s);
   EXPECT_EQ(Config_GetString(NULL, "k.string"), nullptr);
   EXPECT_FALSE(Config_GetBool(false, "k.bool"));
   EXPECT_EQ(Config_GetLong(7, "k.long"), 7);
   EXPECT_EQ(Config_GetTriState(-1, "k.tri"), -1);
   EXPECT_EQ(Config_GetPathName("/some/path", "k.path"), nullptr);
}

} // namespace
