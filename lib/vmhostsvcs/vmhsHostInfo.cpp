/*
 * vmhsHostInfo.cpp --
 *
 *    The "info" subtree of the host: its name, operating system, memory
 *    and processors.  Missing or garbled system files give the schema's
 *    defaults and a warning; only database failures fail the step.
 */

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/utsname.h>

#include "err.h"
#include "hostinfo.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "smbios.h"
#include "str.h"
#include "util.h"
#include "uuid.h"
#include "vmhsDev.h"
#include "vmhsHostInfo.h"
#include "vmhsInt.h"

/* ---------------------------------------------------------------------
 * Reading system files.
 */

bool
VmhsHostInfoReadLines(const char *procPath, VmhsLineFn fn, void *data, char **rooted)
{
   // The path handed to fopen comes from Hostinfo_RootedPath. With `rooted` given, the caller owns
   // that path and must free it, even when the open fails and the result is false; otherwise it is
   // freed here.
   char *path = Hostinfo_RootedPath(procPath);
   FILE *f = fopen(path, "r");
   if (rooted != NULL) {
      *rooted = path;
   } else {
      free(path);
   }
   if (f == NULL) {
      return false;
   }
   char line[VMHS_INFO_LINE_MAX + 2];
   bool skipping = false;   // inside the rest of an over-long line
   // The limit counts pieces read by fgets, not lines, so an over-long line uses up several. The
   // buffer takes at most VMHS_INFO_LINE_MAX characters of a line, which is what callbacks may
   // size their own buffers by.
   for (int n = 0; n < VMHS_INFO_MAX_LINES && fgets(line, sizeof line - 1, f) != NULL; n++) {
      size_t len = strlen(line);
      bool whole = len > 0 && line[len - 1] == '\n';
      if (skipping) {
         skipping = !whole;
         continue;
      }
      // The first piece of an over-long line still goes to the callback, and the pieces up to its
      // newline are dropped, so a tail can't be mistaken for a line of its own. At the end of the
      // file a missing newline is normal and starts no skipping.
      skipping = !whole && !feof(f);
      while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) {
         line[--len] = '\0';
      }
      // A callback returning false ends the reading early; the function still returns true,
      // because that only says the file could be opened.
      if (!fn(data, line)) {
         break;
      }
   }
   fclose(f);
   return true;
}

/* ---------------------------------------------------------------------
 * Host name, firmware identity, operating system.
 */

