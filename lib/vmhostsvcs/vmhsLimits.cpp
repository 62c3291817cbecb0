/*
 * vmhsLimits.cpp --
 *
 *    "cfgLimits" under the host's root path: the guest operating systems
 *    the machine wizards offer, with memory recommendations scaled to the
 *    host's memory; the memory limits of all machines together and of one
 *    machine; and the device limits of the product.
 *
 *    A guest's memory recommendation is the last of its steps whose host
 *    memory the host reaches; "minHostMb" is the smallest host that any
 *    step names.  A host below every step gets only "minHostMb".
 */

#include <string.h>

#include "panic.h"
#include "str.h"
#include "vmhsHostInfo.h"
#include "vmhsInt.h"

// The LL suffix makes every product with this constant 64 bits wide, which the disk sizes in
// SetGuestSizes rely on.
#define BYTES_PER_MB 1048576LL
#define PRODUCT_TYPE_SIZE 40

/* Products that offer 16 disks per SCSI controller and four adapters. */
static const char *const kLargeProducts[] = {"atelier", "calder-server", "tamric-server",
                                             "dunmore-server"};

// Takes the larger of three quarters of the host and the host less an overhead, where the overhead
// is the larger of 128 MB and about a tenth. A host of 256 gives 192 (three quarters), 1024 gives
// 896 (less 128) and 4096 gives 3686 (nine tenths). Three quarters wins below 512, and nine tenths
// takes over from 1280 up.
int32_t
VmhsCfgLimitsAllVMMemory(int32_t hostMb)
{
   // Widened first, because 9 * m would overflow 32 bits for very large hosts.
   int64_t m = hostMb;
   double threeQuarters = 0.75 * (double)m;
   int64_t lessOverhead = m - 128 < 9 * m / 10 ? m - 128 : 9 * m / 10;
   double limit = threeQuarters > (double)lessOverhead ? threeQuarters : (double)lessOverhead;
   // The cast drops the fraction: a host of 101 gives 75.75 and so 75. A host of 0 gives 0, since
   // three quarters beats the -128 on the other side.
   return (int32_t)limit;
}

/* At "memory" under the current path. */
static VmdbResult
PopulateMemory(VmdbCtx *ctx, int32_t hostMb, const VmhsGuest *guest)
{
   // Zero stands for "no step seen yet", so the first step is always taken. A guest without steps
   // gets a minHostMb of 0.
   int32_t minHostMb = 0;
   const VmhsGuestMemory *chosen = NULL;
   for (int32_t i = 0; i < guest->memoryCount; i++) {
      const VmhsGuestMemory *step = &guest->memory[i];
      if (minHostMb <= 0 || step->hostMb < minHostMb) {
         minHostMb = step->hostMb;
      }
      // Later matches replace earlier ones, so the steps must ascend by host memory. With
      // kMemWin2000 a host of 500 passes 64 to 384 and fails 512, which leaves the 384 step:
      // minimum 64, default 176, no warning.
      if (hostMb >= step->hostMb) {
         chosen = step;
      }
   }
   VmdbResult res = Vmdb_SetInt(ctx, "memory/minHostMb", minHostMb);
   // With no step chosen the other three values are not written at all, so a reader has to cope
   // with their absence.
   if (res >= 0 && chosen != NULL) {
      res = Vmdb_SetInt(ctx, "memory/minMb", chosen->minMb);
      if (res >= 0) {
         res = Vmdb_SetInt(ctx, "memory/defaultMb", chosen->defaultMb);
      }
      if (res >= 0) {
         res = Vmdb_SetBool(ctx, "memory/warning", chosen->warning);
      }
   }
   return res;
}

/* The values both lists share. */
static void
SetGuestValues(VmdbCtx *ctx, const VmhsGuestFamily *family, const VmhsGuest *guest)
{
   // The results are dropped here and in SetGuestSizes, whereas PopulateMemory reports its
   // failures and so ends the whole list.
   Vmdb_Set(ctx, "family", family->key);
   Vmdb_Set(ctx, "key", guest->key);
   Vmdb_Set(ctx, "name", guest->name);
   Vmdb_SetBool(ctx, "supported", guest->supported);
   Vmdb_SetBool(ctx, "defaultScsiDisk", guest->defaultScsiDisk);
   Vmdb_SetBool(ctx, "defaultLsiAdapter", guest->defaultLsiAdapter);
   Vmdb_SetBool(ctx, "defaultUsb", guest->defaultUsb);
}

