/*
 * vazeVmdbSearch.cpp --
 *
 *    Searches over a configuration's device list: counting, finding a
 *    device, a free index of a class, and a free controller slot on the IDE
 *    or SCSI bus within the current host's limits.
 *
 *    The list comes from a machine's configuration: its length and its
 *    indices are outside input.  The free-slot searches therefore walk the
 *    list once and never reserve storage by a limit the host announced.
 */

#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "vazeVmdbInt.h"

/* The most controller slots a search looks at: far above any bus a host
 * has, far below what would stall the console. */
#define VAZEVMDB_MAX_NODES 4096

/* Whether the element is present and of class `cls`. */
static VmdbResult
VAZEVmdbIsPresentOf(VmdbCtx *ctx, const char *elem, const char *cls, bool *match)
{
   char cur[VMDB_PATH_SIZE];
   bool present = false;
   // The presence flag is read only once the class has been read. A failure of either read leaves
   // *match false and is returned, which ends the loops of the callers.
   VmdbResult res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%sclass/", elem);
   if (res >= 0) {
      res = VAZEVmdb_GetBoolF(ctx, &present, "%spresent/", elem);
   }
   *match = res >= 0 && present && strcmp(cur, cls) == 0;
   return res;
}

// Counts the present devices only. An error ends the walk with a warning, and the return value is
// then the count reached so far, never a negative number.
int
VAZEVmdb_CountDevice(VmdbCtx *ctx, const char *root, const char *cls)
{
   char list[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE] = "";
   int count = 0;
   VmdbResult res = VAZEVmdbFormat("VAZEVmdb_CountDevice", list, "%sdev/", root);
   // A failure in the body lands in `res`, and the condition tests it before asking for the next
   // element. The end of the list gives 1, which leaves the loop without reaching the warning. The
   // other walks here have the same form.
   while (res >= 0 && (res = VAZEVmdbNextElem(ctx, list, elem)) == VMDB_S_OK) {
      bool match;
      res = VAZEVmdbIsPresentOf(ctx, elem, cls, &match);
      count += match ? 1 : 0;
   }
   if (res < 0) {
      Warning("VAZEVmdb_CountDevice: vmdb error while counting %s in %s: %s\n", cls, root,
              Vmdb_GetErrorText(res));
   }
   return count;
}

// With a limit of 4, three present devices give true and four give false. A negative limit gives
// false, since the count starts at 0 and only grows.
bool
VAZEVmdb_CanAddDevice(VmdbCtx *ctx, const char *root, const char *cls)
{
   return VAZEVmdb_CountDevice(ctx, root, cls) < VAZEVmdb_MaxDevice(ctx, cls);
}

bool
VAZEVmdb_FindDevice(VmdbCtx *ctx, const char *root, const char *cls, char *out, size_t size)
{
   return VAZEVmdb_FindDeviceSub(ctx, root, cls, NULL, out, size);
}

