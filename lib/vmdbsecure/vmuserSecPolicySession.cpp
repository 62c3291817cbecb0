/*
 * vmuserSecPolicySession.cpp --
 *
 *    The per-user policy's handles, sessions and machines, the tree it
 *    publishes below "/access/vmuser/", the session commands it serves, and
 *    the subscribers that mirror it.
 */

#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmuserSecPolicyInt.h"

// Runs the per-user policy on both sides of a published tree. The publisher changes the shared
// tables under their lock, writes the same facts below ROOT, and turns commands set below "cmd/##"
// into session calls. A subscriber loads that tree with VmuSP_LoadAccessRules and then follows it
// through change callbacks, which reach Dispatch after VmuSP_PollRegister. It asks for a session
// by writing a command and waiting for its status. The host id has to be known before machines are
// added or loaded, because some of their object paths start with it.
#define ROOT "/access/vmuser/"

/* Writes that keep the published tree in step with the tables. */
#define MUST(expr)             \
   do {                        \
      if ((expr) < 0) {        \
         NOT_IMPLEMENTED();    \
      }                        \
   } while (0)

namespace {

enum {
   REG_CMD = 1,
   REG_HOSTID,
   REG_ZPRUSER,
   REG_PRIVATE,
   REG_CFG,
   REG_USERID,
   REG_VMLIST,
};

struct Registration {
   const char *path;
   uintptr_t code;
};

// Three of these leaves stand for a whole record: "cfg" for a machine, "userId" for a session and
// "pos" for a rights entry. When one is set, the matching load function reads the rest of the
// record from the tree, so a record's values have to be committed together with its leaf.
const Registration kSubscriberRegs[] = {
   {ROOT "hostId", REG_HOSTID},          {ROOT "zpruser", REG_ZPRUSER},
   {ROOT "vm/#/privateUser", REG_PRIVATE}, {ROOT "vm/#/cfg", REG_CFG},
   {ROOT "user/#/userId", REG_USERID},   {ROOT "user/#/vmList/#/pos", REG_VMLIST},
};
const Registration kPublisherRegs[] = {{ROOT "cmd/##/op/", REG_CMD}};

// Valid because base is the first member of VmuSP, so both pointers have the same address.
VmuSP *
H(VmdbSecPolicy *p)
{
   return (VmuSP *)p;
}

// The mutex is recursive, and that is needed: VmuSP_LoadAccessRules holds it while calling
// VmuSP_SetHostId, which locks again.
void
Lock(VmuSP *h)
{
   SyncRecMutex_Lock(&h->state->lock);
}

void
Unlock(VmuSP *h)
{
   SyncRecMutex_Unlock(&h->state->lock);
}

int
OpAddRef(VmdbSecPolicy *p)
{
   VmuSP *h = H(p);
   Lock(h);
   int n = ++h->state->refCount;
   Log("SP: Ref count incremented to :%d\n", n);
   Unlock(h);
   return n;
}

void FreeState(VmuSP *h);
void FreeHandle(VmuSP *h);

// The count is part of the state, so it is changed under the lock. The teardown runs after
// unlocking because FreeState destroys that same lock.
int
OpRelease(VmdbSecPolicy *p)
{
   VmuSP *h = H(p);
   Lock(h);
   int n = --h->state->refCount;
   Log("SP: Ref count decremented to :%d\n", n);
   Unlock(h);
   if (n <= 0) {
      /* The context first: freeing it still locks through this policy. */
      VmdbDb_AddRef(h->db);
      Vmdb_FreeCtx(h->ctx);
      h->ctx = NULL;
      FreeState(h);
      free(h);
      Log("SP: Security policy freed\n");
   }
   return n;
}

void
OpLock(VmdbSecPolicy *p, bool lock)
{
   if (lock) {
      Lock(H(p));
   } else {
      Unlock(H(p));
   }
}

VmdbResult
OpCheckAccess(VmdbSecPolicy *p, const char *user, const char *path, VmdbAction action,
              const char *value, uint64_t *, uint64_t *)
{
   return VmuSP_CheckAccess(p, user, path, action, value);
}

// The address of this table also marks the policy's type; VmuSP_IsUserPolicy compares against it.
const VmdbSecPolicyOps kOps = {OpAddRef, OpRelease, OpLock, OpCheckAccess, VmuSP_CheckCmd};

void Dispatch(uintptr_t callbackData, uintptr_t registrationData, VmdbTuple *changes);

// The default wait step: it sleeps for a second and fires no callbacks itself.
void
SleepWait(VmdbCtx *)
{
   sleep(1);
}

// Builds the process's side of a policy and leaves state unset for VmuSP_Create or VmuSP_Attach to
// fill in. The allocator is copied into the handle; without one, a heap allocator is set up.
VmuSP *
NewHandle(VmdbDb *db, MemAllocator *alloc)
{
   VmuSP *h = (VmuSP *)Util_SafeCalloc(1, sizeof *h);
   h->base.ops = &kOps;
   h->db = db;
   h->waitFn = SleepWait;
   if (alloc != NULL) {
      h->alloc = *alloc;
   } else {
      MemAlloc_InitHeap(&h->alloc);
   }
   if (Vmdb_AllocCtx(db, &h->ctx) < 0) {
      free(h);
      return NULL;
   }
   VmdbDb_Release(db);   // the database holds the policy, not the other way
   Vmdb_SetCtxParam(h->ctx, VMDB_P_TRUSTED, 1);
   Vmdb_SetCtxParam(h->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)Dispatch);
   // The handle's address is what Dispatch receives as callbackData, so the handle has to stay in
   // place as long as its context can deliver callbacks.
   Vmdb_SetCtxParam(h->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)h);
   return h;
}

// Takes back the database reference that NewHandle gave up after allocating the context, then
// frees the context. The state is not touched, which lets VmuSP_Detach use this while other
// handles go on working.
void
FreeHandle(VmuSP *h)
{
   VmdbDb_AddRef(h->db);
   Vmdb_FreeCtx(h->ctx);
   free(h);
}

void
FreeObjects(VmuSP *h, int32_t machine, bool all)
{
   VmuSPState *s = h->state;
   // Runs from the last entry to the first, because removing entry i may move the entries behind
   // it but not those still to be visited.
   for (int32_t i = s->objects.count - 1; i >= 0; i--) {
      PathInfoEntry *e = &((PathInfoEntry *)MemAlloc_ToPtr(&h->alloc, s->objects.entries))[i];
      VmuSPObject *o = (VmuSPObject *)MemAlloc_ToPtr(&h->alloc, e->value);
      // The kind is tested as well as the number, so the host object goes only when all is set.
      if (all || (o->kind == VMUSP_OBJ_MACHINE && o->machine == machine)) {
         VmuSPFree(h, e->value);
         PathInfoTable_Remove(&s->objects, i, &h->alloc);
      }
   }
}

void
FreeMachine(VmuSP *h, VmuSPMachine *m)
{
   VmuSPFree(h, m->cfg);
   VmuSPFree(h, m->privateUser);
   VmuSPFree(h, m->vmPath);
   VmuSPFree(h, m->regIndex);
   VmuSPFree(h, m->listIndex);
   h->alloc.free(&h->alloc, m);
}

// Frees the rights records first, then the table holding their offsets, then the session. The
// entry in the sessions table is left to the caller, which has to remove it before the lock is
// released.
void
FreeSession(VmuSP *h, VmuSPSession *sess)
{
   int32_t i;
   uint32_t v;
   LookupTable_IterStart(&sess->vmRights);
   while (LookupTable_IterNext(&sess->vmRights, &i, &v, &h->alloc)) {
      VmuSPFree(h, v);
   }
   LookupTable_Destroy(&sess->vmRights, &h->alloc);
   VmuSPFree(h, sess->user);
   h->alloc.free(&h->alloc, sess);
}

void
FreeLookup(VmuSP *h, LookupTable *t, void (*fn)(VmuSP *, void *))
{
   int32_t i;
   uint32_t v;
   LookupTable_IterStart(t);
   while (LookupTable_IterNext(t, &i, &v, &h->alloc)) {
      fn(h, MemAlloc_ToPtr(&h->alloc, v));
   }
   LookupTable_Destroy(t, &h->alloc);
}

