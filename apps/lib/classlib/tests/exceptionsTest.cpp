/*
 * The exception tree: which handler catches what, every way a message is
 * given, and the identity text of library objects.
 */

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/StringLib/stringMap.h"
#include "classlibTestUtil.h"

using namespace zel;
using classlibtest::Text;

namespace {

/* Which of the two handlers gets a thrown exception. */
template <typename E>
const char *
CaughtBy()
{
   // The inner handler is tried first. An exception thrown as a pointer matches it only if E
   // derives from RuntimeException; otherwise it passes on to the outer one. Either way the
   // handler that gets the pointer must delete it.
   try {
      try {
         throw new E();
      } catch (RuntimeException *e) {
         delete e;
         return "RuntimeException";
      }
   } catch (Throwable *e) {
      delete e;
      return "Throwable";
   }
}

TEST(ClasslibExceptions, RuntimeHandlerCatchesItsSubclassesOnly)
{
   EXPECT_STREQ("RuntimeException", CaughtBy<RuntimeException>());
   EXPECT_STREQ("RuntimeException", CaughtBy<IllegalArgumentException>());
   EXPECT_STREQ("RuntimeException", CaughtBy<UnimplementedException>());
   // The number and index exceptions sit beside RuntimeException, not below it, so code that
   // catches only RuntimeException lets them through.
   EXPECT_STREQ("Throwable", CaughtBy<NumberFormatException>());
   EXPECT_STREQ("Throwable", CaughtBy<NumberRangeException>());
   EXPECT_STREQ("Throwable", CaughtBy<IndexOutOfBoundsException>());
}

TEST(ClasslibExceptions, MessageForms)
{
   Exception none;
   // With no message given the text is empty and not null, so it can be printed without a check.
   EXPECT_STREQ("", none.GetMessage());
   EXPECT_EQ(0, none.GetMessageLength());
   EXPECT_FALSE(none.OwnsMessage());
   EXPECT_EQ(nullptr, none.GetStackTrace());

   char *handed = new char[4];
   strcpy(handed, "abc");
   Exception adopted(handed);
   EXPECT_EQ(handed, adopted.GetMessage());   // taken over, freed by the exception
   EXPECT_EQ(3, adopted.GetMessageLength());

   char text[] = "copied";
   // The cast picks the copying constructor. A plain char array would turn into char * and pick
   // the adopting one, which would later free stack memory.
   Exception copied(static_cast<const char *>(text));
   text[0] = 'X';
   EXPECT_STREQ("copied", copied.GetMessage());

   /* An owning string gives its buffer away and keeps reading it. */
   String owning(String::Copy, "taken over");
   const char *bytes = owning.GetData();
   {
      // The string drops to Borrowed so that the buffer has one owner, the exception. The buffer
      // goes when this block ends, so the string must not be read after it.
      Exception taking(owning);
      EXPECT_EQ(bytes, taking.GetMessage());
      EXPECT_EQ(String::Borrowed, owning.GetKind());
      EXPECT_EQ("taken over", Text(owning));
   }

   /* A borrowing string, and a constant one, are copied: no terminator
    * needed after the borrowed bytes. */
   const char letters[] = "abcdef";
   // Covers "bcd" with 'e' right behind it, so the message can equal "bcd" only if the copy gets a
   // terminator of its own.
   String borrowing(String::Borrowed, letters + 1, 3);
   Exception fromBorrowed(borrowing);
   EXPECT_STREQ("bcd", fromBorrowed.GetMessage());
   EXPECT_NE(letters + 1, fromBorrowed.GetMessage());
   const String constant(String::Copy, "constant");
   Exception fromConst(constant);
   EXPECT_STREQ("constant", fromConst.GetMessage());
   EXPECT_NE(constant.GetData(), fromConst.GetMessage());
}

TEST(ClasslibExceptions, CreationFunctions)
{
   struct Case {
      const char *name;
      // Each pointer belongs to the test and is deleted at the end of its round in the loop.
      RuntimeException *made;
      const char *message;
   } cases[] = {
      {"illegal", NewIllegalArgumentException("bad"), "bad"},
      {"runtime", NewRuntimeException("oops"), "oops"},
      {"unimplemented", NewUnimplementedException("DOCTYPE"), "DOCTYPE"},
      {"null text", NewRuntimeException(static_cast<const char *>(nullptr)), ""},
      {"prefixed", NewRuntimeException(String(String::Borrowed, "host1.ruk"), "locked"),
       "host1.ruk: locked"},
   };
   for (const Case &c : cases) {
      EXPECT_STREQ(c.message, c.made->GetMessage()) << c.name;
      delete c.made;
   }
   IndexOutOfBoundsException other(static_cast<const char *>("7"));
   // Carries the text of an exception from outside the RuntimeException branch into a new one
   // inside it. The source stays on the stack with its owner, so only the copy is deleted.
   RuntimeException *copy = NewRuntimeException(&other);
   EXPECT_STREQ("7", copy->GetMessage());
   delete copy;
}

TEST(ClasslibExceptions, IdentityText)
{
   StringLib::_StringMap *map = StringLib::CreateStringMap(4, 4, 0.75f);
   String text;
   map->ToString(text);
   char expected[64];
   // The expected text has to be built at run time because it contains the map's own address.
   snprintf(expected, sizeof expected, "StringMapImpl@%8p", static_cast<void *>(map));
   EXPECT_EQ(expected, Text(text));
   Release(map);

   /* The whole address, whatever its width; the "%8p" padding for short ones. */
   struct Case {
      // 0x10 takes four characters and gets four blanks in front to reach eight; the two longer
      // addresses pass eight and are written in full.
      uintptr_t address;
      const char *text;
   } cases[] = {
      {0x10, "Node@    0x10"},
      {0x7fffffffe000, "Node@0x7fffffffe000"},
      {UINTPTR_MAX, "Node@0xffffffffffffffff"},
   };
   for (const Case &c : cases) {
      // The same string serves all rows, so each call has to replace the previous text and not add
      // to it.
      StringLib::IdentityString(text, reinterpret_cast<const void *>(c.address), "Node");
      EXPECT_EQ(c.text, Text(text));
      EXPECT_EQ(String::Owned, text.GetKind());
   }
}

} // namespace
