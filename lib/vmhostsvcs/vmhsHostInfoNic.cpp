/*
 * vmhsHostInfoNic.cpp --
 *
 *    The host's virtual network state ("lanxState/val") and the count of
 *    its physical network adapters ("info/nic/nicHardwareCount"), which
 *    follows every change of the adapter list.
 *
 *    An adapter is physical when the kernel shows a device behind it
 *    ("/sys/class/net/<name>/device"): that holds whatever the adapter is
 *    named (eth0, enp0s3, eno1, wlp2s0) and leaves out the loopback,
 *    bridges, tunnels and other software adapters.
 */

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "hostinfo.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmdbCb.h"
#include "vmhsHostInfo.h"
#include "vmhsInt.h"

// Rebuilds two lists in the database below a root path and keeps a number derived from the second
// one current. VmhsHostDevPopulateLanxState writes both lists inside one transaction; the adapter
// list is fed line by line from the kernel's interface table through NicLine.
// VMHSHostInfoPopulateNics then watches that list, and each delivered change leads to a recount
// from the database, not from the kernel. The counting uses relative paths, so the context has to
// stand at "info/nic" while it runs.
#define VMHS_LANX_NETWORKS 10
// This and the next value are compared with the loop index, so they must stay below
// VMHS_LANX_NETWORKS or their extra node is never written.
#define VMHS_LANX_HOSTONLY 1
#define VMHS_LANX_NAT 8

/* ---------------------------------------------------------------------
 * Virtual networks and adapters.
 */

/* `base` and `rel` joined into `out` (VMDB_PATH_SIZE bytes); false when
 * the path would not fit. */
static bool
Join(char *out, const char *base, const char *rel)
{
   // No separator is added, so one side has to bring the slash: root and element paths end with
   // one, while "/#" carries its own.
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", base, rel) >= 0;
}

