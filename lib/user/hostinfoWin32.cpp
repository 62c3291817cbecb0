/*
 * hostinfoWin32.cpp --
 *
 *    Host facts on Windows: the performance-counter clock, the system's
 *    version, processors and their speeds, memory, the host name.  The
 *    caches are filled once without a lock: the first calls come from the
 *    start-up thread.
 */

#include <winsock2.h>
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/timeb.h>

#include "hostinfoWin32.h"
#include "panic.h"
#include "winCompat.h"

namespace {

// Gathers host facts from the Windows API and keeps some of them in static variables. For the
// clock, RealTimeSetUp turns the performance counter's frequency and current reading into a
// multiplier, shift and addend; later readings go through HostinfoRatioApply and come out as
// microseconds since that setup. Version, processor count and host name are also cached on first
// use, whereas processor speeds and memory are queried on each call. Functions that may be absent
// from a system library are looked up at run time.
constexpr int64_t kMicrosecondsPerSecond = 1000000;
constexpr int kMaxCpuRecords = 64;
constexpr uint32_t kUnsetCpuNumber = 0xFFFFFFFFu;
constexpr ULONG kProcessorInformationLevel = 11;
constexpr uint32_t kPageSize = 4096;

// Meaningful only once realTimeReady is set.
HostinfoRatio realTimeRatio;
bool realTimeReady;
// Makes a setup failure permanent, so its message is posted once and later calls fail at once.
bool realTimeUnavailable;

bool
RealTimeSetUp(void)
{
   if (realTimeUnavailable) {
      return false;
   }
   LARGE_INTEGER frequency, counter;
   if (!QueryPerformanceFrequency(&frequency)) {
      Msg_Post(3, "@&!*@*@(msg.hostinfoWin32.noPerformanceCounterFrequency)Unable to get "
                  "Windows performance counter frequency: %lu\n", GetLastError());
      realTimeUnavailable = true;
      return false;
   }
   if (!QueryPerformanceCounter(&counter)) {
      Msg_Post(3, "@&!*@*@(msg.hostinfoWin32.noPerformanceCounter)Unable to get Windows "
                  "performance counter: %lu\n", GetLastError());
      realTimeUnavailable = true;
      return false;
   }
   // Passing the present counter as the base makes the clock start at zero.
   if (!HostinfoRatioFor(frequency.QuadPart, counter.QuadPart, &realTimeRatio)) {
      Msg_Post(3, "@&!*@*@(msg.hostinfoWin32.badPerformanceCounterFrequency)Bad Windows "
                  "performance counter frequency: %lld\n", (long long)frequency.QuadPart);
      realTimeUnavailable = true;
      return false;
   }
   Log("%s %llu @ %lldHz -> %llu @ %lldHz\n", "HOSTINFO",
       (unsigned long long)counter.QuadPart, (long long)frequency.QuadPart, 0ULL,
       (long long)kMicrosecondsPerSecond);
   Log("%s ((x * %u) >> %u) + %lld\n", "HOSTINFO", realTimeRatio.multiplier,
       realTimeRatio.shift, (long long)realTimeRatio.addend);
   realTimeReady = true;
   return true;
}

// The fields may be read only when filled is true; it is set after the others.
struct OsVersion {
   bool filled;
   DWORD major, minor, build, servicePackMajor, platform;
} osVersion;

} // namespace

// Expresses 1000000 / frequency as multiplier / 2^shift, so conversion needs no division. At 10
// MHz the factor 0.1 is 0.8 * 2^-3, giving multiplier 3435973836 and shift 35. As the multiplier
// is cut to a whole number, 10000000 ticks with a zero addend give 999999 microseconds. Returns
// false, leaving the ratio untouched, for a frequency that is not positive or is too large.
bool
HostinfoRatioFor(int64_t frequency, int64_t base, HostinfoRatio *ratio)
{
   if (frequency <= 0) {
      return false;
   }
   long double x = (long double)kMicrosecondsPerSecond / (long double)frequency;
   int e;
   long double m = frexpl(x, &e);   // m in [0.5, 1)
   // Keeps the shift between 0 and 63.
   if (e > 32 || e < -31) {
      return false;
   }
   ratio->multiplier = (uint32_t)(m * 4294967296.0L);
   ratio->shift = (uint32_t)(32 - e);
   // The base is scaled with a zero addend, then negated. Applying the finished ratio to the same
   // base repeats the same truncation, so it gives exactly 0.
   HostinfoRatio unshifted = {ratio->multiplier, ratio->shift, 0};
   ratio->addend = -(int64_t)HostinfoRatioApply(&unshifted, (uint64_t)base);
   return true;
}