VmdbResult
VmhsHostInfoPopulateHostname(VmdbCtx *ctx)
{
   struct utsname un;
   if (uname(&un) != 0) {
      Warning("VmhsHostInfoPopulateHostname failed: uname returned error '%s'\n",
              Err_ErrString());
      return VMDB_S_OK;
   }
   if (un.nodename[0] == '\0') {
      Warning("VmhsHostInfoPopulateHostname failed: nodename is unset\n");
   }
   // An empty node name skips the lookup and is stored as it is. When the lookup gives NULL, the
   // plain node name from uname is used instead.
   const char *canonical = un.nodename[0] != '\0' ? Hostinfo_NameGet() : NULL;
   VmdbResult res = Vmdb_Set(ctx, "hostname", canonical != NULL ? canonical : un.nodename);
   if (res < 0) {
      Warning("VmhsHostInfoPopulateHostname failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

// Expects the current path at "info" and steps back to it before returning, unless "system" could
// not be entered. Missing firmware data or a missing UUID is logged and leaves those nodes as they
// were; a firmware record lacking one of its strings stores an empty one.
VmdbResult
VmhsHostInfoPopulateSystem(VmdbCtx *ctx)
{
   VmdbResult res = Vmdb_SetCurrentPath(ctx, "system");
   if (res < 0) {
      return res;
   }
   SMBIOSHostInfo *info = SMBIOS_GetHostInfo();
   if (info != NULL) {
      res = Vmdb_Set(ctx, "vendor", info->manufacturer != NULL ? info->manufacturer : "");
      if (res >= 0) {
         res = Vmdb_Set(ctx, "model", info->productName != NULL ? info->productName : "");
      }
      SMBIOS_FreeHostInfo(info);
   } else {
      Log("VmhsHostInfoPopulateSystem:  Could not get information from smbios to populate "
          "VMDB.\n");
   }
   if (res >= 0) {
      char *uuid = UUID_GetHostUUID();
      if (uuid != NULL) {
         res = Vmdb_Set(ctx, "uuid", uuid);
         free(uuid);
      } else {
         Log("VmhsHostInfoPopulateSystem: Could not get UUID of host.\n");
      }
   }
   VmdbResult back = Vmdb_SetCurrentPath(ctx, "..");
   // An earlier failure outranks the result of stepping back, so the caller sees the first cause.
   return res < 0 ? res : back;
}

// Splits "5.15.0-91-generic" into 5, 15, 0 and "-91-generic". Matching stops at the first part
// that doesn't fit, and the cleared structure supplies the rest: "6.1" gives 6, 1, 0 and an empty
// service pack.
void
VmhsHostInfoSplitRelease(const char *release, VmhsKernelRelease *out)
{
   memset(out, 0, sizeof *out);
   char fmt[32];
   // The field width is printed into the format because scanf can't take it as an argument; it
   // bounds what "%s" may write to `servicePack`, not counting the terminator.
   Str_Snprintf(fmt, sizeof fmt, "%%d.%%d.%%d%%%ds", VMHS_INFO_LINE_MAX);
   sscanf(release, fmt, &out->major, &out->minor, &out->build, out->servicePack);
}

// Line callback that keeps one line and stops. `data` must have room for VMHS_INFO_LINE_MAX + 1
// characters.
static bool
FirstLine(void *data, const char *line)
{
   Str_Strcpy((char *)data, line, VMHS_INFO_LINE_MAX + 1);
   return false;
}

/* The running kernel's release: the root prefix's "osrelease" when there
 * is one (it is what uname reports), else uname itself. */
static bool
KernelRelease(char *buf, size_t size)
{
   char line[VMHS_INFO_LINE_MAX + 1] = "";
   // An empty first line counts as no answer and falls through to uname, just like a file that
   // can't be opened.
   if (VmhsHostInfoReadLines("/proc/sys/kernel/osrelease", FirstLine, line, NULL) &&
       line[0] != '\0') {
      Str_Snprintf(buf, size, "%s", line);
      return true;
   }
   struct utsname un;
   if (uname(&un) != 0) {
      return false;
   }
   Str_Snprintf(buf, size, "%s", un.release);
   return true;
}

// Unlike absent firmware data, a release found neither in the file nor through uname fails this
// step with VMDB_E_FAIL; type and name are already set by then.
VmdbResult
VmhsHostInfoPopulateOS(VmdbCtx *ctx)
{
   char release[VMHS_INFO_LINE_MAX + 1];
   VmdbResult res = Vmdb_SetCurrentPath(ctx, "os");
   if (res >= 0) {
      res = Vmdb_Set(ctx, "type", "linux");
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "name", "Linux");
   }
   if (res >= 0 && !KernelRelease(release, sizeof release)) {
      res = VMDB_E_FAIL;
   }
   VmhsKernelRelease split;
   if (res >= 0) {
      VmhsHostInfoSplitRelease(release, &split);
      res = Vmdb_Set(ctx, "version/string", release);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "version/major", split.major);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "version/minor", split.minor);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "version/build", split.build);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "servicePack", split.servicePack);
   }
   if (res < 0) {
      Warning("VmhsHostInfoPopulateOS failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   VmdbResult back = Vmdb_SetCurrentPath(ctx, "..");
   return res < 0 ? res : back;
}

/* ---------------------------------------------------------------------
 * Memory.
 */

/* The KiB of a "Key: <number> kB" line in MiB; false when garbled. */
static bool
MeminfoMb(const char *line, int32_t *mb)
{
   const char *colon = strchr(line, ':');
   if (colon == NULL) {
      return false;
   }
   const char *p = colon + 1;
   p += strspn(p, " \t");
   // strtoull would accept a sign and wrap "-1" to a huge value, so the first character must be a
   // digit.
   if (*p < '0' || *p > '9') {
      return false;
   }
   // strtoull sets errno on overflow but doesn't clear it on success, so an old ERANGE would
   // otherwise reject a good number.
   errno = 0;
   char *end = NULL;
   unsigned long long kb = strtoull(p, &end, 10);
   if (errno == ERANGE || (*end != '\0' && *end != ' ' && *end != '\t')) {
      return false;
   }
   // Rounds down: "MemTotal: 16384256 kB" is 16000.25 MiB and gives 16000. The unit after the
   // number is not checked, and results beyond INT32_MAX are capped.
   unsigned long long m = kb / 1024;
   *mb = m > INT32_MAX ? INT32_MAX : (int32_t)m;
   return true;
}

// The order is shared with `mb` and `seen` in MeminfoRead and with kNodes in
// VmhsHostInfoPopulateMemory; change them together. The colon keeps a longer key with the same
// beginning from matching.
static const char *const kMeminfoKeys[] = {"MemTotal:", "MemFree:"};

typedef struct MeminfoRead {
   int32_t mb[2];
   bool seen[2];
} MeminfoRead;

static bool
MeminfoLine(void *data, const char *line)
{
   MeminfoRead *read = (MeminfoRead *)data;
   for (int i = 0; i < 2; i++) {
      const char *key = kMeminfoKeys[i];
      if (!read->seen[i] && strncasecmp(line, key, strlen(key)) == 0) {
         // A garbled value leaves `seen` false and `mb` at 0, so a later line with the same key
         // gets another try.
         read->seen[i] = MeminfoMb(line, &read->mb[i]);
      }
   }
   // Stops the reading once both figures are known.
   return !(read->seen[0] && read->seen[1]);
}

// When the file can't be opened, the nodes keep their values and the step succeeds. When it opens
// but lacks a usable line, that figure is written as 0.
VmdbResult
VmhsHostInfoPopulateMemory(VmdbCtx *ctx)
{
   static const char *const kNodes[] = {"sizeMb", "sizeAvailMb"};
   MeminfoRead read = {{0, 0}, {false, false}};
   char *path = NULL;
   bool readable = VmhsHostInfoReadLines("/proc/meminfo", MeminfoLine, &read, &path);
   if (!readable) {
      // `path` is set even though the open failed, so it can be named here and has to be freed on
      // this way out too.
      Warning("Could not open meminfo file %s\n", path);
      Warning("Could not open a memory info file.\n");
      free(path);
      return VMDB_S_OK;
   }
   VmdbResult res = Vmdb_SetCurrentPath(ctx, "memory");
   for (int i = 0; i < 2 && res >= 0; i++) {
      if (!read.seen[i]) {
         /* A stale figure from an earlier read would be worse than none. */
         Warning("No readable \"%s\" line in meminfo file %s\n", kMeminfoKeys[i], path);
      }
      res = Vmdb_SetInt(ctx, kNodes[i], read.mb[i]);
   }
   free(path);
   VmdbResult back = Vmdb_SetCurrentPath(ctx, "..");
   return res < 0 ? res : back;
}

/* ---------------------------------------------------------------------
 * Processors.
 */

/* What "/proc/cpuinfo" says per processor, in its order: the first
 * VMHS_INFO_MAX_CPUS entries and the last one. */
typedef char CpuDescText[VMHS_INFO_LINE_MAX + 1];
// The counts go on past VMHS_INFO_MAX_CPUS while the arrays stop there, so a count alone is no
// valid bound for an index. The `last` fields follow each matching line, stored in the arrays or
// not.
typedef struct CpuLines {
   int32_t mhz[VMHS_INFO_MAX_CPUS];
   int32_t mhzCount;
   int32_t lastMhz;
   CpuDescText desc[VMHS_INFO_MAX_CPUS];
   int32_t descCount;
   CpuDescText lastDesc;
} CpuLines;

// Rounds to the nearest whole number, 2399.998 to 2400. Negative values and NaN give 0, and large
// ones are capped before the cast, which would be undefined for a double out of range.
static int32_t
RoundMhz(double mhz)
{
   if (!(mhz >= 0)) {   // also NaN
      return 0;
   }
   double r = floor(mhz + 0.5);
   return r > INT32_MAX ? INT32_MAX : (int32_t)r;
}

/* `s` without leading and trailing blanks into `out`. */
static void
Trim(const char *s, CpuDescText out)
{
   // `s` must be no longer than VMHS_INFO_LINE_MAX, as `out` is filled without a check; text after
   // a colon in a line from VmhsHostInfoReadLines always fits. A blank string gives an empty one.
   s += strspn(s, " \t");
   size_t len = strlen(s);
   while (len > 0 && (s[len - 1] == ' ' || s[len - 1] == '\t')) {
      len--;
   }
   memcpy(out, s, len);
   out[len] = '\0';
}

// Entries are numbered by how many such lines came before, not by the file's "processor" numbers.
// Speeds and descriptions are counted apart, so a file may have one kind without the other.
static bool
CpuLine(void *data, const char *line)
{
   CpuLines *out = (CpuLines *)data;
   double mhz;
   // A blank in a scanf format matches any run of white space, including the tabs before the
   // colon.
   if (sscanf(line, "cpu MHz : %lf", &mhz) == 1) {
      out->lastMhz = RoundMhz(mhz);
      if (out->mhzCount < VMHS_INFO_MAX_CPUS) {
         out->mhz[out->mhzCount] = out->lastMhz;
      }
      out->mhzCount++;
   }
   const char *colon = strchr(line, ':');
   if (strstr(line, "model name") != NULL && colon != NULL) {
      Trim(colon + 1, out->lastDesc);
      if (out->descCount < VMHS_INFO_MAX_CPUS) {
         memcpy(out->desc[out->descCount], out->lastDesc, sizeof out->lastDesc);
      }
      out->descCount++;
   }
   // Never stops early, since the last entry is known only once the reading ends.
   return true;
}

/* Reads the file once (allocated; the caller frees it). */
static CpuLines *
ReadCpuLines(void)
{
   // The zeroed counts matter: if the file can't be opened the result is ignored, and PickMhz and
   // PickDesc then answer 0 and NULL.
   CpuLines *lines = (CpuLines *)Util_SafeCalloc(1, sizeof *lines);
   VmhsHostInfoReadLines("/proc/cpuinfo", CpuLine, lines, NULL);
   return lines;
}

/* The speed of processor `index`, the last one listed when there are
 * fewer; 0 without. */
static int32_t
PickMhz(const CpuLines *lines, int32_t index)
{
   if (index < 0 || lines->mhzCount == 0) {
      return 0;
   }
   // With two listed speeds, 2400 and 1800, index 1 and index 5 both give 1800. An index at or
   // above VMHS_INFO_MAX_CPUS also gets the last speed, even if the file had its own entry for it.
   return index < lines->mhzCount && index < VMHS_INFO_MAX_CPUS ? lines->mhz[index]
                                                                : lines->lastMhz;
}

// Chooses as PickMhz does, with NULL for a negative index or no descriptions. The result points
// into `lines` and is valid until that is freed.
static const char *
PickDesc(const CpuLines *lines, int32_t index)
{
   if (index < 0 || lines->descCount == 0) {
      return NULL;
   }
   return index < lines->descCount && index < VMHS_INFO_MAX_CPUS ? lines->desc[index]
                                                                 : lines->lastDesc;
}

// Reads the file again on each call; to look up several processors, read once and use PickMhz, as
// VmhsHostInfoPopulateCpus does.
int32_t
VmhsHostInfoCpuMhz(int32_t index)
{
   CpuLines *lines = ReadCpuLines();
   int32_t mhz = PickMhz(lines, index);
   free(lines);
   return mhz;
}

// The description is copied before `lines`, which holds it, is freed. The caller frees the copy;
// NULL means there is none.
char *
VmhsHostInfoCpuDesc(int32_t index)
{
   CpuLines *lines = ReadCpuLines();
   const char *desc = PickDesc(lines, index);
   char *copy = desc != NULL ? UTIL_STRDUP(desc) : NULL;
   free(lines);
   return copy;
}

static const char *
VendorName(HostCpuVendor vendor)
{
   switch (vendor) {
   case HOSTCPU_VENDOR_INTEL:
      return "intel";
   case HOSTCPU_VENDOR_AMD:
      return "amd";
   default:
      return "unknown";
   }
}

// Fills the element at the current path. Speed and description are looked up for processor `i`,
// while family, model, features and vendor come from the one `info` and are the same in all
// elements.
static VmdbResult
PopulateCpu(VmdbCtx *ctx, int32_t i, const HostCpuInfo *info, const CpuLines *lines)
{
   VmdbResult res = Vmdb_SetInt(ctx, "id", i);
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "mhz", PickMhz(lines, i));
   }
   const char *desc = PickDesc(lines, i);
   if (res >= 0 && desc != NULL) {
      res = Vmdb_Set(ctx, "desc", desc);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "family", info->family);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "model", info->model);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "stepping", info->stepping);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "type", info->type);
   }
   if (res >= 0) {
      // The mask keeps its bits but is stored signed: with bit 31 set it reads back negative,
      // 0x80000000 as -2147483648.
      res = Vmdb_SetInt(ctx, "features", (int32_t)info->featuresEDX);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "extfeatures", (int32_t)info->featuresECX);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "vendor", VendorName(info->vendor));
   }
   return res;
}