// Frees what the tables refer to before the tables, and the lock and the state last. Nobody may be
// using the state at this point; OpRelease gets here after the last reference is gone.
void
FreeState(VmuSP *h)
{
   VmuSPState *s = h->state;
   FreeObjects(h, -1, true);
   PathInfoTable_Destroy(&s->objects, &h->alloc);
   for (int i = 0; i < VMUSP_NUM_TABLES; i++) {
      VmuSPDestroyRightsTable(h, &s->rights[i]);
   }
   FreeLookup(h, &s->machines, [](VmuSP *hh, void *m) { FreeMachine(hh, (VmuSPMachine *)m); });
   FreeLookup(h, &s->sessions, [](VmuSP *hh, void *x) { FreeSession(hh, (VmuSPSession *)x); });
   FreeLookup(h, &s->pending, [](VmuSP *hh, void *x) {
      VmuSPPending *p = (VmuSPPending *)x;
      VmuSPFree(hh, p->user);
      VmuSPFree(hh, p->cfg);
      hh->alloc.free(&hh->alloc, p);
   });
   VmuSPFree(h, s->hostId);
   VmuSPFree(h, s->mgmtUser);
   VmuSPFree(h, s->hostRightsFile);
   SyncRecMutex_Destroy(&s->lock);
   h->alloc.free(&h->alloc, s);
   h->state = NULL;
}

VmuSPMachine *
MachineAt(VmuSP *h, int32_t pos)
{
   if (!LookupTable_Contains(&h->state->machines, pos, &h->alloc)) {
      return NULL;
   }
   return (VmuSPMachine *)MemAlloc_ToPtr(&h->alloc,
                                         LookupTable_Get(&h->state->machines, pos, &h->alloc));
}

void
AddObject(VmuSP *h, const char *path, int32_t machine, int table)
{
   VmuSPState *s = h->state;
   VmuSPObject *o = (VmuSPObject *)VmuSPAlloc(h, sizeof *o);
   o->machine = machine;
   o->kind = VMUSP_OBJ_MACHINE;
   // Stores the offset of the table structure inside the state, not of its contents, so a later
   // VmuSPBuildRightsTables does not invalidate the object.
   o->rightsTable = MemAlloc_ToOffset(&h->alloc, &s->rights[table]);
   // If the table does not take the path, the record has no owner and is freed at once.
   if (PathInfoTable_Insert(&s->objects, path, MemAlloc_ToOffset(&h->alloc, o), &h->alloc) < 0) {
      h->alloc.free(&h->alloc, o);
   }
}

// Registers the places where a machine appears in the database, each with its own rights table:
// its own node, its entries in the host's registered and plain lists, and its statistics node. The
// host id must be set by then. All of these objects carry pos, which is how FreeObjects finds them
// again.
void
AddMachineObjects(VmuSP *h, int32_t pos, const VmuSPMachine *m)
{
   VmuSPState *s = h->state;
   const char *hostId = VmuSPStr(h, s->hostId);
   ASSERT(hostId != NULL);
   // The host id may be given with or without its final "/", and the separator is added only where
   // it is absent, so both spellings give the same object paths.
   const char *sep = hostId[0] != '\0' && hostId[strlen(hostId) - 1] == '/' ? "" : "/";
   char path[VMDB_PATH_SIZE];
   const char *vmPath = VmuSPStr(h, m->vmPath);
   size_t len = strlen(vmPath);
   // Trailing slashes are dropped, so "/vm/#a/" is stored as "/vm/#a" and the remainder of a
   // longer path begins with the "/" that the rights rows start with. At least one character is
   // kept.
   while (len > 1 && vmPath[len - 1] == '/') {
      len--;
   }
   Str_Snprintf(path, sizeof path, "%.*s", (int)len, vmPath);
   AddObject(h, path, pos, VMUSP_TABLE_MACHINE);
   // A machine without a registration index gets no object here.
   if (m->regIndex != 0 && Str_Snprintf(path, sizeof path, "%s%svms/registeredvms/#%s", hostId,
                                        sep, VmuSPStr(h, m->regIndex)) >= 0) {
      AddObject(h, path, pos, VMUSP_TABLE_REGISTERED);
   }
   if (Str_Snprintf(path, sizeof path, "%s%svms/list/#%s", hostId, sep,
                    VmuSPStr(h, m->listIndex)) >= 0) {
      AddObject(h, path, pos, VMUSP_TABLE_LIST);
   }
   // The statistics node is named after the last "#" element: "/vm/#a1/" gives "/stats/vm/a1". A
   // path without "#" gets no statistics object.
   const char *hash = strrchr(vmPath, '#');
   if (hash != NULL) {
      size_t n = strcspn(hash + 1, "/");
      if (Str_Snprintf(path, sizeof path, "/stats/vm/%.*s", (int)n, hash + 1) >= 0) {
         AddObject(h, path, pos, VMUSP_TABLE_STATS);
      }
   }
}

// Overwrites the entry if the session already has one for this machine, otherwise creates it, so
// calling it again for the same position neither duplicates nor leaks a record. The returned
// pointer belongs to the session.
VmuSPVmRights *
PutVmRights(VmuSP *h, VmuSPSession *sess, int32_t pos, uint32_t rights, bool getsAdmin)
{
   VmuSPVmRights *vr = VmuSPFindVmRights(h, sess, pos);
   if (vr == NULL) {
      vr = (VmuSPVmRights *)VmuSPAlloc(h, sizeof *vr);
      LookupTable_Put(&sess->vmRights, pos, MemAlloc_ToOffset(&h->alloc, vr), &h->alloc);
   }
   vr->machine = pos;
   vr->rights = rights;
   vr->getsAdmin = getsAdmin;
   return vr;
}

void
DropVmRights(VmuSP *h, VmuSPSession *sess, int32_t pos)
{
   VmuSPVmRights *vr = VmuSPFindVmRights(h, sess, pos);
   if (vr != NULL) {
      // The offset leaves the table before the record is freed, so the table never refers to freed
      // memory.
      LookupTable_Remove(&sess->vmRights, pos, &h->alloc);
      h->alloc.free(&h->alloc, vr);
   }
}

// Only builds the record; putting it into the sessions table under id is the caller's task. The
// rights table starts with room for the present machines and 50 more.
VmuSPSession *
NewSession(VmuSP *h, int32_t id, const char *user, uint32_t hostRights, bool local)
{
   VmuSPSession *sess = (VmuSPSession *)VmuSPAlloc(h, sizeof *sess);
   sess->id = id;
   sess->user = VmuSPStrDup(h, user);
   sess->hostRights = hostRights;
   sess->local = local;
   LookupTable_Init(&sess->vmRights, LookupTable_Size(&h->state->machines) + 50, &h->alloc);
   return sess;
}

/* Publishes a session's rights on one machine (in the open transaction). */
VmdbResult
WriteVmRights(VmuSP *h, int32_t session, const VmuSPVmRights *vr)
{
   char path[VMDB_PATH_SIZE];
   Str_Snprintf(path, sizeof path, ROOT "user/#%d/vmList/#%d/", session, vr->machine);
   // The three values are then set relative to the machine's element, for instance
   // "/access/vmuser/user/#3/vmList/#7/". The current path goes back to "/" even after an error,
   // since callers carry on from there.
   VmdbResult res = Vmdb_SetCurrentPath(h->ctx, path);
   if (res >= 0) {
      res = Vmdb_SetInt(h->ctx, "pos", vr->machine);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(h->ctx, "vmRights", (int32_t)vr->rights);
   }
   if (res >= 0) {
      res = Vmdb_SetBool(h->ctx, "getsAdmin", vr->getsAdmin != 0);
   }
   Vmdb_SetCurrentPath(h->ctx, "/");
   return res;
}

void
MustCommit(VmuSP *h)
{
   MUST(Vmdb_EndTransaction(h->ctx, true));
}

// Removes one published node in a transaction of its own. Formats with a single "%d" use only a; C
// ignores the surplus argument, so those callers pass 0 for b.
void
UnsetPublished(VmuSP *h, const char *fmt, int32_t a, int32_t b)
{
   char path[VMDB_PATH_SIZE];
   Str_Snprintf(path, sizeof path, fmt, a, b);
   MUST(Vmdb_BeginTransaction(h->ctx));
   MUST(Vmdb_Unset(h->ctx, path));
   MustCommit(h);
}

/* The number after `marker` in path ("…/user/#12/…" with "/user/#"). */
bool
IdAfter(const char *path, const char *marker, int32_t *id)
{
   // From "/access/vmuser/user/#12/vmList/#7/pos", the marker "/user/#" gives 12 and "/vmList/#"
   // gives 7. The first occurrence of the marker counts, and an element name that is not a plain
   // number gives false.
   const char *p = strstr(path, marker);
   if (p == NULL) {
      return false;
   }
   p += strlen(marker);
   char buf[16];
   size_t n = strcspn(p, "/");
   if (n == 0 || n >= sizeof buf) {
      return false;
   }
   memcpy(buf, p, n);
   buf[n] = '\0';
   return VmuSPParseId(buf, id);
}

}  // namespace