uint64_t
HostinfoRatioApply(const HostinfoRatio *ratio, uint64_t counter)
{
   // The product needs up to 96 bits; a shift of 64 or more leaves nothing.
   unsigned __int128 product = (unsigned __int128)counter * ratio->multiplier;
   uint64_t scaled = ratio->shift >= 128 ? 0 : (uint64_t)(product >> ratio->shift);
   // The addend is normally negative. Converted to unsigned, it wraps modulo 2^64, and the sum
   // comes out as the intended subtraction.
   return scaled + (uint64_t)ratio->addend;
}

// The first call performs the setup, so it also fixes the clock's zero point.
uint64_t
Hostinfo_ReadRealTime(void)
{
   if (!realTimeReady && !RealTimeSetUp()) {
      NOT_IMPLEMENTED();
   }
   LARGE_INTEGER counter;
   if (!QueryPerformanceCounter(&counter)) {
      NOT_IMPLEMENTED();
   }
   return HostinfoRatioApply(&realTimeRatio, (uint64_t)counter.QuadPart);
}

VmTimeType
Hostinfo_RealTimeUS(void)
{
   return (VmTimeType)Hostinfo_ReadRealTime();
}

// The source counts whole milliseconds, so the last three digits of the result are zero.
void
Hostinfo_GetTimeOfDay(VmTimeType *time)
{
   struct __timeb64 now;
   _ftime64(&now);
   *time = (VmTimeType)now.time * kMicrosecondsPerSecond + (VmTimeType)now.millitm * 1000;
}

bool
IsWindows2000OrAbove(void)
{
   OSVERSIONINFOA info = {};
   info.dwOSVersionInfoSize = sizeof info;
   if (!GetVersionExA(&info)) {
      Log("IsWindows2000OrAbove: GetVersionEx failed: %lu\n", GetLastError());
      return false;
   }
   // Version 4 of the NT line is NT 4.0 and Windows 2000 is 5.0; the platform test excludes the
   // Windows 95 line.
   return info.dwPlatformId == VER_PLATFORM_WIN32_NT && info.dwMajorVersion > 4;
}

// Parts 0 to 3 are major, minor, build and service pack; other values give 0.
int
Hostinfo_OSVersion(int part)
{
   if (!osVersion.filled) {
      OSVERSIONINFOEXA info = {};
      info.dwOSVersionInfoSize = sizeof info;
      // The extended structure is tried first, and a system that refuses its size gets the basic
      // one.
      if (!GetVersionExA((OSVERSIONINFOA *)&info)) {
         OSVERSIONINFOA basic = {};
         basic.dwOSVersionInfoSize = sizeof basic;
         if (!GetVersionExA(&basic)) {
            Warning("Unable to get OS version.\n");
            NOT_IMPLEMENTED();
         }
         // The extended structure begins with the same fields as the basic one, so the copy fills
         // that leading part; the service pack then has to be set separately.
         memcpy(&info, &basic, sizeof basic);
         info.wServicePackMajor = 0;
      }
      osVersion.major = info.dwMajorVersion;
      osVersion.minor = info.dwMinorVersion;
      // Windows 95 and its successors put the version numbers in the upper half of this field.
      osVersion.build = info.dwBuildNumber & 0xFFFF;
      osVersion.servicePackMajor = info.wServicePackMajor;
      osVersion.platform = info.dwPlatformId;
      osVersion.filled = true;
   }
   switch (part) {
   case 0:
      return (int)osVersion.major;
   case 1:
      return (int)osVersion.minor;
   case 2:
      return (int)osVersion.build;
   case 3:
      return (int)osVersion.servicePackMajor;
   }
   return 0;
}

int
Hostinfo_NumCPUs(void)
{
   static int count;
   if (count <= 0) {
      SYSTEM_INFO info;
      GetSystemInfo(&info);
      if (info.dwNumberOfProcessors == 0) {
         Msg_Post(3, "@&!*@*@(msg.hostwin32.numcpu)Could not determine the number of "
                     "processors.\n");
         // The count stays 0, so the next call asks again.
         return -1;
      }
      count = (int)info.dwNumberOfProcessors;
   }
   return count;
}

