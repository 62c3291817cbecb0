/*
 * Binding errors and node values: the texts numbers become, what each
 * conversion reads back, and the exact messages of the failures.
 */

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>

#include "cui/nullPointerError.h"
#include "vmdbxx/error.h"
#include "vmdbxx/value.h"

namespace {

// Covers the three ways to build an error. A code alone takes its text from the table, a message
// alone gets code -1, and with both the message wins unless it is empty: (-48, "") still reads
// "Operation cancelled".
TEST(VmdbError, TextsAndCodes)
{
   const struct {
      const char *name;
      vmdb::Error error;
      const char *text;
      int code;
   } cases[] = {
      {"buffer", vmdb::Error(-23), "The supplied buffer is too small", -23},
      {"invalid path", vmdb::Error(-16), "Invalid path", -16},
      {"cancelled", vmdb::Error(-48), "Operation cancelled", -48},
      {"ok", vmdb::Error(0), "OK", 0},
      {"outside the table", vmdb::Error(-100), "Unrecognized VMDB error code", -100},
      {"message alone", vmdb::Error(std::string("disk is full")), "disk is full", -1},
      {"code, empty message", vmdb::Error(-48, ""), "Operation cancelled", -48},
      {"code and message", vmdb::Error(-48, "stopped by the user"), "stopped by the user", -48},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(c.text, c.error.what()) << c.name;
      EXPECT_EQ(c.code, c.error.GetCode()) << c.name;
   }
}

// One handler for cui::Error has to catch both types. If either stopped deriving from it, the
// exception would pass the handler and fail the test. Catching by reference keeps the thrown
// object's own what().
TEST(VmdbError, ModelHandlersCatchEveryFamilyThroughTheBase)
{
   const std::function<void()> throwers[] = {
      [] { throw vmdb::Error(-48); },
      [] { throw cui::NullPointerError(); },
   };
   const char *texts[] = {"Operation cancelled", "Null pointer dereference"};
   for (size_t i = 0; i < std::size(throwers); i++) {
      try {
         throwers[i]();
         // Reached only when the thrower returns normally. It records the failure and lets the
         // loop go on to the next one.
         ADD_FAILURE() << "nothing thrown: " << texts[i];
      } catch (const cui::Error &e) {
         EXPECT_STREQ(texts[i], e.what());
      }
   }
}

TEST(VmdbValue, NumbersAndBooleansBecomePlainText)
{
   EXPECT_EQ("-5", std::string(vmdb::Value(-5)));
   EXPECT_EQ("0", std::string(vmdb::Value(0)));
   EXPECT_EQ("-2147483648", std::string(vmdb::Value(INT_MIN)));
   EXPECT_EQ("9223372036854775807", std::string(vmdb::Value(vmdb::int64(INT64_MAX))));
   EXPECT_EQ("-9223372036854775808", std::string(vmdb::Value(vmdb::int64(INT64_MIN))));
   EXPECT_EQ("1", std::string(vmdb::Value(true)));
   EXPECT_EQ("0", std::string(vmdb::Value(false)));
   // The length is given because a bare literal would end at the NUL and leave just "a". The value
   // must carry all three characters.
   std::string withNul("a\0b", 3);
   EXPECT_EQ(withNul, std::string(vmdb::Value(withNul)));
   // Round trip through text and back, with both ends of the int range, where a lost sign or digit
   // would show.
   for (int n : {INT_MIN, -1, 0, 7, INT_MAX}) {
      EXPECT_EQ(n, int(vmdb::Value(n))) << n;
   }
}

// Selects which conversion operator Convert calls, so that one table can cover all four.
enum class To { Int, Unsigned, Int64, Bool };

/* The conversion's result as text, or "throws: <message> (<code>)". */
std::string
Convert(const std::string &text, To to)
{
   vmdb::Value v(text);
   try {
      switch (to) {
      case To::Int: return std::to_string(int(v));
      case To::Unsigned: return std::to_string((unsigned int)v);
      case To::Int64: return std::to_string(vmdb::int64(v));
      case To::Bool: return bool(v) ? "true" : "false";
      }
   } catch (const vmdb::Error &e) {
      // A failure becomes a string like any result, so the table needs a single expected column
      // for successes and throws alike.
      return std::string("throws: ") + e.what() + " (" + std::to_string(e.GetCode()) + ")";
   }
   return "?";
}

// The rows sit on the edges of each type: 2147483648 is one above the largest int, so it throws as
// Int but reads as Int64. "0x10" gives 0 because decimal reading stops at the x. "  -5" shows that
// the sign is looked for after the white space. A failed Bool reading carries the int message,
// because operator bool converts through int.
TEST(VmdbValue, ConversionsReadTheLeadingNumberOrThrow)
{
   // These prefixes stop just after the opening quote. Each row adds the text, the closing quote,
   // the type and the code, as in intFail + "abc' to int (-1)".
   const std::string intFail = "throws: Value::operator int(): unable to convert value '";
   const std::string uintFail = "throws: Value::operator unsigned int(): unable to convert value '";
   const std::string int64Fail = "throws: Value::operator int64(): unable to convert value '";
   const struct {
      const char *text;
      To to;
      std::string expect;
   } cases[] = {
      {"42", To::Int, "42"},
      {" 42", To::Int, "42"},
      {"42abc", To::Int, "42"},
      {"7 ", To::Int, "7"},
      {"-7", To::Int, "-7"},
      {"0x10", To::Int, "0"},
      {"", To::Int, intFail + "' to int (-1)"},
      {"abc", To::Int, intFail + "abc' to int (-1)"},
      {"2147483647", To::Int, "2147483647"},
      {"2147483648", To::Int, intFail + "2147483648' to int (-1)"},
      {"-2147483649", To::Int, intFail + "-2147483649' to int (-1)"},
      {"2147483648", To::Int64, "2147483648"},
      {"-9223372036854775808", To::Int64, "-9223372036854775808"},
      {"9223372036854775808", To::Int64, int64Fail + "9223372036854775808' to int64 (-1)"},
      {"x1", To::Int64, int64Fail + "x1' to int64 (-1)"},
      {"4294967295", To::Unsigned, "4294967295"},
      {"12abc", To::Unsigned, "12"},
      {"4294967296", To::Unsigned, uintFail + "4294967296' to unsigned int (-1)"},
      {"abc", To::Unsigned, uintFail + "abc' to unsigned int (-1)"},
      /* Extraction alone would wrap these round to huge counts. */
      {"-1", To::Unsigned, uintFail + "-1' to unsigned int (-1)"},
      {"  -5", To::Unsigned, uintFail + "  -5' to unsigned int (-1)"},
      {"1", To::Bool, "true"},
      {"2", To::Bool, "true"},
      {"-1", To::Bool, "true"},
      {"0", To::Bool, "false"},
      {"true", To::Bool, intFail + "true' to int (-1)"},
      {"", To::Bool, intFail + "' to int (-1)"},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expect, Convert(c.text, c.to)) << "'" << c.text << "' as " << int(c.to);
   }
}

// The conversions are const and parse into a local number, so a throw leaves the stored text alone
// and it can still be read as a string.
TEST(VmdbValue, AFailedConversionLeavesTheValueAsItWas)
{
   vmdb::Value v("abc");
   EXPECT_THROW((void)int(v), vmdb::Error);
   EXPECT_EQ("abc", std::string(v));
}

} // namespace
