/*
 * systemHooksWin32.cpp --
 *
 *    The class library's platform hooks on Windows.
 */

#include "classlib/systemHooks.h"

#include <cstdlib>

#include "classlib/Windows/systemErrorText.h"
#include "classlib/Windows/windowsNames.h"

namespace zel {

void
GetSystemErrorText(String &result)
{
   SystemErrorText(result);
}

void
Abort()
{
   abort();
}

void
ExitProcess(int status)
{
   TerminateProcess(GetCurrentProcess(), (UINT)status);
   abort();   // not reached
}

StackTraceFrame *
CaptureStackTrace()
{
   return nullptr;
}

} // namespace zel
