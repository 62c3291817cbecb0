/*
 * Bounded strings: where each function cuts, where it stops the process,
 * and that the stop happens before anything is written.
 */

#include <gtest/gtest.h>
#include <string.h>
#include <string>

#include "str.h"

// Checks the string functions at the exact size where a text stops fitting, both for those that
// report a cut and for those that end the process. Ordinary tests cover results that fit or are
// cut, while the death tests run the overflowing calls in child processes and match exit code and
// message. The remaining tests cover allocated results, ASCII-only case conversion and the wide
// functions.
TEST(Str, SnprintfCutCases)
{
   struct Case {
      size_t size;
      const char *arg;
      int result;
      const char *buffer;
   } cases[] = {
      {4, "abc", 3, "abc"},
      {4, "abcd", -1, "abc"},
      {4, "", 0, ""},
      {1, "a", -1, ""},
      {10, "hello", 5, "hello"},
      {6, "hello", 5, "hello"},
      {5, "hello", -1, "hell"},
   };
   for (const Case &c : cases) {
      char buf[16];
      // The fill makes a write beyond the given size visible: buf[c.size] must still be 'Z'
      // afterwards. The largest size, 10, keeps that index inside the 16 bytes.
      memset(buf, 'Z', sizeof buf);
      EXPECT_EQ(c.result, Str_Snprintf(buf, c.size, "%s", c.arg)) << c.size << " " << c.arg;
      EXPECT_STREQ(c.buffer, buf) << c.size << " " << c.arg;
      EXPECT_EQ('Z', buf[c.size]) << "wrote past the size";
   }
}

TEST(Str, StopOnOverflowBoundaries)
{
   char buf[8];
   EXPECT_EQ(7, Str_Sprintf(buf, sizeof buf, "%s", "1234567"));
   Str_Strcpy(buf, "abcdefg", sizeof buf);
   EXPECT_STREQ("abcdefg", buf);
   strcpy(buf, "abc");
   EXPECT_STREQ("abcdefg", Str_Strcat(buf, "defg", sizeof buf));
   strcpy(buf, "abc");
   // A count far larger than the room is fine while the whole source fits.
   EXPECT_STREQ("abcde", Str_Strncat(buf, sizeof buf, "de", 1000));
   // The count limits the source to "defg", so 3 + 4 = 7 characters and the terminator exactly
   // fill the buffer.
   strcpy(buf, "abc");
   EXPECT_STREQ("abcdefg", Str_Strncat(buf, sizeof buf, "defghijk", 4));
}

using StrDeathTest = ::testing::Test;

TEST_F(StrDeathTest, StopOnOverflowEndsTheProcessBeforeWriting)
{
   // This style runs the test binary anew for each child instead of continuing in a plain fork,
   // which matters when other threads exist.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   char buf[8];
   const char *stop = "strTest.cpp:[0-9]+ Buffer too small 0x[0-9a-f]+";
   EXPECT_EXIT(Str_Sprintf(buf, sizeof buf, "%s", "12345678"), testing::ExitedWithCode(255), stop);
   EXPECT_EXIT(Str_Strcpy(buf, "12345678", sizeof buf), testing::ExitedWithCode(255), stop);
   EXPECT_EXIT({
      strcpy(buf, "abcd");
      Str_Strcat(buf, "efgh", sizeof buf);
   }, testing::ExitedWithCode(255), stop);
   // The count of 4 already cuts the source, yet 4 + 4 = 8 leaves no room for the terminator in 8
   // bytes.
   EXPECT_EXIT({
      strcpy(buf, "abcd");
      Str_Strncat(buf, sizeof buf, "efghij", 4);
   }, testing::ExitedWithCode(255), stop);

   wchar_t wbuf[4];
   // The size is 4 wide characters, not bytes; L"abcd" needs 5.
   EXPECT_EXIT(Str_Wcscpy(wbuf, L"abcd", 4), testing::ExitedWithCode(255), stop);
   EXPECT_EXIT(Str_Swprintf(wbuf, 4, L"%ls", L"abcd"), testing::ExitedWithCode(255), stop);

   // Nothing is written before the check.
   strcpy(buf, "keep");
   EXPECT_EXIT(Str_Strcpy(buf, "far too long", sizeof buf), testing::ExitedWithCode(255), stop);
   EXPECT_STREQ("keep", buf);
}

TEST(Str, AllocatingFormattersAndCase)
{
   size_t len = 0;
   char *s = Str_Asprintf(&len, "%d-%s", 42, "x");
   ASSERT_NE(nullptr, s);
   EXPECT_STREQ("42-x", s);
   EXPECT_EQ(strlen(s), len);
   free(s);

   std::string big(10000, 'q');
   s = Str_Asprintf(NULL, "%s", big.c_str());
   EXPECT_EQ(big, s);
   free(s);

   wchar_t *w = Str_Aswprintf(&len, L"%ls=%d", L"wide", 12345678);
   ASSERT_NE(nullptr, w);
   EXPECT_STREQ(L"wide=12345678", w);
   EXPECT_EQ(13u, len);
   free(w);

   char text[] = "Grüße ÄB ok";
   EXPECT_STREQ("grüße Äb ok", Str_ToLower(text));
   // Works on the array the previous call has already lowered, so the B was changed both ways
   // while ü, ß and Ä kept their bytes.
   EXPECT_STREQ("GRüßE ÄB OK", Str_ToUpper(text));
}

TEST(Str, WideReportingCut)
{
   wchar_t buf[4];
   EXPECT_EQ(3, Str_Snwprintf(buf, 4, L"%ls", L"abc"));
   EXPECT_EQ(-1, Str_Snwprintf(buf, 4, L"%ls", L"abcd"));
   EXPECT_EQ(L'\0', buf[3]);
   wchar_t cat[6] = L"ab";
   EXPECT_STREQ(L"abcd", Str_Wcsncat(cat, 6, L"cdef", 2));
}