/* Handles. */

VmdbSecPolicy *
VmuSP_Create(VmdbDb *db, MemAllocator *alloc, const char *mutexName)
{
   if (alloc != NULL) {
      Log("SP: Adding from MemPool\n");
   }
   VmuSP *h = NewHandle(db, alloc);
   if (h == NULL) {
      Warning("SP: Failed to allocate a new security policy: %s\n",
              Vmdb_GetErrorText(VMDB_E_MEMORY));
      return NULL;
   }
   // Allocated zeroed, so the host id, management user and rights file start as "not set" and the
   // rights tables as empty, which VmuSPBuildRightsTables relies on.
   VmuSPState *s = (VmuSPState *)VmuSPAlloc(h, sizeof *s);
   h->state = s;
   if (!SyncRecMutex_Init(&s->lock, mutexName)) {
      h->alloc.free(&h->alloc, s);
      FreeHandle(h);
      Warning("SP: Failed to allocate a new security policy: %s\n",
              Vmdb_GetErrorText(VMDB_E_FAIL));
      return NULL;
   }
   s->publisher = 1;
   PathInfoTable_Init(&s->objects, 800, &h->alloc);
   LookupTable_Init(&s->machines, 200, &h->alloc);
   LookupTable_Init(&s->sessions, 50, &h->alloc);
   LookupTable_Init(&s->pending, 200, &h->alloc);
   VmuSPBuildRightsTables(h);
   // The host object sits at the empty path, so paths that belong to no machine are judged by the
   // host table and the session's host rights. It carries machine -1, which is no valid position.
   VmuSPObject *host = (VmuSPObject *)VmuSPAlloc(h, sizeof *host);
   host->kind = VMUSP_OBJ_HOST;
   host->machine = -1;
   host->rightsTable = MemAlloc_ToOffset(&h->alloc, &s->rights[VMUSP_TABLE_HOST]);
   PathInfoTable_Insert(&s->objects, "", MemAlloc_ToOffset(&h->alloc, host), &h->alloc);
   Log("SP: Allocated a new security policy\n");
   return &h->base;
}

// Joins a state that already exists in the allocator, given the offset from VmuSP_GetStateOffset.
// It neither initialises the state nor changes its reference count; VmuSP_Detach is the
// counterpart.
VmdbSecPolicy *
VmuSP_Attach(VmdbDb *db, MemAllocator *alloc, MemOffset stateOffset)
{
   VmuSP *h = NewHandle(db, alloc);
   if (h == NULL) {
      return NULL;
   }
   h->state = (VmuSPState *)MemAlloc_ToPtr(&h->alloc, stateOffset);
   return &h->base;
}

void
VmuSP_Detach(VmdbSecPolicy *handle)
{
   Log("SP: Releasing from MemPool\n");
   FreeHandle(H(handle));
}

MemOffset
VmuSP_GetStateOffset(VmdbSecPolicy *handle)
{
   return MemAlloc_ToOffset(&H(handle)->alloc, H(handle)->state);
}

bool
VmuSP_IsUserPolicy(const VmdbSecPolicy *policy)
{
   return policy != NULL && policy->ops == &kOps;
}

// The name is duplicated while the lock is held, because the session and its string could be freed
// right after. The caller owns the copy; NULL means there is no such session.
char *
VmuSP_GetUserName(VmdbSecPolicy *handle, int32_t sessionId)
{
   VmuSP *h = H(handle);
   Lock(h);
   VmuSPSession *sess = VmuSPFindSession(h, sessionId);
   char *name = sess != NULL ? UTIL_STRDUP(VmuSPStr(h, sess->user)) : NULL;
   if (name != NULL) {
      Log("SP: Retrieved username: %s\n", name);
   }
   Unlock(h);
   return name;
}

bool
VmuSP_IsAdminUser(VmdbSecPolicy *handle, const char *user)
{
   VmuSP *h = H(handle);
   ASSERT(h->state->publisher);
   Lock(h);
   bool admin = VmuSPUserClass(h, user) == VMUSP_HOST_ADMIN;
   Unlock(h);
   return admin;
}

// NULL is returned both for an unknown machine and for one without a private user; only the log
// tells them apart. A name that is returned belongs to the caller.
char *
VmuSP_GetPrivateUser(VmdbSecPolicy *handle, const char *cfgPath)
{
   VmuSP *h = H(handle);
   Lock(h);
   char *user = NULL;
   VmuSPMachine *m = VmuSPFindMachine(h, cfgPath, NULL);
   if (m == NULL) {
      Log("SP: Cannot find VM info for %s\n", cfgPath);
   } else if (m->privateUser != 0) {
      user = UTIL_STRDUP(VmuSPStr(h, m->privateUser));
   }
   Unlock(h);
   return user;
}

char *
VmuSP_GetMgmtUser(VmdbSecPolicy *handle)
{
   VmuSP *h = H(handle);
   Lock(h);
   char *user = h->state->mgmtUser != 0 ? UTIL_STRDUP(VmuSPStr(h, h->state->mgmtUser)) : NULL;
   Unlock(h);
   return user;
}

// Takes effect for sessions created afterwards: host rights are worked out in VmuSP_CreateSession
// and then kept in the session.
void
VmuSP_SetHostRightsFile(VmdbSecPolicy *handle, const char *path)
{
   VmuSP *h = H(handle);
   Lock(h);
   VmuSPFree(h, h->state->hostRightsFile);
   h->state->hostRightsFile = VmuSPStrDup(h, path);
   Unlock(h);
}

// Has to run before the first VmuSP_AddVM, because AddMachineObjects asserts the id and builds
// list paths from it. Setting it also opens session access in VmuSP_CheckAccess. The publisher
// passes the id on through the tree, while a subscriber changes only its tables.
void
VmuSP_SetHostId(VmdbSecPolicy *handle, const char *hostId)
{
   VmuSP *h = H(handle);
   Lock(h);
   VmuSPFree(h, h->state->hostId);
   h->state->hostId = VmuSPStrDup(h, hostId);
   VmuSPBuildRightsTables(h);
   if (h->state->publisher) {
      MUST(Vmdb_BeginTransaction(h->ctx));
      MUST(Vmdb_Set(h->ctx, ROOT "hostId", hostId));
      MustCommit(h);
   }
   Log("SP: Host ID set to : %s\n", hostId);
   Unlock(h);
}

void
VmuSP_SetMgmtUser(VmdbSecPolicy *handle, const char *name)
{
   VmuSP *h = H(handle);
   Lock(h);
   VmuSPFree(h, h->state->mgmtUser);
   h->state->mgmtUser = VmuSPStrDup(h, name);
   if (h->state->publisher) {
      MUST(Vmdb_BeginTransaction(h->ctx));
      MUST(Vmdb_Set(h->ctx, ROOT "zpruser", name));
      MustCommit(h);
   }
   Log("SP: ZPR user set to : %s\n", name);
   Unlock(h);
}

// The name from VmuSP_SetMgmtUser has no effect in VmuSPUserClass until this switch is on. The
// switch is not published.
void
VmuSP_EnableMgmtUser(VmdbSecPolicy *handle, bool enable)
{
   VmuSP *h = H(handle);
   Lock(h);
   h->state->mgmtEnabled = enable;
   Unlock(h);
}

// Selects the publisher or subscriber role. It should be settled before VmuSP_PollRegister,
// because registering and unregistering each choose their list of paths by the role at that
// moment.
void
VmuSP_SetInstanceLocation(VmdbSecPolicy *handle, bool publisher)
{
   VmuSP *h = H(handle);
   Log("SP: Instance location: %d\n", publisher ? 1 : 0);
   Lock(h);
   h->state->publisher = publisher;
   Unlock(h);
}

void
VmuSP_SetSessionCreatedCb(VmdbSecPolicy *handle, VmuSPSessionFn fn, void *data)
{
   ASSERT(H(handle)->state->publisher);
   H(handle)->createdFn = fn;
   H(handle)->createdData = data;
}

void
VmuSP_SetSessionDestroyedCb(VmdbSecPolicy *handle, VmuSPSessionFn fn, void *data)
{
   ASSERT(H(handle)->state->publisher);
   H(handle)->destroyedFn = fn;
   H(handle)->destroyedData = data;
}

