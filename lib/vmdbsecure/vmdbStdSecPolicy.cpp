/*
 * vmdbStdSecPolicy.cpp --
 *
 *    The standard security policy: security groups, the access matrix,
 *    sub-policies and the path map (see vmdbSecure.h).
 */

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "panic.h"
#include "str.h"
#include "runtimeHooks.h"
#include "sync.h"
#include "util.h"
#include "vmdbSecureInt.h"

namespace {

// The order matters: StdCheckAccess grants a read to RIGHT_READ or anything above it.
enum { RIGHT_NONE = 0, RIGHT_READ = 1, RIGHT_WRITE = 2 };

struct SecRule {
   char *member;
   char *group;
};

// Everything needed to decide access in one sub-policy. Rules name their group by text, since an
// index into names shifts while names are still being added. In the matrix the row is the user's
// group and the column the path's group. Groups are numbered from groupBase in the caches, so a
// rebuild can retire old numbers by moving the base.
struct SubTables {
   uint32_t groupBase;
   SecRule *userRules;
   uint32_t numUserRules;
   SecRule *pathRules;
   uint32_t numPathRules;
   char **names;          // group names in name order
   uint32_t numNames;
   uint32_t groupCount;   // numNames + 1: the last is the implicit group
   uint8_t *matrix;       // groupCount x groupCount
};

struct SubPolicy {
   char *root;
   SubTables t;
};

// Paths under from are judged by the sub-policy in slots[slot], after from has been replaced by
// to.
struct PathMapEntry {
   char *from;
   char *to;
   uint32_t slot;
};

struct StdPolicy {
   VmdbSecPolicy base;
   int32_t refCount;
   VmdbDb *db;
   VmdbCtx *ctx;
   SyncRecMutex lock;
   MemAllocator alloc;
   // Added to a slot index to form the sub-policy id kept in the caches. Removing a sub-policy or
   // changing the map adds numSlots to it, which puts all earlier ids below the valid range: with
   // two slots the ids 0 and 1 become 2 and 3.
   uint32_t idBase;
   // Entries may be NULL after a removal. The array is not compacted, because map entries and
   // cached ids refer to sub-policies by index.
   SubPolicy **slots;
   uint32_t numSlots;
   PathMapEntry *map;
   uint32_t mapCount;
};

int StdAddRef(VmdbSecPolicy *policy);
int StdRelease(VmdbSecPolicy *policy);
void StdLock(VmdbSecPolicy *policy, bool lock);
VmdbResult StdCheckAccess(VmdbSecPolicy *policy, const char *user, const char *path,
                          VmdbAction action, const char *value, uint64_t *userCache,
                          uint64_t *pathCache);

const VmdbSecPolicyOps kStdOps = {StdAddRef, StdRelease, StdLock, StdCheckAccess, NULL};

// Recognises a standard policy by the address of its operations table; the public functions use it
// to refuse NULL and other kinds of policy before the cast.
StdPolicy *
AsStd(VmdbSecPolicy *policy)
{
   return policy != NULL && policy->ops == &kStdOps ? (StdPolicy *)policy : NULL;
}

void
FreeRules(SecRule *rules, uint32_t n)
{
   for (uint32_t i = 0; i < n; i++) {
      free(rules[i].member);
      free(rules[i].group);
   }
   free(rules);
}

void
FreeTables(SubTables *t)
{
   FreeRules(t->userRules, t->numUserRules);
   FreeRules(t->pathRules, t->numPathRules);
   for (uint32_t i = 0; i < t->numNames; i++) {
      free(t->names[i]);
   }
   free(t->names);
   free(t->matrix);
   // Zeroing leaves the tables in a state that can be freed again, and spares the caller of a
   // failed BuildTables any cleanup of them.
   memset(t, 0, sizeof *t);
}

/* Index of `name` among the sorted names; -1 with *at the insertion place. */
int32_t
FindName(const SubTables *t, const char *name, uint32_t *at)
{
   uint32_t lo = 0, hi = t->numNames;
   while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = strcmp(name, t->names[mid]);
      if (c == 0) {
         return (int32_t)mid;
      }
      if (c < 0) {
         hi = mid;
      } else {
         lo = mid + 1;
      }
   }
   if (at != NULL) {
      *at = lo;
   }
   return -1;
}

