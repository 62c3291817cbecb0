/*
 * vazeVmdbHost.cpp --
 *
 *    Facts about hosts: which host the console is on, its operating system,
 *    product and interface version, capabilities, limits and memory
 *    defaults, the bus of a host disk and the default folder for machines.
 *    A host form takes the host's database path (ending in "/"); the App
 *    form reads the current host first.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "str.h"
#include "vazeVmdbInt.h"

/* Guests get what is left for all machines less this much. */
#define VAZEVMDB_GUEST_MAX_MARGIN_MB 100

/* ---------------------------------------------------------------------
 * The console's own nodes.
 */

/* Reads an absolute node on a clone, outside the caller's transaction. */
static VmdbResult
VAZEVmdbReadApp(VmdbCtx *ctx, const char *node, char *buf, size_t size)
{
   VmdbCtx *clone = NULL;
   // The clone takes over the user, callbacks, current path and poll settings of the caller's
   // context, and lasts for this one read.
   VmdbResult res = Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS |
                                          VMDB_CLONE_CURPATH | VMDB_CLONE_POLL, &clone);
   if (res >= 0) {
      // The clone is freed whether or not the read succeeds; `res` keeps the outcome of the read.
      // No warning is given here, so that is up to the callers.
      res = Vmdb_Get(clone, node, buf, size);
      Vmdb_FreeCtx(clone);
   }
   return res;
}

VmdbResult
VAZEVmdb_AppGetCurrentHost(VmdbCtx *ctx, char *buf)
{
   // `buf` must hold VMDB_PATH_SIZE bytes. A failure is returned without a warning, unlike in most
   // functions here.
   return VAZEVmdbReadApp(ctx, VAZEVMDB_CURRENT_HOST, buf, VMDB_PATH_SIZE);
}

VmdbResult
VAZEVmdb_AppGetLocalHost(VmdbCtx *ctx, char *buf)
{
   return VAZEVmdbReadApp(ctx, VAZEVMDB_LOCAL_HOST, buf, VMDB_PATH_SIZE);
}

VmdbResult
VAZEVmdb_AppSetCurrentHost(VmdbCtx *ctx, const char *host)
{
   // The write uses the caller's own context, not a clone as the reads do.
   VmdbResult res = Vmdb_Set(ctx, VAZEVMDB_CURRENT_HOST, host);
   VAZEVMDB_RETURN("VAZEVmdb_AppSetCurrentHost", res);
}

