/*
 * formatItem.h --
 *
 *    Format items: a value paired with the function that writes its text to
 *    a writer.  Write(writer, a, b, ...) writes one to nine values in a row
 *    with nothing between them; the item a value becomes is chosen by its
 *    type:
 *
 *        bool              "true" / "false"
 *        int32_t, int64_t  decimal
 *        const char *      its characters; null writes nothing
 *        zel::String       its text
 *        Interface *       the object's ToString; null writes "(null)"
 *        const void *      "%8p"; null writes "(null)"
 *        uint32_t          "%08x"
 *        uint64_t          "%016llx"
 *        Duration          hh:mm:ss.mmm, hours modulo 100
 *        TimeStamp         the local date and time of its whole seconds
 *                          (negative counts as the epoch), as a DateRecord
 *        DateRecord        CCYY-MM-DD hh:mm:ss
 *        Throwable *       its message
 *
 *    WriteFrames writes a chain of stack-trace frames, one "   at " line
 *    each; WriteStackTrace writes an exception's frames from the third on
 *    (the first two belong to taking the trace), nothing when it has fewer.
 */
#pragma once

#include <cstdint>

#include "classlib/IO/writer.h"
#include "classlib/TimeLib/dateRecord.h"

namespace zel {

class Throwable;
struct StackTraceFrame;

namespace IO {

struct Duration {
   int64_t millis;
};

struct TimeStamp {
   int64_t millis;
};

/* The value is held in the item: pointers in `pointer`, numbers in
 * `number`; strings and date records are pointed to and must outlive the
 * item (they do within one Write call). */
struct FormatItem {
   void (*format)(Writer *writer, const FormatItem &item);
   const void *pointer;
   int64_t number;
};

FormatItem Item(bool value);
FormatItem Item(int32_t value);
FormatItem Item(int64_t value);
FormatItem Item(long long value);
FormatItem Item(uint32_t value);
FormatItem Item(uint64_t value);
FormatItem Item(unsigned long long value);
FormatItem Item(const char *value);
FormatItem Item(const String &value);
FormatItem Item(const Interface *value);
FormatItem Item(const void *value);
FormatItem Item(Duration value);
FormatItem Item(TimeStamp value);
FormatItem Item(const TimeLib::DateRecord &value);
FormatItem Item(const Throwable *value);
inline FormatItem Item(const FormatItem &item) { return item; }

void WriteItems(Writer *writer, const FormatItem *items, int count);

template <typename... Values>
inline void
Write(Writer *writer, const Values &...values)
{
   static_assert(sizeof...(Values) >= 1 && sizeof...(Values) <= 9,
                 "one to nine items");
   const FormatItem items[] = {Item(values)...};
   WriteItems(writer, items, (int)sizeof...(Values));
}

void WriteFrames(Writer *writer, const StackTraceFrame *first);
void WriteStackTrace(Writer *writer, const Throwable *throwable);

} // namespace IO
} // namespace zel
