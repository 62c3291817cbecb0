/*
 * w32utilCrashWin32Test.cpp --
 *
 *    Crash reports under Wine: a child of this program that really faults
 *    runs the filter (here three times over, as a fault inside the handling
 *    would), and the forced dump of a running process.  The dumps are read
 *    back with the debugging-help library's own reader.
 */

#include <gtest/gtest.h>
#include <string>
#include <windows.h>
#include <dbghelp.h>

#include "panic.h"
#include "w32util.h"

namespace {

const char kFaultOption[] = "--fault-in-child";
const char kInPageOption[] = "--in-page-error-in-child";
const DWORD kGenerousMs = 60 * 1000;
const DWORD kChildExit = 3;

LONG WINAPI
FilterThrice(EXCEPTION_POINTERS *pointers)
{
   for (int i = 0; i < 3; i++) {
      W32Util_ExceptionFilter(pointers);
   }
   fflush(stderr);
   // Ended here, so no system debugger is started for the fault.
   ExitProcess(kChildExit);
}

LONG WINAPI
FilterOnce(EXCEPTION_POINTERS *pointers)
{
   W32Util_ExceptionFilter(pointers);
   fflush(stderr);
   ExitProcess(kChildExit);
}

/* Read at run time, so the compiler sees no constant bad pointer. */
volatile uintptr_t gBadAddress = 0x10;

/* The child's role: fault on a write through a bad pointer. */
struct FaultWhenAsked {
   FaultWhenAsked()
   {
      if (strstr(GetCommandLineA(), kInPageOption) != NULL) {
         // What the system raises when a page of a mapped file cannot be
         // read: the access, the address and the reason.
         SetUnhandledExceptionFilter(FilterOnce);
         ULONG_PTR parameters[3] = {0, 0x10000, 0xC000009C};
         RaiseException(0xC0000006, 0, 3, parameters);
         ExitProcess(1);   // not reached
      }
      if (strstr(GetCommandLineA(), kFaultOption) == NULL) {
         return;
      }
      SetUnhandledExceptionFilter(FilterThrice);
      *(volatile int *)gBadAddress = 1;
      ExitProcess(1);   // not reached
   }
} faultWhenAsked;

struct Child {
   DWORD pid = 0;
   DWORD exitCode = 0;
   std::string output;
};

/* Runs this program as a faulting child (by `option`) and collects its
 * standard error. */
Child
RunFaultingChild(const char *option = kFaultOption)
{
   Child child;
   SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
   HANDLE readEnd = NULL, writeEnd = NULL;
   if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
      return child;
   }
   SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
   char self[MAX_PATH + 1];
   GetModuleFileNameA(NULL, self, sizeof self);
   std::string command = std::string("\"") + self + "\" " + option;
   STARTUPINFOA startup = {};
   startup.cb = sizeof startup;
   startup.dwFlags = STARTF_USESTDHANDLES;
   startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
   startup.hStdOutput = writeEnd;
   startup.hStdError = writeEnd;
   PROCESS_INFORMATION info = {};
   BOOL started = CreateProcessA(NULL, command.data(), NULL, NULL, TRUE, 0, NULL, NULL, &startup,
                                 &info);
   CloseHandle(writeEnd);
   if (started) {
      child.pid = info.dwProcessId;
      char buf[4096];
      DWORD n;
      // The pipe ends when the child does.
      while (ReadFile(readEnd, buf, sizeof buf, &n, NULL) && n > 0) {
         // The child's standard error is a text stream: lines end in CR LF.
         for (DWORD i = 0; i < n; i++) {
            if (buf[i] != '\r') {
               child.output += buf[i];
            }
         }
      }
      WaitForSingleObject(info.hProcess, kGenerousMs);
      GetExitCodeProcess(info.hProcess, &child.exitCode);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
   }
   CloseHandle(readEnd);
   return child;
}

/* The dump this test program (of the given process) leaves behind. */
std::string
DumpPath(DWORD pid)
{
   char *folder = W32Util_GetAppDataPath();
   std::string path = std::string(folder != NULL ? folder : "?") + "\\user_win_tests-" +
                      std::to_string(pid) + ".dmp";
   free(folder);
   return path;
}

/* The exception a minidump records: its code and thread; false when the
 * file is not a readable dump. */
bool
ReadDumpException(const std::string &path, DWORD *code, DWORD *thread)
{
   HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                             NULL);
   if (file == INVALID_HANDLE_VALUE) {
      return false;
   }
   HANDLE mapping = CreateFileMappingA(file, NULL, PAGE_READONLY, 0, 0, NULL);
   void *view = mapping != NULL ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : NULL;
   bool ok = false;
   PMINIDUMP_DIRECTORY directory;
   void *stream;
   ULONG size;
   if (view != NULL && MiniDumpReadDumpStream(view, ExceptionStream, &directory, &stream, &size) &&
       size >= sizeof(MINIDUMP_EXCEPTION_STREAM)) {
      const MINIDUMP_EXCEPTION_STREAM *exception = (const MINIDUMP_EXCEPTION_STREAM *)stream;
      *code = exception->ExceptionRecord.ExceptionCode;
      *thread = exception->ThreadId;
      ok = true;
   }
   if (view != NULL) {
      UnmapViewOfFile(view);
   }
   if (mapping != NULL) {
      CloseHandle(mapping);
   }
   CloseHandle(file);
   return ok;
}