static void
SetGuestSizes(VmdbCtx *ctx, const VmhsGuest *guest)
{
   // Megabytes become bytes: 2048 gives 2147483648, already one more than a signed 32-bit value
   // holds, hence the 64-bit setter.
   Vmdb_SetInt64(ctx, "defaultDiskSize", guest->defaultDiskSizeMb * BYTES_PER_MB);
   Vmdb_SetInt(ctx, "defaultColorDepth", guest->defaultColorDepth);
   Vmdb_SetInt(ctx, "maxVcpuNum", guest->maxVcpuNum);
}

// Writes one flat list over all families, rebuilt from nothing on each call. The caller's current
// path must be the host's root path, as each element is entered and left by relative steps.
VmdbResult
VmhsCfgLimitsPopulateGuests(VmdbCtx *ctx, int32_t hostMb, const VmhsGosVersion *version)
{
   VERIFY(version->version == 8);
   VmdbResult res = Vmdb_Unset(ctx, "cfgLimits/guest");
   int32_t index = 0;
   for (int32_t f = 0; f < version->familyCount && res >= 0; f++) {
      const VmhsGuestFamily *family = &version->families[f];
      // The index runs on across families instead of restarting. Version 8 has 19 windows guests,
      // numbered 0 to 18, so redhat, the first linux guest, lands at "#0013" in hexadecimal.
      for (int32_t g = 0; g < family->guestCount && res >= 0; g++, index++) {
         const VmhsGuest *guest = family->guests[g];
         char elem[VMDB_PATH_SIZE];
         Str_Snprintf(elem, sizeof elem, "cfgLimits/guest/#%.4x", (unsigned)index);
         res = Vmdb_SetCurrentPath(ctx, elem);
         if (res < 0) {
            break;
         }
         // A value the schema refuses costs the console that one value only.
         SetGuestValues(ctx, family, guest);
         SetGuestSizes(ctx, guest);
         res = PopulateMemory(ctx, hostMb, guest);
         // Goes up the three components of "cfgLimits/guest/#0000". This is done after a failure
         // too, so that the path stays balanced, and the first error is the one kept.
         VmdbResult back = Vmdb_SetCurrentPath(ctx, "../../..");
         res = res < 0 ? res : back;
      }
   }
   return res;
}

/* The family's default guest, else its first supported one, else NULL. */
static const char *
DefaultGuest(const VmhsGuestFamily *family)
{
   // The named key is returned as it stands, without checking that the family lists it.
   if (family->defaultGuest != NULL) {
      return family->defaultGuest;
   }
   for (int32_t g = 0; g < family->guestCount; g++) {
      if (family->guests[g]->supported) {
         return family->guests[g]->key;
      }
   }
   return NULL;
}

// Writes one guest of a versioned list at the current path: the values of the flat list plus
// audio, 64-bit and, up to version 7, the key once more as "rawKey".
static VmdbResult
PopulateGosGuest(VmdbCtx *ctx, int32_t hostMb, int32_t version, const VmhsGuestFamily *family,
                 const VmhsGuest *guest)
{
   SetGuestValues(ctx, family, guest);
   if (version <= 7) {
      Vmdb_Set(ctx, "rawKey", guest->key);
   }
   Vmdb_SetBool(ctx, "defaultAudio", guest->defaultAudio);
   Vmdb_SetBool(ctx, "is64Bit", guest->is64Bit);
   SetGuestSizes(ctx, guest);
   return PopulateMemory(ctx, hostMb, guest);
}

// Works at the family's own path. Guest numbers restart at "#0000" in each family, unlike those of
// the flat list.
static VmdbResult
PopulateFamily(VmdbCtx *ctx, int32_t hostMb, int32_t version, const VmhsGuestFamily *family)
{
   VmdbResult res = Vmdb_Set(ctx, "key", family->key);
   if (res >= 0) {
      res = Vmdb_Set(ctx, "name", family->name);
   }
   const char *defaultGuest = DefaultGuest(family);
   if (res >= 0 && defaultGuest != NULL) {
      res = Vmdb_Set(ctx, "defaultGuest", defaultGuest);
   }
   for (int32_t g = 0; g < family->guestCount && res >= 0; g++) {
      char elem[VMDB_PATH_SIZE];
      Str_Snprintf(elem, sizeof elem, "guests/#%.4x", (unsigned)g);
      res = Vmdb_SetCurrentPath(ctx, elem);
      if (res >= 0) {
         res = PopulateGosGuest(ctx, hostMb, version, family, family->guests[g]);
         VmdbResult back = Vmdb_SetCurrentPath(ctx, "../..");
         res = res < 0 ? res : back;
      }
   }
   return res;
}

