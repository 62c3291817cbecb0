/*
 * w32utilCrashWin32.cpp --
 *
 *    Crash reports: the unhandled-exception filter that logs the faulting
 *    state and the stack and writes a minidump, the forced minidump of the
 *    running process, and the backtrace itself.
 *
 *    Everything on this path is logged and swallowed: the filter never
 *    raises or stops the process itself.  The debugging-help library is
 *    loaded by name on each use and never freed.
 */

#include <windows.h>
#include <dbghelp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "panic.h"
#include "runtimeHooks.h"
#include "w32util.h"

namespace {

// The typedefs must match the library's own prototypes, WINAPI calling convention included,
// because GetProcAddress returns an untyped address and the compiler cannot check the casts.
typedef BOOL (WINAPI *SymInitializeFn)(HANDLE, PCSTR, BOOL);
typedef BOOL (WINAPI *StackWalk64Fn)(DWORD, HANDLE, HANDLE, LPSTACKFRAME64, PVOID,
                                     PREAD_PROCESS_MEMORY_ROUTINE64,
                                     PFUNCTION_TABLE_ACCESS_ROUTINE64,
                                     PGET_MODULE_BASE_ROUTINE64, PTRANSLATE_ADDRESS_ROUTINE64);
typedef PVOID (WINAPI *SymFunctionTableAccess64Fn)(HANDLE, DWORD64);
typedef DWORD64 (WINAPI *SymGetModuleBase64Fn)(HANDLE, DWORD64);
typedef BOOL (WINAPI *SymGetSymFromAddr64Fn)(HANDLE, DWORD64, PDWORD64, PIMAGEHLP_SYMBOL64);
typedef BOOL (WINAPI *MiniDumpWriteDumpFn)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                           PMINIDUMP_EXCEPTION_INFORMATION,
                                           PMINIDUMP_USER_STREAM_INFORMATION,
                                           PMINIDUMP_CALLBACK_INFORMATION);

/* The minidump type when the panic module sets none: data segments and
 * handle data. */
const MINIDUMP_TYPE kDefaultDumpType = (MINIDUMP_TYPE)5;
// Bounds the stack walk, so a damaged stack that keeps yielding frames still ends after 32 lines.
const int kMaxFrames = 32;
// Bytes kept behind the symbol record for the name, which the library writes past the end of the
// fixed structure.
const size_t kSymbolNameRoom = 512;
// The longest piece of text LogLine passes on; vsnprintf cuts anything longer at 254 characters
// and still terminates it.
const size_t kFilterLineRoom = 254;

/* Entries of the filter: the first dumps, the second only logs, the third
 * and later give up. */
LONG gFilterEntries = 0;

// Turns a system error code into text for one log line. The system's messages end in a line break,
// which is trimmed so that callers can add their own.
std::string
SystemText(DWORD code)
{
   char text[512];
   DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                            code, 0, text, sizeof text, NULL);
   while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ')) {
      n--;
   }
   // Reached when the system has no text for the code and also when trimming left nothing; code
   // 1234 then gives "error 1234".
   if (n == 0) {
      snprintf(text, sizeof text, "error %lu", code);
      return text;
   }
   return std::string(text, n);
}

/* dbghelp.dll: the copy already in the process, else the install
 * folder's, else the search path's. */
HMODULE
LoadDbgHelp(void)
{
   HMODULE module = GetModuleHandleA("dbghelp.dll");
   if (module != NULL) {
      return module;
   }
   // Both path helpers hand over allocated strings, which are freed here. A NULL or empty install
   // path skips this step, and a copy that fails to load leaves module NULL, so the search path is
   // still tried.
   char *install = W32Util_GetInstallPath();
   if (install != NULL && *install != '\0') {
      char *installed = W32Util_GetInstalledFilePath("dbghelp.dll");
      if (installed != NULL) {
         module = LoadLibraryA(installed);
         free(installed);
      }
   }
   free(install);
   return module != NULL ? module : LoadLibraryA("dbghelp.dll");
}

// Entry points for one stack walk, all taken from the same module. The table may be used only
// after LoadSymbolFunctions has returned true, since on failure it can be untouched or hold NULLs.
struct SymbolFunctions {
   SymInitializeFn initialize;
   StackWalk64Fn walk;
   SymFunctionTableAccess64Fn functionTable;
   SymGetModuleBase64Fn moduleBase;
   SymGetSymFromAddr64Fn symbol;
};

