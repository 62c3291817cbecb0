/*
 * dynLinkWin32.cpp --
 *
 *    The run-time link table.  Both caches (library handles, resolved
 *    functions) start at "not tried" and are filled with compare-and-swap,
 *    so any thread may ask and the first answer wins.
 */

#include <atomic>
#include <windows.h>

#include "dynLink.h"
#include "panic.h"

/* Not tried yet: no handle or address has this value. */
#define DYNLINK_UNTRIED ((void *)(intptr_t)-1)

// Finds Windows functions at run time by row number. DynLink_GetProc looks in the function cache
// first and, for an untried row, asks Library for the DLL's handle, which has a cache of its own.
// Both caches record failure as NULL, so a missing DLL or export is remembered just as a found one
// is. Start has to run before either cache is read.
static const char *const kLibraries[] = {
   "kernel32.dll", "setupapi.dll", "newdev.dll", "Msi.dll",
   "Advapi32.dll", "ActiveDS.dll", "Netapi32.dll", "shlwapi.dll",
};

// The library number indexes kLibraries: row 0, {1, "SetupDiGetClassDevsA"}, is looked up in
// setupapi.dll.
struct DynLinkEntry {
   int library;
   const char *name;   // the ANSI name
};

// Callers name a function by its position here, so inserting or moving a row changes what the
// later numbers mean.
static const DynLinkEntry kRows[DYNLINK_ROW_COUNT] = {
   {1, "SetupDiGetClassDevsA"}, {1, "SetupDiDestroyDeviceInfoList"},
   {1, "SetupDiEnumDeviceInfo"}, {1, "SetupDiClassGuidsFromNameA"},
   {1, "SetupDiGetDeviceInterfaceDetailA"}, {1, "SetupDiEnumDeviceInterfaces"},
   {0, "SetVolumeMountPointA"}, {0, "DeleteVolumeMountPointA"},
   {0, "GetVolumeNameForVolumeMountPointA"}, {0, "GetVolumePathNameA"},
   {0, "GetVolumePathNamesForVolumeNameA"}, {0, "SetFilePointerEx"},
   {2, "UpdateDriverForPlugAndPlayDevicesA"},
   {3, "MsiDatabaseOpenViewA"}, {3, "MsiViewExecute"}, {3, "MsiViewFetch"},
   {3, "MsiRecordReadStream"}, {3, "MsiCloseHandle"}, {3, "MsiViewClose"},
   {3, "MsiGetActiveDatabase"}, {3, "MsiGetPropertyA"}, {3, "MsiSetPropertyA"},
   {0, "FindFirstVolumeA"}, {0, "FindNextVolumeA"}, {0, "FindVolumeClose"},
   {4, "RegisterServiceCtrlHandlerExA"}, {4, "RegisterDeviceNotificationA"},
   {4, "UnregisterDeviceNotification"},
   {1, "CM_Get_Child"}, {1, "CM_Get_Device_IDA"}, {1, "CM_Get_Sibling"},
   {1, "CM_Reenumerate_DevNode"}, {1, "SetupDiCreateDeviceInfoList"},
   {1, "SetupDiOpenDeviceInterfaceA"}, {1, "SetupDiGetDeviceRegistryPropertyA"},
   {1, "SetupDiDestroyDeviceInfoList"},
   {4, "CheckTokenMembership"},
   {5, "ADsOpenObject"},
   {6, "DsEnumerateDomainTrustsA"},
   {5, "ADsGetLastError"}, {5, "ADsEnumerateNext"}, {5, "ADsBuildVarArrayStr"},
   {7, "SHDeleteKeyA"},
};

static std::atomic<void *> gLibraries[ARRAYSIZE(kLibraries)];
// A slot holds DYNLINK_UNTRIED, NULL after a failed lookup, or the function's address.
static std::atomic<void *> gProcs[DYNLINK_ROW_COUNT];

static void *
LoadByName(const char *name)
{
   return (void *)LoadLibraryA(name);
}

static void *(*gLoader)(const char *name) = LoadByName;

void
DynLink_SetLoaderForTest(void *(*loader)(const char *name))
{
   // Answers already cached stay, so a new loader is asked only for libraries still untried.
   gLoader = loader != NULL ? loader : LoadByName;
}

/* Every cache starts untried (statics start null): filled once, under
 * the thread-safe start of a local static. */
static void
Start(void)
{
   // Without this pass a slot's initial null would read as a lookup that had already failed.
   static const bool started = [] {
      for (auto &library : gLibraries) {
         library.store(DYNLINK_UNTRIED);
      }
      for (auto &proc : gProcs) {
         proc.store(DYNLINK_UNTRIED);
      }
      return true;
   }();
   (void)started;
}

static HMODULE
Library(int index)
{
   void *handle = gLibraries[index].load(std::memory_order_acquire);
   if (handle != DYNLINK_UNTRIED) {
      return (HMODULE)handle;
   }
   void *mine = gLoader(kLibraries[index]);
   void *expected = DYNLINK_UNTRIED;
   // If the exchange fails, it writes the winner's value into expected, which is what the last
   // line returns. Windows counts loads of a DLL, so the loser's FreeLibrary gives back only its
   // own reference.
   if (gLibraries[index].compare_exchange_strong(expected, mine)) {
      return (HMODULE)mine;
   }
   if (mine != NULL) {
      // Another thread won: free ours without touching the last error.
      DWORD error = GetLastError();
      FreeLibrary((HMODULE)mine);
      SetLastError(error);
   }
   return (HMODULE)expected;
}

void *
DynLink_GetProc(int row)
{
   VERIFY(row >= 0 && row < DYNLINK_ROW_COUNT);
   VERIFY(kRows[row].library >= 0 && kRows[row].library < (int)ARRAYSIZE(kLibraries));
   Start();
   void *proc = gProcs[row].load(std::memory_order_acquire);
   if (proc == DYNLINK_UNTRIED) {
      HMODULE library = Library(kRows[row].library);
      void *found = library != NULL ? (void *)GetProcAddress(library, kRows[row].name) : NULL;
      void *expected = DYNLINK_UNTRIED;
      // Racing threads may both look the function up; the loser has nothing to release, since an
      // address holds no reference.
      proc = gProcs[row].compare_exchange_strong(expected, found) ? found : expected;
   }
   if (proc == NULL) {
      // Set for cached failures too, so the caller sees the same error on every failed call,
      // whether the DLL or the export is missing.
      SetLastError(ERROR_PROC_NOT_FOUND);
   }
   return proc;
}
