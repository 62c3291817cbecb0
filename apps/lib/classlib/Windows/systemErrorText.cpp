/*
 * Turns the thread's last error code into a string, and wraps that in a heap-allocated exception
 * for the caller to throw.
 */
#include "classlib/Windows/systemErrorText.h"

#include <cstdio>

#include "classlib/StringLib/zelString.h"
#include "classlib/Windows/windowsNames.h"
#include "classlib/exceptions.h"

namespace zel {

void
SystemErrorText(String &out)
{
   // Read before anything else, as a later system call may overwrite it.
   DWORD code = GetLastError();
   char text[1024];
   DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                            code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text,
                            NULL);
   if (n == 0) {
      // Code 0x20000001 without a message gives "Error 20000001", so n becomes 14.
      n = (DWORD)snprintf(text, sizeof text, "Error %08lx", code);
   }
   out.Assign(String::Copy, text, (int32_t)n);
}

RuntimeException *
NewSystemRuntimeException()
{
   String text;
   SystemErrorText(text);
   return new RuntimeException(text);
}

} // namespace zel
