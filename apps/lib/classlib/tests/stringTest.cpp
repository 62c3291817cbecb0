/*
 * zel::String and the text functions: ownership moves, the borrowed
 * substring without a terminator, searching and comparing, path steps,
 * hashing and numbers to text.
 */

#include <gtest/gtest.h>

#include "classlib/exceptions.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/StringLib/zelString.h"
#include "classlibTestUtil.h"

using namespace zel;
using classlibtest::Text;

namespace {

// Hands body to MessageOf for one exception type and returns the resulting text, so that a check
// can compare it in a single expression.
template <typename F>
std::string
OutOfBounds(F body)
{
   return classlibtest::MessageOf<IndexOutOfBoundsException>(body);
}

TEST(ClasslibString, OwnershipMoves)
{
   String empty;
   EXPECT_EQ(nullptr, empty.GetData());
   EXPECT_EQ(String::Borrowed, empty.GetKind());

   /* An empty copy borrows the shared literal instead of allocating. */
   String fromEmpty(String::Copy, "", 0);
   // Compares addresses, not text: an allocated empty array would read the same but fail here.
   EXPECT_EQ(String::EmptyLiteral(), fromEmpty.GetData());

   /* Transfer between owners: one array, both readable, freed once. */
   String owner(String::Copy, "host1.ruk");
   const char *array = owner.GetData();
   String taker(String::Owned, owner);
   EXPECT_EQ(array, taker.GetData());
   EXPECT_EQ(String::Owned, taker.GetKind());
   // The former owner keeps pointing at the array but no longer frees it. Its text stays readable
   // only as long as the new owner keeps that array.
   EXPECT_EQ(String::Borrowed, owner.GetKind());
   EXPECT_EQ("host1.ruk", Text(owner));

   /* A constant source is never taken over. */
   const String &constant = taker;
   String copy(String::Owned, constant);
   // Through the const reference the source cannot be changed to Borrowed, so Owned has to fall
   // back to a copy. Otherwise two strings would own one array.
   EXPECT_NE(array, copy.GetData());
   EXPECT_EQ(String::Owned, taker.GetKind());

   /* Detach hands the array over; a borrowed string detaches a copy. */
   char *detached = taker.Detach();
   EXPECT_EQ(array, detached);
   EXPECT_EQ(String::Borrowed, taker.GetKind());
   // After the first Detach `taker` still reads the array it gave up, and this call copies from
   // it. That is why `detached` may be deleted only afterwards; both arrays now belong to the
   // test.
   char *again = taker.Detach();
   EXPECT_NE(detached, again);
   EXPECT_STREQ("host1.ruk", again);
   StringLib::DeleteArray(again);
   StringLib::DeleteArray(detached);

   /* Adopting an array made with new[]. */
   String adopted = String::Adopt(String::Owned, StringLib::Dup("disk.rkdk"), 9);
   EXPECT_EQ(String::Owned, adopted.GetKind());
   // Switches the string from its adopted array to the shared literal, the same address an empty
   // copy uses.
   adopted.AssignEmpty();
   EXPECT_EQ(String::EmptyLiteral(), adopted.GetData());
}

TEST(ClasslibString, BorrowedSubstringHasNoTerminator)
{
   /* Six letters in an array without a NUL: ASan sees any read past them. */
   char *letters = StringLib::NewArray(6);
   memcpy(letters, "abcdef", 6);
   String source(String::Borrowed, letters, 6);
   String sub;
   // The end index is inclusive: 1..3 of "abcdef" is "bcd", three letters. Borrowed makes the
   // result point into the source array, at letters + 1.
   String::Substring(sub, String::Borrowed, source, 1, 3);
   EXPECT_EQ(3, sub.GetLength());
   EXPECT_EQ(letters + 1, sub.GetData());
   EXPECT_EQ('e', sub.GetData()[3]);   // not a NUL: the next letter

   /* Everything on the substring stays within its length. */
   EXPECT_EQ(2, sub.IndexOf('d'));
   // The 'e' does lie directly behind the substring in memory, so finding it would mean the search
   // ignored the length. The searches for "de" and "ef" probe the same border.
   EXPECT_EQ(-1, sub.IndexOf('e'));
   EXPECT_EQ(-1, sub.IndexOf("de"));
   EXPECT_EQ(1, sub.LastIndexOf("cd"));
   EXPECT_EQ(-1, sub.IndexOfAny("ef"));
   EXPECT_EQ(0, String::Compare(sub, String(String::Borrowed, "bcd")));
   // The count of 8 is larger than both texts, so the comparison must stop at their lengths. "bcd"
   // is longer than "bc" and therefore greater.
   EXPECT_GT(sub.CompareN(String(String::Borrowed, "bc"), 8), 0);
   EXPECT_EQ(0, sub.CompareN("bcd", 3));
   // "de" is what memory holds from index 2 on, but the match would need index 3, one past the
   // substring.
   EXPECT_FALSE(sub.RegionMatches(2, "de", 2));
   EXPECT_TRUE(sub.RegionMatches(1, "cd", 2));
   // The duplicate has a terminator although the substring has none, which is what lets
   // EXPECT_STREQ read it. The caller frees it.
   char *dup = sub.Duplicate();
   EXPECT_STREQ("bcd", dup);
   StringLib::DeleteArray(dup);
   String endStep;
   StringLib::LastPathName(source, endStep);
   EXPECT_EQ("abcdef", Text(endStep));

   /* A copied substring owns a terminated array. */
   String::Substring(sub, String::Copy, source, 4, 5);
   EXPECT_STREQ("ef", sub.GetData());
   // Freed only after the last use of `source`, which borrows these letters. `sub` owns a copy by
   // now and is not affected.
   StringLib::DeleteArray(letters);
}

TEST(ClasslibString, IndexErrors)
{
   String abc(String::Borrowed, "abc");
   String target(String::Borrowed, "kept");
   // Because the end is inclusive, 0..3 would need four letters of "abc" and is an error that
   // names the end, while 1..1 is the single letter "b".
   struct Case {
      int32_t begin, end;
      const char *message;
   } cases[] = {
      {2, 1, "2"},     // begin after end: the begin
      {-1, 1, "-1"},
      {0, 3, "3"},     // end at the length: the end
      {1, 1, "-"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.message, OutOfBounds([&] {
                   String::Substring(target, String::Borrowed, abc, c.begin, c.end);
                }))
         << c.begin << ".." << c.end;
   }
   // A failed Substring must leave its target as it was, also in Copy mode. The message is ignored
   // here, since the untouched text is what counts.
   String failed(String::Borrowed, "kept");
   OutOfBounds([&] { String::Substring(failed, String::Copy, abc, 2, 1); });
   EXPECT_EQ("kept", Text(failed));
   // The border lies just behind the length: 3, the length of "abc", gives a different result from
   // 4 and -1, which both produce an empty message.
   EXPECT_EQ("-", OutOfBounds([&] { abc.CheckIndex(3); }));
   EXPECT_EQ("", OutOfBounds([&] { abc.CheckIndex(4); }));
   EXPECT_EQ("", OutOfBounds([&] { abc.CheckIndex(-1); }));
}

TEST(ClasslibString, SearchAndCompare)
{
   String s(String::Borrowed, "a/b/a");
   // Bool results are stored as 0 or 1 so that they fit the same column. In "a/b/a", length 5, an
   // empty needle is found at 0 from the front and at 5 from the back. IndexOfAny("b/") gives 1
   // because the slash at 1 comes before the 'b' at 2, whatever the order in the set.
   struct Case {
      const char *what;
      int32_t got, want;
   } cases[] = {
      {"IndexOf empty", s.IndexOf(""), 0},
      {"LastIndexOf empty", s.LastIndexOf(""), 5},
      {"IndexOf longer", s.IndexOf("a/b/a/"), -1},
      {"LastIndexOf needle", s.LastIndexOf("a"), 4},
      {"IndexOf char from 1", s.IndexOf('a', 1), 4},
      {"IndexOf char past end", s.IndexOf('a', 5), -1},
      {"IndexOfAny empty set", s.IndexOfAny(""), -1},
      {"IndexOfAny", s.IndexOfAny("b/"), 1},
      {"text LastIndexOf null", StringLib::LastIndexOf(nullptr, "x"), -1},
      {"text LastIndexOf empty", StringLib::LastIndexOf("abc", nullptr), 3},
      {"Compare ab abc", String::Compare(String(String::Borrowed, "ab"),
                                          String(String::Borrowed, "abc")), -1},
      {"Compare abc ab", String::Compare(String(String::Borrowed, "abc"),
                                          String(String::Borrowed, "ab")), 1},
      {"Compare abd abc > 0", String::Compare(String(String::Borrowed, "abd"),
                                               String(String::Borrowed, "abc")) > 0, 1},
      {"RegionMatches past end", s.RegionMatches(4, "ab", 2), 0},
      {"RegionMatches negative", s.RegionMatches(-1, "a", 1), 0},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.want, c.got) << c.what;
   }

