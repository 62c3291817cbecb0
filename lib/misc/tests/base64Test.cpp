/*
 * Base64: the RFC 4648 vectors both ways, the sizes the callers allocate
 * by, white space, invalid text and a destination that is too small.
 */

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "base64.h"

namespace {

// Checks the Base64 encoder and decoder against fixed vectors, tight destination sizes, malformed
// text and generated data. Encode and Decode wrap the calls that fill a caller's buffer, so that
// tests can compare std::string values. The size functions are checked beside them, because
// callers allocate by their results. The last test covers the calls that allocate their own
// result, which the test then has to free.
std::string
Encode(const std::string &in)
{
   char out[256];
   // A preset that no test input here produces, so a call that leaves the length unset fails the
   // comparison below.
   size_t len = 999;
   EXPECT_TRUE(Base64_Encode((const uint8_t *)in.data(), in.size(), out, sizeof out, &len));
   EXPECT_EQ(strlen(out), len);
   return std::string(out, len);
}

// The decoder is told that `max` bytes are available, whatever the real size of buf, so `max` must
// stay at or below 256. After a failure the output string is empty.
bool
Decode(const char *text, std::string *out, size_t max = 256)
{
   uint8_t buf[256];
   size_t len = 999;
   bool ok = Base64_Decode(text, buf, max, &len);
   out->assign((const char *)buf, ok ? len : 0);
   return ok;
}

}  // namespace

TEST(Base64, Rfc4648Vectors)
{
   struct Case {
      // A std::string rather than a char pointer, because one case consists of three zero bytes
      // and needs an explicit length.
      std::string plain;
      const char *text;
   } cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},   {"ab", "YWI="},        {"\xFF", "/w=="},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xFB\xEF\xFF", "++//"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.text, Encode(c.plain)) << c.text;
      std::string back;
      EXPECT_TRUE(Decode(c.text, &back)) << c.text;
      EXPECT_EQ(c.plain, back) << c.text;
      // The encoded length includes the terminator: "foob" becomes 8 characters, so 9 is expected.
      EXPECT_EQ(strlen(c.text) + 1, Base64_EncodedLength((const uint8_t *)c.plain.data(),
                                                         c.plain.size())) << c.text;
      EXPECT_EQ(c.plain.size(), Base64_DecodedLength(c.text, strlen(c.text))) << c.text;
   }
}

TEST(Base64, EncodeNeedsRoomForTheTerminator)
{
   const uint8_t abc[] = {'a', 'b', 'c'};
   char out[8];
   size_t len = 7;
   memset(out, 'Z', sizeof out);
   // Three bytes encode to four characters plus a terminator, so 4 is one short and 5 just fits.
   EXPECT_FALSE(Base64_Encode(abc, 3, out, 4, &len));
   EXPECT_EQ(0u, len);
   EXPECT_EQ('Z', out[0]) << "nothing is written on failure";
   EXPECT_TRUE(Base64_Encode(abc, 3, out, 5, &len));
   EXPECT_STREQ("YWJj", out);
   EXPECT_EQ(4u, len);
   // Even empty input needs one byte, for the terminator.
   EXPECT_FALSE(Base64_Encode(abc, 0, out, 0, &len));
   EXPECT_TRUE(Base64_Encode(abc, 0, out, 1, &len));
   EXPECT_STREQ("", out);
}

TEST(Base64, DecodeSkipsWhiteSpaceAndStopsAtPadding)
{
   struct Case {
      const char *text;
      bool ok;
      const char *plain;
   } cases[] = {
      {"YW Jj", true, "abc"},
      {" Zm9v\r\nYmFy\n", true, "foobar"},
      {"\tZ m 9 v\vYg\f==", true, "foob"},
      {"YQ==junk", true, "a"},       // the first "=" ends the text
      {"YQ=", true, "a"},            // padding is not counted
      {"YQ", true, "a"},             // nor required
      {"YWJj!", false, ""},
      {"YW-J", false, ""},
      {"YW_J", false, ""},
      {"Zm9v\x80", false, ""},
      {"", true, ""},
      {"   ", true, ""},
   };
   // The expected text is compared only for accepted input; in the refused cases it is just a
   // filler.
   for (const Case &c : cases) {
      std::string out;
      EXPECT_EQ(c.ok, Decode(c.text, &out)) << c.text;
      if (c.ok) {
         EXPECT_EQ(c.plain, out) << c.text;
      }
   }
}