// Accepts the NULL of a failed load, so callers can pass a loader's result straight in. One
// missing export fails the whole set, which lets the backtrace try its other library.
bool
LoadSymbolFunctions(HMODULE module, SymbolFunctions *fns)
{
   if (module == NULL) {
      return false;
   }
   fns->initialize = (SymInitializeFn)GetProcAddress(module, "SymInitialize");
   fns->walk = (StackWalk64Fn)GetProcAddress(module, "StackWalk64");
   fns->functionTable = (SymFunctionTableAccess64Fn)GetProcAddress(module, "SymFunctionTableAccess64");
   fns->moduleBase = (SymGetModuleBase64Fn)GetProcAddress(module, "SymGetModuleBase64");
   fns->symbol = (SymGetSymFromAddr64Fn)GetProcAddress(module, "SymGetSymFromAddr64");
   return fns->initialize != NULL && fns->walk != NULL && fns->functionTable != NULL &&
          fns->moduleBase != NULL && fns->symbol != NULL;
}

// Complete only when W32UtilAddressToModule returns true. The path is written before the headers
// are checked, so a failed call can leave it filled and the other fields unset.
struct ModuleOfAddress {
   char path[MAX_PATH];
   DWORD64 base;
   unsigned section;        // numbered from 1
   DWORD64 offset;          // within the section
};

/*
 * The module that holds `address`: its allocation base is taken as the
 * module, and the first section whose range covers the offset (the larger of
 * the virtual and the raw size) names the section.  False when the address
 * lies in no module's section.
 */
bool
W32UtilAddressToModule(DWORD64 address, ModuleOfAddress *found)
{
   MEMORY_BASIC_INFORMATION info;
   if (VirtualQuery((LPCVOID)(uintptr_t)address, &info, sizeof info) == 0 ||
       info.AllocationBase == NULL) {
      return false;
   }
   HMODULE module = (HMODULE)info.AllocationBase;
   // Heap blocks and other private memory have an allocation base too. The loader knows no module
   // there, so the call fails and the bytes are not read as image headers.
   if (GetModuleFileNameA(module, found->path, sizeof found->path) == 0) {
      return false;
   }
   const BYTE *base = (const BYTE *)module;
   const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
   if (dos->e_magic != IMAGE_DOS_SIGNATURE) {
      return false;
   }
   const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
   if (nt->Signature != IMAGE_NT_SIGNATURE) {
      return false;
   }
   // Section headers give addresses relative to the image base, so the address is made relative
   // first. With a base of 0x10000000, address 0x10001234 becomes offset 0x1234; a first section
   // at 0x1000 that covers it yields section 1, offset 0x234.
   DWORD64 offset = address - (DWORD64)(uintptr_t)base;
   const IMAGE_SECTION_HEADER *section = IMAGE_FIRST_SECTION(nt);
   for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; i++, section++) {
      DWORD size = section->Misc.VirtualSize > section->SizeOfRawData ? section->Misc.VirtualSize
                                                                       : section->SizeOfRawData;
      if (offset >= section->VirtualAddress && offset <= (DWORD64)section->VirtualAddress + size) {
         found->base = (DWORD64)(uintptr_t)base;
         found->section = i + 1;
         found->offset = offset - section->VirtualAddress;
         return true;
      }
   }
   return false;
}

// Adapts Log to the backtrace's output callback; the client pointer is not used. The finished text
// goes through "%s" so that a percent sign in a path or symbol name is not read as a format.
void
LogLine(void *, const char *fmt, ...)
{
   char line[kFilterLineRoom + 1];
   va_list args;
   va_start(args, fmt);
   vsnprintf(line, sizeof line, fmt, args);
   va_end(args);
   Log("%s", line);
}

// Returns a literal, which must not be freed. Unknown codes give an empty string rather than NULL
// because callers print the result with %s.
const char *
ExceptionName(DWORD code)
{
   switch (code) {
   case 0x80000003: return "(debug breakpoint)";
   case 0xC0000005: return "(access violation)";
   case 0xC0000006: return "(disk error while paging)";
   default: return "";
   }
}