// Two hosts count as the same when their database paths are equal byte for byte. `*local` is set
// only if both reads succeed.
VmdbResult
VAZEVmdb_AppIsCurrentHostLocal(VmdbCtx *ctx, bool *local)
{
   char current[VMDB_PATH_SIZE];
   char localHost[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_AppGetCurrentHost(ctx, current);
   if (res >= 0) {
      res = VAZEVmdb_AppGetLocalHost(ctx, localHost);
   }
   if (res >= 0) {
      *local = strcmp(current, localHost) == 0;
   }
   VAZEVMDB_RETURN("VAZEVmdb_AppIsCurrentHostLocal", res);
}

VmdbResult
VAZEVmdb_AppGetMode(VmdbCtx *ctx, int *mode)
{
   static const char fn[] = "VAZEVmdb_AppGetMode";
   char word[64];
   VmdbResult res = VAZEVmdbReadApp(ctx, VAZEVMDB_MODE, word, sizeof word);
   if (res < 0) {
      return VAZEVmdbWarn(fn, res);
   }
   if (strcmp(word, "console") == 0) {
      *mode = VAZEVMDB_MODE_CONSOLE;
   } else if (strcmp(word, "atelier") == 0) {
      *mode = VAZEVMDB_MODE_ATELIER;
   } else {
      // An unknown word is an error here and leaves `*mode` untouched, whereas an unknown
      // operating system or product word below is a success with an UNKNOWN value.
      VAZEVmdbWarnMsg(fn, "unknown mode '%s'", word);
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Identity and kind.
 */

/* The current host, then `hostFn` on it; warnings name `fn`. */
#define VAZEVMDB_APP_FORM(fn, ctx, hostCall)          \
   do {                                               \
      char host_[VMDB_PATH_SIZE];                     \
      VmdbResult res_ = VAZEVmdbCurrentHost((fn), (ctx), host_); \
      if (res_ < 0) {                                 \
         return res_;                                 \
      }                                               \
      const char *host = host_;                       \
      return (hostCall);                              \
   } while (0)

VmdbResult
VAZEVmdb_HostGetOSType(VmdbCtx *ctx, const char *host, int *type)
{
   char word[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_GetF(ctx, word, sizeof word, "%sinfo/os/type/", host);
   // A word other than the two listed still succeeds, with VAZEVMDB_OS_UNKNOWN; callers that care
   // have to test for it. `*type` is not written when the read fails.
   if (res >= 0) {
      *type = strcmp(word, "win32") == 0   ? VAZEVMDB_OS_WIN32
              : strcmp(word, "linux") == 0 ? VAZEVMDB_OS_LINUX
                                           : VAZEVMDB_OS_UNKNOWN;
   }
   VAZEVMDB_RETURN("VAZEVmdb_HostGetOSType", res);
}

VmdbResult
VAZEVmdb_AppGetOSType(VmdbCtx *ctx, int *type)
{
   // `host` in the call is the variable that the macro declares and fills with the current host's
   // path. The macro returns on both of its paths, so nothing placed after it would run.
   VAZEVMDB_APP_FORM("VAZEVmdb_AppGetOSType", ctx, VAZEVmdb_HostGetOSType(ctx, host, type));
}

VmdbResult
VAZEVmdb_HostGetDelimiter(VmdbCtx *ctx, const char *host, char *delim)
{
   int type;
   VmdbResult res = VAZEVmdb_HostGetOSType(ctx, host, &type);
   // An unknown system gets the forward slash, as only VAZEVMDB_OS_WIN32 selects the backslash. A
   // failure was already handled in VAZEVmdb_HostGetOSType and is passed on.
   if (res >= 0) {
      *delim = type == VAZEVMDB_OS_WIN32 ? '\\' : '/';
   }
   return res;
}

VmdbResult
VAZEVmdb_AppGetDelimiter(VmdbCtx *ctx, char *delim)
{
   VAZEVMDB_APP_FORM("VAZEVmdb_AppGetDelimiter", ctx,
                     VAZEVmdb_HostGetDelimiter(ctx, host, delim));
}

VmdbResult
VAZEVmdb_HostGetProduct(VmdbCtx *ctx, const char *host, int *product)
{
   static const struct {
      const char *word;
      int product;
   } kProducts[] = {
      {"atelier", VAZEVMDB_PRODUCT_ATELIER},
      {"calder-server", VAZEVMDB_PRODUCT_SERVER},
      {"tamric-server", VAZEVMDB_PRODUCT_SERVER},
      {"dunmore-server", VAZEVMDB_PRODUCT_DUNMORE},
   };
   char word[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_GetF(ctx, word, sizeof word, "%ssetup/product/type/", host);
   if (res >= 0) {
      *product = VAZEVMDB_PRODUCT_UNKNOWN;
      // The words in the table are distinct, so at most one row matches and the loop can run to
      // its end. Two words share VAZEVMDB_PRODUCT_SERVER, so the result does not tell those
      // products apart.
      for (size_t i = 0; i < G_N_ELEMENTS(kProducts); i++) {
         if (strcmp(word, kProducts[i].word) == 0) {
            *product = kProducts[i].product;
         }
      }
   }
   VAZEVMDB_RETURN("VAZEVmdb_HostGetProduct", res);
}

VmdbResult
VAZEVmdb_AppGetProduct(VmdbCtx *ctx, int *product)
{
   VAZEVMDB_APP_FORM("VAZEVmdb_AppGetProduct", ctx,
                     VAZEVmdb_HostGetProduct(ctx, host, product));
}

VmdbResult
VAZEVmdb_HostGetVersion(VmdbCtx *ctx, const char *host, int *version)
{
   // Read into a local of the exact type the getter wants, then copied, so that `*version` keeps
   // its value when the read fails.
   int32_t v = 0;
   VmdbResult res = VAZEVmdb_GetIntF(ctx, &v, "%ssetup/product/uiVersion/", host);
   if (res >= 0) {
      *version = v;
   }
   VAZEVMDB_RETURN("VAZEVmdb_HostGetVersion", res);
}

VmdbResult
VAZEVmdb_AppGetHostVersion(VmdbCtx *ctx, int *version)
{
   VAZEVMDB_APP_FORM("VAZEVmdb_AppGetHostVersion", ctx,
                     VAZEVmdb_HostGetVersion(ctx, host, version));
}

// On success `*libdir` is an allocated string that the caller releases with free(), as
// VAZEVmdb_BrandGetWatermark does.
VmdbResult
VAZEVmdb_HostGetLibdir(VmdbCtx *ctx, const char *host, char **libdir)
{
   VmdbResult res = VAZEVmdb_AllocGetF(ctx, NULL, libdir, "%ssetup/libdirPath/", host);
   VAZEVMDB_RETURN("VAZEVmdb_HostGetLibdir", res);
}

VmdbResult
VAZEVmdb_GetLocalLibdir(VmdbCtx *ctx, char **libdir)
{
   char host[VMDB_PATH_SIZE];
   // Uses the local host and not the current one, so the directory is on the machine the console
   // runs on even while it is connected to another host.
   VmdbResult res = VAZEVmdb_AppGetLocalHost(ctx, host);
   if (res < 0) {
      return VAZEVmdbWarn("VAZEVmdb_GetLocalLibdir", res);
   }
   return VAZEVmdb_HostGetLibdir(ctx, host, libdir);
}

VmdbResult
VAZEVmdb_BrandGetWatermark(VmdbCtx *ctx, char **path)
{
   char *libdir = NULL;
   // `libdir` starts as NULL, so the free() below is valid after a failure too. A successful read
   // that yields NULL is treated as an empty directory and gives "/branding/watermark.png". On
   // failure `*path` is NULL; otherwise the caller owns the string.
   VmdbResult res = VAZEVmdb_GetLocalLibdir(ctx, &libdir);
   *path = res >= 0 ? Str_Asprintf(NULL, "%s/branding/watermark.png",
                                   libdir != NULL ? libdir : "")
                    : NULL;
   free(libdir);
   return res;
}

/* ---------------------------------------------------------------------
 * Capabilities.
 */

static VmdbResult
VAZEVmdbHostCap(const char *fn, VmdbCtx *ctx, const char *host, const char *cap, bool *value)
{
   // Each capability is one boolean node; "snapshot" is read from "<host>remoteCaps/snapshot/".
   VmdbResult res = VAZEVmdb_GetBoolF(ctx, value, "%sremoteCaps/%s/", host, cap);
   VAZEVMDB_RETURN(fn, res);
}

static VmdbResult
VAZEVmdbAppCap(const char *fn, VmdbCtx *ctx, const char *cap, bool *value)
{
   VAZEVMDB_APP_FORM(fn, ctx, VAZEVmdbHostCap(fn, ctx, host, cap, value));
}

// Defines a pair of functions per capability, one taking a host path and one for the current host.
// The Name argument goes into the function names and the warnings, while `node` is the word in the
// database; the two may differ, as with EditVmAccess and "editVMPrivateAccess".
#define VAZEVMDB_CAP(Name, node)                                                     \
   VmdbResult VAZEVmdb_HostCap##Name(VmdbCtx *ctx, const char *host, bool *cap)     \
   {                                                                                \
      return VAZEVmdbHostCap("VAZEVmdb_HostCap" #Name, ctx, host, node, cap);       \
   }                                                                                \
   VmdbResult VAZEVmdb_AppCap##Name(VmdbCtx *ctx, bool *cap)                        \
   {                                                                                \
      return VAZEVmdbAppCap("VAZEVmdb_AppCap" #Name, ctx, node, cap);               \
   }

VAZEVMDB_CAP(Snapshot, "snapshot")
VAZEVMDB_CAP(RemoteCDROM, "remoteCDROM")
VAZEVMDB_CAP(EditVmAccess, "editVMPrivateAccess")
VAZEVMDB_CAP(EditVmRunAsUser, "editVMRunAsUser")
VAZEVMDB_CAP(EditVmStartStop, "editVMStartupShutdown")
VAZEVMDB_CAP(PreAtelier4Disks, "preAtelier4Disks")

static VmdbResult
VAZEVmdbNetworkNames(const char *fn, VmdbCtx *ctx, const char *host, bool *cap)
{
   // Both flags must be true for the capability to hold. The second is read even if the first is
   // false, and `*cap` is written only when both reads succeed.
   bool named = false, managed = false;
   VmdbResult res = VAZEVmdb_GetBoolF(ctx, &named, "%sremoteCaps/networkName/", host);
   if (res >= 0) {
      res = VAZEVmdb_GetBoolF(ctx, &managed, "%susers/zprconnected/", host);
   }
   if (res >= 0) {
      *cap = named && managed;
   }
   VAZEVMDB_RETURN(fn, res);
}

VmdbResult
VAZEVmdb_HostCapNetworkNames(VmdbCtx *ctx, const char *host, bool *cap)
{
   return VAZEVmdbNetworkNames("VAZEVmdb_HostCapNetworkNames", ctx, host, cap);
}

VmdbResult
VAZEVmdb_AppCapNetworkNames(VmdbCtx *ctx, bool *cap)
{
   static const char fn[] = "VAZEVmdb_AppCapNetworkNames";
   // `fn` is handed over twice: to the macro for a failure to find the current host, and to the
   // helper for a failure of its own reads.
   VAZEVMDB_APP_FORM(fn, ctx, VAZEVmdbNetworkNames(fn, ctx, host, cap));
}

/* ---------------------------------------------------------------------
 * Limits and memory.
 */

int
VAZEVmdb_MaxDevice(VmdbCtx *ctx, const char *cls)
{
   static const char fn[] = "VAZEVmdb_MaxDevice";
   char host[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbCurrentHost(fn, ctx, host);
   if (res < 0) {
      return -1;
   }
   // `b` stays 1 for classes that have a single "max" node, so the product below serves both
   // cases. With 2 controllers of 2 devices each the result is 4; with a plain maximum of 3 it is
   // 3 * 1.
   int32_t a = 0, b = 1;
   if (strcmp(cls, "ideDev") == 0 || strcmp(cls, "scsiDev") == 0) {
      res = VAZEVmdb_GetIntF(ctx, &a, "%scfgLimits/dev/%s/maxCtlr/", host, cls);
      if (res >= 0) {
         res = VAZEVmdb_GetIntF(ctx, &b, "%scfgLimits/dev/%s/maxPerCtlr/", host, cls);
      }
   } else {
      res = VAZEVmdb_GetIntF(ctx, &a, "%scfgLimits/dev/%s/max/", host, cls);
   }
   if (res < 0) {
      VAZEVmdbWarn(fn, res);
      return -1;
   }
   // The product is formed in 64 bits, where two int32_t values cannot overflow: 65536 * 65536 is
   // 4294967296, more than INT32_MAX, and is refused. The signs are tested separately because two
   // negative limits would multiply to a positive number. Zero is accepted, so -1 alone stands for
   // failure.
   int64_t max = (int64_t)a * b;
   if (a < 0 || b < 0 || max > INT32_MAX) {
      VAZEVmdbWarnMsg(fn, "the host's limit for %s is out of range", cls);
      return -1;
   }
   return (int)max;
}

VmdbResult
VAZEVmdb_GetHostMemory(VmdbCtx *ctx, int32_t *sizeMb)
{
   static const char fn[] = "VAZEVmdb_GetHostMemory";
   char host[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbCurrentHost(fn, ctx, host);
   if (res >= 0) {
      res = VAZEVmdb_GetIntF(ctx, sizeMb, "%sinfo/memory/sizeMb/", host);
   }
   VAZEVMDB_RETURN(fn, res);
}

VmdbResult
VAZEVmdb_GetHostMemoryLimits(VmdbCtx *ctx, int32_t *minMb, int32_t *maxMb, int32_t *defaultMb,
                             int32_t *hostLimitMb, int32_t *vmLimitMb)
{
   static const char fn[] = "VAZEVmdb_GetHostMemoryLimits";
   // Pairs each node with the caller's pointer for it, which is why the table is built on each
   // call and is not static. None of the pointers may be NULL, unlike in
   // VAZEVmdb_GetGeneralMemoryDefaults.
   const struct {
      const char *node;
      int32_t *out;
   } reads[] = {
      {"allVMMemoryLimit/minMb", minMb},         {"allVMMemoryLimit/maxMb", maxMb},
      {"allVMMemoryLimit/defaultMb", defaultMb}, {"allVMMemoryLimit/hostLimitMb", hostLimitMb},
      {"perVMMemoryLimit/vmLimitMb", vmLimitMb},
   };
   char host[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbCurrentHost(fn, ctx, host);
   // The loop also covers a failed host lookup, since it does not start with a negative `res`. If
   // a later read fails, the values before it have already been stored.
   for (size_t i = 0; res >= 0 && i < G_N_ELEMENTS(reads); i++) {
      res = VAZEVmdb_GetIntF(ctx, reads[i].out, "%scfgLimits/%s/", host, reads[i].node);
   }
   VAZEVMDB_RETURN(fn, res);
}

/* The memory for all machines: the host's setting, or its default. */
static VmdbResult
VAZEVmdbAllVMsMemory(VmdbCtx *ctx, const char *host, int32_t *mb)
{
   char choice[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdb_GetF(ctx, choice, sizeof choice,
                                  "%ssettingsState/val/allVMMemoryLimit/", host);
   // The node's value names the child that is in force. "sizeMb" means that the host has a size of
   // its own below it; another choice falls through to the default under cfgLimits. Failures are
   // returned without a warning, as the callers report them under their own names.
   if (res >= 0 && strcmp(choice, "sizeMb") == 0) {
      return VAZEVmdb_GetIntF(ctx, mb, "%ssettingsState/val/allVMMemoryLimit/sizeMb/", host);
   }
   if (res >= 0) {
      res = VAZEVmdb_GetIntF(ctx, mb, "%scfgLimits/allVMMemoryLimit/defaultMb/", host);
   }
   return res;
}

VmdbResult
VAZEVmdb_GetGeneralMemoryDefaults(VmdbCtx *ctx, int32_t *hostMb, int32_t *allVMsMb,
                                  int32_t *minPct, int32_t *hostLimitMb, int32_t *vmLimitMb)
{
   static const char fn[] = "VAZEVmdb_GetGeneralMemoryDefaults";
   char host[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbCurrentHost(fn, ctx, host);
   // A NULL pointer means that the caller does not want that value, and its node is then not read.
   // The first failure skips the values after it.
   if (res >= 0 && hostMb != NULL) {
      res = VAZEVmdb_GetIntF(ctx, hostMb, "%sinfo/memory/sizeMb/", host);
   }
   if (res >= 0 && allVMsMb != NULL) {
      res = VAZEVmdbAllVMsMemory(ctx, host, allVMsMb);
   }
   if (res >= 0 && minPct != NULL) {
      res = VAZEVmdb_GetIntF(ctx, minPct, "%ssettingsState/val/minVmMemPct/", host);
   }
   if (res >= 0 && hostLimitMb != NULL) {
      res = VAZEVmdb_GetIntF(ctx, hostLimitMb, "%scfgLimits/allVMMemoryLimit/hostLimitMb/",
                             host);
   }
   if (res >= 0 && vmLimitMb != NULL) {
      res = VAZEVmdb_GetIntF(ctx, vmLimitMb, "%scfgLimits/perVMMemoryLimit/vmLimitMb/", host);
   }
   VAZEVMDB_RETURN(fn, res);
}

VmdbResult
VAZEVmdb_GetGOSMemoryDefaults(VmdbCtx *ctx, const char *key, int32_t *minMb, int32_t *maxMb,
                              int32_t *defaultMb)
{
   static const char fn[] = "VAZEVmdb_GetGOSMemoryDefaults";
   char host[VMDB_PATH_SIZE];
   char list[VMDB_PATH_SIZE];
   // The empty string makes VAZEVmdbNextElem start at the beginning of the list; each call then
   // replaces it with the next element's path.
   char elem[VMDB_PATH_SIZE] = "";
   char cur[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbCurrentHost(fn, ctx, host);
   if (res >= 0) {
      res = VAZEVmdbFormat(fn, list, "%scfgLimits/guest/", host);
   }
   bool found = false;
   // `found` is tested before the next element is fetched, so `elem` still names the matching
   // guest after the loop. The loop also ends on a result other than VMDB_S_OK, even one that is
   // not negative, which is how the end of the list shows. Keys are compared without regard to
   // case.
   while (res >= 0 && !found && (res = VAZEVmdbNextElem(ctx, list, elem)) == VMDB_S_OK) {
      res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%skey/", elem);
      found = res >= 0 && strcasecmp(cur, key) == 0;
   }
   if (found) {
      res = VAZEVmdb_GetIntF(ctx, minMb, "%smemory/minMb/", elem);
      if (res >= 0) {
         res = VAZEVmdb_GetIntF(ctx, defaultMb, "%smemory/defaultMb/", elem);
      }
      int32_t all = 0;
      if (res >= 0) {
         res = VAZEVmdbAllVMsMemory(ctx, host, &all);
      }
      // Needs `*minMb`, which was read first, as the lower bound. With 1024 MB for all machines
      // the maximum is 924; with 128 MB and a minimum of 64, the 28 left over is raised to 64.
      if (res >= 0) {
         *maxMb = MAX(all - VAZEVMDB_GUEST_MAX_MARGIN_MB, *minMb);
      }
   }
   // Tests against VMDB_S_OK and not for a negative value, so that a key missing from the list is
   // reported as well. Callers have to compare the result the same way, since the output values
   // are not set in that case.
   if (res != VMDB_S_OK) {
      Warning("%s: %s\n", fn, Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
VAZEVmdb_HostGetDiskType(VmdbCtx *ctx, const char *host, const char *device, int *bus)
{
   static const char fn[] = "VAZEVmdb_HostGetDiskType";
   static const char kIdePrefix[] = "/dev/hd";
   static const char kScsiPrefix[] = "/dev/sd";
   char list[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE] = "";
   char cur[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbFormat(fn, list, "%sdev/", host);
   /* The host's own device list decides first; a device it does not
    * classify falls back to the Linux naming of disks. */
   while (res >= 0 && (res = VAZEVmdbNextElem(ctx, list, elem)) == VMDB_S_OK) {
      res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%spath/", elem);
      // The path must match exactly, so a list entry "/dev/sda" does not answer for "/dev/sda1". A
      // failed read also comes this way, and the loop condition then ends the scan.
      if (res < 0 || strcmp(cur, device) != 0) {
         continue;
      }
      // A class that cannot be read or is neither of the two bus words does not settle the matter;
      // the scan goes on to later elements.
      if (VAZEVmdb_GetF(ctx, cur, sizeof cur, "%sclass/", elem) >= 0) {
         if (strcmp(cur, "ideDev") == 0 || strcmp(cur, "scsiDev") == 0) {
            *bus = strcmp(cur, "ideDev") == 0 ? VAZEVMDB_BUS_IDE : VAZEVMDB_BUS_SCSI;
            return VMDB_S_OK;
         }
      }
   }
   int os = VAZEVMDB_OS_UNKNOWN;
   // Overwrites `res`, so the end of the list and a failed read during the scan both lead on to
   // the naming rules.
   res = VAZEVmdb_HostGetOSType(ctx, host, &os);
   if (res < 0) {
      return res;
   }
   // Only the start of the name is compared, so disks and their partitions both match: "/dev/hdb"
   // and "/dev/hdb1" are IDE, "/dev/sda" is SCSI. Other names, and hosts that are not Linux, reach
   // the warning at the end.
   if (os == VAZEVMDB_OS_LINUX && strncmp(device, kIdePrefix, strlen(kIdePrefix)) == 0) {
      *bus = VAZEVMDB_BUS_IDE;
      return VMDB_S_OK;
   }
   if (os == VAZEVMDB_OS_LINUX && strncmp(device, kScsiPrefix, strlen(kScsiPrefix)) == 0) {
      *bus = VAZEVMDB_BUS_SCSI;
      return VMDB_S_OK;
   }
   return VAZEVmdbWarnMsg(fn, "unable to determine bus type for host device '%s'", device);
}

VmdbResult
VAZEVmdb_AppGetDiskType(VmdbCtx *ctx, const char *device, int *bus)
{
   VAZEVMDB_APP_FORM("VAZEVmdb_AppGetDiskType", ctx,
                     VAZEVmdb_HostGetDiskType(ctx, host, device, bus));
}

VmdbResult
VAZEVmdb_GetDefaultVMPath(VmdbCtx *ctx, char *buf, size_t size)
{
   static const char fn[] = "VAZEVmdb_GetDefaultVMPath";
   static const char kPref[] = "/user/prefState/val/vaze/defaultVMPath/";
   int mode = VAZEVMDB_MODE_CONSOLE;
   // The code below looks at buf[0], which needs at least one byte.
   if (size == 0) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbResult res = VAZEVmdb_AppGetMode(ctx, &mode);
   if (res < 0) {
      return res;
   }
   if (mode == VAZEVMDB_MODE_ATELIER) {
      res = VAZEVmdb_GetF(ctx, buf, size, "%s", kPref);
      // `buf` first holds the user's choice and is then reused for the folder itself. An empty
      // choice counts as "default".
      if (res >= 0 && (buf[0] == '\0' || strcmp(buf, "default") == 0)) {
         res = VAZEVmdb_GetF(ctx, buf, size, "%sdefault/", kPref);
         // This is only logged; the call still succeeds and "/" stays in `buf`.
         if (res >= 0 && strcmp(buf, "/") == 0) {
            Warning("VAZEVmdb_GetDefaultVMPath: no valid default directory\n");
         }
      } else if (res >= 0) {
         // Any other choice means that the user's own folder is stored in the "path/" child.
         res = VAZEVmdb_GetF(ctx, buf, size, "%spath/", kPref);
      }
      VAZEVMDB_RETURN(fn, res);
   }
   char host[VMDB_PATH_SIZE];
   int os = VAZEVMDB_OS_UNKNOWN;
   res = VAZEVmdbCurrentHost(fn, ctx, host);
   if (res >= 0) {
      res = VAZEVmdb_GetF(ctx, buf, size, "%ssettingsState/val/defaultVMPath/", host);
   }
   // The host has no folder set. The root directory stands in for it, except on Windows, where the
   // call succeeds with an empty string that the caller has to handle.
   if (res >= 0 && buf[0] == '\0') {
      res = VAZEVmdb_HostGetOSType(ctx, host, &os);
      if (res >= 0 && os != VAZEVMDB_OS_WIN32 && !VAZEVmdbCopyOut(fn, buf, size, "/")) {
         res = VMDB_E_BUFFER;
      }
   }
   VAZEVMDB_RETURN(fn, res);
}
