/*
 * Number readers and Base64: the readers stay within their length (a piece
 * of a longer text, or bytes with no NUL after them), range errors of both
 * widths, and the Base64 tables with the RFC 4648 vectors.
 */

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classlib/exceptions.h"
#include "classlib/StringLib/base64.h"
#include "classlib/StringLib/numbers.h"
#include "classlib/StringLib/stringLib.h"

using namespace zel;
using namespace zel::StringLib;

namespace {

// How a read ended: with a number, or with one of the two number exceptions.
enum Outcome { VALUE, FORMAT, RANGE };

// The value stays 0 when the reader threw, and the message stays empty when it returned.
struct Result {
   Outcome outcome;
   int64_t value;
   std::string message;
};

/* Runs a reader over a private copy of exactly `length` bytes, so ASan
 * reports any read past them. */
template <typename F>
Result
Read(F reader, const char *text, int32_t length)
{
   // An empty text still gets one byte, so the reader has a real pointer to go with length 0. The
   // copy has no NUL behind it.
   char *bytes = NewArray(length > 0 ? (size_t)length : 1);
   memcpy(bytes, text, (size_t)length);
   Result r{VALUE, 0, ""};
   try {
      r.value = (int64_t)reader(bytes, length);
   } catch (NumberRangeException *e) {
      // The message is copied into the Result before the exception is deleted, as the text may be
      // freed with it.
      r = Result{RANGE, 0, e->GetMessage()};
      delete e;
   } catch (NumberFormatException *e) {
      r = Result{FORMAT, 0, e->GetMessage()};
      delete e;
   }
   DeleteArray(bytes);
   return r;
}

struct Case {
   const char *what;
   int64_t (*reader)(const char *, int32_t);
   const char *text;
   int32_t length;   // -1: the whole text
   Outcome outcome;
   int64_t value;
   const char *message;
};

// These wrappers give the readers one signature, so a single table can drive them. Hex64 casts an
// unsigned result, which is why sixteen f digits appear as -1 in the table.
int64_t Int(const char *t, int32_t n) { return ParseInt(t, n); }
int64_t Hex(const char *t, int32_t n) { return ParseHex(t, n); }
int64_t Int64(const char *t, int32_t n) { return ParseInt64(t, n); }
int64_t Hex64(const char *t, int32_t n) { return (int64_t)ParseHex64(t, n); }

TEST(ClasslibNumbers, Readers)
{
   // A format error's message is the text from the first character that couldn't be read, cut at
   // the given length: "4x2345" with length 3 gives "x2". If no digit was read it is the whole
   // text, blanks included. Range errors have no text. The readers differ on purpose-built rows: a
   // lone minus is an error for Int but 0 for Int64, and Hex accepts "0X" where Hex64 doesn't.
   const Case cases[] = {
      {"42 and a space", Int, "42 ", -1, VALUE, 42, ""},
      {"42x", Int, "42xyz", -1, FORMAT, 0, "xyz"},
      {"first two of 12345", Int, "12345", 2, VALUE, 12, ""},
      {"message stays within the length", Int, "4x2345", 3, FORMAT, 0, "x2"},
      {"leading blanks and sign", Int, " \t-17\r\n", -1, VALUE, -17, ""},
      {"empty", Int, "", 0, VALUE, 0, ""},
      {"blank", Int, "  ", -1, VALUE, 0, ""},
      {"sign alone", Int, "-", -1, FORMAT, 0, "-"},
      {"no digits", Int, " x", -1, FORMAT, 0, " x"},
      {"int32 max", Int, "2147483647", -1, VALUE, INT32_MAX, ""},
      {"int32 min", Int, "-2147483648", -1, VALUE, INT32_MIN, ""},
      {"2147483648", Int, "2147483648", -1, RANGE, 0, ""},
      {"far past 64 bits", Int, "99999999999999999999999", -1, RANGE, 0, ""},
      {"hex", Hex, "ff", -1, VALUE, 255, ""},
      {"hex prefix", Hex, "0X1f", -1, VALUE, 31, ""},
      {"hex negative", Hex, "-0x10", -1, VALUE, -16, ""},
      {"hex 0x alone", Hex, "0x", -1, FORMAT, 0, "x"},
      {"hex past int32", Hex, "0xffffffff", -1, RANGE, 0, ""},
      {"int64 -12", Int64, "-12", -1, VALUE, -12, ""},
      {"int64 lone minus", Int64, "-", -1, VALUE, 0, ""},
      {"int64 1-2", Int64, "1-2", -1, FORMAT, 0, "-2"},
      {"int64 within length", Int64, "123456", 3, VALUE, 123, ""},
      {"int64 max", Int64, "9223372036854775807", -1, VALUE, INT64_MAX, ""},
      {"int64 min", Int64, "-9223372036854775808", -1, VALUE, INT64_MIN, ""},
      {"int64 overflow", Int64, "9223372036854775808", -1, RANGE, 0, ""},
      {"int64 far overflow", Int64, "18446744073709551616", -1, RANGE, 0, ""},
      {"hex64 0x1F", Hex64, "0x1F", -1, VALUE, 31, ""},
      {"hex64 0X1F", Hex64, "0X1F", -1, FORMAT, 0, "X1F"},
      {"hex64 0x", Hex64, "0x", -1, FORMAT, 0, "x"},
      {"hex64 all ones", Hex64, "ffffffffffffffff", -1, VALUE, -1, ""},
      {"hex64 overflow", Hex64, "10000000000000000", -1, RANGE, 0, ""},
      {"hex64 sign", Hex64, "-1", -1, FORMAT, 0, "-1"},
   };
   for (const Case &c : cases) {
      int32_t length = c.length >= 0 ? c.length : (int32_t)strlen(c.text);
      Result r = Read(c.reader, c.text, length);
      EXPECT_EQ(c.outcome, r.outcome) << c.what;
      EXPECT_EQ(c.value, r.value) << c.what;
      EXPECT_EQ(c.message, r.message) << c.what;
   }
}

TEST(ClasslibNumbers, ReadingAfterARangeErrorIsUnaffected)
{
   // Whatever the failed read leaves behind, such as an error code, must not make the valid read
   // after it fail.
   EXPECT_EQ(RANGE, Read(Int, "2147483648", 10).outcome);
   EXPECT_EQ(7, Read(Int, "7", 1).value);
}

// Calls the encoder twice: with a null target it only reports the size, then it fills a buffer of
// exactly that size. No room is kept for a terminator, so the encoder must not write one.
std::string
Encode(const std::string &bytes)
{
   int32_t needed = -1;
   Base64Encode(reinterpret_cast<const uint8_t *>(bytes.data()), (int32_t)bytes.size(), nullptr,
                &needed);
   std::string out((size_t)needed, '?');
   int32_t length = needed;
   Base64Encode(reinterpret_cast<const uint8_t *>(bytes.data()), (int32_t)bytes.size(),
                out.data(), &length);
   EXPECT_EQ(needed, length);
   return out;
}

/* The decoded bytes, or "!" and the exception's message. */
std::string
Decode(const std::string &text)
{
   // The first call reports room for whole groups, which can exceed the decoded length, so the
   // second call's length decides how much is returned.
   int32_t capacity = -1;
   try {
      Base64Decode(text.data(), (int32_t)text.size(), nullptr, &capacity);
      // The extra byte keeps data() from being null for empty input; a null target would turn the
      // second call into another size query.
      std::vector<uint8_t> target((size_t)capacity + 1);
      int32_t length = capacity;
      Base64Decode(text.data(), (int32_t)text.size(), target.data(), &length);
      return std::string(reinterpret_cast<char *>(target.data()), (size_t)length);
   } catch (RuntimeException *e) {
      std::string message = std::string("!") + e->GetMessage();
      delete e;
      return message;
   }
}

TEST(ClasslibBase64, RfcVectors)
{
   // Lengths 0 to 6 cover each remainder twice or more: one byte left over gives two padding
   // signs, two give one, and none gives no padding.
   const struct {
      const char *plain;
      const char *encoded;
   } vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
   };
   for (const auto &v : vectors) {
      EXPECT_EQ(v.encoded, Encode(v.plain)) << v.plain;
      EXPECT_EQ(v.plain, Decode(v.encoded)) << v.encoded;
   }
   // The bits of 0xff split into 111111 and 11 filled up with zeros, so the digits are 63 and 48,
   // '/' and 'w'.
   EXPECT_EQ("/w==", Encode("\xff"));
   // Sends every byte value through both directions, NUL included. 256 is 85 groups of three and
   // one byte, so the last group is padded.
   std::string all;
   for (int i = 0; i < 256; i++) {
      all.push_back((char)i);
   }
   EXPECT_EQ(all, Decode(Encode(all)));
}