// NULL restores the one-second sleep. The function is called between status checks in
// VmuSP_CreateRemoteSession.
void
VmuSP_SetWaitFn(VmdbSecPolicy *handle, VmdbWaitFn fn)
{
   H(handle)->waitFn = fn != NULL ? fn : SleepWait;
}

/* Machines. */

static void
SetPrivateUserLocked(VmuSP *h, int32_t pos, VmuSPMachine *m, const char *user)
{
   VmuSPFree(h, m->privateUser);
   m->privateUser = VmuSPStrDup(h, user);
   Log("SP: Set private user for: %s to %s\n", VmuSPStr(h, m->cfg), user != NULL ? user : "");
   if (h->state->publisher) {
      char path[VMDB_PATH_SIZE];
      Str_Snprintf(path, sizeof path, ROOT "vm/#%d/privateUser", pos);
      MUST(Vmdb_BeginTransaction(h->ctx));
      // With no user the node is removed instead of being set to an empty text, so a subscriber
      // receives an unset and LoadMachine finds nothing to read.
      MUST(user != NULL ? Vmdb_Set(h->ctx, path, user) : Vmdb_Unset(h->ctx, path));
      MustCommit(h);
   }
}

// Enters a machine in three stages under one lock: the tables and path objects, then the rights of
// each open session on it, then the machine's own node. The position given by the table is the key
// used throughout, as in "vm/#5/" and "user/#3/vmList/#5/". regIndex may be NULL; the other
// strings are needed.
VmdbResult
VmuSP_AddVM(VmdbSecPolicy *handle, const char *cfgPath, const char *vmPath,
            const char *regIndex, const char *listIndex)
{
   VmuSP *h = H(handle);
   VmuSPState *s = h->state;
   ASSERT(s->publisher);
   Lock(h);
   VmuSPMachine *m = (VmuSPMachine *)VmuSPAlloc(h, sizeof *m);
   m->cfg = VmuSPStrDup(h, cfgPath);
   m->vmPath = VmuSPStrDup(h, vmPath);
   m->regIndex = VmuSPStrDup(h, regIndex);
   m->listIndex = VmuSPStrDup(h, listIndex);
   int32_t pos = LookupTable_Add(&s->machines, MemAlloc_ToOffset(&h->alloc, m), &h->alloc);
   AddMachineObjects(h, pos, m);
   Log("SP: Adding VM: %s, %s, %s, %s\n", cfgPath, vmPath, regIndex != NULL ? regIndex : "",
       listIndex);

   // Looks for a private user that VmuSP_SetPrivateUser stored before this machine was known. If
   // there are several for the same path, the earlier ones are freed on the way and the last one
   // visited remains in found.
   int32_t i;
   uint32_t v;
   int32_t found = -1;
   LookupTable_IterStart(&s->pending);
   while (LookupTable_IterNext(&s->pending, &i, &v, &h->alloc)) {
      VmuSPPending *p = (VmuSPPending *)MemAlloc_ToPtr(&h->alloc, v);
      if (strcmp(VmuSPStr(h, p->cfg), cfgPath) == 0) {
         if (found >= 0) {   // the last one stored wins
            VmuSPPending *old = (VmuSPPending *)MemAlloc_ToPtr(
               &h->alloc, LookupTable_Get(&s->pending, found, &h->alloc));
            VmuSPFree(h, old->user);
            VmuSPFree(h, old->cfg);
            h->alloc.free(&h->alloc, old);
            LookupTable_Remove(&s->pending, found, &h->alloc);
         }
         found = i;
      }
   }
   if (found >= 0) {
      VmuSPPending *p = (VmuSPPending *)MemAlloc_ToPtr(
         &h->alloc, LookupTable_Get(&s->pending, found, &h->alloc));
      Log("SP: Setting private user: %s, %s\n", cfgPath, VmuSPStr(h, p->user));
      // The string changes owner here, so only cfg and the pending record are freed below. It is
      // in place before the rights are computed, since VmuSPMachineRights depends on the private
      // user.
      m->privateUser = p->user;
      VmuSPFree(h, p->cfg);
      h->alloc.free(&h->alloc, p);
      LookupTable_Remove(&s->pending, found, &h->alloc);
   }

   // Sessions opened earlier have no entry for the new machine, and without one VmuSP_CheckAccess
   // would refuse them. Each session's entry is published in its own transaction.
   LookupTable_IterStart(&s->sessions);
   while (LookupTable_IterNext(&s->sessions, &i, &v, &h->alloc)) {
      VmuSPSession *sess = (VmuSPSession *)MemAlloc_ToPtr(&h->alloc, v);
      uint32_t rights = VmuSPMachineRights(h, VmuSPStr(h, sess->user), sess->hostRights,
                                           cfgPath, VmuSPStr(h, m->privateUser));
      VmuSPVmRights *vr = PutVmRights(h, sess, pos, rights, true);
      MUST(Vmdb_BeginTransaction(h->ctx));
      MUST(WriteVmRights(h, sess->id, vr));
      MustCommit(h);
   }

   char path[VMDB_PATH_SIZE];
   Str_Snprintf(path, sizeof path, ROOT "vm/#%d/", pos);
   // The machine's values go out in a single transaction, because a subscriber reacts to "cfg" and
   // then reads "vmPath", "listIndex" and "pos" from the same node.
   MUST(Vmdb_BeginTransaction(h->ctx));
   MUST(Vmdb_SetCurrentPath(h->ctx, path));
   if (m->privateUser != 0) {
      MUST(Vmdb_Set(h->ctx, "privateUser", VmuSPStr(h, m->privateUser)));
   }
   MUST(Vmdb_Set(h->ctx, "cfg", cfgPath));
   MUST(Vmdb_Set(h->ctx, "vmPath", vmPath));
   if (regIndex != NULL) {
      MUST(Vmdb_Set(h->ctx, "regIndex", regIndex));
   }
   MUST(Vmdb_Set(h->ctx, "listIndex", listIndex));
   MUST(Vmdb_SetInt(h->ctx, "pos", pos));
   MUST(Vmdb_SetCurrentPath(h->ctx, "/"));
   MustCommit(h);
   Unlock(h);
   return VMDB_S_OK;
}

// Removes a machine on either side. The publisher also drops the sessions' rights and unpublishes
// them; a subscriber hears of those through its "vmList" registration instead. An empty position
// is ignored, so a repeated notification does no harm.
static void
RemoveVMAt(VmuSP *h, int32_t pos)
{
   VmuSPState *s = h->state;
   VmuSPMachine *m = MachineAt(h, pos);
   if (m == NULL) {
      return;
   }
   FreeMachine(h, m);
   LookupTable_Remove(&s->machines, pos, &h->alloc);
   if (s->publisher) {
      int32_t i;
      uint32_t v;
      LookupTable_IterStart(&s->sessions);
      while (LookupTable_IterNext(&s->sessions, &i, &v, &h->alloc)) {
         VmuSPSession *sess = (VmuSPSession *)MemAlloc_ToPtr(&h->alloc, v);
         if (VmuSPFindVmRights(h, sess, pos) != NULL) {
            DropVmRights(h, sess, pos);
            UnsetPublished(h, ROOT "user/#%d/vmList/#%d/", sess->id, pos);
         }
      }
   }
   // The path objects go too, otherwise the removed machine's paths would still resolve, and a
   // later machine given the same position would be reachable through them.
   FreeObjects(h, pos, false);
   if (s->publisher) {
      /* "cfg" first: subscribers follow machines by it. */
      UnsetPublished(h, ROOT "vm/#%d/cfg", pos, 0);
      UnsetPublished(h, ROOT "vm/#%d/", pos, 0);
   }
}

void
VmuSP_RemoveVM(VmdbSecPolicy *handle, const char *cfgPath)
{
   VmuSP *h = H(handle);
   Lock(h);
   Log("SP: Removing VM: %s\n", cfgPath);
   int32_t pos;
   if (VmuSPFindMachine(h, cfgPath, &pos) == NULL) {
      Log("SP: VM removed that was never added: %s\n", cfgPath);
   } else {
      RemoveVMAt(h, pos);
   }
   Unlock(h);
}