// Without processor information the step succeeds and leaves the earlier nodes alone. Otherwise
// the counts are written first and the "cpu" array is rebuilt from nothing.
VmdbResult
VmhsHostInfoPopulateCpus(VmdbCtx *ctx)
{
   HostCpuInfo info;
   if (!Hostinfo_GetCpuPackageInfo(&info) || info.numLogCPUs == 0) {
      Warning("Failed to get information about CPUs.\n");
      return VMDB_S_OK;
   }
   uint32_t count = info.numLogCPUs;
   // Caps the listed elements only; "logCpuNum" below still reports the full number.
   if (count > VMHS_INFO_MAX_CPUS) {
      Log(LGPFX "%u processors; the first %d are listed.\n", count, VMHS_INFO_MAX_CPUS);
      count = VMHS_INFO_MAX_CPUS;
   }
   CpuLines *lines = ReadCpuLines();
   VmdbResult res = Vmdb_SetInt(ctx, "cpuNum", (int32_t)info.numCores);
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "logCpuNum", (int32_t)info.numLogCPUs);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "physCpuNum", (int32_t)info.numPhysCPUs);
   }
   if (res >= 0) {
      // Removes the old elements first, so none remain from a longer list and a processor without
      // a description doesn't keep an old one.
      res = Vmdb_Unset(ctx, "cpu");
   }
   for (uint32_t i = 0; i < count && res >= 0; i++) {
      char elem[VMDB_PATH_SIZE];
      // The index is eight hexadecimal digits: processor 10 becomes "cpu/#0000000a".
      Str_Snprintf(elem, sizeof elem, "cpu/#%.8x", i);
      res = Vmdb_SetCurrentPath(ctx, elem);
      if (res >= 0) {
         res = PopulateCpu(ctx, (int32_t)i, &info, lines);
         // The element's path has two components, so two steps lead back. This is done after a
         // failed PopulateCpu too, whose error is the one kept.
         VmdbResult back = Vmdb_SetCurrentPath(ctx, "../..");
         res = res < 0 ? res : back;
      }
   }
   free(lines);
   return res;
}