// Keeps names sorted and free of duplicates, as the binary search in FindName needs. Inserting "b"
// into "a", "c" moves "c" from index 1 to 2, so indexes may be used only once all names are in.
void
AddName(SubTables *t, const char *name)
{
   uint32_t at = 0;
   if (FindName(t, name, &at) >= 0) {
      return;
   }
   t->names = (char **)Util_SafeRealloc(t->names, (t->numNames + 1) * sizeof *t->names);
   memmove(&t->names[at + 1], &t->names[at], (t->numNames - at) * sizeof *t->names);
   t->names[at] = UTIL_STRDUP(name);
   t->numNames++;
}

/*
 * Whether `pattern` covers `path`: a prefix on a component boundary (or
 * the whole of it when `whole`), "#/" in the pattern standing for any
 * element name.
 */
bool
PatternMatches(const char *pattern, const char *path, bool whole)
{
   const char *p = pattern;
   const char *s = path;
   while (*p != '\0') {
      // With the pattern "/vm/#/name" and the path "/vm/#12/name", the path skips "#12" while the
      // pattern skips its "#"; the "/" on both sides is then compared as usual. A "#" not followed
      // by "/" is an ordinary character, so "#12" in a pattern matches by its letters.
      if (p[0] == '#' && p[1] == '/' && (p == pattern || p[-1] == '/')) {
         if (*s != '#') {
            return false;
         }
         while (*s != '\0' && *s != '/') {
            s++;
         }
         p++;
         continue;
      }
      if (*p != *s) {
         return false;
      }
      p++;
      s++;
   }
   if (whole) {
      return *s == '\0';
   }
   // Keeps a prefix from ending inside a component: "/vm" covers "/vm" and "/vm/x" but not "/vmx".
   // An empty pattern covers every path.
   return p == pattern || p[-1] == '/' || *s == '\0' || *s == '/';
}

/* Whether path pattern a is tried before b. */
bool
TriedBefore(const char *a, const char *b)
{
   size_t i = 0;
   while (a[i] != '\0' && a[i] == b[i]) {
      i++;
   }
   // For "/vm/#7/" and "/vm/#/" the first difference comes right after "#", and the one that goes
   // on with "/" is the wildcard. The named element goes first whatever the lengths; in the other
   // cases the longer pattern does. StdCheckAccess stops at the first match, so this order decides
   // which group a path gets.
   if (i > 0 && a[i - 1] == '#' && (a[i] == '/') != (b[i] == '/')) {
      return b[i] == '/';   // the named element before the wildcard
   }
   return strlen(a) > strlen(b);
}

void
SortPathRules(SecRule *r, uint32_t n)
{
   /* Insertion sort: stable, and sound for any comparison. */
   for (uint32_t i = 1; i < n; i++) {
      for (uint32_t j = i; j > 0 && TriedBefore(r[j].member, r[j - 1].member); j--) {
         SecRule tmp = r[j];
         r[j] = r[j - 1];
         r[j - 1] = tmp;
      }
   }
}

// State for the two passes of ReadGroup over the memberships. The first pass counts into paths and
// users; the second treats those counts as the capacity of the arrays.
struct GroupWalk {
   SubTables *t;
   bool counting;
   uint32_t paths;
   uint32_t users;
};

// A member starting with "/" is a path, anything else a user pattern. An element whose rule or, in
// the second pass, group cannot be read ends the walk with the error, and the build fails with it.
VmdbResult
ReadGroup(VmdbCtx *ctx, const char *element, void *data)
{
   GroupWalk *w = (GroupWalk *)data;
   char path[VMDB_PATH_SIZE];
   char rule[VMDB_PATH_SIZE];
   char group[VMDB_PATH_SIZE];
   VmdbResult res = VmdbSecPath(path, "%srule", element);
   if (res >= 0) {
      res = Vmdb_Get(ctx, path, rule, sizeof rule);
   }
   if (res < 0) {
      return res;
   }
   if (w->counting) {
      if (rule[0] == '/') {
         w->paths++;
      } else {
         w->users++;
      }
      return VMDB_S_OK;
   }
   res = VmdbSecPath(path, "%sgroup", element);
   if (res >= 0) {
      res = Vmdb_Get(ctx, path, group, sizeof group);
   }
   if (res < 0) {
      return res;
   }
   SubTables *t = w->t;
   bool isPath = rule[0] == '/';
   /* The arrays were sized by the counting pass; an element committed in
    * between waits for the next rebuild. */
   if ((isPath && t->numPathRules == w->paths) || (!isPath && t->numUserRules == w->users)) {
      return VMDB_S_OK;
   }
   // Registering the group together with its rule is what lets StdCheckAccess use FindName's
   // result as an index without testing for -1.
   AddName(t, group);
   SecRule *r = isPath ? &t->pathRules[t->numPathRules++] : &t->userRules[t->numUserRules++];
   r->member = UTIL_STRDUP(rule);
   r->group = UTIL_STRDUP(group);
   return VMDB_S_OK;
}

