/*
 * Formatted items: every value type's text, durations and dates, and the
 * stack-trace printer over a hand-made chain of frames.
 */

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "classlib/IO/formatItem.h"
#include "classlib/IO/stringWriter.h"
#include "classlib/exceptions.h"
#include "classlib/StringLib/stringLib.h"
#include "classlibTestUtil.h"

using namespace zel;
using namespace zel::IO;
using classlibtest::Text;

namespace {

// Sets the time zone to UTC before each test, so the expected dates don't depend on the machine;
// tzset makes the C library read the new value.
class ClasslibFormat : public ::testing::Test
{
protected:
   void SetUp() override
   {
      setenv("TZ", "UTC", 1);
      tzset();
   }

   // Writes the values in order to a temporary string writer. The text is taken as a copy because
   // the writer is released before it is returned.
   template <typename... Values>
   std::string Format(const Values &...values)
   {
      StringWriter *writer = CreateStringWriter();
      Write(writer, values...);
      String s;
      writer->GetString(String::Copy, s);
      Release(writer);
      return Text(s);
   }
};

TEST_F(ClasslibFormat, Items)
{
   EXPECT_EQ("a5true", Format("a", 5, true));
   // The nulls are typed variables because the static type picks the item: text, object or
   // address. All three print as "(null)".
   const char *none = nullptr;
   const Interface *noObject = nullptr;
   const void *noPointer = nullptr;
   EXPECT_EQ("[](null)(null)", Format("[", none, "]", noObject, noPointer));
   EXPECT_EQ("-7|-9000000000|false", Format((int32_t)-7, "|", (int64_t)-9000000000LL, "|", false));
   // Unsigned values print as hexadecimal, padded to their full width: 255 gives eight digits from
   // 32 bits and sixteen from 64. Signed ones print in decimal.
   EXPECT_EQ("000000ff|00000000000000ff", Format((uint32_t)255, "|", (uint64_t)255));
   EXPECT_EQ("    0x10", Format(reinterpret_cast<const void *>(0x10)));
   // Thirteen characters end right after "example"; the item must stop there and not run on to the
   // terminator.
   String borrowed(String::Borrowed, "host2.example and more", 13);
   EXPECT_EQ("host2.example", Format(borrowed));
   StringWriter *object = CreateStringWriter();
   String identity;
   object->ToString(identity);
   EXPECT_EQ(Text(identity), Format(object));
   Release(object);
   RuntimeException *e = NewRuntimeException("failed");
   // The cast selects the item for exceptions, which prints the message and not the object's
   // identity.
   EXPECT_EQ("failed", Format(static_cast<const Throwable *>(e)));
   delete e;
}

TEST_F(ClasslibFormat, DurationsAndDates)
{
   // 3723004 is one hour (3600000), two minutes (120000), three seconds and 4 ms. 359999999 is the
   // last value before the hours wrap to 00.
   struct Case {
      int64_t ms;
      const char *text;
   } durations[] = {
      {3723004, "01:02:03.004"},
      {360000000, "00:00:00.000"},   // hours modulo 100
      {0, "00:00:00.000"},
      {359999999, "99:59:59.999"},
   };
   for (const Case &c : durations) {
      EXPECT_EQ(c.text, Format(Duration{c.ms})) << c.ms;
   }

   TimeLib::DateRecord date;
   date.century = 20;
   date.yearOfCentury = 5;
   date.month = 12;
   date.day = 16;
   date.hour = 9;
   date.minute = 7;
   date.second = 3;
   EXPECT_EQ("2005-12-16 09:07:03", Format(date));
   // A time before the epoch is shown as the epoch itself. In the next check the last 999 ms are
   // cut off, not rounded up to second 14.
   EXPECT_EQ("1970-01-01 00:00:00", Format(TimeStamp{-5000}));
   EXPECT_EQ("2026-12-16 00:24:13", Format(TimeStamp{1797380653999}));
}

TEST_F(ClasslibFormat, StackFrames)
{
   StackTraceFrame *first = new StackTraceFrame();
   StackTraceFrame *second = first->next = new StackTraceFrame();
   StackTraceFrame *a = second->next = new StackTraceFrame();
   StackTraceFrame *b = a->next = new StackTraceFrame();
   StackTraceFrame *c = b->next = new StackTraceFrame();
   StackTraceFrame *d = c->next = new StackTraceFrame();
   // Each frame knows less than the one before: function, file and line; function and offset;
   // module and offset; address alone. Offsets print as eight hex digits, while the address is
   // padded with blanks, so 0xbeef gets two in front.
   a->function.Assign(String::Copy, "Load");
   a->file.Assign(String::Copy, "vm.cpp");
   a->line = 42;
   b->function.Assign(String::Copy, "Parse");
   b->offset = 0x1c;
   c->module.Assign(String::Copy, "libzel.so");
   c->offset = 0x2a0;
   d->address = 0xbeef;

   StringWriter *writer = CreateStringWriter();
   // Printing starts at the frame passed in, so the two frames ahead of it stay out of the text.
   WriteFrames(writer, a);
   String s;
   writer->GetString(String::Copy, s);
   EXPECT_EQ("   at Load(vm.cpp:42)\n"
             "   at Parse+0000001c\n"
             "   at libzel.so+000002a0\n"
             "   at   0xbeef\n",
             Text(s));
   Release(writer);
   delete first;   // frees the whole chain

   /* Exceptions capture nothing here: the printer writes nothing. */
   writer = CreateStringWriter();
   Exception plain;
   WriteStackTrace(writer, &plain);
   EXPECT_EQ(0, writer->GetLength());
   Release(writer);
}

} // namespace