/* ---------------------------------------------------------------------
 * The whole subtree.
 */

static VmdbResult
PopulateInfo(VMHSState *state, VmdbCtx *ctx)
{
   // The steps below write relative to "info" and count on each other to return there. A failure
   // stops the chain and may leave the current path deeper; VmhsHostInfoPopulate puts it back.
   VmdbResult res = Vmdb_SetCurrentPath(ctx, state->rootPath);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, "info");
   }
   if (res >= 0) {
      res = VmhsHostInfoPopulateHostname(ctx);
   }
   if (res >= 0) {
      res = VmhsHostInfoPopulateSystem(ctx);
   }
   if (res >= 0) {
      res = VmhsHostInfoPopulateOS(ctx);
   }
   if (res >= 0) {
      res = VmhsHostInfoPopulateMemory(ctx);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, "nic");
   }
   if (res >= 0) {
      res = VMHSHostInfoPopulateNics(state);
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, "..");
   }
   if (res >= 0) {
      res = VmhsHostInfoPopulateCpus(ctx);
   }
   return res;
}

// Refreshes the whole "info" subtree and restores the caller's current path whether or not that
// worked.
VmdbResult
VmhsHostInfoPopulate(VMHSState *state)
{
   VmdbCtx *ctx = state->ctx;
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res < 0) {
      return res;
   }
   VERIFY(state->rootPath != NULL && strncmp(state->rootPath, "/host2/#", 8) == 0);
   bool own = false;
   res = VMHSBeginOwn(ctx, &own);
   if (res >= 0) {
      res = PopulateInfo(state, ctx);
      // Called on failure as well, with the result so far, and its return value replaces that
      // result. It is skipped only when VMHSBeginOwn itself failed.
      res = VMHSEndOwn(ctx, own, res);
   }
   VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
   return res < 0 ? res : back;
}