VmdbResult
VmhsHostDevPopulateLanxStateLanx(VmdbCtx *ctx, const char *rootPath)
{
   char list[VMDB_PATH_SIZE], array[VMDB_PATH_SIZE], nat[VMDB_PATH_SIZE];
   if (!Join(list, rootPath, "lanxState/val/lanx") || !Join(array, list, "/#") ||
       !Join(nat, rootPath, "lanxState/val/services/nat")) {
      return VMDB_E_INVALID_PATH;
   }
   // Written afresh: a second population would otherwise double the list.
   VmdbResult res = Vmdb_Unset(ctx, list);
   for (int n = 0; n < VMHS_LANX_NETWORKS && res >= 0; n++) {
      char elem[VMDB_PATH_SIZE], node[VMDB_PATH_SIZE];
      res = Vmdb_NewArrayIndex(ctx, array, elem);
      if (res >= 0) {
         Join(node, elem, "present");
         res = Vmdb_SetBool(ctx, node, true);
      }
      if (res >= 0) {
         Join(node, elem, "vnet");
         res = Vmdb_SetInt(ctx, node, n);
      }
      if (res >= 0) {
         char name[32];
         Str_Snprintf(name, sizeof name, "/dev/lanx%d", n);
         Join(node, elem, "name");
         res = Vmdb_Set(ctx, node, name);
      }
      // Network 1 gets "adapter/present" and network 8 "nat/present"; the other eight get neither
      // node.
      if (res >= 0 && (n == VMHS_LANX_HOSTONLY || n == VMHS_LANX_NAT)) {
         Join(node, elem, n == VMHS_LANX_HOSTONLY ? "adapter/present" : "nat/present");
         res = Vmdb_SetBool(ctx, node, true);
      }
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, nat, "start");
   }
   if (res < 0) {
      Warning("VmhsHostDevPopulateLanxStateLanx: %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

/* The adapter name of a "/proc/net/dev" line ("  eth0: 1234 ...") into
 * `name`; false for the header lines and names that no adapter can have. */
static bool
AdapterName(const char *line, char name[VMHS_INFO_LINE_MAX + 1])
{
   // Neither header line of the table contains a colon, which is how they are told from adapter
   // lines.
   const char *colon = strchr(line, ':');
   if (colon == NULL) {
      return false;
   }
   const char *start = line + strspn(line, " \t");
   // Cannot underflow: the skipped blanks end at the colon at the latest. For "  eth0: 1234" the
   // start is offset 2, the colon offset 6 and the length 4.
   size_t len = colon - start;
   while (len > 0 && (start[len - 1] == ' ' || start[len - 1] == '\t')) {
      len--;
   }
   // Fits because the line reader hands out at most VMHS_INFO_LINE_MAX characters, and the buffer
   // has one more for the terminator.
   memcpy(name, start, len);
   name[len] = '\0';
   // The name becomes one component of a /sys path, so it must not be empty, step to another
   // directory or contain a slash.
   return len > 0 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
          strchr(name, '/') == NULL;
}

static bool
HasDevice(const char *name)
{
   char sys[VMDB_PATH_SIZE];
   if (Str_Snprintf(sys, sizeof sys, "/sys/class/net/%s/device", name) < 0) {
      return false;
   }
   char *path = Hostinfo_RootedPath(sys);
   struct stat st;
   // stat follows links, so a "device" link whose target is gone counts as no device.
   bool found = stat(path, &st) == 0;
   free(path);
   return found;
}

// Carried through the line reader's untyped data pointer; `res` brings the first database error
// back to the caller, since the reader itself only reports whether the file opened.
typedef struct NicWriter {
   VmdbCtx *ctx;
   char array[VMDB_PATH_SIZE];
   VmdbResult res;
} NicWriter;

static bool
NicLine(void *data, const char *line)
{
   NicWriter *w = (NicWriter *)data;
   char name[VMHS_INFO_LINE_MAX + 1];
   if (!AdapterName(line, name) || !HasDevice(name)) {
      // True means go on: a line that is skipped must not end the reading.
      return true;
   }
   char elem[VMDB_PATH_SIZE], node[VMDB_PATH_SIZE];
   w->res = Vmdb_NewArrayIndex(w->ctx, w->array, elem);
   if (w->res >= 0) {
      w->res = Join(node, elem, "name") ? Vmdb_Set(w->ctx, node, name) : VMDB_E_INVALID_PATH;
   }
   if (w->res >= 0) {
      w->res = Join(node, elem, "type") ? Vmdb_Set(w->ctx, node, "physical")
                                        : VMDB_E_INVALID_PATH;
   }
   // A failed write stops the reading, so a later line cannot overwrite the error.
   return w->res >= 0;
}

VmdbResult
VmhsHostDevPopulateLanxStateNic(VmdbCtx *ctx, const char *rootPath)
{
   NicWriter w;
   char list[VMDB_PATH_SIZE];
   w.ctx = ctx;
   if (!Join(list, rootPath, "lanxState/val/nic") || !Join(w.array, list, "/#")) {
      return VMDB_E_INVALID_PATH;
   }
   // The old list is emptied first, so adapters that have gone disappear. If this fails, the file
   // is not read and `path` stays NULL.
   w.res = Vmdb_Unset(ctx, list);
   char *path = NULL;
   bool readable = w.res >= 0 && VmhsHostInfoReadLines("/proc/net/dev", NicLine, &w, &path);
   // An unreadable file is only logged: the result stays a success and the list stays empty.
   if (w.res >= 0 && !readable) {
      Warning("Could not open %s\n", path);
   }
   free(path);
   if (w.res < 0) {
      Warning("VmhsHostDevPopulateLanxStateNic: Failed %s\n", Vmdb_GetErrorText(w.res));
   }
   return w.res;
}

VmdbResult
VmhsHostDevPopulateLanxState(VmdbCtx *ctx, const char *rootPath)
{
   bool own = false;
   // When the caller already has a transaction open, `own` stays false and ending it is left to
   // the caller.
   VmdbResult res = VMHSBeginOwn(ctx, &own);
   if (res >= 0) {
      res = VmhsHostDevPopulateLanxStateLanx(ctx, rootPath);
   }
   if (res >= 0) {
      res = VmhsHostDevPopulateLanxStateNic(ctx, rootPath);
   }
   return VMHSEndOwn(ctx, own, res);
}

/* ---------------------------------------------------------------------
 * The count of physical adapters.
 */

/* A list's children include its template "#"; only named ones count. */
static bool
IsElement(const char *path)
{
   char name[VMDB_PATH_SIZE];
   // "#" alone is rejected, while a name such as "#3" is accepted.
   return VmdbPath_GetName(path, name) >= 0 && name[0] == '#' && name[1] != '\0';
}

// Recounts from nothing on each call, so the result does not depend on which changes were
// delivered. The relative path climbs from "info/nic" to the root before going down to the adapter
// list.
VmdbResult
VmhsHostInfoCountHardwareNics(VmdbCtx *ctx)
{
   int32_t count = 0;
   char elem[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, "../../lanxState/val/nic/", elem);
        r == VMDB_S_OK; r = Vmdb_GetNextSibling(ctx, elem, elem)) {
      char node[VMDB_PATH_SIZE];
      // Cleared for each element, so a type read from the previous one cannot be counted again.
      char type[VMDB_PATH_SIZE] = "";
      if (IsElement(elem) && Join(node, elem, "type") &&
          Vmdb_Get(ctx, node, type, sizeof type) >= 0 && strcmp(type, "physical") == 0) {
         count++;
      }
   }
   return Vmdb_SetInt(ctx, "nicHardwareCount", count);
}

// Runs on the instance's own context, whose current path other code relies on; it is moved to
// "info/nic" for the count and put back even when the count fails. The count is written outside
// the watched list, so it does not trigger this callback again. Errors can only be logged, as
// there is no caller to return them to.
void
VmhsHostInfoPopulateHardwareNicCB(VmdbCtx *ctx, void *data, VmdbTuple *changes)
{
   (void)changes;
   VMHSState *state = (VMHSState *)data;
   char saved[VMDB_PATH_SIZE];
   char nic[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res >= 0 && !Join(nic, state->rootPath, "info/nic")) {
      res = VMDB_E_INVALID_PATH;
   }
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(ctx, nic);
      if (res >= 0) {
         res = VmhsHostInfoCountHardwareNics(ctx);
      }
      Vmdb_SetCurrentPath(ctx, saved);
   }
   if (res < 0) {
      Warning("VmhsHostInfoPopulateHardwareNicCB Failed: %s\n", Vmdb_GetErrorText(res));
   }
}

VmdbResult
VMHSHostInfoPopulateNics(VMHSState *state)
{
   char watched[VMDB_PATH_SIZE];
   if (!Join(watched, state->rootPath, "lanxState/val/nic/")) {
      return VMDB_E_INVALID_PATH;
   }
   state->nicCountCb.fn = VmhsHostInfoPopulateHardwareNicCB;
   state->nicCountCb.data = state;
   // The address of the record inside the state serves as the registration's identity, so the same
   // value removes the earlier registration, and the state must outlive it.
   uintptr_t reg = (uintptr_t)&state->nicCountCb;
   Vmdb_UnregisterCallback(state->ctx, watched, reg);   // a refresh registers again
   VmdbResult res = Vmdb_RegisterCallback(state->ctx, watched,
                                          VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, reg);
   if (res >= 0) {
      // The callback only reports later changes, so the adapters already listed are counted here.
      res = VmhsHostInfoCountHardwareNics(state->ctx);
   }
   return res;
}