/* The program's file name without folder and last extension, lower case. */
bool
ProgramBaseName(std::string *name)
{
   char path[MAX_PATH + 1];
   DWORD n = GetModuleFileNameA(NULL, path, sizeof path - 1);
   // A path that does not fit makes the call return the size it was given, here 260, so that value
   // means a cut name and is refused.
   if (n == 0 || n >= sizeof path - 1) {
      return false;
   }
   path[n] = '\0';
   const char *base = strrchr(path, '\\');
   base = base != NULL ? base + 1 : path;
   // Searching only behind the last backslash keeps a dot in a folder name from counting.
   // "C:\My.Apps\Foo.Bar.exe" gives "foo.bar", and a name without a dot is kept whole.
   const char *dot = strrchr(base, '.');
   name->assign(base, dot != NULL ? (size_t)(dot - base) : strlen(base));
   for (char &c : *name) {
      // The cast matters for bytes above 127: as negative char values they would be outside the
      // range tolower accepts.
      c = (char)tolower((unsigned char)c);
   }
   return !name->empty();
}

// MiniDumpWriteDump calls this while it writes the dump, on behalf of CoreDump. It only logs what
// is being included and filters nothing.
BOOL CALLBACK
DumpCallback(PVOID, const PMINIDUMP_CALLBACK_INPUT input, PMINIDUMP_CALLBACK_OUTPUT)
{
   if (input == NULL) {
      return TRUE;
   }
   switch (input->CallbackType) {
   case ModuleCallback: {
      const MINIDUMP_MODULE_CALLBACK &module = input->Module;
      Log("CoreDump: including module base 0x%08llx size 0x%08lx\n",
          (unsigned long long)module.BaseOfImage, module.SizeOfImage);
      Log("  checksum 0x%08lx timestamp 0x%08lx\n", module.CheckSum, module.TimeDateStamp);
      Log("  image file %ls\n", module.FullPath != NULL ? module.FullPath : L"");
      // Each version half packs two 16-bit numbers: dwFileVersionMS 0x000A0002 prints as "10.2".
      Log("  file version %u.%u.%u.%u\n", HIWORD(module.VersionInfo.dwFileVersionMS),
          LOWORD(module.VersionInfo.dwFileVersionMS), HIWORD(module.VersionInfo.dwFileVersionLS),
          LOWORD(module.VersionInfo.dwFileVersionLS));
      break;
   }
   case ThreadCallback:
      Log("CoreDump: Including thread %lu\n", input->Thread.ThreadId);
      break;
   case ThreadExCallback:
      Log("CoreDump: Including threadex %lu\n", input->ThreadEx.ThreadId);
      break;
   default:
      break;
   }
   return TRUE;   // everything goes into the dump
}

}  // namespace