// Takes the first element in list order whose class matches, and whose subclass matches too unless
// `subclass` is NULL. The presence flag is not read here, unlike in VAZEVmdb_CountDevice. `out`
// may be NULL for a plain yes or no; false also stands for a failed read or a path that does not
// fit.
bool
VAZEVmdb_FindDeviceSub(VmdbCtx *ctx, const char *root, const char *cls, const char *subclass,
                       char *out, size_t size)
{
   static const char fn[] = "VAZEVmdb_FindDeviceSub";
   char list[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE] = "";
   char cur[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbFormat(fn, list, "%sdev/", root);
   while (res >= 0 && (res = VAZEVmdbNextElem(ctx, list, elem)) == VMDB_S_OK) {
      res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%sclass/", elem);
      if (res < 0 || strcmp(cur, cls) != 0) {
         continue;
      }
      if (subclass != NULL) {
         res = VAZEVmdb_GetF(ctx, cur, sizeof cur, "%sclass/%s/subclass/", elem, cls);
         if (res < 0 || strcmp(cur, subclass) != 0) {
            continue;
         }
      }
      return out == NULL || VAZEVmdbCopyOut(fn, out, size, elem);
   }
   if (res < 0) {
      VAZEVmdbWarn(fn, res);
   }
   return false;
}

// Collects the used indices in one walk, then looks for the lowest gap: with 0, 1 and 3 used and a
// limit of 8, *ix becomes 2. When no index is free, or on any failure, the result is false and *ix
// is left as it was.
bool
VAZEVmdb_FindFreeDeviceIx(VmdbCtx *ctx, const char *root, const char *cls, int *ix)
{
   static const char fn[] = "VAZEVmdb_FindFreeDeviceIx";
   int limit = VAZEVmdb_MaxDevice(ctx, cls);
   if (limit < 0) {
      return false;
   }
   /* The lowest free index is at most the number of used ones, so the
    * used indices alone are kept. */
   GHashTable *used = g_hash_table_new(g_direct_hash, g_direct_equal);
   char list[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE] = "";
   bool ok = true;
   VmdbResult res = VAZEVmdbFormat(fn, list, "%sdev/", root);
   while (ok && res >= 0 && (res = VAZEVmdbNextElem(ctx, list, elem)) == VMDB_S_OK) {
      bool match;
      int32_t i = 0;
      res = VAZEVmdbIsPresentOf(ctx, elem, cls, &match);
      if (res < 0 || !match) {
         continue;
      }
      res = VAZEVmdb_GetIntF(ctx, &i, "%sclass/%s/ix/", elem, cls);
      if (res >= 0 && (i < 0 || i >= limit)) {
         // One index outside 0..limit-1 gives up the whole search instead of being skipped; with a
         // limit of 4, index 4 is already outside.
         VAZEVmdbWarnMsg(fn, "index %d of %s is outside the host's limit %d", i, elem, limit);
         ok = false;
      }
      if (res >= 0 && ok) {
         g_hash_table_add(used, GINT_TO_POINTER(i));
      }
   }
   if (res < 0) {
      VAZEVmdbWarn(fn, res);
      ok = false;
   }
   bool found = false;
   // Index 0 is stored as a NULL key, which g_hash_table_contains can tell from a missing one
   // where a plain lookup could not. The loop stops at the first gap, so a huge limit costs
   // nothing extra.
   for (int i = 0; ok && !found && i < limit; i++) {
      if (!g_hash_table_contains(used, GINT_TO_POINTER(i))) {
         *ix = i;
         found = true;
      }
   }
   g_hash_table_destroy(used);
   return found;
}

/*
 * Walks the present devices on the bus of `cls` with both indices set and
 * hands each to `visit`, which returns true to stop.  0 when the walk
 * ended, 1 when `visit` stopped it (elem then names the device), negative
 * on error.
 */
typedef bool (*VAZEVmdbNodeVisit)(int ctlr, int unit, void *data);

static VmdbResult
VAZEVmdbWalkNodes(const char *fn, VmdbCtx *ctx, const char *root, const char *cls,
                  VAZEVmdbNodeVisit visit, void *data, char *elem)
{
   char list[VMDB_PATH_SIZE];
   elem[0] = '\0';
   VmdbResult res = VAZEVmdbFormat(fn, list, "%sdev/", root);
   while (res >= 0 && (res = VAZEVmdbNextElem(ctx, list, elem)) == VMDB_S_OK) {
      bool match;
      int32_t ctlr = 0, unit = 0;
      res = VAZEVmdbIsPresentOf(ctx, elem, cls, &match);
      if (res < 0 || !match) {
         continue;
      }
      // A device lacking either index is passed over. An error from these checks also only skips
      // the device, since `res` is not touched.
      if (VAZEVmdb_IsSetF(ctx, "%sclass/%s/ctlrIx/", elem, cls) != VMDB_S_OK ||
          VAZEVmdb_IsSetF(ctx, "%sclass/%s/ix/", elem, cls) != VMDB_S_OK) {
         continue;
      }
      res = VAZEVmdb_GetIntF(ctx, &ctlr, "%sclass/%s/ctlrIx/", elem, cls);
      if (res >= 0) {
         res = VAZEVmdb_GetIntF(ctx, &unit, "%sclass/%s/ix/", elem, cls);
      }
      if (res >= 0 && visit(ctlr, unit, data)) {
         return 1;
      }
   }
   // The 1 for the end of the list becomes 0, because 1 is kept for a stop by `visit`. Without
   // this, every full walk would look like a match to VAZEVmdb_FindNode and VAZEVmdb_IsNodeUsed.
   return res == VMDB_S_FALSE ? VMDB_S_OK : res;
}

typedef struct {
   int ctlr;
   int unit;
} VAZEVmdbNodeAt;

static bool
VAZEVmdbNodeIs(int ctlr, int unit, void *data)
{
   const VAZEVmdbNodeAt *at = (const VAZEVmdbNodeAt *)data;
   return ctlr == at->ctlr && unit == at->unit;
}

bool
VAZEVmdb_FindNode(VmdbCtx *ctx, const char *root, const VAZEVmdbNode *node, char *out,
                  size_t size)
{
   static const char fn[] = "VAZEVmdb_FindNode";
   const char *cls = VAZEVmdbBusClass(node->bus);
   if (cls == NULL) {
      VAZEVmdbWarnMsg(fn, "unknown bus %d", node->bus);
      return false;
   }
   VAZEVmdbNodeAt at = {node->ctlr, node->unit};
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbWalkNodes(fn, ctx, root, cls, VAZEVmdbNodeIs, &at, elem);
   if (res < 0) {
      Warning("VAZEVmdb_FindNode: error: %s\n", Vmdb_GetErrorText(res));
      return false;
   }
   return res == 1 && (out == NULL || VAZEVmdbCopyOut(fn, out, size, elem));
}

// The result is 0 for a used slot and 1 for a free one, the reverse of a C truth value, with
// negative for an error. Compare it; do not test it as a bool.
VmdbResult
VAZEVmdb_IsNodeUsed(VmdbCtx *ctx, const char *root, const VAZEVmdbNode *node)
{
   static const char fn[] = "VAZEVmdb_IsNodeUsed";
   const char *cls = VAZEVmdbBusClass(node->bus);
   if (cls == NULL) {
      return VAZEVmdbWarnMsg(fn, "unknown bus %d", node->bus);
   }
   VAZEVmdbNodeAt at = {node->ctlr, node->unit};
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = VAZEVmdbWalkNodes(fn, ctx, root, cls, VAZEVmdbNodeIs, &at, elem);
   if (res < 0) {
      return VAZEVmdbWarn(fn, res);
   }
   return res == 1 ? 0 : 1;
}

/* Collects the used slots (controller << 16 | unit) of a bus. */
static bool
VAZEVmdbNodeCollect(int ctlr, int unit, void *data)
{
   // Controller 1, unit 3 becomes 65536 + 3 = 65539. The bounds keep the shift inside a positive
   // int and the unit out of the controller's bits. A slot beyond them can be dropped, as
   // VAZEVmdb_FindFreeNode refuses limits that reach that far.
   if (ctlr >= 0 && ctlr < 0x8000 && unit >= 0 && unit < 0x10000) {
      g_hash_table_add((GHashTable *)data, GINT_TO_POINTER(ctlr << 16 | unit));
   }
   return false;
}

bool
VAZEVmdb_FindFreeNode(VmdbCtx *ctx, const char *root, VAZEVmdbNode *node)
{
   static const char fn[] = "VAZEVmdb_FindFreeNode";
   const char *cls = VAZEVmdbBusClass(node->bus);
   if (cls == NULL) {
      VAZEVmdbWarnMsg(fn, "unknown bus %d", node->bus);
      return false;
   }
   char host[VMDB_PATH_SIZE];
   int32_t maxCtlr = 0, maxPerCtlr = 0;
   VmdbResult res = VAZEVmdbCurrentHost(fn, ctx, host);
   // VAZEVmdbCurrentHost has already warned under this function's name.
   if (res < 0) {
      return false;
   }
   res = VAZEVmdb_GetIntF(ctx, &maxCtlr, "%scfgLimits/dev/%s/maxCtlr/", host, cls);
   if (res >= 0) {
      res = VAZEVmdb_GetIntF(ctx, &maxPerCtlr, "%scfgLimits/dev/%s/maxPerCtlr/", host, cls);
   }
   if (res < 0) {
      VAZEVmdbWarn(fn, res);
      return false;
   }
   // The single limits must stay within the bounds of VAZEVmdbNodeCollect, or two slots could
   // share a key. The product caps the search: 64 x 64 = 4096 slots pass, 64 x 65 = 4160 are
   // refused. A limit of 0 is accepted and finds nothing.
   if (maxCtlr < 0 || maxPerCtlr < 0 || maxCtlr >= 0x8000 || maxPerCtlr >= 0x10000 ||
       (int64_t)maxCtlr * maxPerCtlr > VAZEVMDB_MAX_NODES) {
      VAZEVmdbWarnMsg(fn, "the host's limits %d x %d for %s are out of range", maxCtlr,
                      maxPerCtlr, cls);
      return false;
   }
   GHashTable *used = g_hash_table_new(g_direct_hash, g_direct_equal);
   char elem[VMDB_PATH_SIZE];
   res = VAZEVmdbWalkNodes(fn, ctx, root, cls, VAZEVmdbNodeCollect, used, elem);
   bool found = false;
   if (res < 0) {
      VAZEVmdbWarn(fn, res);
   }
   // Controllers go up first to last, and units within each: with 0:0 and 0:1 used and two units
   // per controller, the answer is 1:0. A failed walk skips the search, since an incomplete set
   // would show used slots as free.
   for (int c = 0; res >= 0 && !found && c < maxCtlr; c++) {
      for (int u = 0; !found && u < maxPerCtlr; u++) {
         if (!g_hash_table_contains(used, GINT_TO_POINTER(c << 16 | u))) {
            node->ctlr = c;
            node->unit = u;
            found = true;
         }
      }
   }
   g_hash_table_destroy(used);
   return found;
}

bool
VAZEVmdb_FindFreeNodeAnyBus(VmdbCtx *ctx, const char *dev, int bus, VAZEVmdbNode *node)
{
   static const char fn[] = "VAZEVmdb_FindFreeNodeAnyBus";
   char root[VMDB_PATH_SIZE];
   if (VAZEVmdbBusClass(bus) == NULL) {
      VAZEVmdbWarnMsg(fn, "unknown bus %d", bus);
      return false;
   }
   if (!VAZEVmdb_DevGetCfgRoot(dev, root, sizeof root)) {
      VAZEVmdbWarnMsg(fn, "'%s' is not a device path", dev);
      return false;
   }
   // VAZEVmdb_FindFreeNode takes the bus from `node`, so it is set before each attempt. The
   // preferred bus goes first, then the other one; if both fail, node->bus is left at the second.
   node->bus = bus;
   if (VAZEVmdb_FindFreeNode(ctx, root, node)) {
      return true;
   }
   node->bus = bus == VAZEVMDB_BUS_IDE ? VAZEVMDB_BUS_SCSI : VAZEVMDB_BUS_IDE;
   return VAZEVmdb_FindFreeNode(ctx, root, node);
}