// State for the two passes over the rules: with fill false the group names are collected, with
// fill true the matrix is written. g1 is the row's user group and points into ReadRuleRow's stack
// frame, so it is good only during the inner walk.
struct RuleWalk {
   SubTables *t;
   bool fill;
   const char *g1;
};

VmdbResult
ReadRuleCell(VmdbCtx *ctx, const char *element, void *data)
{
   RuleWalk *w = (RuleWalk *)data;
   char path[VMDB_PATH_SIZE];
   char g2[VMDB_PATH_SIZE];
   VmdbResult res = VmdbSecPath(path, "%sgroup", element);
   if (res >= 0) {
      res = Vmdb_Get(ctx, path, g2, sizeof g2);
   }
   if (res < 0) {
      return res;
   }
   if (!w->fill) {
      AddName(w->t, g2);
      return VMDB_S_OK;
   }
   char access[16];
   res = VmdbSecPath(path, "%saccess", element);
   if (res >= 0) {
      res = Vmdb_Get(ctx, path, access, sizeof access);
   }
   if (res < 0) {
      return res;
   }
   SubTables *t = w->t;
   int32_t r = FindName(t, w->g1, NULL);
   int32_t c = FindName(t, g2, NULL);
   // A name that is missing here was committed after the first pass; its cell is left out until
   // the next rebuild.
   if (r >= 0 && c >= 0) {
      // An access text other than "W" or "R" gives RIGHT_NONE, which is how a rule takes away the
      // read that every pair of groups starts with.
      t->matrix[(uint32_t)r * t->groupCount + (uint32_t)c] =
         strcmp(access, "W") == 0 ? RIGHT_WRITE : strcmp(access, "R") == 0 ? RIGHT_READ
                                                                           : RIGHT_NONE;
   }
   return VMDB_S_OK;
}

// Handles one element of rules/#/, whose group is the user side, and walks the elements nested in
// it, whose groups are the path side. The nested walk uses the same context, which works because
// VmdbSecForEachElement restores the current path when it ends.
VmdbResult
ReadRuleRow(VmdbCtx *ctx, const char *element, void *data)
{
   RuleWalk *w = (RuleWalk *)data;
   char path[VMDB_PATH_SIZE];
   char g1[VMDB_PATH_SIZE];
   VmdbResult res = VmdbSecPath(path, "%sgroup", element);
   if (res >= 0) {
      res = Vmdb_Get(ctx, path, g1, sizeof g1);
   }
   if (res < 0) {
      return res;
   }
   if (!w->fill) {
      AddName(w->t, g1);
   }
   RuleWalk inner = {w->t, w->fill, g1};
   res = VmdbSecPath(path, "%s#/", element);
   if (res < 0) {
      return res;
   }
   return VmdbSecForEachElement(ctx, path, ReadRuleCell, &inner);
}