TEST(ClasslibBase64, DecodeErrors)
{
   // The texts are std::string so that the row with a NUL inside keeps its length of four. Apart
   // from the first row, the lengths are multiples of four, so those rows get past the length
   // check and fail on a character.
   const struct {
      std::string text;
      const char *result;
   } cases[] = {
      {"Zm9", "!sourceLen not a multiple of 4"},
      {"Z===", "!bad character"},           // padding second
      {"Zg==Zm8=", "!bad character"},       // padding before the last group
      {"Zg=v", "!bad character"},           // data after padding
      {std::string("Zm\0v", 4), "!bad character"},
      {"Zm9-", "!bad character"},
      {"Zm9v Zg=", "!bad character"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.result, Decode(c.text)) << c.text;
   }
}

TEST(ClasslibBase64, Buffers)
{
   /* A null target answers the size without touching anything. */
   int32_t length = 12345;
   Base64Decode("Zm9vYg==", 8, nullptr, &length);
   EXPECT_EQ(6, length);

   /* Every group writes three bytes: the padded one needs room too. */
   uint8_t target[6];
   // The text decodes to four bytes, but its two groups write three each, so anything below six is
   // refused.
   length = 4;
   try {
      Base64Decode("Zm9vYg==", 8, target, &length);
      ADD_FAILURE();
   } catch (RuntimeException *e) {
      EXPECT_STREQ("target buffer too small", e->GetMessage());
      delete e;
   }
   EXPECT_EQ(4, length) << "written only on success";
   length = 6;
   Base64Decode("Zm9vYg==", 8, target, &length);
   EXPECT_EQ(4, length);

   char text[4];
   // Two bytes encode to one full group of four characters, one more than the room given.
   length = 3;
   try {
      Base64Encode(reinterpret_cast<const uint8_t *>("ab"), 2, text, &length);
      ADD_FAILURE();
   } catch (RuntimeException *e) {
      EXPECT_STREQ("target buffer too small", e->GetMessage());
      delete e;
   }
   length = 0;
   // Nothing to encode means nothing is read or written, so a null source and no room are both
   // accepted.
   Base64Encode(nullptr, 0, text, &length);
   EXPECT_EQ(0, length);
}

} // namespace
