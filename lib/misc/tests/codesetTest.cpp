/*
 * Code-set conversion through iconv: the terminators, strict and lenient
 * handling of bad input, the current code set, and output larger than the
 * first block of the buffer.
 */

#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "codeset.h"

namespace {

// Runs the code-set conversions through one common signature, so that Conv can check the same
// contract for each of them. On success the function hands out an allocated buffer and a length
// that leaves out the terminator; on failure it leaves both out arguments alone. The tests that
// use the current code set depend on the process's locale and run in a fixture that puts the C
// locale back. The forms that append to a DynBuf are tested apart, since they keep partial output.
typedef bool (*Convert)(const char *, size_t, char **, size_t *);

/* Runs a conversion; the result holds the output and its terminator bytes. */
bool
Conv(Convert fn, const std::string &in, std::string *out, size_t termSize)
{
   // Recognisable presets: if the conversion fails, both must come back unchanged.
   char *buf = (char *)0x1;
   size_t len = 12345;
   if (!fn(in.data(), in.size(), &buf, &len)) {
      EXPECT_EQ((char *)0x1, buf) << "a failure writes no out argument";
      EXPECT_EQ(12345u, len);
      return false;
   }
   out->assign(buf, len);
   // Reads termSize bytes beyond the reported length, which stays within the allocation only if
   // the conversion really added that many.
   EXPECT_EQ(std::string(termSize, '\0'), std::string(buf + len, termSize)) << "terminator";
   free(buf);
   return true;
}

/* Switches the process's locale for one test. */
class CodeSetLocale : public ::testing::Test {
protected:
   void Use(const char *name) { ASSERT_NE(nullptr, setlocale(LC_ALL, name)) << name; }
   // setlocale changes the whole process, so without this a later test would inherit the locale
   // chosen here.
   void TearDown() override { setlocale(LC_ALL, "C"); }
};

}  // namespace

TEST(CodeSet, Utf8AndUtf16leBothWays)
{
   std::string out;
   ASSERT_TRUE(Conv(CodeSet_Utf8ToUtf16le, "\xC3\xA9", &out, 4));
   // The explicit length matters, because a plain literal would end at the zero byte.
   EXPECT_EQ(std::string("\xE9\x00", 2), out);
   ASSERT_TRUE(Conv(CodeSet_Utf16leToUtf8, std::string("\xE9\x00", 2), &out, 1));
   EXPECT_EQ("\xC3\xA9", out);

   // A character outside the basic plane takes a surrogate pair.
   ASSERT_TRUE(Conv(CodeSet_Utf8ToUtf16le, "\xF0\x9F\x98\x80", &out, 4));
   // U+1F600 less 0x10000 is 0xF600. Its upper ten bits give 0xD800 + 0x3D = 0xD83D and its lower
   // ten 0xDC00 + 0x200 = 0xDE00, each stored low byte first.
   EXPECT_EQ(std::string("\x3D\xD8\x00\xDE", 4), out);

   ASSERT_TRUE(Conv(CodeSet_Utf8ToUtf16le, "", &out, 4));
   EXPECT_EQ("", out);
}

TEST(CodeSet, StrictConversionsRefuseBadInput)
{
   struct Case {
      const char *what;
      Convert fn;
      std::string in;
   } cases[] = {
      {"truncated UTF-8", CodeSet_Utf8ToUtf16le, "\xC3"},
      {"truncated UTF-8 after text", CodeSet_Utf8ToUtf16le, "ab\xE2\x82"},
      {"invalid UTF-8", CodeSet_Utf8ToUtf16le, "a\xFF" "b"},
      {"odd UTF-16 length", CodeSet_Utf16leToUtf8, std::string("A\x00" "B", 3)},
      {"lone surrogate", CodeSet_Utf16leToUtf8, std::string("\x00\xD8" "A\x00", 4)},
   };
   for (const Case &c : cases) {
      std::string out;
      // The terminator size is 0 because Conv returns before using it when a conversion fails.
      EXPECT_FALSE(Conv(c.fn, c.in, &out, 0)) << c.what;
   }
}