/* Builds the tables of the sub-policy at root from the database. */
VmdbResult
BuildTables(StdPolicy *sp, const char *root, uint32_t groupBase, SubTables *t)
{
   memset(t, 0, sizeof *t);
   t->groupBase = groupBase;
   char saved[VMDB_PATH_SIZE];
   char path[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(sp->ctx, saved);
   if (res < 0) {
      return res;
   }

   GroupWalk gw = {t, true, 0, 0};
   res = VmdbSecPath(path, "%ssecgroups/#/", root);
   if (res >= 0) {
      res = VmdbSecForEachElement(sp->ctx, path, ReadGroup, &gw);
   }
   if (res >= 0 && (gw.paths > 0 || gw.users > 0)) {
      // The extra entry keeps an allocation from having size zero when one of the two kinds is
      // absent.
      t->pathRules = (SecRule *)Util_SafeCalloc(gw.paths + 1, sizeof(SecRule));
      t->userRules = (SecRule *)Util_SafeCalloc(gw.users + 1, sizeof(SecRule));
      gw.counting = false;
      res = VmdbSecForEachElement(sp->ctx, path, ReadGroup, &gw);
   }
   if (res >= 0) {
      SortPathRules(t->pathRules, t->numPathRules);
      RuleWalk rw = {t, false, NULL};
      res = VmdbSecPath(path, "%srules/#/", root);
      if (res >= 0) {
         res = VmdbSecForEachElement(sp->ctx, path, ReadRuleRow, &rw);
      }
      if (res >= 0) {
         // All names must be known by now, since they fix both the size of the matrix and every
         // index into it. The last row and column belong to the implicit group, for users and
         // paths that no membership matches.
         t->groupCount = t->numNames + 1;
         t->matrix = (uint8_t *)Util_SafeMalloc((size_t)t->groupCount * t->groupCount);
         for (uint32_t r = 0; r < t->groupCount; r++) {
            for (uint32_t c = 0; c < t->groupCount; c++) {
               // The starting rights are write within the same group and read across groups. With
               // one named group the 2 x 2 matrix starts as W R / R W, and rules then overwrite
               // the cells of named groups.
               t->matrix[r * t->groupCount + c] = r == c ? RIGHT_WRITE : RIGHT_READ;
            }
         }
         rw.fill = true;
         res = VmdbSecForEachElement(sp->ctx, path, ReadRuleRow, &rw);
      }
   }
   Vmdb_SetCurrentPath(sp->ctx, saved);
   if (res < 0) {
      Warning("VMDB: cannot build the security policy at %s: %s\n", root,
              Vmdb_GetErrorText(res));
      FreeTables(t);
   }
   return res;
}

// Runs when something below a sub-policy's root changes. The new tables are built aside and
// swapped in only on success, so a failed build leaves the previous rules in force. With groupBase
// 1 and four groups the old ids are 1 to 4, and the new ones start at 5.
void
RebuildCb(uintptr_t callbackData, uintptr_t registrationData, VmdbTuple *changes)
{
   (void)changes;
   StdPolicy *sp = (StdPolicy *)callbackData;
   SubPolicy *sub = (SubPolicy *)registrationData;
   StdLock(&sp->base, true);
   SubTables fresh;
   /* New group ids, so no cache from before the change validates. */
   if (BuildTables(sp, sub->root, sub->t.groupBase + sub->t.groupCount, &fresh) >= 0) {
      FreeTables(&sub->t);
      sub->t = fresh;
   }
   StdLock(&sp->base, false);
}

int32_t
FindSlot(StdPolicy *sp, const char *root)
{
   for (uint32_t i = 0; i < sp->numSlots; i++) {
      if (sp->slots[i] != NULL && strcmp(sp->slots[i]->root, root) == 0) {
         return (int32_t)i;
      }
   }
   return -1;
}

void
FreeSubPolicy(StdPolicy *sp, SubPolicy *sub)
{
   // The registration carries sub as its data for RebuildCb, so it has to go before sub is freed.
   Vmdb_UnregisterCallback(sp->ctx, sub->root, (uintptr_t)sub);
   FreeTables(&sub->t);
   free(sub->root);
   free(sub);
}

/* Picks the sub-policy for path by the longest covering from-prefix and
 * rewrites the path into its namespace. */
SubPolicy *
MapPath(StdPolicy *sp, const char *path, char *out, uint32_t *slot)
{
   // With entries for "/vm" and "/vm/dev", the path "/vm/dev/x" takes the second, and its "/x" is
   // appended to that entry's to. "/vmx" is covered by neither, because the prefix must end at a
   // component.
   const PathMapEntry *best = NULL;
   size_t bestLen = 0;
   for (uint32_t i = 0; i < sp->mapCount; i++) {
      const PathMapEntry *e = &sp->map[i];
      size_t len = strlen(e->from);
      if (strncmp(path, e->from, len) == 0 &&
          (len == 0 || e->from[len - 1] == '/' || path[len] == '\0' || path[len] == '/') &&
          (best == NULL || len > bestLen)) {
         best = e;
         bestLen = len;
      }
   }
   if (best == NULL || sp->slots[best->slot] == NULL) {
      return NULL;
   }
   if (Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", best->to, path + bestLen) < 0) {
      return NULL;
   }
   *slot = best->slot;
   return sp->slots[best->slot];
}

/* Whether path lies in the subtree where some sub-policy keeps its rules. */
bool
IsPolicyData(StdPolicy *sp, const char *path)
{
   for (uint32_t i = 0; i < sp->numSlots; i++) {
      if (sp->slots[i] != NULL) {
         const char *root = sp->slots[i]->root;
         // StdCheckAccess passes the path as the user gave it, not the mapped one, since the roots
         // are paths of the database itself.
         if (strncmp(path, root, strlen(root)) == 0) {
            return true;
         }
      }
   }
   return false;
}

const char *
ActionName(VmdbAction action)
{
   return action == VMDB_ACTION_GET ? "read" : action == VMDB_ACTION_SET ? "write" : "unset";
}

// Logs the denial and returns the final verdict. A lack of rights also goes to the system log and
// is lifted when SELinux is permissive. A path without a sub-policy arrives as VMDB_E_NOT_FOUND,
// which is only warned about and stays a denial in either mode.
VmdbResult
Deny(VmdbResult res, const char *user, const char *path, VmdbAction action)
{
   char text[VMDB_PATH_SIZE + 256];
   Str_Snprintf(text, sizeof text, "VMDB: denied ( %s ) user=%s path=%s\n",
                ActionName(action), user, path);
   Warning("%s", text);
   if (res == VMDB_E_ACCESS) {
      VmdbSecSyslog(LOG_ERR, text);
      if (VmdbStdSecPolicySELinux_IsEnforcing() == 0) {
         return VMDB_S_OK;
      }
   }
   return res;
}

// Finds the path's group, then the user's group in the same sub-policy, and reads the matrix cell
// for the pair. Both caches are filled even when access is denied. It takes no lock, while
// rebuilds and map changes replace the tables under the policy lock, so that lock has to be held
// around the call.
VmdbResult
StdCheckAccess(VmdbSecPolicy *policy, const char *user, const char *path, VmdbAction action,
               const char *value, uint64_t *userCache, uint64_t *pathCache)
{
   (void)value;
   if (user == NULL) {
      return VMDB_S_OK;   // the process's own contexts
   }
   StdPolicy *sp = (StdPolicy *)policy;
   SubPolicy *sub = NULL;
   uint32_t subId = 0;
   uint32_t pathGroup = 0;

   // A cache holds the sub-policy id in its upper half and the group id in its lower half:
   // sub-policy 2 with groupBase 5 and group 1 is stored as 2 and 6. Group ids start at 1, so a
   // cache of zero does not validate.
   uint32_t cachedSub = (uint32_t)(*pathCache >> 32);
   uint32_t cachedGroup = (uint32_t)*pathCache;
   if (cachedSub >= sp->idBase && cachedSub - sp->idBase < sp->numSlots &&
       sp->slots[cachedSub - sp->idBase] != NULL) {
      SubPolicy *c = sp->slots[cachedSub - sp->idBase];
      if (cachedGroup >= c->t.groupBase && cachedGroup - c->t.groupBase < c->t.groupCount) {
         sub = c;
         subId = cachedSub;
         pathGroup = cachedGroup - c->t.groupBase;
      }
   }
   if (sub == NULL) {
      char mapped[VMDB_PATH_SIZE];
      uint32_t slot;
      sub = MapPath(sp, path, mapped, &slot);
      if (sub == NULL) {
         return Deny(VMDB_E_NOT_FOUND, user, path, action);
      }
      subId = sp->idBase + slot;
      // The implicit group applies unless a rule matches. The path rules were sorted by
      // SortPathRules, so the first match is the preferred one.
      pathGroup = sub->t.groupCount - 1;
      for (uint32_t i = 0; i < sub->t.numPathRules; i++) {
         if (PatternMatches(sub->t.pathRules[i].member, mapped, false)) {
            pathGroup = (uint32_t)FindName(&sub->t, sub->t.pathRules[i].group, NULL);
            break;
         }
      }
   }

   uint32_t userGroup = sub->t.groupCount;
   uint32_t cachedUserSub = (uint32_t)(*userCache >> 32);
   uint32_t cachedUserGroup = (uint32_t)*userCache;
   // The sub-policy must match as well, because each one starts numbering its groups at 1 and the
   // same group id can occur in several. A user who moves between sub-policies is therefore looked
   // up again.
   if (cachedUserSub == subId && cachedUserGroup >= sub->t.groupBase &&
       cachedUserGroup - sub->t.groupBase < sub->t.groupCount) {
      userGroup = cachedUserGroup - sub->t.groupBase;
   } else {
      userGroup = sub->t.groupCount - 1;
      // User rules keep the order of the database, and the first match wins. The whole name has to
      // match here, where a path rule needs only a prefix.
      for (uint32_t i = 0; i < sub->t.numUserRules; i++) {
         if (PatternMatches(sub->t.userRules[i].member, user, true)) {
            userGroup = (uint32_t)FindName(&sub->t, sub->t.userRules[i].group, NULL);
            break;
         }
      }
   }

   uint8_t rights = sub->t.matrix[userGroup * sub->t.groupCount + pathGroup];
   uint32_t implicit = sub->t.groupCount - 1;
   /* The rules themselves change only for a user that a rule names, on a
    * path group that the rules name: never by default. */
   if (rights == RIGHT_WRITE && (userGroup == implicit || pathGroup == implicit) &&
       IsPolicyData(sp, path)) {
      rights = RIGHT_READ;
   }
   *pathCache = ((uint64_t)subId << 32) | (sub->t.groupBase + pathGroup);
   *userCache = ((uint64_t)subId << 32) | (sub->t.groupBase + userGroup);

   // Unset needs write access, just as set does.
   bool allowed = action == VMDB_ACTION_GET ? rights >= RIGHT_READ : rights == RIGHT_WRITE;
   return allowed ? VMDB_S_OK : Deny(VMDB_E_ACCESS, user, path, action);
}

int
StdAddRef(VmdbSecPolicy *policy)
{
   StdPolicy *sp = (StdPolicy *)policy;
   return __atomic_add_fetch(&sp->refCount, 1, __ATOMIC_SEQ_CST);
}

// Destroys the policy when the count is no longer positive. Sub-policies go first, since
// unregistering their callbacks still needs the context.
int
StdRelease(VmdbSecPolicy *policy)
{
   StdPolicy *sp = (StdPolicy *)policy;
   int left = __atomic_sub_fetch(&sp->refCount, 1, __ATOMIC_SEQ_CST);
   if (left > 0) {
      return left;
   }
   StdLock(policy, true);
   for (uint32_t i = 0; i < sp->numSlots; i++) {
      if (sp->slots[i] != NULL) {
         FreeSubPolicy(sp, sp->slots[i]);
      }
   }
   free(sp->slots);
   for (uint32_t i = 0; i < sp->mapCount; i++) {
      free(sp->map[i].from);
      free(sp->map[i].to);
   }
   free(sp->map);
   /* The context held no reference on the database: take one for its free. */
   VmdbDb_AddRef(sp->db);
   Vmdb_FreeCtx(sp->ctx);
   StdLock(policy, false);
   SyncRecMutex_Destroy(&sp->lock);
   // The allocator is stored inside the block it is about to free, so it is copied out before the
   // block is wiped.
   MemAllocator a = sp->alloc;
   memset(sp, 0, sizeof *sp);
   a.free(&a, sp);
   return 0;
}

void
StdLock(VmdbSecPolicy *policy, bool lock)
{
   StdPolicy *sp = (StdPolicy *)policy;
   if (lock) {
      SyncRecMutex_Lock(&sp->lock);
   } else {
      SyncRecMutex_Unlock(&sp->lock);
   }
}

}  // namespace