   String joined;
   StringLib::Concat(String(String::Borrowed, "host2"), ".example", joined);
   EXPECT_EQ("host2.example", Text(joined));
   EXPECT_EQ(String::Owned, joined.GetKind());
   // The cast gives the null a type, so that the overload for two character pointers is chosen.
   // Null counts as empty text, and the array returned is the caller's to delete.
   char *both = StringLib::Concat(static_cast<const char *>(nullptr), "x");
   EXPECT_STREQ("x", both);
   StringLib::DeleteArray(both);
}

TEST(ClasslibString, SplitPath)
{
   // For "//a[2]//b" the leading slashes are skipped, "a" is the name, 2 the index, and the
   // slashes before "b" are dropped from the rest. Missing or empty brackets mean index 0, and
   // blanks around the number are allowed.
   struct Case {
      const char *path;
      const char *name;
      int32_t index;
      const char *rest;
   } cases[] = {
      {"//a[2]//b", "a", 2, "b"},
      {"x", "x", 0, ""},
      {"a[]", "a", 0, ""},
      {"a[ 7 ]/b/c", "a", 7, "b/c"},
      {"/", "", 99, ""},   // nothing but slashes: the index is left alone
   };
   for (const Case &c : cases) {
      String name, rest;
      // 99 is a value no path in the table contains, so it shows whether SplitPath wrote the index
      // at all.
      int32_t index = 99;
      StringLib::SplitPath(String(String::Borrowed, c.path), name, index, rest);
      EXPECT_EQ(c.name, Text(name)) << c.path;
      EXPECT_EQ(c.index, index) << c.path;
      EXPECT_EQ(c.rest, Text(rest)) << c.path;
   }

   // An unclosed bracket, a non-digit, and a number beyond the int32_t maximum of 2147483647.
   const char *errors[] = {"a[3", "a[x]", "a[99999999999]"};
   for (const char *path : errors) {
      String name, rest;
      int32_t index = 0;
      try {
         StringLib::SplitPath(String(String::Borrowed, path), name, index, rest);
         ADD_FAILURE() << path << " read";
      } catch (NumberFormatException *e) {
         delete e;
      }
   }
   try {
      String name, rest;
      int32_t index = 0;
      StringLib::SplitPath(String(String::Borrowed, "a[3"), name, index, rest);
   } catch (NumberRangeException *e) {
      // The same unclosed bracket as in the list above, this time caught under the more specific
      // type to look at its message, which is empty.
      EXPECT_STREQ("", e->GetMessage());
      delete e;
   }

   String last;
   StringLib::LastPathName(String(String::Borrowed, "/vm[1]/cfg/disk[2]"), last);
   // Only the name of the last step is returned: "disk[2]" loses its index.
   EXPECT_EQ("disk", Text(last));
}