// A negative cpu asks for the highest current and highest maximum speed over the records, which
// may come from different processors. Otherwise the record with that number is used, and false is
// returned if there is none. Either output may be NULL, but not both.
bool
Hostinfo_GetCpuMhz(int cpu, uint32_t *currentMhz, uint32_t *maxMhz)
{
   ASSERT(currentMhz != NULL || maxMhz != NULL);
   HMODULE library = LoadLibraryA("powrprof.dll");
   if (library == NULL) {
      Warning("Failed to load powrprof.dll\n");
      return false;
   }
   CallNtPowerInformationFn query =
      (CallNtPowerInformationFn)GetProcAddress(library, "CallNtPowerInformation");
   if (query == NULL) {
      Warning("Failed to load power status function\n");
      FreeLibrary(library);
      return false;
   }
   static TamricProcessorPowerInformation records[kMaxCpuRecords];
   for (TamricProcessorPowerInformation &r : records) {
      // The array is static and may hold an earlier call's results. Marking each record first
      // shows which ones the query filled.
      r.number = kUnsetCpuNumber;
   }
   LONG status = query(kProcessorInformationLevel, NULL, 0, records, sizeof records);
   // The function pointer must not be used after this, so the library is released once the query
   // has run.
   FreeLibrary(library);
   if (status != 0) {
      Warning("Failed to query processor speed: %ld\n", status);
      return false;
   }
   uint32_t current = 0, maximum = 0;
   bool found = false;
   for (const TamricProcessorPowerInformation &r : records) {
      // Records are filled from the front, so the first unmarked one ends the list.
      if (r.number == kUnsetCpuNumber) {
         break;
      }
      if (cpu < 0) {
         current = r.currentMhz > current ? r.currentMhz : current;
         maximum = r.maxMhz > maximum ? r.maxMhz : maximum;
         found = true;
      } else if (r.number == (uint32_t)cpu) {
         current = r.currentMhz;
         maximum = r.maxMhz;
         found = true;
         break;
      }
   }
   // With a negative cpu and no records the call still succeeds, reporting speeds of 0.
   if (!found && cpu >= 0) {
      return false;
   }
   if (currentMhz != NULL) {
      *currentMhz = current;
   }
   if (maxMhz != NULL) {
      *maxMhz = maximum;
   }
   return true;
}

const char *
Hostinfo_NameGet(void)
{
   static char name[1024];
   static bool tried;
   if (!tried) {
      // Set before the attempt, so a failure is remembered and later calls return NULL without
      // trying again.
      tried = true;
      WSADATA data;
      // Winsock must be started before gethostname can work.
      WSAStartup(MAKEWORD(2, 2), &data);
      // The last byte is held back and stays zero from static initialisation, so the name is
      // always terminated.
      if (gethostname(name, sizeof name - 1) != 0) {
         Warning("gethostname failed in Hostinfo_NameGet().\n");
         name[0] = '\0';
      }
   }
   return name[0] == '\0' ? NULL : name;
}

bool
Hostinfo_GetMemoryInfoInPages(unsigned *minimum, unsigned *maximum, unsigned *current)
{
   // This handle adds no reference to the library, so there is nothing to release.
   HMODULE kernel = GetModuleHandleA("kernel32.dll");
   ASSERT(kernel != NULL);
   uint64_t total, available;
   GlobalMemoryStatusExFn statusEx =
      (GlobalMemoryStatusExFn)GetProcAddress(kernel, "GlobalMemoryStatusEx");
   // The older call serves systems without the extended one; its size fields are narrower in a
   // 32-bit program.
   if (statusEx != NULL) {
      MEMORYSTATUSEX status = {};
      status.dwLength = sizeof status;
      statusEx(&status);
      total = status.ullTotalPhys;
      available = status.ullAvailPhys;
   } else {
      MEMORYSTATUS status = {};
      status.dwLength = sizeof status;
      GlobalMemoryStatus(&status);
      total = status.dwTotalPhys;
      available = status.dwAvailPhys;
   }
   *minimum = 0;
   *maximum = (unsigned)(total / kPageSize);
   if (current != NULL) {
      *current = (unsigned)(available / kPageSize);
   }
   return true;
}