// Entry point that accepts a NULL state and answers VMDB_E_POINTER; VmhsHostInfoPopulate uses the
// state unchecked.
VmdbResult
VMHS_RefreshHostInfo(VMHSState *state)
{
   return state != NULL ? VmhsHostInfoPopulate(state) : VMDB_E_POINTER;
}

// Runs devices, host facts and configuration limits in that order and stops at the first failure.
// The current path is moved to the root path and the caller's own is not put back.
VmdbResult
VmhsHostInfoPublish(VMHSState *state)
{
   // The devices come with the network state, which the host's own facts count.
   VmdbResult res = Vmdb_SetCurrentPath(state->ctx, state->rootPath);
   if (res >= 0) {
      res = VmhsHostDev_Populate(state->ctx);
   }
   if (res >= 0) {
      res = VmhsHostInfoPopulate(state);
   }
   if (res >= 0) {
      char saved[VMDB_PATH_SIZE];
      res = Vmdb_GetCurrentPath(state->ctx, saved);
      if (res >= 0) {
         // The root path is set again, so the limits step doesn't depend on where the device step
         // left the current path.
         res = Vmdb_SetCurrentPath(state->ctx, state->rootPath);
      }
      if (res >= 0) {
         res = VmhsCfgLimitsPopulate(state->ctx);
         // The result of going back is not looked at; what the function returns is that of the
         // limits step.
         Vmdb_SetCurrentPath(state->ctx, saved);
      }
   }
   return res;
}
