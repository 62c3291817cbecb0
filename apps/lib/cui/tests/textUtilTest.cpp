/*
 * The model's character-aware text helpers.
 */

#include <gtest/gtest.h>

#include <string>

#include "cui/textUtil.h"

namespace {

TEST(TrimSpace, TrimsWhiteSpaceByCharacters)
{
   const struct {
      const char *in;
      const char *out;
   } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t a b\r\n", "a b"},             // inner space stays
      {"\f\vx", "\vx"},                  // vertical tab is not white space to GLib
      {"\u00a0x\u2003", "x"},             // no-break space, em space
      {"\u2028x y\u2029", "x y"},         // line and paragraph separators
      {"\u3000\u00e9t\u00e9\u3000", "\u00e9t\u00e9"},
      {"caf\u00e9", "caf\u00e9"},         // a multi-byte last character is kept whole
      {"\u200bx", "\u200bx"},             // zero-width space is not white space to GLib
      {" \xff ", "\xff"},                 // a malformed byte is text, not cut
      {"\xe2\x80", "\xe2\x80"},           // a truncated sequence likewise
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.out, cui::TrimSpace(c.in)) << '"' << c.in << '"';
   }
}

TEST(TrimSpace, EmbeddedNulIsText)
{
   const std::string in(" a\0b ", 5);
   EXPECT_EQ(std::string("a\0b", 3), cui::TrimSpace(in));
}

} // namespace