TEST(CodeSet, DbFormAppendsAndKeepsWhatWasConverted)
{
   DynBuf db;
   DynBuf_Init(&db);
   ASSERT_TRUE(DynBuf_Append(&db, "x", 1));
   ASSERT_TRUE(CodeSet_Utf16leToUtf8Db(std::string("h\0i\0", 4).data(), 4, &db));
   EXPECT_EQ("xhi", std::string((char *)DynBuf_Get(&db), DynBuf_GetSize(&db)));

   // The call fails at the third byte, yet "ok" has already been appended as four bytes after the
   // three of "xhi", which makes the 7 expected below.
   EXPECT_FALSE(CodeSet_GenericToGenericDb("UTF-8", "ok\xFF", 3, "UTF-16LE", &db));
   EXPECT_EQ(std::string("xhio\0k\0", 7), std::string((char *)DynBuf_Get(&db), DynBuf_GetSize(&db)))
      << "the text before the bad byte stays";

   EXPECT_FALSE(CodeSet_GenericToGenericDb("NO-SUCH-CODESET", "a", 1, "UTF-8", &db));
   DynBuf_Destroy(&db);
}

TEST(CodeSet, OutputLargerThanTheFirstBlock)
{
   // 3000 two-byte characters: 6000 bytes of UTF-8, 6000 of UTF-16.
   std::string utf8;
   std::string utf16;
   for (int i = 0; i < 3000; i++) {
      utf8 += "\xC3\xA9";
      utf16 += std::string("\xE9\x00", 2);
   }
   std::string out;
   ASSERT_TRUE(Conv(CodeSet_Utf8ToUtf16le, utf8, &out, 4));
   EXPECT_EQ(utf16, out);
   ASSERT_TRUE(Conv(CodeSet_Utf16leToUtf8, utf16, &out, 1));
   EXPECT_EQ(utf8, out);
}

TEST_F(CodeSetLocale, LenientConversionsStopAtBadInput)
{
   // The locale decides what the current code set is: UTF-8 here, so the cuts below come from
   // malformed input and not from characters it lacks.
   Use("C.UTF-8");
   std::string out;
   ASSERT_TRUE(Conv(CodeSet_Utf8ToCurrent, "ab\xFF" "cd", &out, 4));
   EXPECT_EQ("ab", out);
   ASSERT_TRUE(Conv(CodeSet_Utf8ToCurrent, "x\xC3", &out, 4)) << "truncated input is cut too";
   EXPECT_EQ("x", out);
   // The first two bytes are a complete character and are kept; the lone lead byte at the end is
   // dropped.
   ASSERT_TRUE(Conv(CodeSet_CurrentToUtf8, "\xC3\xA9\xC3", &out, 1));
   EXPECT_EQ("\xC3\xA9", out);

   // The plain C locale has no é: the lenient direction cuts, the strict
   // one refuses.
   Use("C");
   ASSERT_TRUE(Conv(CodeSet_Utf8ToCurrent, "caf\xC3\xA9!", &out, 4));
   EXPECT_EQ("caf", out);
   EXPECT_FALSE(Conv(CodeSet_Utf16beToCurrent, std::string("\x00\xE9", 2), &out, 0));
   ASSERT_TRUE(Conv(CodeSet_Utf16beToCurrent, std::string("\x00" "A", 2), &out, 4));
   EXPECT_EQ("A", out);
}

TEST_F(CodeSetLocale, CurrentToUtf16CarriesAByteOrderMark)
{
   Use("C.UTF-8");
   std::string out;
   ASSERT_TRUE(Conv(CodeSet_CurrentToUtf16, "A\xC3\xA9", &out, 4));
   // Two bytes of byte order mark and two for each of the two characters.
   ASSERT_EQ(6u, out.size());
   // Either byte order is accepted, as long as the mark matches the order of the units after it.
   if (out.compare(0, 2, "\xFF\xFE") == 0) {
      EXPECT_EQ(std::string("A\x00\xE9\x00", 4), out.substr(2));
   } else {
      EXPECT_EQ("\xFE\xFF", out.substr(0, 2));
      EXPECT_EQ(std::string("\x00" "A\x00\xE9", 4), out.substr(2));
   }

   // The same two bytes are refused under the plain C locale; here the current code set can
   // express the character.
   ASSERT_TRUE(Conv(CodeSet_Utf16beToCurrent, std::string("\x00\xE9", 2), &out, 4));
   EXPECT_EQ("\xC3\xA9", out);
}