// Walks the stack described by an x64 context and sends it to outputFn in pieces. One frame takes
// three calls, and only the last ends the line, so a callback must not add line breaks. Failure to
// load a library or to place rip goes to Warning instead, and the callback then gets no frames.
void
W32Util_BacktraceFromContext(const CONTEXT *context, W32UtilBacktraceOutput outputFn,
                             void *clientData)
{
   CONTEXT copy = *context;   // the walk updates its context
   const char *library = "dbghelp.dll";
   SymbolFunctions fns;
   if (!LoadSymbolFunctions(LoadDbgHelp(), &fns)) {
      library = "imagehlp.dll";
      if (!LoadSymbolFunctions(LoadLibraryA(library), &fns)) {
         Warning("----Failed to load %s. No backtrace.----\n", library);
         return;
      }
   }

   // The walk starts from these three registers, all as flat 64-bit addresses; after that
   // StackWalk64 advances both the frame and the context copy itself.
   STACKFRAME64 frame = {};
   frame.AddrPC.Offset = copy.Rip;
   frame.AddrPC.Mode = AddrModeFlat;
   frame.AddrFrame.Offset = copy.Rbp;
   frame.AddrFrame.Mode = AddrModeFlat;
   frame.AddrStack.Offset = copy.Rsp;
   frame.AddrStack.Mode = AddrModeFlat;
   outputFn(clientData, "----Backtrace using %s----\n", library);

   ModuleOfAddress module;
   // The folder of the module that holds rip becomes the symbol search path below. If rip lies in
   // no module, as after a jump through a bad pointer, the trace therefore ends before its first
   // frame.
   if (!W32UtilAddressToModule(copy.Rip, &module)) {
      Warning("Unable to determine module from rip\n");
      return;
   }
   outputFn(clientData, "Module path: %s\n", module.path);
   char directory[MAX_PATH];
   snprintf(directory, sizeof directory, "%s", module.path);
   char *slash = strrchr(directory, '\\');
   if (slash != NULL) {
      *slash = '\0';
   }
   outputFn(clientData, "Module directory: %s\n", directory);
   HANDLE process = GetCurrentProcess();
   // The last argument, TRUE, makes the library enumerate the modules loaded in the process, so
   // addresses outside the first module can be resolved as well.
   if (!fns.initialize(process, directory, TRUE)) {
      outputFn(clientData, "SymInitialize() failed\n");
      return;
   }

   // The union gives the symbol record the alignment it needs and reserves room behind it for the
   // name, which starts in the record's last field and runs on.
   union {
      IMAGEHLP_SYMBOL64 symbol;
      char room[sizeof(IMAGEHLP_SYMBOL64) + kSymbolNameRoom];
   } symbolBuffer;
   for (int i = 0; i < kMaxFrames; i++) {
      // The current thread's handle is passed, so the context should belong to the calling thread.
      // The walk also stops when a return address of zero marks the end of the stack.
      if (!fns.walk(IMAGE_FILE_MACHINE_AMD64, process, GetCurrentThread(), &frame, &copy, NULL,
                    fns.functionTable, fns.moduleBase, NULL) ||
          frame.AddrPC.Offset == 0) {
         // x64 code keeps no frame pointer: a zero frame address is no end.
         break;
      }
      outputFn(clientData,
               "backtrace[%02d] rbp %#018llx rip %#018llx params %#018llx %#018llx %#018llx %#018llx",
               i, (unsigned long long)frame.AddrFrame.Offset, (unsigned long long)frame.AddrPC.Offset,
               (unsigned long long)frame.Params[0], (unsigned long long)frame.Params[1],
               (unsigned long long)frame.Params[2], (unsigned long long)frame.Params[3]);
      ModuleOfAddress at;
      if (W32UtilAddressToModule(frame.AddrPC.Offset, &at)) {
         outputFn(clientData, " [%s base %#018llx %#06x:%#018llx]", at.path,
                  (unsigned long long)at.base, at.section, (unsigned long long)at.offset);
      } else {
         outputFn(clientData, " [no module found]");
      }
      // The record is cleared and its two size fields are set again for each frame, so no name
      // from the frame before remains and the library knows how much it may write.
      memset(&symbolBuffer, 0, sizeof symbolBuffer);
      symbolBuffer.symbol.SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
      symbolBuffer.symbol.MaxNameLength = kSymbolNameRoom;
      DWORD64 displacement = 0;
      // On success displacement is the distance from the symbol's start: an address 0x1c bytes
      // into a function prints as its name + 0x001c.
      if (fns.symbol(process, frame.AddrPC.Offset, &displacement, &symbolBuffer.symbol)) {
         outputFn(clientData, " (%s + %#06llx)\n", symbolBuffer.symbol.Name,
                  (unsigned long long)displacement);
      } else {
         outputFn(clientData, " (no symbol information)\n");
      }
   }
   outputFn(clientData, "----End of backtrace----\n");
}

void
W32Util_Backtrace(W32UtilBacktraceOutput outputFn, void *clientData)
{
   // The context is captured in this function, whose frame stays live during the walk; the trace
   // therefore begins here and not in the caller.
   CONTEXT context = {};
   context.ContextFlags = CONTEXT_FULL;
   RtlCaptureContext(&context);
   W32Util_BacktraceFromContext(&context, outputFn, clientData);
}