TEST(ClasslibString, HashAndNumbers)
{
   EXPECT_EQ(0, StringLib::Hash("", 0));
   // The byte 0xff counts as the signed value -1, and clearing the sign bit leaves 0x7fffffff.
   // Read as unsigned it would give 255, so the result must not depend on the platform's char
   // type.
   EXPECT_EQ(0x7fffffff, StringLib::Hash("\xff", 1));
   // Each step multiplies by 31 and adds the next byte: 97 * 961 + 98 * 31 + 99 = 96354.
   EXPECT_EQ(96354, StringLib::Hash("abc", 3));
   EXPECT_NE(StringLib::Hash("a\0b", 3), StringLib::Hash("a\0c", 3));

   String out;
   // The calls are wrapped in functions because they all write to `out`. Run while the table is
   // being built, they would leave only the last result to check. The hex forms are padded with
   // zeros to 8 and 16 digits, the pointer with blanks to 8 characters.
   struct Case {
      const char *what;
      std::function<void()> format;
      const char *text;
   } cases[] = {
      {"FromInt", [&] { StringLib::FromInt(out, -42); }, "-42"},
      {"FromUnsigned", [&] { StringLib::FromUnsigned(out, 4000000000u); }, "4000000000"},
      {"FromHex", [&] { StringLib::FromHex(out, 255); }, "000000ff"},
      {"FromHex64", [&] { StringLib::FromHex64(out, 1); }, "0000000000000001"},
      {"FromInt64", [&] { StringLib::FromInt64(out, INT64_MIN); }, "-9223372036854775808"},
      {"FromFloat", [&] { StringLib::FromFloat(out, 1.5f); }, "1.500000"},
      {"FromPointer", [&] { StringLib::FromPointer(out, reinterpret_cast<void *>(0xab)); },
       "    0xab"},
   };
   for (const Case &c : cases) {
      c.format();
      EXPECT_EQ(c.text, Text(out)) << c.what;
      // The result must own its text; a borrowed one could point into a conversion buffer that is
      // gone after the call.
      EXPECT_EQ(String::Owned, out.GetKind()) << c.what;
   }
}

} // namespace
