/*
 * Escaping: the written form, reading it back in either case, the text
 * that only looks like an escape, and shell quoting checked by a real shell.
 */

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "escape.h"

namespace {

std::string
Take(char *s, const size_t *lenp)
{
   size_t len = *lenp;   // read only after the call that set it
   EXPECT_NE(nullptr, s);
   if (s == nullptr) {
      return "<null>";
   }
   EXPECT_EQ('\0', s[len]) << "no terminator";
   std::string r(s, len);
   free(s);
   return r;
}

std::string
Do(char esc, const EscapeSet set, const std::string &in)
{
   size_t len = 12345;
   char *out = Escape_Do(esc, set, in.data(), in.size(), &len);
   return Take(out, &len);
}

std::string
Undo(char esc, const std::string &in)
{
   size_t len = 12345;
   char *out = Escape_Undo(esc, in.data(), in.size(), &len);
   return Take(out, &len);
}

}  // namespace

TEST(Escape, DoWritesUpperCaseAndUndoRestores)
{
   EscapeSet set = {};
   set[(unsigned char)'|'] = 1;
   set[(unsigned char)'"'] = 1;
   const std::string in("a\"b|c", 5);
   EXPECT_EQ("a|22b|7Cc", Do('|', set, in));
   EXPECT_EQ(in, Undo('|', "a|22b|7Cc"));
   EXPECT_EQ(in, Undo('|', "a|22b|7cc")) << "lower-case digits are read too";

   // Every byte value, NUL included, flagged: each becomes three characters
   // and comes back unchanged.
   EscapeSet all;
   std::string bytes;
   for (int c = 0; c < 256; c++) {
      all[c] = 1;
      bytes.push_back((char)c);
   }
   std::string escaped = Do('%', all, bytes);
   ASSERT_EQ(3u * 256, escaped.size());
   EXPECT_EQ("%00%01", escaped.substr(0, 6));
   EXPECT_EQ("%AB", escaped.substr(3 * 0xAB, 3));
   EXPECT_EQ("%FF", escaped.substr(3 * 0xFF, 3));
   EXPECT_EQ(bytes, Undo('%', escaped));

   // Nothing flagged but the escape character: the text passes as it is.
   EscapeSet pipeOnly = {};
   pipeOnly[(unsigned char)'|'] = 1;
   EXPECT_EQ("", Do('|', pipeOnly, ""));
   EXPECT_EQ(std::string("x\0y", 3), Do('|', pipeOnly, std::string("x\0y", 3)));
}

TEST(Escape, UndoKeepsWhatIsNotAnEscape)
{
   struct Case {
      const char *in;
      const char *out;
   } cases[] = {
      {"100%", "100%"},          // escape character at the end
      {"%4", "%4"},              // one digit only
      {"%zz", "%zz"},
      {"%41%6a", "Aj"},
      {"%4g", "%4g"},            // second character not a digit
      {"%%41", "%%41"},          // the byte after a failed escape starts nothing
      {"%4%41", "%4%41"},        // nor does the third byte of one
      {"a%2", "a%2"},
      {"%41%", "A%"},
      {"ab%41cd%42", "abAcdB"},
      {"", ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.out, Undo('%', c.in)) << c.in;
   }
   EXPECT_EQ(std::string("a\0b", 3), Undo('%', "a%00b")) << "a decoded NUL counts in the length";
   size_t len;
   char *out = Escape_Undo('%', "%41", 3, NULL);
   EXPECT_STREQ("A", out) << "the out length is optional";
   free(out);
   out = Escape_Undo('%', "%41%42", 3, &len);
   EXPECT_EQ("A", Take(out, &len)) << "only the given length is read";
}

TEST(Escape, CrlfToLfDropsOnlyPairedCarriageReturns)
{
   struct Case {
      std::string in, out;
   } cases[] = {
      {"a\r\r\nb\r", "a\r\nb\r"},
      {"\r\n\r\n", "\n\n"},
      {"\n\r", "\n\r"},
      {"", ""},
   };
   for (const Case &c : cases) {
      size_t len;
      EXPECT_EQ(c.out, Take(Escape_CrlfToLf(c.in.data(), c.in.size(), &len), &len));
   }
}

TEST(Escape, ShellQuoteSurvivesARealShell)
{
   size_t len;
   EXPECT_EQ("'it'\"'\"'s'", Take(Escape_ShellQuote("it's", 4, &len), &len));
   EXPECT_EQ("''", Take(Escape_ShellQuote("", 0, &len), &len));

   const char *words[] = {
      "it's", "", "'", "''", "$HOME `id` $(id) \\ \" ; | & * ?", "line\nbreak", "-n",
   };
   for (const char *w : words) {
      char *quoted = Escape_ShellQuote(w, strlen(w), NULL);
      ASSERT_NE(nullptr, quoted);
      std::string cmd = std::string("printf '%s' ") + quoted;
      free(quoted);
      FILE *p = popen(cmd.c_str(), "r");
      ASSERT_NE(nullptr, p);
      std::string got;
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
         got.append(buf, n);
      }
      EXPECT_EQ(0, pclose(p)) << cmd;
      EXPECT_EQ(w, got) << cmd;
   }
}

TEST(EscapeDeathTest, EscapeCharacterMustBeFlagged)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   EscapeSet set = {};
   set[(unsigned char)'"'] = 1;
   EXPECT_EXIT(Escape_Do('|', set, "a", 1, NULL), testing::ExitedWithCode(255),
               "ASSERT .*escape.cpp:[0-9]+");
}
