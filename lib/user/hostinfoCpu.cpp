/*
 * hostinfoCpu.cpp --
 *
 *    Counting the host's processor packages, cores and threads from the
 *    processor identification instruction and the logical processor count.
 *    Only the layouts that the identification describes plainly are
 *    believed; anything else counts one core per package and one thread per
 *    core.
 */

#include <string.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "hostinfo.h"
#include "runtimeHooks.h"

// Works out how many processor packages, cores and threads the host has by dividing the logical
// count from Hostinfo_NumCPUs by figures taken from CPUID. Cores per package and threads per core
// both start at one and are raised just for the Intel and AMD layouts recognised here. On a
// processor without CPUID the helper returns false and the query ends there.
typedef struct CpuidRegs {
   uint32_t eax, ebx, ecx, edx;
} CpuidRegs;

static bool
Cpuid(uint32_t leaf, uint32_t sub, CpuidRegs *r)
{
#if defined(__x86_64__) || defined(__i386__)
   __cpuid_count(leaf, sub, r->eax, r->ebx, r->ecx, r->edx);
   return true;
#else
   (void)leaf;
   (void)sub;
   memset(r, 0, sizeof *r);
   return false;
#endif
}

// The structure is cleared and partly filled before the logical count is known, so its contents
// count only after a true return.
bool
Hostinfo_GetCpuPackageInfo(HostCpuInfo *info)
{
   CpuidRegs id0, id1, ext0, ext8;
   if (!Cpuid(0, 0, &id0) || id0.eax == 0) {
      Warning("HOSTINFO: No CPUID information available.\n");
      return false;
   }
   // The vendor text arrives in the order EBX, EDX, ECX, twelve bytes without a terminator.
   char vendor[13];
   memcpy(vendor, &id0.ebx, 4);
   memcpy(vendor + 4, &id0.edx, 4);
   memcpy(vendor + 8, &id0.ecx, 4);
   vendor[12] = '\0';
   Cpuid(1, 0, &id1);
   Cpuid(0x80000000, 0, &ext0);
   Cpuid(0x80000008, 0, &ext8);

   memset(info, 0, sizeof *info);
   info->family = (id1.eax >> 8) & 0xf;
   info->model = (id1.eax >> 4) & 0xf;
   info->stepping = id1.eax & 0xf;
   info->type = (id1.eax >> 12) & 0x3;
   info->featuresEDX = id1.edx;
   info->featuresECX = id1.ecx;
   uint32_t extFamily = (id1.eax >> 20) & 0xff;

   uint32_t cores = 1;
   uint32_t threads = 1;
   if (strcmp(vendor, "GenuineIntel") == 0) {
      info->vendor = HOSTCPU_VENDOR_INTEL;
      if (info->family == 15 && extFamily == 0 && (id1.edx & (1u << 28))) {
         // This field counts logical processors per package, so it is divided by the cores. A
         // count of 2 with 2 cores gives 1 thread per core; with 1 core it stays 2.
         threads = (id1.ebx >> 16) & 0xff;
         if (id0.eax >= 4) {
            CpuidRegs id4;
            Cpuid(4, 0, &id4);
            cores = (id4.eax >> 26) + 1;
            if (threads % cores == 0) {
               threads /= cores;
            } else {
               threads = 1;
            }
         }
         // A zero field passes the modulo test and stays zero, which would make the divisions
         // below divide by zero.
         if (threads == 0) {
            threads = 1;
         }
      }
      Log("HOSTINFO: Seeing Intel CPU, numCoresPerCPU %u numThreadsPerCore %u.\n", cores,
          threads);
   } else if (strcmp(vendor, "AuthenticAMD") == 0) {
      info->vendor = HOSTCPU_VENDOR_AMD;
      // The leaf was read without asking whether it exists; its low byte, cores minus one, is used
      // only if the highest extended leaf reaches it.
      if (info->family == 15 && extFamily == 0 && ext0.eax >= 0x80000008) {
         cores = (ext8.ecx & 0xff) + 1;
      }
      Log("HOSTINFO: Seeing AMD CPU, numCoresPerCPU %u numThreadsPerCore %u.\n", cores, threads);
   } else {
      info->vendor = HOSTCPU_VENDOR_OTHER;
      Log("HOSTINFO: Unknown CPU vendor \"%s\" seen, assuming one core per CPU and one thread "
          "per core.\n",
          vendor);
   }

   int logical = Hostinfo_NumCPUs();
   if (logical <= 0) {
      Warning("HOSTINFO: Failed to get logical CPU count.\n");
      return false;
   }
   info->numLogCPUs = (uint32_t)logical;
   info->numPhysCPUs = info->numLogCPUs / (cores * threads);
   // One logical processor with two threads per core divides to 0.
   if (info->numPhysCPUs == 0) {
      Log("HOSTINFO: numPhysCPUs is 0, bumping to 1.\n");
      info->numPhysCPUs = 1;
   }
   info->numCores = info->numLogCPUs / threads;
   if (info->numCores == 0) {
      Log("HOSTINFO: numCores is 0, bumping to 1.\n");
      info->numCores = 1;
   }
   Log("HOSTINFO: This machine has %u physical CPUS, %u total cores, and %u logical CPUs.\n",
       info->numPhysCPUs, info->numCores, info->numLogCPUs);
   return true;
}