// Writes the dump of this process and returns true only when it is complete. A NULL argument gives
// a dump without exception data. It must run on the thread the exception belongs to, because the
// current thread's id is recorded with it.
bool
CoreDump(EXCEPTION_POINTERS *pointers)
{
   HMODULE dbghelp = LoadDbgHelp();
   if (dbghelp == NULL) {
      Log("CoreDump: no dbghelp.dll; no minidump: %s\n", SystemText(GetLastError()).c_str());
      return false;
   }
   MiniDumpWriteDumpFn write = (MiniDumpWriteDumpFn)GetProcAddress(dbghelp, "MiniDumpWriteDump");
   if (write == NULL) {
      Log("CoreDump: dbghelp.dll missing minidump support: %s\n",
          SystemText(GetLastError()).c_str());
      return false;
   }
   std::string program;
   if (!ProgramBaseName(&program)) {
      Log("CoreDump: unable to determine module name\n");
      return false;
   }
   char *folder = W32Util_GetAppDataPath();
   if (folder == NULL) {
      Log("CoreDump: unable to determine app data path\n");
      return false;
   }
   char path[MAX_PATH * 2];
   // Program foo.exe with process id 4321 writes "foo-4321.dmp" in the application data folder.
   // CREATE_ALWAYS below means a later dump of the same process replaces the earlier one.
   snprintf(path, sizeof path, "%s\\%s-%lu.dmp", folder, program.c_str(), GetCurrentProcessId());
   free(folder);

   HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             NULL);
   if (file == INVALID_HANDLE_VALUE) {
      Warning("CoreDump: Cannot open minidump file %s: %s\n", path,
              SystemText(GetLastError()).c_str());
      return false;
   }
   MINIDUMP_EXCEPTION_INFORMATION exception = {};
   exception.ThreadId = GetCurrentThreadId();
   exception.ExceptionPointers = pointers;
   // FALSE says the exception pointers are addresses in the process that calls MiniDumpWriteDump,
   // which here is also the process being dumped.
   exception.ClientPointers = FALSE;
   MINIDUMP_CALLBACK_INFORMATION callback = {};
   callback.CallbackRoutine = DumpCallback;
   callback.CallbackParam = NULL;
   int flags = Panic_GetCoreDumpFlags();
   // Zero from the panic module means no choice was made, so flags of zero cannot be used to ask
   // for the plainest dump type.
   MINIDUMP_TYPE type = flags != 0 ? (MINIDUMP_TYPE)flags : kDefaultDumpType;

   Warning("CoreDump: Writing minidump to %s\n", path);
   bool written = write(GetCurrentProcess(), GetCurrentProcessId(), file, type,
                        pointers != NULL ? &exception : NULL, NULL, &callback);
   if (written) {
      // The name is recorded only after a successful write, so the panic module is not pointed at
      // a dump that failed.
      Panic_SetCoreFileName(path);
   } else {
      Warning("Minidump failed: %s\n", SystemText(GetLastError()).c_str());
   }
   CloseHandle(file);
   return written;
}

/* The forced dump's exception, copied by the handler that lets it go on. */
static thread_local EXCEPTION_RECORD tCoreRecord;
// A vectored handler is process-wide but runs on the raising thread. Per-thread copies keep two
// threads that force dumps at once from overwriting each other's state.
static thread_local CONTEXT tCoreContext;

// Claims only the forced dump's own code; real faults on other threads pass on to their usual
// handlers while it is installed. Continuing execution makes RaiseException return normally to
// W32Util_CoreDump, which raised it as continuable.
static LONG CALLBACK
CatchCoreDumpException(EXCEPTION_POINTERS *pointers)
{
   if (pointers->ExceptionRecord->ExceptionCode != W32UTIL_COREDUMP_CODE) {
      return EXCEPTION_CONTINUE_SEARCH;
   }
   tCoreRecord = *pointers->ExceptionRecord;
   tCoreContext = *pointers->ContextRecord;
   return EXCEPTION_CONTINUE_EXECUTION;
}

// Dumps the running process without ending it: it raises a private exception, lets
// CatchCoreDumpException copy the state, then writes the dump from those copies. CoreDump logs its
// own failures, so the result is dropped.
void
W32Util_CoreDump(void)
{
   Log("W32Util_CoreDump: faking exception to get context\n");
   // Clears the code left by an earlier forced dump on this thread; otherwise the check after the
   // raise would take the old record for a new one.
   memset(&tCoreRecord, 0, sizeof tCoreRecord);
   // The argument 1 puts the handler at the front of the list, ahead of the vectored handlers
   // already registered.
   PVOID handler = AddVectoredExceptionHandler(1, CatchCoreDumpException);
   RaiseException(W32UTIL_COREDUMP_CODE, 0, 0, NULL);
   if (handler != NULL) {
      RemoveVectoredExceptionHandler(handler);
   }
   // The stack as it stands here, not inside the raise.
   CONTEXT here = {};
   here.ContextFlags = CONTEXT_FULL;
   RtlCaptureContext(&here);
   // The frames inside RaiseException are gone once it has returned, so the saved stack registers
   // would point at dead stack. These three are replaced with live ones; the other registers stay
   // as captured at the raise.
   tCoreContext.Rbp = here.Rbp;
   tCoreContext.Rsp = here.Rsp;
   tCoreContext.Rip = here.Rip;
   if (tCoreRecord.ExceptionCode != W32UTIL_COREDUMP_CODE) {
      // No handler saw it: still record the code against this point.
      tCoreRecord.ExceptionCode = W32UTIL_COREDUMP_CODE;
      tCoreRecord.ExceptionAddress = (PVOID)(uintptr_t)here.Rip;
      tCoreContext = here;
   }
   EXCEPTION_POINTERS pointers = {&tCoreRecord, &tCoreContext};
   CoreDump(&pointers);
}

