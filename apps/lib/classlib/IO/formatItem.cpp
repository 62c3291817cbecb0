/*
 * Turns values of many types into text on a Writer. Each Item overload pairs a value with the
 * function that prints it, and WriteItems calls those functions in order. Strings, dates and
 * objects are held by address, not copied, so they must outlive the WriteItems call. Stack traces
 * are written separately, one line per frame.
 */
#include "classlib/IO/formatItem.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "classlib/StringLib/stringLib.h"
#include "classlib/throwable.h"
#include "classlib/TimeLib/clock.h"
#include "str.h"

namespace zel {
namespace IO {

static void
WriteText(Writer *writer, const char *text, int length)
{
   if (length > 0) {
      writer->Write(text, length);
   }
}

static void
WriteFormatted(Writer *writer, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Every item's text is short: 64 bytes hold the longest. */
static void
WriteFormatted(Writer *writer, const char *fmt, ...)
{
   char buffer[64];
   va_list args;
   va_start(args, fmt);
   int length = Str_Vsnprintf(buffer, sizeof buffer, fmt, args);
   va_end(args);
   // On a negative length the text present in the buffer is written, measured by strlen.
   WriteText(writer, buffer, length < 0 ? (int)strlen(buffer) : length);
}

static void
FormatBool(Writer *writer, const FormatItem &item)
{
   if (item.number != 0) {
      WriteText(writer, "true", 4);
   } else {
      WriteText(writer, "false", 5);
   }
}

static void
FormatDecimal(Writer *writer, const FormatItem &item)
{
   WriteFormatted(writer, "%" PRId64, item.number);
}

static void
FormatHex32(Writer *writer, const FormatItem &item)
{
   // The cast keeps the low 32 bits, so 255 prints as 000000ff.
   WriteFormatted(writer, "%08x", (uint32_t)item.number);
}

static void
FormatHex64(Writer *writer, const FormatItem &item)
{
   WriteFormatted(writer, "%016llx", (unsigned long long)(uint64_t)item.number);
}

static void
FormatText(Writer *writer, const FormatItem &item)
{
   // Null text prints nothing, unlike null objects and pointers, which print "(null)". Text goes
   // out directly, so the 64-byte buffer does not limit it and percent signs in it mean nothing.
   if (item.pointer != nullptr) {
      const char *text = static_cast<const char *>(item.pointer);
      WriteText(writer, text, StringLib::Length(text));
   }
}

static void
FormatString(Writer *writer, const FormatItem &item)
{
   const String *s = static_cast<const String *>(item.pointer);
   WriteText(writer, s->GetData(), s->GetLength());
}

static void
FormatObject(Writer *writer, const FormatItem &item)
{
   const Interface *object = static_cast<const Interface *>(item.pointer);
   if (object == nullptr) {
      WriteText(writer, "(null)", 6);
      return;
   }
   String text;
   // The virtual ToString decides the text, so each class prints in its own way.
   object->ToString(text);
   WriteText(writer, text.GetData(), text.GetLength());
}

static void
FormatPointer(Writer *writer, const FormatItem &item)
{
   if (item.pointer == nullptr) {
      WriteText(writer, "(null)", 6);
      return;
   }
   // Pads on the left to at least eight characters; longer addresses print in full.
   WriteFormatted(writer, "%8p", item.pointer);
}

static void
FormatDuration(Writer *writer, const FormatItem &item)
{
   int64_t ms = item.number < 0 ? 0 : item.number;
   // 3723004 ms prints as 01:02:03.004. Hours wrap at 100, so exactly 100 hours prints
   // 00:00:00.000, and negative durations count as zero.
   WriteFormatted(writer, "%02d:%02d:%02d.%03d", (int)(ms / 3600000 % 100),
                  (int)(ms / 60000 % 60), (int)(ms / 1000 % 60), (int)(ms % 1000));
}

static void
WriteDate(Writer *writer, const TimeLib::DateRecord &date)
{
   // The year is printed from two halves: century 20 and yearOfCentury 24 give 2024.
   WriteFormatted(writer, "%02d%02d-%02d-%02d %02d:%02d:%02d", date.century,
                  date.yearOfCentury, date.month, date.day, date.hour, date.minute,
                  date.second);
}

static void
FormatTimeStamp(Writer *writer, const FormatItem &item)
{
   TimeLib::DateRecord date;
   // Whole seconds are passed on and the milliseconds dropped: 1999 becomes 1. Negative stamps
   // count as 0.
   TimeLib::BreakDown(item.number < 0 ? 0 : item.number / 1000, date);
   WriteDate(writer, date);
}

static void
FormatDate(Writer *writer, const FormatItem &item)
{
   WriteDate(writer, *static_cast<const TimeLib::DateRecord *>(item.pointer));
}

static void
FormatThrowable(Writer *writer, const FormatItem &item)
{
   const Throwable *t = static_cast<const Throwable *>(item.pointer);
   if (t == nullptr) {
      WriteText(writer, "(null)", 6);
      return;
   }
   // Prints the message alone; WriteStackTrace adds the frames.
   WriteText(writer, t->GetMessage(), t->GetMessageLength());
}

FormatItem Item(bool value) { return FormatItem{FormatBool, nullptr, value ? 1 : 0}; }
FormatItem Item(int32_t value) { return FormatItem{FormatDecimal, nullptr, value}; }
FormatItem Item(int64_t value) { return FormatItem{FormatDecimal, nullptr, value}; }
// Where int64_t is long, long long is a separate type, and without its own overload the call would
// be ambiguous.
FormatItem Item(long long value) { return FormatItem{FormatDecimal, nullptr, (int64_t)value}; }
// Signedness picks the format: a signed 10 prints as 10, an unsigned 10 as 0000000a.
FormatItem Item(uint32_t value) { return FormatItem{FormatHex32, nullptr, (int64_t)value}; }
// The cast back in FormatHex64 restores the same 64 bits, so values above the signed range print
// correctly.
FormatItem Item(uint64_t value) { return FormatItem{FormatHex64, nullptr, (int64_t)value}; }
FormatItem
Item(unsigned long long value)
{
   return FormatItem{FormatHex64, nullptr, (int64_t)value};
}
FormatItem Item(const char *value) { return FormatItem{FormatText, value, 0}; }
// Keeps the address of the caller's string; a temporary lasts only to the end of the full
// expression that makes it.
FormatItem Item(const String &value) { return FormatItem{FormatString, &value, 0}; }
FormatItem Item(const Interface *value) { return FormatItem{FormatObject, value, 0}; }
// Takes object pointers that match no closer overload and prints the address.
FormatItem Item(const void *value) { return FormatItem{FormatPointer, value, 0}; }
FormatItem Item(Duration value) { return FormatItem{FormatDuration, nullptr, value.millis}; }
FormatItem Item(TimeStamp value) { return FormatItem{FormatTimeStamp, nullptr, value.millis}; }
FormatItem Item(const TimeLib::DateRecord &value) { return FormatItem{FormatDate, &value, 0}; }
FormatItem Item(const Throwable *value) { return FormatItem{FormatThrowable, value, 0}; }

void
WriteItems(Writer *writer, const FormatItem *items, int count)
{
   for (int i = 0; i < count; i++) {
      // The item is passed to its own function, which knows whether to read number or pointer.
      items[i].format(writer, items[i]);
   }
}

// Uses the best detail each frame has: "name(file:12)", else "name+00000010", else the module with
// an offset, else the bare address.
void
WriteFrames(Writer *writer, const StackTraceFrame *first)
{
   for (const StackTraceFrame *f = first; f != nullptr; f = f->next) {
      WriteText(writer, "   at ", 6);
      if (!f->function.IsEmpty()) {
         WriteText(writer, f->function.GetData(), f->function.GetLength());
         if (!f->file.IsEmpty()) {
            WriteText(writer, "(", 1);
            WriteText(writer, f->file.GetData(), f->file.GetLength());
            WriteFormatted(writer, ":%d)", f->line);
         } else {
            WriteFormatted(writer, "+%08" PRIxPTR, f->offset);
         }
      } else if (!f->module.IsEmpty()) {
         WriteText(writer, f->module.GetData(), f->module.GetLength());
         WriteFormatted(writer, "+%08" PRIxPTR, f->offset);
      } else {
         WriteFormatted(writer, "%8p", (const void *)f->address);
      }
      WriteText(writer, "\n", 1);
   }
}

// Leaves out the first two frames, so a trace of three prints only the third. Shorter traces and a
// null throwable print nothing; the test on first->next keeps the double step below from following
// null.
void
WriteStackTrace(Writer *writer, const Throwable *throwable)
{
   const StackTraceFrame *first = throwable != nullptr ? throwable->GetStackTrace() : nullptr;
   if (first == nullptr || first->next == nullptr) {
      return;
   }
   WriteFrames(writer, first->next->next);
}

} // namespace IO
} // namespace zel