// The new policy has a count of 0, so the creator takes its own reference with AddRef. It starts
// without sub-policies or map entries, and a check for a named user is denied until both are
// added. Returns NULL on failure, after undoing the steps already done.
VmdbSecPolicy *
VmdbStdSecPolicy_Create(VmdbDb *db, uintptr_t ctxParam)
{
   MemAllocator alloc;
   MemAlloc_InitHeap(&alloc);
   StdPolicy *sp = (StdPolicy *)alloc.zalloc(&alloc, 1, sizeof *sp);
   if (sp == NULL) {
      return NULL;
   }
   sp->base.ops = &kStdOps;
   sp->alloc = alloc;
   sp->db = db;
   if (!SyncRecMutex_Init(&sp->lock, NULL)) {
      alloc.free(&alloc, sp);
      return NULL;
   }
   // The context's reference on the database is given back below, so db is kept without one; the
   // database must outlive the policy.
   if (Vmdb_AllocCtx(db, &sp->ctx) < 0) {
      SyncRecMutex_Destroy(&sp->lock);
      alloc.free(&alloc, sp);
      return NULL;
   }
   /* The policy's context must not keep its database alive: the database
    * holds the policy. */
   VmdbDb_Release(db);
   Vmdb_SetCtxParam(sp->ctx, VMDB_P_TRUSTED, 1);
   Vmdb_SetCtxParam(sp->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)RebuildCb);
   Vmdb_SetCtxParam(sp->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)sp);
   if (ctxParam != 0) {
      Vmdb_SetCtxParam(sp->ctx, VMDB_P_WAIT_FN, ctxParam);
   }
   return &sp->base;
}