// If the machine is not known yet, the request is kept in pending until VmuSP_AddVM picks it up by
// path. The result is 1 in both cases.
int
VmuSP_SetPrivateUser(VmdbSecPolicy *handle, const char *cfgPath, const char *user)
{
   VmuSP *h = H(handle);
   Lock(h);
   int32_t pos;
   VmuSPMachine *m = VmuSPFindMachine(h, cfgPath, &pos);
   if (m != NULL) {
      SetPrivateUserLocked(h, pos, m, user);
   } else {
      VmuSPPending *p = (VmuSPPending *)VmuSPAlloc(h, sizeof *p);
      p->user = VmuSPStrDup(h, user);
      p->cfg = VmuSPStrDup(h, cfgPath);
      int32_t i = LookupTable_Add(&h->state->pending, MemAlloc_ToOffset(&h->alloc, p), &h->alloc);
      Log("SP: Set private user config not found, Saving: %s, %d\n", cfgPath, i);
   }
   Unlock(h);
   return 1;
}

/* Sessions. */

int32_t
VmuSP_CreateSession(VmdbSecPolicy *handle, const char *user, bool local)
{
   VmuSP *h = H(handle);
   VmuSPState *s = h->state;
   ASSERT(s->publisher);
   Lock(h);
   uint32_t hostRights = VmuSPHostRights(h, user);
   // The record needs its id before it exists, so a placeholder of 0 is added just to obtain an
   // index. The slot is then emptied and filled again under the same index with the record's
   // offset, before the lock is released.
   int32_t id = LookupTable_Add(&s->sessions, 0, &h->alloc);
   VmuSPSession *sess = NewSession(h, id, user, hostRights, local);
   LookupTable_Remove(&s->sessions, id, &h->alloc);
   LookupTable_Put(&s->sessions, id, MemAlloc_ToOffset(&h->alloc, sess), &h->alloc);
   Log("SP: New user session for user: %s, pos: %d\n", user, id);

   char path[VMDB_PATH_SIZE];
   Str_Snprintf(path, sizeof path, ROOT "user/#%d/", id);
   // The session's own values and its rights on the present machines go into one transaction, so a
   // subscriber woken by "userId" can read the complete record in LoadSession.
   VmdbResult res = Vmdb_BeginTransaction(h->ctx);
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(h->ctx, path);
   }
   if (res >= 0) {
      res = Vmdb_Set(h->ctx, "username", user);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(h->ctx, "hostRights", (int32_t)hostRights);
   }
   if (res >= 0) {
      res = Vmdb_SetInt(h->ctx, "userId", id);
   }
   if (res >= 0) {
      res = Vmdb_SetBool(h->ctx, "isLocalUser", local);
   }
   Vmdb_SetCurrentPath(h->ctx, "/");
   int32_t i;
   uint32_t v;
   LookupTable_IterStart(&s->machines);
   // Rights are computed and stored even for machines on which they come out as 0. The loop ends
   // at the first failed write, since the transaction is then given up.
   while (res >= 0 && LookupTable_IterNext(&s->machines, &i, &v, &h->alloc)) {
      VmuSPMachine *m = (VmuSPMachine *)MemAlloc_ToPtr(&h->alloc, v);
      uint32_t rights = VmuSPMachineRights(h, user, hostRights, VmuSPStr(h, m->cfg),
                                           VmuSPStr(h, m->privateUser));
      res = WriteVmRights(h, id, PutVmRights(h, sess, i, rights, true));
   }
   if (res >= 0) {
      // Either the whole session is committed or an open transaction is rolled back; the test
      // avoids ending one that was never begun.
      res = Vmdb_EndTransaction(h->ctx, true);
   } else if (!Vmdb_IsOutsideTransaction(h->ctx)) {
      Vmdb_EndTransaction(h->ctx, false);
   }
   if (res < 0) {
      /* Not published: the session must not exist in the tables either. */
      Warning("SP: Failed to publish session %d: %s\n", id, Vmdb_GetErrorText(res));
      FreeSession(h, sess);
      LookupTable_Remove(&s->sessions, id, &h->alloc);
      Unlock(h);
      return -1;
   }
   // Unlocked before the callback, so the function it calls can use the policy from another thread
   // or take its time without blocking access checks.
   Unlock(h);
   if (h->createdFn != NULL) {
      h->createdFn(id, h->createdData);
   }
   return id;
}

// The caller holds the lock. An unknown id is ignored, which LoadSession uses to clear an older
// session before storing a new one. The publisher unsets "userId" ahead of the whole node, because
// that leaf is the one subscribers watch.
static void
DestroySessionLocked(VmuSP *h, int32_t id)
{
   VmuSPSession *sess = VmuSPFindSession(h, id);
   if (sess == NULL) {
      return;
   }
   Log("SP: Deleting user session: %d username: %s\n", id, VmuSPStr(h, sess->user));
   FreeSession(h, sess);
   LookupTable_Remove(&h->state->sessions, id, &h->alloc);
   if (h->state->publisher) {
      UnsetPublished(h, ROOT "user/#%d/userId", id, 0);
      UnsetPublished(h, ROOT "user/#%d/", id, 0);
   }
}

void
VmuSP_DestroySession(VmdbSecPolicy *handle, int32_t sessionId)
{
   VmuSP *h = H(handle);
   // The callback runs before the session is removed and before the lock is taken, so it can still
   // ask for the session's user name. A subscriber does not call it.
   if (h->state->publisher && h->destroyedFn != NULL &&
       LookupTable_Contains(&h->state->sessions, sessionId, &h->alloc)) {
      h->destroyedFn(sessionId, h->destroyedData);
   }
   Lock(h);
   DestroySessionLocked(h, sessionId);
   Unlock(h);
}

// Returns the ids of sessions with read rights on the machine, administrators after the others.
// For an unknown machine the result is NULL with *count 0; for a known one without readers it is
// an allocated array with *count 0. The caller frees the array.
int32_t *
VmuSP_ListVMReaders(VmdbSecPolicy *handle, const char *cfgPath, int32_t *count)
{
   VmuSP *h = H(handle);
   Lock(h);
   int32_t pos;
   int32_t *ids = NULL;
   *count = 0;
   if (VmuSPFindMachine(h, cfgPath, &pos) != NULL) {
      LookupTable *t = &h->state->sessions;
      ids = (int32_t *)Util_SafeCalloc(LookupTable_Size(t) + 1, sizeof *ids);
      for (int pass = 0; pass < 2; pass++) {   // administrators last
         int32_t i;
         uint32_t v;
         LookupTable_IterStart(t);
         while (LookupTable_IterNext(t, &i, &v, &h->alloc)) {
            VmuSPSession *sess = (VmuSPSession *)MemAlloc_ToPtr(&h->alloc, v);
            bool admin = (sess->hostRights & VMUSP_HOST_ADMIN) != 0;
            VmuSPVmRights *vr = VmuSPFindVmRights(h, sess, pos);
            // The first pass takes sessions where admin is false, the second those where it is
            // true, so a session is listed at most once.
            if (admin == (pass == 1) && vr != NULL && (vr->rights & VMUSP_VM_READ) != 0) {
               ids[(*count)++] = i;
            }
         }
      }
   }
   Unlock(h);
   return ids;
}

// Returns duplicated configuration paths of the machines the session may read. The caller frees
// each string and the list; NULL means the session does not exist.
char **
VmuSP_ListUserVMs(VmdbSecPolicy *handle, int32_t sessionId, int32_t *count)
{
   VmuSP *h = H(handle);
   Lock(h);
   *count = 0;
   char **list = NULL;
   VmuSPSession *sess = VmuSPFindSession(h, sessionId);
   if (sess != NULL) {
      LookupTable *t = &h->state->machines;
      list = (char **)Util_SafeCalloc(LookupTable_Size(t) + 1, sizeof *list);
      int32_t i;
      uint32_t v;
      LookupTable_IterStart(t);
      while (LookupTable_IterNext(t, &i, &v, &h->alloc)) {
         VmuSPVmRights *vr = VmuSPFindVmRights(h, sess, i);
         if (vr != NULL && (vr->rights & VMUSP_VM_READ) != 0) {
            list[(*count)++] = UTIL_STRDUP(VmuSPStr(h, ((VmuSPMachine *)MemAlloc_ToPtr(
                                                           &h->alloc, v))->cfg));
         }
      }
   }
   Unlock(h);
   return list;
}

/* Subscribers: loading the published tree. */