// Logs the fault, the stack and the dump in that order, then posts the panic message. Each path
// returns EXCEPTION_CONTINUE_SEARCH, which leaves the fate of the process to the system's own
// handling.
LONG WINAPI
W32Util_ExceptionFilter(EXCEPTION_POINTERS *pointers)
{
   // With a debugger attached and break-on-panic set, the exception is left to the debugger. This
   // comes before the count, so such exceptions do not use up the filter's entries.
   if (IsDebuggerPresent() && Panic_GetBreakOnPanic()) {
      return EXCEPTION_CONTINUE_SEARCH;
   }
   RuntimeHooks_Get()->logDisableThrottling();
   const EXCEPTION_RECORD *record = pointers->ExceptionRecord;
   const CONTEXT *context = pointers->ContextRecord;
   DWORD code = record->ExceptionCode;
   const char *name = ExceptionName(code);

   // The increment is atomic because several threads can fault together, and the count is not
   // reset. A fault raised while the first one is being reported, or one on a second thread, gets
   // entry 2 and is logged without another dump.
   LONG entry = InterlockedIncrement(&gFilterEntries);
   if (entry > 2) {
      Warning("Exception loop in W32Util_ExceptionFilter.  Giving up.\n");
      return EXCEPTION_CONTINUE_SEARCH;
   }
   Warning("----Win32 exception detected, exceptionCode %#08lx %s----\n", code, name);
   // For access violations and in-page errors the first two parameters are the kind of access and
   // the address touched. Other exceptions may carry none, so a missing one prints as zero.
   unsigned long long rwFlags = record->NumberParameters > 0 ? record->ExceptionInformation[0] : 0;
   unsigned long long badAddr = record->NumberParameters > 1 ? record->ExceptionInformation[1] : 0;
   Warning("rip %#018llx eflags %#010lx rwFlags %#018llx badAddr %#018llx\n",
           (unsigned long long)(uintptr_t)record->ExceptionAddress, context->EFlags, rwFlags,
           badAddr);
   Warning("rax %#018llx rbx %#018llx rcx %#018llx rdx %#018llx\n", context->Rax, context->Rbx,
           context->Rcx, context->Rdx);
   Warning("rsi %#018llx rdi %#018llx rbp %#018llx rsp %#018llx\n", context->Rsi, context->Rdi,
           context->Rbp, context->Rsp);
   Warning("r8 %#018llx r9 %#018llx r10 %#018llx r11 %#018llx\n", context->R8, context->R9,
           context->R10, context->R11);
   Warning("r12 %#018llx r13 %#018llx r14 %#018llx r15 %#018llx\n", context->R12, context->R13,
           context->R14, context->R15);
   if (record->NumberParameters > 0) {
      Warning("The following data was delivered with the exception:\n");
      // The count comes from the record, so it is capped at the size of the ExceptionInformation
      // array before the loop reads it.
      DWORD count = record->NumberParameters < EXCEPTION_MAXIMUM_PARAMETERS
                       ? record->NumberParameters : EXCEPTION_MAXIMUM_PARAMETERS;
      for (DWORD i = 0; i < count; i++) {
         Warning(" -- %#018llx\n", (unsigned long long)record->ExceptionInformation[i]);
      }
   }
   // The stack is logged before the dump is tried, so the log already holds it if writing the dump
   // fails or faults.
   W32Util_BacktraceFromContext(context, LogLine, NULL);
   if (entry == 1) {
      CoreDump(pointers);
   }
   if (code == 0xC0000006) {
      Msg_Append("@&!*@*@(msg.w32util.exception.inPageError)Warning: the system was unable to "
                 "load a page of memory; this can be caused by network problems or a failing "
                 "hard disk drive.\n\n");
   }
   char message[128];
   snprintf(message, sizeof message, "Exception %#08lx %s has occurred.\n", code, name);
   Panic_PostMessage(message);
   return EXCEPTION_CONTINUE_SEARCH;
}
