/*
 * systemHooks.h --
 *
 *    The few system services the class library calls directly: the text of
 *    the calling thread's last system error, ending the process, and the
 *    hook that captures a stack trace for a new exception (this platform
 *    captures none).
 */
#pragma once

namespace zel {

class String;
struct StackTraceFrame;

/* The platform's text for errno, taken at most 1024 characters long. */
void GetSystemErrorText(String &result);
[[noreturn]] void Abort();
/* Ends the process at once: no exit handlers, no flushing. */
[[noreturn]] void ExitProcess(int status);
StackTraceFrame *CaptureStackTrace();

} // namespace zel