namespace {

char *
ReadStr(VmuSP *h, const char *path, VmdbResult *res)
{
   char *value = NULL;
   // Does nothing once *res holds an error, so callers can chain several reads and test the result
   // a single time. The string returned is the caller's to free.
   if (*res >= 0) {
      *res = Vmdb_AllocGet(h->ctx, NULL, path, &value);
   }
   return *res >= 0 ? value : NULL;
}

/* Loads the machine whose node is `node` ("/access/vmuser/vm/#n/"). */
VmdbResult
LoadMachine(VmuSP *h, const char *node)
{
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(h->ctx, saved);
   VmdbResult res = Vmdb_SetCurrentPath(h->ctx, node);
   char *cfg = ReadStr(h, "cfg", &res);
   char *vmPath = ReadStr(h, "vmPath", &res);
   char *listIndex = ReadStr(h, "listIndex", &res);
   char *privateUser = NULL;
   char *regIndex = NULL;
   // These two values are published only when present, so their absence is not an error, unlike
   // that of "cfg", "vmPath" or "listIndex".
   if (res >= 0 && Vmdb_IsSet(h->ctx, "privateUser") == VMDB_S_OK) {
      privateUser = ReadStr(h, "privateUser", &res);
   }
   if (res >= 0 && Vmdb_IsSet(h->ctx, "regIndex") == VMDB_S_OK) {
      regIndex = ReadStr(h, "regIndex", &res);
   }
   int32_t pos = -1;
   if (res >= 0) {
      res = Vmdb_GetInt(h->ctx, "pos", &pos);
   }
   // A machine that arrives before the host id is refused here, because AddMachineObjects would
   // stop on its assertion.
   if (res >= 0 && (pos < 0 || h->state->hostId == 0)) {
      res = VMDB_E_INVALID_ARG;
   }
   if (res >= 0) {
      // A machine already at this position is removed with its path objects first, so that loading
      // the same node twice replaces it instead of leaking the old record.
      if (MachineAt(h, pos) != NULL) {
         RemoveVMAt(h, pos);
      }
      VmuSPMachine *m = (VmuSPMachine *)VmuSPAlloc(h, sizeof *m);
      m->cfg = VmuSPStrDup(h, cfg);
      m->privateUser = VmuSPStrDup(h, privateUser);
      m->vmPath = VmuSPStrDup(h, vmPath);
      m->regIndex = VmuSPStrDup(h, regIndex);
      m->listIndex = VmuSPStrDup(h, listIndex);
      // Stored under the publisher's position, not at a fresh index, because the sessions' rights
      // entries refer to machines by that number.
      LookupTable_Put(&h->state->machines, pos, MemAlloc_ToOffset(&h->alloc, m), &h->alloc);
      AddMachineObjects(h, pos, m);
   }
   free(cfg);
   free(vmPath);
   free(listIndex);
   free(privateUser);
   free(regIndex);
   Vmdb_SetCurrentPath(h->ctx, saved);
   if (res < 0) {
      Warning("SP: Failed to load VM: %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

// node ends in "/", since the value names are appended directly. Nothing is stored unless the
// three values could be read and the position is not negative, so a failed load leaves an earlier
// entry as it was.
VmdbResult
LoadVmRights(VmuSP *h, VmuSPSession *sess, const char *node)
{
   char path[VMDB_PATH_SIZE];
   int32_t pos = -1, rights = 0;
   bool getsAdmin = false;
   Str_Snprintf(path, sizeof path, "%spos", node);
   VmdbResult res = Vmdb_GetInt(h->ctx, path, &pos);
   if (res >= 0) {
      Str_Snprintf(path, sizeof path, "%svmRights", node);
      res = Vmdb_GetInt(h->ctx, path, &rights);
   }
   if (res >= 0) {
      Str_Snprintf(path, sizeof path, "%sgetsAdmin", node);
      res = Vmdb_GetBool(h->ctx, path, &getsAdmin);
   }
   if (res >= 0 && pos < 0) {
      res = VMDB_E_INVALID_ARG;
   }
   if (res >= 0) {
      PutVmRights(h, sess, pos, (uint32_t)rights, getsAdmin);
   }
   return res;
}

VmdbResult
LoadSession(VmuSP *h, const char *node)
{
   char path[VMDB_PATH_SIZE];
   VmdbResult res = VMDB_S_OK;
   Str_Snprintf(path, sizeof path, "%susername", node);
   char *user = ReadStr(h, path, &res);
   int32_t hostRights = 0, id = -1;
   bool local = false;
   if (res >= 0) {
      Str_Snprintf(path, sizeof path, "%shostRights", node);
      res = Vmdb_GetInt(h->ctx, path, &hostRights);
   }
   if (res >= 0) {
      Str_Snprintf(path, sizeof path, "%suserId", node);
      res = Vmdb_GetInt(h->ctx, path, &id);
   }
   if (res >= 0) {
      Str_Snprintf(path, sizeof path, "%sisLocalUser", node);
      res = Vmdb_GetBool(h->ctx, path, &local);
   }
   if (res >= 0 && id < 0) {
      res = VMDB_E_INVALID_ARG;
   }
   if (res >= 0) {
      // Clears an older session with this id, then stores the new one under the publisher's id,
      // which is the number access checks receive as text.
      DestroySessionLocked(h, id);
      VmuSPSession *sess = NewSession(h, id, user, (uint32_t)hostRights, local);
      LookupTable_Put(&h->state->sessions, id, MemAlloc_ToOffset(&h->alloc, sess), &h->alloc);
      Log("SP: New user session for user: %s, pos: %d\n", user, id);
      /* Walk vmList elements by index. */
      char cur[VMDB_PATH_SIZE], out[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
      char saved[VMDB_PATH_SIZE];
      Vmdb_GetCurrentPath(h->ctx, saved);
      Vmdb_SetCurrentPath(h->ctx, "/");
      // Starts from the bare "#" element and moves from sibling to sibling. Results come back
      // relative to the root, so "/" is put in front before each one becomes the next starting
      // point.
      Str_Snprintf(cur, sizeof cur, "%svmList/#/", node);
      while (res >= 0 && Vmdb_GetNextSibling(h->ctx, cur, out) == VMDB_S_OK) {
         Str_Snprintf(elem, sizeof elem, "/%s", out);
         Str_Strcpy(cur, elem, sizeof cur);
         // Guards against siblings that are not elements of the rights list, which are stepped
         // over.
         if (strstr(elem, "/vmList/#") != NULL) {
            res = LoadVmRights(h, sess, elem);
         }
      }
      Vmdb_SetCurrentPath(h->ctx, saved);
   }
   free(user);
   if (res < 0) {
      Warning("SP: Failed to create session from vmdb: %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

// Calls fn for each element of a published array, for example "/access/vmuser/vm/#3/" when started
// from "vm/#/" below ROOT. The result of fn is ignored, so one unreadable element does not end the
// walk.
void
ForEachPublished(VmuSP *h, const char *array, VmdbResult (*fn)(VmuSP *, const char *))
{
   char cur[VMDB_PATH_SIZE], out[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
   char saved[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(h->ctx, saved);
   Vmdb_SetCurrentPath(h->ctx, "/");
   Str_Strcpy(cur, array, sizeof cur);
   while (Vmdb_GetNextSibling(h->ctx, cur, out) == VMDB_S_OK) {
      Str_Snprintf(elem, sizeof elem, "/%s", out);
      Str_Strcpy(cur, elem, sizeof cur);
      fn(h, elem);
      // fn may have moved the current path, and the next sibling is expected relative to "/".
      Vmdb_SetCurrentPath(h->ctx, "/");
   }
   Vmdb_SetCurrentPath(h->ctx, saved);
}

}  // namespace

// Fills a subscriber's tables from the tree once; later changes come through the callbacks. The
// order matters: the host id first, because LoadMachine refuses to work without it, then machines,
// then sessions with their rights.
void
VmuSP_LoadAccessRules(VmdbSecPolicy *handle)
{
   VmuSP *h = H(handle);
   ASSERT(!h->state->publisher);
   Lock(h);
   VmdbResult res = VMDB_S_OK;
   if (Vmdb_IsSet(h->ctx, ROOT "hostId") == VMDB_S_OK) {
      char *hostId = ReadStr(h, ROOT "hostId", &res);
      if (hostId != NULL) {
         VmuSP_SetHostId(handle, hostId);
         free(hostId);
      }
   }
   if (res >= 0 && Vmdb_IsSet(h->ctx, ROOT "zpruser") == VMDB_S_OK) {
      char *name = ReadStr(h, ROOT "zpruser", &res);
      if (name != NULL) {
         // Written straight into the state, which is enough here, since a subscriber has nothing
         // to publish.
         VmuSPFree(h, h->state->mgmtUser);
         h->state->mgmtUser = VmuSPStrDup(h, name);
         free(name);
      }
   }
   if (res < 0) {
      Warning("SP: Failed to load access rules: %s\n", Vmdb_GetErrorText(res));
   } else {
      /* A machine or session the publisher wrote badly is skipped, not fatal. */
      ForEachPublished(h, ROOT "vm/#/", LoadMachine);
      ForEachPublished(h, ROOT "user/#/", LoadSession);
      Log("SP: Access rules loaded\n");
   }
   Unlock(h);
}

/* Change callbacks and the publisher's session commands. */

namespace {

// Reports the outcome of a command to whoever waits on it. Success sets "status" to "done";
// failure sets it to "error" and adds the code and text below it in the same transaction, so a
// waiting reader sees them together. If this fails, it is logged and the open transaction is
// rolled back.
void
SetStatus(VmuSP *h, const char *instance, VmdbResult code, const char *text)
{
   VmdbResult res = Vmdb_BeginTransaction(h->ctx);
   char path[VMDB_PATH_SIZE];
   if (res >= 0 && code >= 0) {
      Str_Snprintf(path, sizeof path, "%sstatus", instance);
      res = Vmdb_Set(h->ctx, path, "done");
   } else if (res >= 0) {
      Str_Snprintf(path, sizeof path, "%sstatus", instance);
      res = Vmdb_Set(h->ctx, path, "error");
      if (res >= 0) {
         Str_Snprintf(path, sizeof path, "%sstatus/error/errCode", instance);
         res = Vmdb_SetInt(h->ctx, path, code);
      }
      if (res >= 0) {
         Str_Snprintf(path, sizeof path, "%sstatus/error/errMsg", instance);
         res = Vmdb_Set(h->ctx, path, text);
      }
   }
   if (res >= 0) {
      Vmdb_LocalArrayUnset(h->ctx, instance, false);
      res = Vmdb_EndTransaction(h->ctx, true);
   }
   if (res < 0) {
      Warning("SP: SetStatus failed. VMDB error = %s.\n", Vmdb_GetErrorText(res));
      if (!Vmdb_IsOutsideTransaction(h->ctx)) {
         Vmdb_EndTransaction(h->ctx, false);
      }
   }
}

// Reads the credentials, removes the password from the tree, authenticates, creates the session
// and writes its id to "out/id". ServeCommand sets the status only after this returns, so a caller
// that sees "done" can already read the id.
VmdbResult
ServeCreateSession(VmuSP *h, const char *instance)
{
   char path[VMDB_PATH_SIZE];
   char user[VMDB_PATH_SIZE];
   Str_Snprintf(path, sizeof path, "%sop/createSession/in/username", instance);
   if (Vmdb_Get(h->ctx, path, user, sizeof user) < 0 || user[0] == '\0') {
      return VMDB_E_INVALID_ARG;
   }
   /* The password leaves the tree as soon as it has been read. */
   char *passwd = NULL;
   Str_Snprintf(path, sizeof path, "%sop/createSession/in/passwd", instance);
   Vmdb_AllocGet(h->ctx, NULL, path, &passwd);
   // Removed in its own transaction before authentication starts, so the removal does not depend
   // on how the rest of the command turns out.
   if (Vmdb_BeginTransaction(h->ctx) >= 0) {
      Vmdb_Unset(h->ctx, path);
      if (Vmdb_EndTransaction(h->ctx, true) < 0 && !Vmdb_IsOutsideTransaction(h->ctx)) {
         Vmdb_EndTransaction(h->ctx, false);
      }
   }
   VmuSPHostOps ops = VmuSPHostOpsGet();
   // A missing password is a refusal without asking the host operation.
   bool ok = passwd != NULL && ops.Authenticate(ops.data, user, passwd);
   if (passwd != NULL) {
      // explicit_bzero is used because a plain memset just before free may be dropped by the
      // compiler. The length is taken while the text is still there.
      explicit_bzero(passwd, strlen(passwd));
      free(passwd);
   }
   if (!ok) {
      Log("SP: Session refused for user: %s\n", user);
      return VMDB_E_ACCESS;
   }
   int32_t id = VmuSP_CreateSession(&h->base, user, false);
   if (id < 0) {
      return VMDB_E_FAIL;
   }
   Str_Snprintf(path, sizeof path, "%sop/createSession/out/id", instance);
   VmdbResult res = Vmdb_BeginTransaction(h->ctx);
   if (res >= 0) {
      res = Vmdb_SetInt(h->ctx, path, id);
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(h->ctx, true);
   }
   if (res < 0) {
      if (!Vmdb_IsOutsideTransaction(h->ctx)) {
         Vmdb_EndTransaction(h->ctx, false);
      }
      VmuSP_DestroySession(&h->base, id);   // nobody learns its id
   }
   return res;
}

void
ServeCommand(VmuSP *h, const VmdbTuple *t)
{
   if (t->action != VMDB_ACTION_SET || t->value == NULL || t->path == NULL) {
      return;
   }
   const char *op = strstr(t->path, "/op/");
   // Only the operation node itself starts a command. For "/access/vmuser/cmd/##5/op/" nothing
   // follows "/op/", while a path such as ".../op/createSession/in/username" continues and is
   // skipped; otherwise each argument would trigger the command again.
   if (op == NULL || op[4] != '\0') {
      return;
   }
   char instance[VMDB_PATH_SIZE];
   // Keeps the path up to and including the "/" before "op", here "/access/vmuser/cmd/##5/", to
   // which the argument and status names are appended.
   Str_Snprintf(instance, sizeof instance, "%.*s", (int)(op + 1 - t->path), t->path);
   VmdbResult res;
   if (strcmp(t->value, "createSession") == 0) {
      res = ServeCreateSession(h, instance);
   } else if (strcmp(t->value, "destroySession") == 0) {
      char path[VMDB_PATH_SIZE];
      int32_t id = -1;
      Str_Snprintf(path, sizeof path, "%sop/destroySession/in/id", instance);
      res = Vmdb_GetInt(h->ctx, path, &id);
      if (res >= 0 && id < 0) {
         res = VMDB_E_INVALID_ARG;
      }
      if (res >= 0) {
         VmuSP_DestroySession(&h->base, id);
      }
   } else {
      // An unknown operation returns without a status, so nothing is written back for it.
      return;
   }
   SetStatus(h, instance, res, res < 0 ? Vmdb_GetErrorText(res) : "");
}

// Applies one published change to a subscriber's tables; Dispatch holds the lock around it. The
// element numbers come from the changed path, and a path without usable numbers is passed over.
void
OnChange(VmuSP *h, uintptr_t code, const VmdbTuple *t)
{
   bool set = t->action == VMDB_ACTION_SET;
   int32_t session, machine;
   char node[VMDB_PATH_SIZE];
   switch (code) {
   case REG_HOSTID:
      if (set && t->value != NULL) {
         Log("SP: Publisher sec policy set host id to : %s\n", t->value);
      }
      break;
   case REG_ZPRUSER:
      if (set && t->value != NULL) {
         VmuSPFree(h, h->state->mgmtUser);
         h->state->mgmtUser = VmuSPStrDup(h, t->value);
      }
      break;
   case REG_PRIVATE:
      if (IdAfter(t->path, "/vm/#", &machine) && MachineAt(h, machine) != NULL) {
         VmuSPMachine *m = MachineAt(h, machine);
         VmuSPFree(h, m->privateUser);
         // An unset passes NULL, which stores offset 0 and so clears the private user.
         m->privateUser = VmuSPStrDup(h, set ? t->value : NULL);
      } else {
         Warning("SP: Failed to change VM private user: %s\n", t->path);
      }
      break;
   case REG_CFG:
      if (!IdAfter(t->path, "/vm/#", &machine)) {
         break;
      }
      if (set) {
         Str_Snprintf(node, sizeof node, ROOT "vm/#%d/", machine);
         LoadMachine(h, node);
      } else {
         RemoveVMAt(h, machine);
      }
      break;
   case REG_USERID:
      if (!IdAfter(t->path, "/user/#", &session)) {
         break;
      }
      if (set) {
         Str_Snprintf(node, sizeof node, ROOT "user/#%d/", session);
         LoadSession(h, node);
      } else {
         DestroySessionLocked(h, session);
      }
      break;
   case REG_VMLIST:
      if (!IdAfter(t->path, "/user/#", &session) || !IdAfter(t->path, "/vmList/#", &machine)) {
         break;
      }
      if (set) {
         Log("SP: Received set for user-vm rights: %d, %d\n", session, machine);
         VmuSPSession *sess = VmuSPFindSession(h, session);
         // A rights entry may be reported before its session is known here. It can be skipped
         // then, because LoadSession reads the session's whole "vmList" itself.
         if (sess != NULL) {
            Str_Snprintf(node, sizeof node, ROOT "user/#%d/vmList/#%d/", session, machine);
            if (LoadVmRights(h, sess, node) >= 0) {
               Log("SP: Added user vm combo: %d, %d\n", session, machine);
            }
         }
      } else {
         Log("SP: Received unset for user-vm rights: %d, %d\n", session, machine);
         VmuSPSession *sess = VmuSPFindSession(h, session);
         if (sess != NULL && VmuSPFindVmRights(h, sess, machine) != NULL) {
            Log("SP: Fetching user id: %d\n", session);
            DropVmRights(h, sess, machine);
            Log("SP: Deleted user vm combo: %d, %d\n", session, machine);
         }
      }
      break;
   default:
      break;
   }
}

// Receives the list of changes for one registration and handles them in order. Commands are served
// without the lock, because VmuSP_CreateSession and VmuSP_DestroySession lock for themselves and
// run their callbacks unlocked; mirrored changes are applied under it.
void
Dispatch(uintptr_t callbackData, uintptr_t registrationData, VmdbTuple *changes)
{
   VmuSP *h = (VmuSP *)callbackData;
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (registrationData == REG_CMD) {
         ServeCommand(h, t);
      } else {
         Lock(h);
         OnChange(h, registrationData, t);
         Unlock(h);
      }
   }
}

double
Now(void)
{
   struct timespec ts;
   // The monotonic clock is used because deadlines must not shift when the system time is changed.
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* Issues a session command on a clone of the handle's context; the clone
 * is left in the instance for the caller, or NULL on failure. */
VmdbCtx *
IssueCommand(VmuSP *h, const char *op, const char *user, const char *passwd, int32_t id)
{
   VmdbCtx *c = NULL;
   VmdbResult res = Vmdb_CloneCtx(h->ctx, 0, &c);
   char rel[VMDB_PATH_SIZE];
   if (res >= 0) {
      res = Vmdb_SetCurrentPath(c, "/");
   }
   // The new element, its operation and its arguments are committed together, so the publisher
   // finds the arguments in place when it is told about "op".
   if (res >= 0) {
      res = Vmdb_BeginTransaction(c);
   }
   if (res >= 0) {
      res = Vmdb_NewArrayIndex(c, ROOT "cmd/##", rel);
   }
   if (res >= 0) {
      // The new index comes back relative to "/", so it is made absolute and becomes the clone's
      // current path. Callers can then read "status" and "op/..." by relative names.
      char abs[VMDB_PATH_SIZE];
      Str_Snprintf(abs, sizeof abs, "/%s", rel);
      res = Vmdb_SetCurrentPath(c, abs);
   }
   if (res >= 0) {
      res = Vmdb_Set(c, "op", op);
   }
   if (res >= 0 && user != NULL) {
      res = Vmdb_Set(c, "op/createSession/in/username", user);
   }
   if (res >= 0 && passwd != NULL) {
      res = Vmdb_Set(c, "op/createSession/in/passwd", passwd);
   }
   // A null user marks a destroySession command, the only one that needs an id. That is why
   // VmuSP_CreateRemoteSession replaces null credentials by empty strings.
   if (res >= 0 && user == NULL) {
      res = Vmdb_SetInt(c, "op/destroySession/in/id", id);
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(c, true);
   }
   if (res < 0) {
      Warning("SP: Failed with error code: %s\n", Vmdb_GetErrorText(res));
      if (c != NULL) {
         Vmdb_FreeCtx(c);
      }
      return NULL;
   }
   return c;
}

}  // namespace

// Writes a createSession command and blocks until the publisher reports "done" or "error", for at
// most about 300 seconds. The result is the new id, or -1 for a refusal, a timeout or a command
// that could not be issued.
int32_t
VmuSP_CreateRemoteSession(VmdbSecPolicy *handle, const char *user, const char *password)
{
   VmuSP *h = H(handle);
   ASSERT(!h->state->publisher);
   VmdbCtx *c = IssueCommand(h, "createSession", user != NULL ? user : "",
                             password != NULL ? password : "", -1);
   if (c == NULL) {
      return -1;
   }
   // The limit is compared between wait steps, so one long call of waitFn can overrun it.
   double deadline = Now() + 300.0;
   VmdbResult res = VMDB_S_OK;
   int32_t id = -1;
   char status[32];
   for (;;) {
      if (Vmdb_Get(c, "status", status, sizeof status) >= 0 &&
          (strcmp(status, "done") == 0 || strcmp(status, "error") == 0)) {
         break;
      }
      if (Now() > deadline) {
         Log("SP: Cmd timed out: %u\n", 300000000u);
         res = VMDB_E_TIMEOUT;
         break;
      }
      h->waitFn(c);
   }
   // After a timeout res is already negative, so the status text, which may never have been read,
   // is not looked at.
   if (res >= 0 && strcmp(status, "error") == 0) {
      Log("SP: Cmd failed\n");
      res = VMDB_S_FALSE;
   }
   // The comparison is with VMDB_S_OK exactly, so the VMDB_S_FALSE set for a failed command does
   // not pass. The id must also be present and not negative.
   if (res == VMDB_S_OK && Vmdb_IsSet(c, "op/createSession/out/id") == VMDB_S_OK &&
       Vmdb_GetInt(c, "op/createSession/out/id", &id) >= 0 && id >= 0) {
      Log("SP: Created new remote session: %d\n", id);
   } else {
      id = -1;
      Log("SP: Create remote session failed\n");
   }
   /* Whatever became of the command, its password does not stay behind. */
   if (Vmdb_BeginTransaction(c) >= 0) {
      Vmdb_Unset(c, "op/createSession/in/passwd");
      if (Vmdb_EndTransaction(c, true) < 0 && !Vmdb_IsOutsideTransaction(c)) {
         Vmdb_EndTransaction(c, false);
      }
   }
   Vmdb_FreeCtx(c);
   return id;
}

// true means that the command was committed, not that the session is gone; nothing here waits for
// the publisher's status.
bool
VmuSP_DestroyRemoteSession(VmdbSecPolicy *handle, int32_t sessionId)
{
   VmuSP *h = H(handle);
   ASSERT(!h->state->publisher);
   VmdbCtx *c = IssueCommand(h, "destroySession", NULL, NULL, sessionId);
   if (c == NULL) {
      return false;
   }
   Vmdb_FreeCtx(c);
   return true;
}

// Connects the handle to a poll loop and registers the paths of its role: the command node for the
// publisher, the mirrored leaves for a subscriber. A failure ends in Panic. VmuSP_LoadAccessRules
// is separate, so registering alone does not load what was already published.
VmdbResult
VmuSP_PollRegister(VmdbSecPolicy *handle, VmdbPoll *poll)
{
   VmuSP *h = H(handle);
   VmdbResult res = Vmdb_PollRegister(h->ctx, poll);
   const Registration *regs = h->state->publisher ? kPublisherRegs : kSubscriberRegs;
   size_t n = h->state->publisher ? ARRAYSIZE(kPublisherRegs) : ARRAYSIZE(kSubscriberRegs);
   for (size_t i = 0; i < n && res >= 0; i++) {
      res = Vmdb_RegisterCallback(h->ctx, regs[i].path, VMDB_CB_CHANGES, regs[i].code);
   }
   if (res < 0) {
      Panic("SP: Failed to register with poll loop: %s\n", Vmdb_GetErrorText(res));
   }
   h->poll = poll;
   Log("SP: Registered with poll loop\n");
   return res;
}

// Undoes the registration in reverse, callbacks first and the poll loop last. The role must be the
// same as at registration, since the list of paths is chosen by it again.
void
VmuSP_PollUnregister(VmdbSecPolicy *handle)
{
   VmuSP *h = H(handle);
   const Registration *regs = h->state->publisher ? kPublisherRegs : kSubscriberRegs;
   size_t n = h->state->publisher ? ARRAYSIZE(kPublisherRegs) : ARRAYSIZE(kSubscriberRegs);
   for (size_t i = 0; i < n; i++) {
      Vmdb_UnregisterCallback(h->ctx, regs[i].path, regs[i].code);
   }
   Vmdb_PollUnregister(h->ctx);
   h->poll = NULL;
   Log("SP: Unregistered from the poll loop\n");
}

void
VmuSP_FireCallbacks(VmdbSecPolicy *handle)
{
   Vmdb_FireCallbacks(H(handle)->ctx);
}