// Adding a root that is already present succeeds and changes nothing. No path reaches the new
// sub-policy until VmdbStdSecPolicy_AddPathMap points to it.
VmdbResult
VmdbStdSecPolicy_AddSubPolicy(VmdbSecPolicy *policy, const char *root)
{
   StdPolicy *sp = AsStd(policy);
   if (sp == NULL || root == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   StdLock(policy, true);
   VmdbResult res = VMDB_S_OK;
   if (FindSlot(sp, root) < 0) {
      uint32_t slot = 0;
      // A slot emptied by a removal is reused. Its new occupant cannot be taken for the old one in
      // a cache, because the removal moved idBase.
      while (slot < sp->numSlots && sp->slots[slot] != NULL) {
         slot++;
      }
      if (slot == sp->numSlots) {
         sp->slots = (SubPolicy **)Util_SafeRealloc(sp->slots,
                                                    (sp->numSlots + 1) * sizeof *sp->slots);
         sp->slots[sp->numSlots++] = NULL;
      }
      SubPolicy *sub = (SubPolicy *)Util_SafeCalloc(1, sizeof *sub);
      sub->root = UTIL_STRDUP(root);
      // Registering before the build means that a change committed while the tables are being read
      // still leads to a rebuild.
      res = Vmdb_RegisterCallback(sp->ctx, root, VMDB_CB_RECURSIVE, (uintptr_t)sub);
      if (res >= 0) {
         // Groups start at 1 rather than 0, which keeps a zeroed cache invalid.
         res = BuildTables(sp, root, 1, &sub->t);
      }
      if (res < 0) {
         Vmdb_UnregisterCallback(sp->ctx, root, (uintptr_t)sub);
         free(sub->root);
         free(sub);
      } else {
         sp->slots[slot] = sub;
         res = VMDB_S_OK;
      }
   }
   StdLock(policy, false);
   return res;
}

VmdbResult
VmdbStdSecPolicy_RemoveSubPolicy(VmdbSecPolicy *policy, const char *root)
{
   StdPolicy *sp = AsStd(policy);
   if (sp == NULL || root == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   StdLock(policy, true);
   VmdbResult res = VMDB_E_NOT_FOUND;
   int32_t slot = FindSlot(sp, root);
   if (slot >= 0) {
      FreeSubPolicy(sp, sp->slots[slot]);
      sp->slots[slot] = NULL;
      // Drops the map entries of the removed slot by moving the others down in place, so no entry
      // is left pointing to a NULL slot or to a later occupant.
      uint32_t kept = 0;
      for (uint32_t i = 0; i < sp->mapCount; i++) {
         if (sp->map[i].slot == (uint32_t)slot) {
            free(sp->map[i].from);
            free(sp->map[i].to);
         } else {
            sp->map[kept++] = sp->map[i];
         }
      }
      sp->mapCount = kept;
      sp->idBase += sp->numSlots;
      res = VMDB_S_OK;
   }
   StdLock(policy, false);
   return res;
}

// A from prefix occurs once in the map: adding it again replaces the old entry, even one that
// belonged to another root. The root must already have been added as a sub-policy.
VmdbResult
VmdbStdSecPolicy_AddPathMap(VmdbSecPolicy *policy, const char *root, const char *from,
                            const char *to)
{
   StdPolicy *sp = AsStd(policy);
   if (sp == NULL || root == NULL || from == NULL || to == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   StdLock(policy, true);
   VmdbResult res = VMDB_E_NOT_FOUND;
   int32_t slot = FindSlot(sp, root);
   if (slot >= 0) {
      uint32_t i = 0;
      while (i < sp->mapCount && strcmp(sp->map[i].from, from) != 0) {
         i++;
      }
      if (i == sp->mapCount) {
         sp->map = (PathMapEntry *)Util_SafeRealloc(sp->map,
                                                    (sp->mapCount + 1) * sizeof *sp->map);
         sp->mapCount++;
      } else {
         free(sp->map[i].from);
         free(sp->map[i].to);
      }
      sp->map[i].from = UTIL_STRDUP(from);
      sp->map[i].to = UTIL_STRDUP(to);
      sp->map[i].slot = (uint32_t)slot;
      // A cached path skips MapPath, so the ids must change for the new map to take effect on
      // paths already checked.
      sp->idBase += sp->numSlots;
      res = VMDB_S_OK;
   }
   StdLock(policy, false);
   return res;
}

VmdbResult
VmdbStdSecPolicy_RemovePathMap(VmdbSecPolicy *policy, const char *root, const char *from)
{
   StdPolicy *sp = AsStd(policy);
   if (sp == NULL || root == NULL || from == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   StdLock(policy, true);
   VmdbResult res = VMDB_E_NOT_FOUND;
   if (FindSlot(sp, root) >= 0) {
      for (uint32_t i = 0; i < sp->mapCount; i++) {
         if (strcmp(sp->map[i].from, from) == 0) {
            free(sp->map[i].from);
            free(sp->map[i].to);
            // The last entry fills the gap. The order of the map does not matter, since MapPath
            // chooses by length and no two entries share a from.
            sp->map[i] = sp->map[--sp->mapCount];
            sp->idBase += sp->numSlots;
            res = VMDB_S_OK;
            break;
         }
      }
   }
   StdLock(policy, false);
   return res;
}

VmdbResult
VmdbSecPolicy_PollRegister(VmdbSecPolicy *policy, VmdbPoll *poll)
{
   StdPolicy *sp = AsStd(policy);
   return sp == NULL ? VMDB_E_INVALID_ARG : Vmdb_PollRegister(sp->ctx, poll);
}

void
VmdbSecPolicy_PollUnregister(VmdbSecPolicy *policy)
{
   StdPolicy *sp = AsStd(policy);
   if (sp != NULL) {
      Vmdb_PollUnregister(sp->ctx);
   }
}

void
VmdbSecPolicy_FireCallbacks(VmdbSecPolicy *policy)
{
   StdPolicy *sp = AsStd(policy);
   if (sp != NULL) {
      Vmdb_FireCallbacks(sp->ctx);
   }
}

/* Helpers shared with the other policy files. */

VmdbResult
VmdbSecPath(char *out, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int n = vsnprintf(out, VMDB_PATH_SIZE, fmt, args);
   va_end(args);
   // vsnprintf returns the length it needed, so a result equal to VMDB_PATH_SIZE already lacks
   // room for the NUL. The buffer is emptied so that a cut-off path cannot be used by mistake.
   if (n < 0 || n >= VMDB_PATH_SIZE) {
      out[0] = '\0';
      return VMDB_E_INVALID_PATH;
   }
   return VMDB_S_OK;
}

VmdbResult
VmdbSecForEachElement(VmdbCtx *ctx, const char *array, VmdbSecElementFn fn, void *data)
{
   char saved[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_GetCurrentPath(ctx, saved);
   if (res < 0) {
      return res;
   }
   // With "/" as the current path, the siblings come back relative to the root, and the "/" put in
   // front of them below makes them absolute.
   res = Vmdb_SetCurrentPath(ctx, "/");
   char cur[VMDB_PATH_SIZE];
   char out[VMDB_PATH_SIZE];
   char element[VMDB_PATH_SIZE];
   Str_Strcpy(cur, array, sizeof cur);
   while (res >= 0) {
      VmdbResult next = Vmdb_GetNextSibling(ctx, cur, out);
      if (next != VMDB_S_OK) {
         // Running out of siblings is the normal end and also covers an empty array; other errors
         // are passed on to the caller.
         if (next < 0 && next != VMDB_E_NOT_FOUND) {
            res = next;
         }
         break;
      }
      res = VmdbSecPath(element, "/%s", out);
      if (res < 0) {
         break;
      }
      // The cursor moves on before the filter below, so a child that is skipped still advances the
      // walk.
      Str_Strcpy(cur, element, sizeof cur);
      /* Siblings of "#" include the array's other children: only elements count. */
      size_t len = strlen(element);
      const char *last = element + len - 1;
      // Steps back to the start of the last component, past a trailing "/" if there is one: in
      // "/a/secgroups/#3/" it stops at the "#".
      while (last > element && last[-1] != '/') {
         last--;
      }
      if (*last != '#') {
         continue;
      }
      /* The callback may move the current path; element paths are absolute. */
      res = fn(ctx, element, data);
      Vmdb_SetCurrentPath(ctx, "/");
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res < 0 ? res : VMDB_S_OK;
}
