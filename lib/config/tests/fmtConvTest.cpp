/*
 * fmtConvTest.cpp --
 *
 *    printf formats to message-insert formats, and the formats refused.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>

#include "fmtConv.h"

namespace {

TEST(FmtConvTest, Conversions)
{
   struct {
      const char *format;
      int code;
      const char *converted;
   } cases[] = {
      {"100%% %s", FMTCONV_OK, "100%% %1!s!"},
      {"%s and %d", FMTCONV_OK, "%1!s! and %2!d!"},
      {"%2$Ld then %1$s", FMTCONV_OK, "%2!I64d! then %1!s!"},
      {"%-10s|", FMTCONV_OK, "%1!-10s!|"},
      {"no conversion", FMTCONV_OK, "no conversion"},
      {"", FMTCONV_OK, ""},
      {"%f", FMTCONV_FLOATING_POINT, NULL},
      {"%s %e", FMTCONV_FLOATING_POINT, NULL},
      {"%5d", FMTCONV_MALFORMED, NULL},         // a digit first must start a number
      {"%1$s %s", FMTCONV_MALFORMED, NULL},     // numbered and unnumbered mixed
      {"%s %1$s", FMTCONV_MALFORMED, NULL},
      {"tail %-5", FMTCONV_MALFORMED, NULL},    // ends inside a conversion
      {"%", FMTCONV_MALFORMED, NULL},
   };
   for (const auto &c : cases) {
      char *result = (char *)"unset";
      EXPECT_EQ(c.code, FmtConv_ToFormatMessage(c.format, &result)) << c.format;
      if (c.converted != NULL) {
         ASSERT_NE(nullptr, result) << c.format;
         EXPECT_STREQ(c.converted, result) << c.format;
         free(result);
      } else {
         EXPECT_EQ(nullptr, result) << c.format;
      }
   }
}

TEST(FmtConvTest, ACallbackRefusalEndsTheWalk)
{
   int literals = 0;
   auto literal = [](void *data, const char *, size_t) {
      ++*(int *)data;
      return 0;
   };
   auto refuse = [](void *, const char *, size_t, const char *, size_t) { return -7; };
   EXPECT_EQ(-7, FmtConv_Parse(literal, refuse, &literals, "a %s b %s"));
   EXPECT_EQ(1, literals);
}

} // namespace
