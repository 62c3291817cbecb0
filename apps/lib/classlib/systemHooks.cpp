#include "classlib/systemHooks.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "classlib/StringLib/zelString.h"

namespace zel {

void
GetSystemErrorText(String &result)
{
   char buffer[1024];
   buffer[0] = '\0';
   /* The GNU form may return a static text instead of filling the buffer. */
   const char *text = strerror_r(errno, buffer, sizeof buffer);
   result.Assign(String::Copy, text, (int32_t)strnlen(text, sizeof buffer));
}

void
Abort()
{
   abort();
}

void
ExitProcess(int status)
{
   _exit(status);
}

StackTraceFrame *
CaptureStackTrace()
{
   return nullptr;
}

} // namespace zel