// Replaces the subtree of one version, such as "cfgLimits/gosinfos/#8", and leaves the other
// versions alone.
VmdbResult
VmhsCfgLimitsPopulateGosInfo(VmdbCtx *ctx, int32_t hostMb, const VmhsGosVersion *version)
{
   char elem[VMDB_PATH_SIZE];
   Str_Snprintf(elem, sizeof elem, "cfgLimits/gosinfos/#%d", version->version);
   VmdbResult res = Vmdb_Unset(ctx, elem);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, elem);
   }
   if (res < 0) {
      return res;
   }
   res = Vmdb_Set(ctx, "defaultFamily", version->defaultFamily);
   for (int32_t f = 0; f < version->familyCount && res >= 0; f++) {
      char family[VMDB_PATH_SIZE];
      // Family numbers are plain decimal, while guest numbers are four hexadecimal digits.
      Str_Snprintf(family, sizeof family, "families/#%d", f);
      res = Vmdb_SetCurrentPath(ctx, family);
      if (res >= 0) {
         res = PopulateFamily(ctx, hostMb, version->version, &version->families[f]);
         VmdbResult back = Vmdb_SetCurrentPath(ctx, "../..");
         res = res < 0 ? res : back;
      }
   }
   // Undoes the three components of elem whether or not a family failed. The early return above
   // comes before the path counts as entered.
   VmdbResult back = Vmdb_SetCurrentPath(ctx, "../../..");
   return res < 0 ? res : back;
}

/* At "cfgLimits": the memory limits and the device limits. */
static VmdbResult
PopulateLimits(VmdbCtx *ctx, int32_t hostMb)
{
   int32_t all = VmhsCfgLimitsAllVMMemory(hostMb);
   VmdbResult res = Vmdb_SetInt(ctx, "allVMMemoryLimit/hostLimitMb", -1);
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "allVMMemoryLimit/minMb", 16);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "allVMMemoryLimit/maxMb", all);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "allVMMemoryLimit/defaultMb", all);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "perVMMemoryLimit/vmLimitMb", -1);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "dev/scsiDev/maxCtlr", 4);
   }
   char product[PRODUCT_TYPE_SIZE] = "";
   // The product type lies beside "cfgLimits", hence the step up. Failure to read it is not an
   // error: res keeps its value and the product limits are just not written.
   if (res >= 0 && Vmdb_Get(ctx, "../setup/product/type", product, sizeof product) >= 0) {
      for (const char *large : kLargeProducts) {
         // The match is exact and case-sensitive; for other products neither maxPerCtlr nor the
         // adapter limit is set here.
         if (strcmp(product, large) == 0) {
            res = Vmdb_SetInt(ctx, "dev/scsiDev/maxPerCtlr", 16);
            if (res >= 0) {
               res = Vmdb_SetInt(ctx, "dev/nic/max", 4);
            }
            break;
         }
      }
   }
   return res;
}

static VmdbResult
Populate(VmdbCtx *ctx)
{
   int32_t hostMb = 0;
   VmdbResult res = Vmdb_GetInt(ctx, "info/memory/sizeMb", &hostMb);
   for (int32_t v = 0; v < kVmhsGosVersionCount && res >= 0; v++) {
      // The flat list exists for version 8 only, which VmhsCfgLimitsPopulateGuests insists on.
      if (kVmhsGosVersions[v]->version == 8) {
         res = VmhsCfgLimitsPopulateGuests(ctx, hostMb, kVmhsGosVersions[v]);
      }
   }
   for (int32_t v = 0; v < kVmhsGosVersionCount && res >= 0; v++) {
      res = VmhsCfgLimitsPopulateGosInfo(ctx, hostMb, kVmhsGosVersions[v]);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, "cfgLimits");
   }
   if (res >= 0) {
      char here[VMDB_PATH_SIZE];
      // Proves that the relative steps above cancelled out. One ".." too many or too few would
      // make PopulateLimits write its values under the wrong node.
      VERIFY(Vmdb_GetCurrentPath(ctx, here) >= 0 && strncmp(here, "/host2/#", 8) == 0 &&
             strstr(here, "/cfgLimits/") != NULL);
      res = PopulateLimits(ctx, hostMb);
   }
   return res;
}

// Brackets the work with VMHSBeginOwn and VMHSEndOwn and restores the caller's path at the end,
// which Populate leaves at "cfgLimits" on success and possibly deeper on failure.
VmdbResult
VmhsCfgLimitsPopulate(VmdbCtx *ctx)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res < 0) {
      return res;
   }
   bool own = false;
   res = VMHSBeginOwn(ctx, &own);
   if (res >= 0) {
      res = Populate(ctx);
      // Ends only what was begun, and passes the result through so that VMHSEndOwn sees whether
      // the work failed.
      res = VMHSEndOwn(ctx, own, res);
   }
   VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
   return res < 0 ? res : back;
}