size_t
Count(const std::string &text, const std::string &word)
{
   size_t n = 0;
   for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      n++;
   }
   return n;
}

TEST(CrashWin32Test, AFaultingChildLogsBacktracesAndDumpsOnce)
{
   Child child = RunFaultingChild();
   ASSERT_EQ(kChildExit, child.exitCode) << child.output;
   const std::string &out = child.output;
   std::string dump = DumpPath(child.pid);

   // First and second entries log the state and the stack...
   EXPECT_EQ(2u, Count(out, "----Win32 exception detected, exceptionCode 0xc0000005 "
                            "(access violation)----\n")) << out;
   EXPECT_EQ(2u, Count(out, "badAddr 0x0000000000000010\n")) << out;
   EXPECT_EQ(2u, Count(out, "The following data was delivered with the exception:\n")) << out;
   EXPECT_EQ(2u, Count(out, "----Backtrace using ")) << out;
   EXPECT_NE(std::string::npos, out.find("backtrace[00] rbp ")) << out;
   EXPECT_EQ(2u, Count(out, "----End of backtrace----\n")) << out;
   // ...the first alone writes the dump, the third gives up.
   EXPECT_EQ(1u, Count(out, "CoreDump: Writing minidump to " + dump + "\n")) << out;
   EXPECT_NE(std::string::npos, out.find("CoreDump: Including thread ")) << out;
   EXPECT_EQ(1u, Count(out, "Exception loop in W32Util_ExceptionFilter.  Giving up.\n")) << out;
   EXPECT_EQ(2u, Count(out, "Exception 0xc0000005 (access violation) has occurred.\n")) << out;

   DWORD code = 0, thread = 0;
   EXPECT_TRUE(ReadDumpException(dump, &code, &thread)) << dump;
   EXPECT_EQ(0xC0000005u, code);
   DeleteFileA(dump.c_str());
}

TEST(CrashWin32Test, AnInPageErrorTellsTheUserOfTheDiskOrNetwork)
{
   Child child = RunFaultingChild(kInPageOption);
   ASSERT_EQ(kChildExit, child.exitCode) << child.output;
   const std::string &out = child.output;
   EXPECT_EQ(1u, Count(out, "----Win32 exception detected, exceptionCode 0xc0000006 "
                            "(disk error while paging)----\n")) << out;
   EXPECT_EQ(1u, Count(out, " -- 0x00000000c000009c\n")) << out;
   size_t warning = out.find("Warning: the system was unable to load a page of memory; this can "
                             "be caused by network problems or a failing hard disk drive.\n");
   EXPECT_NE(std::string::npos, warning) << out;
   EXPECT_EQ(std::string::npos, out.find("msg.w32util.exception.inPageError")) << out;
   EXPECT_EQ(1u, Count(out, "Exception 0xc0000006 (disk error while paging) has occurred.\n"))
      << out;
   DeleteFileA(DumpPath(child.pid).c_str());
}

TEST(CrashWin32Test, AForcedDumpRecordsItsCodeForTheCallingThread)
{
   std::string dump = DumpPath(GetCurrentProcessId());
   DeleteFileA(dump.c_str());
   W32Util_CoreDump();
   DWORD code = 0, thread = 0;
   ASSERT_TRUE(ReadDumpException(dump, &code, &thread)) << dump;
   EXPECT_EQ(0xCAFEBABEu, code);
   EXPECT_EQ(GetCurrentThreadId(), thread);
   ASSERT_NE(nullptr, Panic_GetCoreFileName());
   EXPECT_EQ(dump, Panic_GetCoreFileName());
   DeleteFileA(dump.c_str());
}

void
Collect(void *data, const char *fmt, ...)
{
   char line[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(line, sizeof line, fmt, args);
   va_end(args);
   *(std::string *)data += line;
}

TEST(CrashWin32Test, ABacktraceOfTheCallingPointNamesThisProgram)
{
   std::string lines;
   W32Util_Backtrace(Collect, &lines);
   EXPECT_NE(std::string::npos, lines.find("user_win_tests.exe")) << lines;
   EXPECT_NE(std::string::npos, lines.find("backtrace[01] ")) << lines;
   EXPECT_NE(std::string::npos, lines.find("----End of backtrace----\n")) << lines;
}

}  // namespace
