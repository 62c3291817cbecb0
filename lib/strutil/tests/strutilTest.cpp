/*
 * Tokens and numbers: where the index rests, and which texts are numbers.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string>
#include <vector>

#include "strutil.h"

// Walks strings token by token and converts texts to 32-bit integers, comparing each outcome with
// a table. The token test carries one index through successive calls, as a caller would. The
// number test first checks single conversions, then reads a mixed list through the function that
// joins both steps.
TEST(StrUtil, TokensAndIndex)
{
   struct Step {
      const char *token;   // NULL: no token
      // Expected index after the call: just past the token, on its delimiter or the end. In
      // ",,a,b" the first call skips two commas, takes index 2 and rests at 3.
      unsigned int index;
   };
   struct Case {
      const char *str;
      const char *delims;
      std::vector<Step> steps;
   } cases[] = {
      {",,a,b", ",", {{"a", 3}, {"b", 5}, {NULL, 5}}},
      {"one two  three ", " ", {{"one", 3}, {"two", 7}, {"three", 14}, {NULL, 15}}},
      {"a|b;c", "|;", {{"a", 1}, {"b", 3}, {"c", 5}, {NULL, 5}}},
      {"", ",", {{NULL, 0}}},
      {",,,", ",", {{NULL, 3}}},
      {"abc", "", {{"abc", 3}, {NULL, 3}}},
   };
   for (const Case &c : cases) {
      unsigned int index = 0;
      for (const Step &s : c.steps) {
         char *token = StrUtil_GetNextToken(&index, c.str, c.delims);
         if (s.token == NULL) {
            EXPECT_EQ(nullptr, token) << c.str;
         } else {
            EXPECT_STREQ(s.token, token) << c.str;
         }
         EXPECT_EQ(s.index, index) << c.str << " after " << (s.token ? s.token : "end");
         // Each token is a separate allocation owned by the caller; for the final NULL, free does
         // nothing.
         free(token);
      }
   }
}

TEST(StrUtil, Numbers)
{
   // The base comes from the prefix, so "010" is octal 8, and "08" fails because parsing stops at
   // the 8. Leading blanks are accepted, trailing ones are not.
   struct Case {
      const char *str;
      int32_t value;
      bool ok;
   } cases[] = {
      {"0x1F", 31, true},
      {"010", 8, true},
      {"12abc", 12, false},
      {"  42", 42, true},
      {"-17", -17, true},
      {"2147483647", 2147483647, true},
      {"-2147483648", INT32_MIN, true},
      {"2147483648", 0, false},      // does not fit: no number
      {"99999999999999999999", 0, false},
      {"", 0, false},                // nothing is not zero
      {"   ", 0, false},
      {"42 ", 42, false},
      {"08", 0, false},
   };
   for (const Case &c : cases) {
      // Starts as the opposite of the expected answer, so a call that left it unset would fail.
      bool ok = !c.ok;
      int32_t v = StrUtil_StrToInt(&ok, c.str);
      EXPECT_EQ(c.ok, ok) << '"' << c.str << '"';
      if (c.ok) {
         EXPECT_EQ(c.value, v) << c.str;
      }
   }

   unsigned int index = 0;
   bool ok = false;
   const char *list = "7, 0x10 ,x9,";
   EXPECT_EQ(7, StrUtil_GetNextIntToken(&ok, &index, list, ", "));
   EXPECT_TRUE(ok);
   EXPECT_EQ(16, StrUtil_GetNextIntToken(&ok, &index, list, ", "));
   EXPECT_TRUE(ok);
   // A token that is no number is still consumed: the index moves from 7 to 11, past "x9".
   StrUtil_GetNextIntToken(&ok, &index, list, ", ");
   EXPECT_FALSE(ok);
   ok = true;
   EXPECT_EQ(0, StrUtil_GetNextIntToken(&ok, &index, list, ", "));
   EXPECT_FALSE(ok) << "no token left";
}
