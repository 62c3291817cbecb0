/*
 * throwable.h --
 *
 *    zel::Throwable: the root of the class library's exception tree.
 *
 *    Exceptions are made on the heap and thrown as pointers; the handler
 *    that catches one reads GetMessage() and deletes it unless it throws it
 *    on.  The message is never null: without a message it points at the
 *    shared empty literal.  When `owned` is set the exception frees the
 *    message with delete[].  A captured stack trace hangs off stackTrace as
 *    a chain of frames; on this platform nothing is captured.
 */
#pragma once

#include <cstdint>

#include "classlib/StringLib/zelString.h"

namespace zel {

struct StackTraceFrame {
   StackTraceFrame();
   ~StackTraceFrame();
   StackTraceFrame(const StackTraceFrame &) = delete;
   StackTraceFrame &operator=(const StackTraceFrame &) = delete;

   uintptr_t address = 0;
   uintptr_t offset = 0;
   String module;
   String function;
   String file;
   int32_t line = 0;
   StackTraceFrame *next = nullptr;
};

class Throwable
{
public:
   Throwable();
   /* Takes over `message`, an array made with new[]. */
   explicit Throwable(char *message);
   /* Copies the text (null gives the empty message). */
   explicit Throwable(const char *message);
   /* Takes the string's buffer when it owns one (the string is left
    * borrowing the same bytes); copies otherwise. */
   explicit Throwable(String &message);
   explicit Throwable(const String &message);
   Throwable(const Throwable &) = delete;
   Throwable &operator=(const Throwable &) = delete;
   virtual ~Throwable();

   virtual const char *GetMessage() const;

   int32_t GetMessageLength() const { return mMessageLength; }
   const StackTraceFrame *GetStackTrace() const { return mStackTrace; }
   bool OwnsMessage() const { return mOwned; }

private:
   void SetCopy(const char *text, int32_t length);

   bool mOwned;
   char *mMessage;
   int32_t mMessageLength;
   StackTraceFrame *mStackTrace;
};

} // namespace zel
