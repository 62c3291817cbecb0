/*
 * Keeps an exception's message and the stack trace captured when it is constructed. The message is
 * either a heap buffer, marked by mOwned, or a shared empty text, and the destructor frees it by
 * that flag. Buffers are taken over from a char pointer or an Owned String and otherwise copied
 * through SetCopy.
 */
#include "classlib/throwable.h"

#include <climits>
#include <cstring>

#include "classlib/systemHooks.h"

namespace zel {

// Stands in for a missing message, so GetMessage needs no null check after construction.
static char gNoMessage[] = "";

StackTraceFrame::StackTraceFrame() = default;

StackTraceFrame::~StackTraceFrame()
{
   /* A loop, not recursion: a deep trace must not exhaust the stack. */
   StackTraceFrame *rest = next;
   next = nullptr;
   while (rest != nullptr) {
      StackTraceFrame *after = rest->next;
      // Cut off first, so that the destructor run by delete finds no further frames to walk.
      rest->next = nullptr;
      delete rest;
      rest = after;
   }
}

static int32_t
MessageLength(const char *text)
{
   size_t length = strlen(text);
   return length > INT32_MAX ? INT32_MAX : (int32_t)length;
}

Throwable::Throwable()
   : mOwned(false), mMessage(gNoMessage), mMessageLength(0),
     mStackTrace(CaptureStackTrace())
{
}

// Takes over the buffer, which must come from new char[] because the destructor uses delete[].
Throwable::Throwable(char *message)
   : mOwned(message != nullptr), mMessage(message != nullptr ? message : gNoMessage),
     mMessageLength(message != nullptr ? MessageLength(message) : 0),
     mStackTrace(nullptr)
{
   mStackTrace = CaptureStackTrace();
}

Throwable::Throwable(const char *message)
   : mOwned(false), mMessage(gNoMessage), mMessageLength(0), mStackTrace(nullptr)
{
   if (message != nullptr) {
      SetCopy(message, MessageLength(message));
   }
   mStackTrace = CaptureStackTrace();
}

Throwable::Throwable(String &message)
   : mOwned(false), mMessage(gNoMessage), mMessageLength(0), mStackTrace(nullptr)
{
   if (message.GetKind() == String::Owned && message.GetData() != nullptr) {
      // The length is read before Detach gives the buffer away.
      mMessageLength = message.GetLength();
      mMessage = message.Detach();
      mOwned = true;
   } else {
      SetCopy(message.GetData(), message.GetLength());
   }
   mStackTrace = CaptureStackTrace();
}

Throwable::Throwable(const String &message)
   : mOwned(false), mMessage(gNoMessage), mMessageLength(0), mStackTrace(nullptr)
{
   SetCopy(message.GetData(), message.GetLength());
   mStackTrace = CaptureStackTrace();
}

void
Throwable::SetCopy(const char *text, int32_t length)
{
   if (text == nullptr || length <= 0) {
      return;
   }
   // Widened before adding 1, since a length of INT32_MAX would overflow as int32_t.
   mMessage = new char[(size_t)length + 1];
   memcpy(mMessage, text, (size_t)length);
   mMessage[length] = '\0';
   mMessageLength = length;
   mOwned = true;
}

Throwable::~Throwable()
{
   if (mOwned) {
      delete[] mMessage;
   }
   delete mStackTrace;
}

const char *
Throwable::GetMessage() const
{
   return mMessage;
}

} // namespace zel