TEST(Base64, DecodeRefusesAFullDestination)
{
   std::string out;
   // Decoded bytes get no terminator, so three bytes fit a destination of exactly three.
   EXPECT_TRUE(Decode("YWJj", &out, 3));
   EXPECT_EQ("abc", out);
   EXPECT_FALSE(Decode("YWJj", &out, 2));
   EXPECT_TRUE(Decode("YQ==", &out, 1));
   EXPECT_EQ("a", out);
   EXPECT_FALSE(Decode("YQ==", &out, 0));
   EXPECT_TRUE(Decode("", &out, 0));
}

TEST(Base64, Sizes)
{
   // Text without padding counts by whole groups of four: "YWJ" has none and gives 0, while
   // "YWJjY" has one and gives 3. Each "=" at the end takes one byte off, as in "YWI=" with 3 - 1
   // = 2.
   struct Case {
      const char *text;
      size_t decoded;
   } cases[] = {
      {"", 0}, {"=", 0}, {"==", 0}, {"YWI=", 2}, {"YQ==", 1},
      {"AAAAAA==", 4}, {"YWJjYWJj", 6}, {"YWJ", 0}, {"YWJjY", 3},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.decoded, Base64_DecodedLength(c.text, strlen(c.text))) << c.text;
   }
   // The size depends on the count alone, so NULL will do for the data. Four bytes need two
   // groups: 2 * 4 + 1 = 9.
   EXPECT_EQ(1u, Base64_EncodedLength(NULL, 0));
   EXPECT_EQ(5u, Base64_EncodedLength(NULL, 1));
   EXPECT_EQ(5u, Base64_EncodedLength(NULL, 3));
   EXPECT_EQ(9u, Base64_EncodedLength(NULL, 4));

   EXPECT_TRUE(Base64_ValidEncoding("", 0));
   EXPECT_TRUE(Base64_ValidEncoding("Zm9v+/==", 8));
   EXPECT_FALSE(Base64_ValidEncoding("Zm 9v", 5)) << "white space is not part of an encoding";
   EXPECT_FALSE(Base64_ValidEncoding("Zm9v-", 5));
   EXPECT_TRUE(Base64_ValidEncoding("Zm9v!", 4)) << "only the given length is examined";
}

TEST(Base64, EasyFormsRoundTripEveryLength)
{
   std::string data;
   for (int i = 0; i < 300; i++) {
      // 37 is odd, so the low byte takes 256 different values before it repeats; the 300 bytes
      // therefore include every byte value.
      data.push_back((char)(i * 37 + 11));
   }
   for (size_t n = 0; n <= data.size(); n++) {
      char *text = NULL;
      ASSERT_TRUE(Base64_EasyEncode((const uint8_t *)data.data(), n, &text)) << n;
      ASSERT_NE(nullptr, text);
      // The count is rounded up to whole groups of three: n = 4 gives 6 / 3 * 4 = 8 characters,
      // and n = 0 gives none.
      EXPECT_EQ((n + 2) / 3 * 4, strlen(text)) << n;
      uint8_t *bytes = NULL;
      size_t len = 999;
      ASSERT_TRUE(Base64_EasyDecode(text, &bytes, &len)) << text;
      ASSERT_NE(nullptr, bytes) << "success never hands out NULL";
      EXPECT_EQ(data.substr(0, n), std::string((const char *)bytes, len)) << n;
      free(text);
      free(bytes);
   }

   // Starts out non-null, so the check below proves that a failed call resets the pointer; nothing
   // is left to free.
   uint8_t *bytes = (uint8_t *)1;
   size_t len = 999;
   EXPECT_FALSE(Base64_EasyDecode("YWJj!", &bytes, &len));
   EXPECT_EQ(nullptr, bytes);
   EXPECT_EQ(0u, len);
}
