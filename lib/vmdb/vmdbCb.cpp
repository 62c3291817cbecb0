/*
 * vmdbCb.cpp --
 *
 *    Change callbacks: registrations, the callback tree, recording changes
 *    at commit time and delivering them on the owner's poll loop; and the
 *    hooks through which the core wakes contexts via the wait-queue pool.
 *
 *    Everything a committing thread touches (callbacks, change lists, the
 *    tree and its pair lists, registrations) lies in database memory and
 *    links by offset, because the committer may be another process sharing
 *    the memory map.  The per-attachment tree record and pool record are
 *    process memory hung on the attachment.
 */

#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "hstAA.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbCb.h"
#include "vmdbInt.h"
#include "wqPool.h"

// Delivers database changes to the contexts that registered for them. Registering stores a
// callback and hangs it in a path tree as well as on its context's list; a commit then looks up
// each changed path, marks the matching callbacks and contexts pending and, where asked, records
// the change per callback. A wake through the wait pool leads to a dispatch pass, which walks the
// context's list and calls out with the database lock released. Because callbacks may unregister
// or free the context meanwhile, removals are only marked during a pass and swept when the
// outermost one ends.
typedef struct VmdbCallback {
   VmdbU64 regData;
   uint32_t flags;
   uint8_t completion;
   uint8_t pending;
   MemOffset changes;   // RbtStr body: path -> VmdbChange, or 0
   uint8_t removed;
} VmdbCallback;

// One recorded change, stored under its path in a callback's list. The value is an offset to a
// separately allocated string, with 0 for no value, so freeing a change takes two frees.
typedef struct VmdbChange {
   uint32_t action;
   MemOffset value;
   VmdbU64 generation;
   VmdbU64 ownerData;
   int32_t result;
} VmdbChange;

// Ties one callback to one path of one context. It is reachable in two ways, through the context's
// singly linked list and through a pair in the callback tree, and both links have to go before its
// memory is freed.
typedef struct VmdbRegistration {
   MemOffset callback;
   MemOffset path;
   uint32_t pathLen;
   MemOffset next;
   MemOffset ctx;   // VmdbCtxState
} VmdbRegistration;

// Element of the list a tree node holds as its value, one for each registration on that path. The
// context offset is copied from the registration, so a commit can reach the context's state
// directly.
typedef struct VmdbCbPair {
   MemOffset next;
   MemOffset reg;
   MemOffset ctx;
} VmdbCbPair;

// Turns a stored offset into a typed pointer valid in this process only. Store offsets in database
// memory, never the pointer.
template <typename T>
static inline T *
Ptr(VmdbDb *db, MemOffset off)
{
   return (T *)VmdbPtr(db, off);
}

/* Change lists: a tree record made on the spot over the stored body. */

static void
FreeChange(RbtStr *tree, MemValue value)
{
   // Frees the value string first, because its offset is read from the change that is freed next.
   VmdbChange *c = (VmdbChange *)MemAlloc_ToPtr(&tree->alloc, (MemOffset)value);
   if (c != NULL) {
      tree->alloc.free(&tree->alloc, MemAlloc_ToPtr(&tree->alloc, c->value));
      tree->alloc.free(&tree->alloc, c);
   }
}

// Returns the tree record by value: only the body offset is stored in the callback, while the
// allocator and the free function belong to this process and are filled in on each use. The
// callback must have a list, that is, a nonzero offset in changes.
static RbtStr
ChangeList(VmdbDb *db, VmdbCallback *cb)
{
   RbtStr t;
   memset(&t, 0, sizeof t);
   t.alloc = db->alloc;
   t.freeFn2 = FreeChange;
   t.body = Ptr<RbtStrBody>(db, cb->changes);
   return t;
}

static uint32_t
ChangeCount(VmdbDb *db, VmdbCallback *cb)
{
   // Callbacks registered without VMDB_CB_CHANGES have no list, so they count as zero and
   // ChangeList is not called for them.
   if (cb->changes == 0) {
      return 0;
   }
   RbtStr t = ChangeList(db, cb);
   return RbtStr_Count(&t);
}

static void
FreeCallback(VmdbDb *db, VmdbCallback *cb)
{
   if (cb->changes != 0) {
      // Destroying the list must precede freeing the callback, which holds the only offset to the
      // list's body.
      RbtStr t = ChangeList(db, cb);
      RbtStr_Destroy(&t);
   }
   VmdbMem_Free(db, cb);
}

/* The callback tree's value functions: a value is a list of pairs. */

static void
FreePairs(HsTree *tree, uintptr_t value)
{
   for (MemOffset o = (MemOffset)value; o != 0;) {
      VmdbCbPair *p = (VmdbCbPair *)MemAlloc_ToPtr(&tree->alloc, o);
      // The next offset is read before the pair is freed.
      o = p->next;
      tree->alloc.free(&tree->alloc, p);
   }
}

// Copies a pair list in the same order by appending through a tail link. The copies refer to the
// same registrations; only the pairs are duplicated. If an allocation fails, the part built so far
// is freed and the caller's output is left unset.
static bool
CopyPairs(HsTree *tree, uintptr_t value, uintptr_t *copy)
{
   MemOffset head = 0;
   MemOffset *tail = &head;
   for (MemOffset o = (MemOffset)value; o != 0;) {
      VmdbCbPair *p = (VmdbCbPair *)MemAlloc_ToPtr(&tree->alloc, o);
      VmdbCbPair *c = (VmdbCbPair *)tree->alloc.zalloc(&tree->alloc, 1, sizeof *c);
      if (c == NULL) {
         FreePairs(tree, head);
         return false;
      }
      c->reg = p->reg;
      c->ctx = p->ctx;
      *tail = MemAlloc_ToOffset(&tree->alloc, c);
      tail = &c->next;
      o = p->next;
   }
   *copy = head;
   return true;
}

// Puts a new pair at the front of the node's list, where item is the offset of a registration. The
// registration's ctx must be set before it is added to the tree, since it is copied here.
static bool
AddPair(HsTree *tree, uintptr_t value, uintptr_t item, uintptr_t *newValue)
{
   VmdbCbPair *c = (VmdbCbPair *)tree->alloc.zalloc(&tree->alloc, 1, sizeof *c);
   if (c == NULL) {
      return false;
   }
   VmdbRegistration *r = (VmdbRegistration *)MemAlloc_ToPtr(&tree->alloc, (MemOffset)item);
   c->reg = (MemOffset)item;
   c->ctx = r->ctx;
   c->next = (MemOffset)value;
   *newValue = MemAlloc_ToOffset(&tree->alloc, c);
   return true;
}

// Unlinks the pair whose registration offset equals item. Walking by link rather than by node lets
// the head be removed like any other element; taking out the last pair gives a new value of 0.
// When nothing matches it returns false and leaves the list as it was.
static bool
RemovePair(HsTree *tree, uintptr_t value, uintptr_t item, uintptr_t *newValue)
{
   MemOffset head = (MemOffset)value;
   for (MemOffset *link = &head; *link != 0;) {
      VmdbCbPair *p = (VmdbCbPair *)MemAlloc_ToPtr(&tree->alloc, *link);
      if (p->reg == (MemOffset)item) {
         *link = p->next;
         tree->alloc.free(&tree->alloc, p);
         *newValue = head;
         return true;
      }
      link = &p->next;
   }
   return false;
}

/* The attachment's record over the shared tree; under the lock. */
static HsTree *
CbTree(VmdbDb *db)
{
   if (db->cbTree != NULL) {
      return db->cbTree;
   }
   HsTree *t = (HsTree *)calloc(1, sizeof *t);
   if (t == NULL) {
      return NULL;
   }
   // A zero offset means no attachment has created the tree yet, so this one does and publishes
   // the body's offset in shared memory. Otherwise only a local record is attached to the existing
   // body.
   if (db->shared->callbacks == 0) {
      t->alloc = db->alloc;
      if (!HsTree_Create(t, '/', 0, 4, 4)) {
         free(t);
         return NULL;
      }
      db->shared->callbacks = HsTree_BodyOffset(t);
   } else {
      HsTree_Attach(t, &db->alloc, db->shared->callbacks);
   }
   // Function addresses hold only within one process, so they are set in the local record after
   // either branch and not kept in the shared body.
   HsTree_SetFreeFn2(t, FreePairs);
   t->copyValue = CopyPairs;
   t->addItem = AddPair;
   t->removeItem = RemovePair;
   db->cbTree = t;
   return t;
}

// Returns this attachment's wait pool, making it on first use. The shared part is initialized only
// if no offset was published before, and its offset is published only after initialization
// succeeded; on failure the local record is detached and NULL returned, so a later call tries
// again. Callers here hold the database lock, which keeps two of them from both creating it.
WQPool *
VmdbDbWaitPool(VmdbDb *db)
{
   if (db->wqPool != NULL) {
      return db->wqPool;
   }
   WQPoolShared *shared = Ptr<WQPoolShared>(db, db->shared->waitPool);
   WQPool *p = WQPoolAttach(&db->alloc, db->attachNo, shared);
   if (p == NULL) {
      return NULL;
   }
   if (shared == NULL) {
      if (WQPool_Init(p, VmdbStr(db, db->shared->name)) < 0) {
         WQPoolDetach(p);
         return NULL;
      }
      db->shared->waitPool = VmdbOff(db, WQPoolGetShared(p));
   }
   db->wqPool = p;
   return p;
}

/* Registering. */

static uint32_t
CountComponents(const char *path)
{
   // Counts the slashes after the leading one: "/a" gives 0, "/a/b/c" gives 2 and "/a/b/" also 2.
   // The scan starts at the second character, so the path must not be empty.
   uint32_t n = 0;
   for (const char *p = path + 1; *p != '\0'; p++) {
      if (*p == '/') {
         n++;
      }
   }
   return n;
}

// Frees the callback with its changes, then the path string, then the registration itself. The
// caller must already have read the next offset, and taken the registration out of the tree.
static void
FreeRegistration(VmdbDb *db, VmdbRegistration *r)
{
   FreeCallback(db, Ptr<VmdbCallback>(db, r->callback));
   VmdbMem_FreeOffset(db, r->path);
   VmdbMem_Free(db, r);
}

// Resolves the path against the context's current path, builds callback and registration, and only
// then links them into the tree and the context's list. Each step runs only while res is not
// negative, so a failure falls through to the common cleanup at the end.
VmdbResult
VmdbRegisterCallbackInt(VmdbCtx *ctx, const char *path, uint32_t flags,
                        uintptr_t registrationData, bool completion)
{
   VmdbDb *db = ctx->db;
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = VMDB_S_OK;
   if (path == NULL ||
       VmdbPath_Join(VmdbStr(db, ctx->state->curPath), path, abs) == NULL) {
      res = VMDB_E_INVALID_PATH;
      Warning("Vmdb_RegisterCallback failed: %s (%s)\n", path != NULL ? path : "(null)",
              Vmdb_GetErrorText(res));
      return res;
   }
   // Completions are delivered from recorded changes, which carry the owner data and result, so a
   // completion callback needs a change list whatever flags were passed.
   if (completion) {
      flags |= VMDB_CB_CHANGES;
   }
   VmdbDb_Lock(db);
   VmdbSchemaNode *schema;
   VmdbCallback *cb = NULL;
   VmdbRegistration *r = NULL;
   HsTree *tree = CbTree(db);
   res = VmdbDbFindSchema(db, abs, &schema);
   if (res >= 0 && tree == NULL) {
      res = VMDB_E_MEMORY;
   }
   if (res >= 0) {
      cb = (VmdbCallback *)db->alloc.zalloc(&db->alloc, 1, sizeof *cb);
      r = (VmdbRegistration *)db->alloc.zalloc(&db->alloc, 1, sizeof *r);
      if (cb == NULL || r == NULL) {
         res = VMDB_E_MEMORY;
      }
   }
   if (res >= 0) {
      cb->regData = registrationData;
      cb->flags = flags;
      cb->completion = completion;
      if (flags & VMDB_CB_CHANGES) {
         RbtStr t;
         memset(&t, 0, sizeof t);
         t.alloc = db->alloc;
         if (!RbtStr_Init(&t)) {
            res = VMDB_E_MEMORY;
         } else {
            cb->changes = VmdbOff(db, t.body);
         }
      }
   }
   if (res >= 0) {
      // These fields must be complete before HstAA_Add, because AddPair reads the registration's
      // context while the tree takes it in.
      r->callback = VmdbOff(db, cb);
      r->ctx = VmdbOff(db, ctx->state);
      r->path = VmdbOff(db, VmdbMem_StrDup(db, abs));
      r->pathLen = (uint32_t)strlen(abs);
      if (r->path == 0) {
         res = VMDB_E_MEMORY;
      }
   }
   if (res >= 0) {
      VmdbDbBeginChange(db);
      if (HstAA_Add(tree, abs, VmdbOff(db, r)) == NULL) {
         Warning("FAILED : CbtreeInsert for %s\n", abs);
         res = VMDB_E_MEMORY;
      } else {
         // New registrations go to the head of the list. A dispatch pass already under way has its
         // position further on and does not visit them.
         r->next = ctx->state->registrations;
         ctx->state->registrations = VmdbOff(db, r);
         // Ownership has passed to the tree and the context's list; clearing both pointers keeps
         // the cleanup below from freeing them.
         cb = NULL;
         r = NULL;
      }
      VmdbDbEndChange(db);
   }
   if (r != NULL) {
      VmdbMem_FreeOffset(db, r->path);
      VmdbMem_Free(db, r);
   }
   if (cb != NULL) {
      FreeCallback(db, cb);
   }
   VmdbDb_Unlock(db);
   if (res < 0) {
      Warning("Vmdb_RegisterCallback failed: %s (%s)\n", abs, Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, uint32_t flags,
                      uintptr_t registrationData)
{
   return VmdbRegisterCallbackInt(ctx, path, flags, registrationData, false);
}

/* Under the lock: takes the registration out of the tree and the list. */
static bool
RemoveRegistration(VmdbDb *db, VmdbCtxState *st, MemOffset *link)
{
   VmdbRegistration *r = Ptr<VmdbRegistration>(db, *link);
   HsTree *tree = CbTree(db);
   VmdbDbBeginChange(db);
   if (tree == NULL || !HstAA_Remove(tree, VmdbStr(db, r->path), *link)) {
      VmdbDbEndChange(db);
      Warning("FAILED : cbtree remove failed for %s\n", VmdbStr(db, r->path));
      return false;
   }
   *link = r->next;
   FreeRegistration(db, r);
   VmdbDbEndChange(db);
   (void)st;
   return true;
}

// Removes the first live registration matching the absolute path, the registration data and the
// completion kind. As new ones go to the head, the latest of several duplicates is taken, one per
// call. VMDB_S_FALSE means that none matched.
VmdbResult
VmdbUnregisterCallbackInt(VmdbCtx *ctx, const char *path, uintptr_t registrationData,
                          bool completion)
{
   VmdbDb *db = ctx->db;
   char abs[VMDB_PATH_SIZE];
   if (path == NULL ||
       VmdbPath_Join(VmdbStr(db, ctx->state->curPath), path, abs) == NULL) {
      return VMDB_E_INVALID_PATH;
   }
   VmdbResult res = VMDB_S_FALSE;
   VmdbDb_Lock(db);
   VmdbCtxState *st = ctx->state;
   for (MemOffset *link = &st->registrations; *link != 0;
        link = &Ptr<VmdbRegistration>(db, *link)->next) {
      VmdbRegistration *r = Ptr<VmdbRegistration>(db, *link);
      VmdbCallback *cb = Ptr<VmdbCallback>(db, r->callback);
      if (cb->removed || strcmp(VmdbStr(db, r->path), abs) != 0 ||
          cb->regData != registrationData || (cb->completion != 0) != completion) {
         continue;
      }
      /* Raised by a dispatch on another thread, outside the lock. */
      if (__atomic_load_n(&st->dispatchDepth, __ATOMIC_SEQ_CST) > 0) {
         // A running dispatch may be holding a pointer to this registration while the lock is
         // released, so it is only marked. Delivery skips marked callbacks, and the outermost
         // Vmdb_FireCallbacks unlinks and frees them.
         cb->removed = 1;
         res = VMDB_S_OK;
      } else if (RemoveRegistration(db, st, link)) {
         res = VMDB_S_OK;
      } else {
         res = VMDB_E_FAIL;
      }
      break;
   }
   VmdbDb_Unlock(db);
   return res;
}

VmdbResult
Vmdb_UnregisterCallback(VmdbCtx *ctx, const char *path, uintptr_t registrationData)
{
   return VmdbUnregisterCallbackInt(ctx, path, registrationData, false);
}

/* Hook: drops every registration of a context (under the lock). */
static void
CbFreeRegistrations(VmdbDb *db, VmdbCtxState *st)
{
   while (st->registrations != 0) {
      if (!RemoveRegistration(db, st, &st->registrations)) {
         // Keep going: the tree lost track of it, the memory need not leak.
         VmdbRegistration *r = Ptr<VmdbRegistration>(db, st->registrations);
         st->registrations = r->next;
         FreeRegistration(db, r);
      }
   }
}

/* Recording a change (hook, under the lock). */

static VmdbResult
RecordChange(VmdbDb *db, VmdbCallback *cb, const VmdbTuple *t)
{
   // Changes to the same path collapse into one entry: if "/a/b" is set to 1 and then to 2 before
   // delivery, the list holds a single change with value 2 and the later generation.
   RbtStr list = ChangeList(db, cb);
   RbtStrNode *n = RbtStr_Find(&list, t->path);
   VmdbChange *c;
   if (n != NULL) {
      c = Ptr<VmdbChange>(db, (MemOffset)n->value);
   } else {
      c = (VmdbChange *)db->alloc.zalloc(&db->alloc, 1, sizeof *c);
      if (c == NULL) {
         return VMDB_E_MEMORY;
      }
      if (RbtStr_Insert(&list, t->path, VmdbOff(db, c)) == NULL) {
         // The insert failed, so nothing else refers to the new change and it is freed here.
         VmdbMem_Free(db, c);
         return VMDB_E_MEMORY;
      }
   }
   if (!VmdbMem_ReplaceStr(db, &c->value, t->value)) {
      return VMDB_E_MEMORY;
   }
   c->action = t->action;
   c->generation = t->generation;
   c->ownerData = (uintptr_t)t->ownerData;
   c->result = t->result;
   return VMDB_S_OK;
}

static VmdbResult
CbDispatch(VmdbDb *db, VmdbTuple *t, VmdbCtxState *origin)
{
   if (db->shared->callbacks == 0) {
      return VMDB_S_OK;   // nobody ever registered
   }
   HsTree *tree = CbTree(db);
   if (tree == NULL) {
      return VMDB_E_MEMORY;
   }
   bool found = false;
   HsTreeNode *node = HstAA_Lookup(tree, t->path, &found);
   // Climbs from the node found for the path towards the root. Only callbacks on the exact path
   // match unconditionally; those on ancestors need VMDB_CB_RECURSIVE. For a change to "/a/b/c", a
   // callback on "/a" is marked only with that flag. When found is false, even the first node
   // counts as an ancestor.
   for (bool first = true; node != NULL; node = HsTree_GetParent(tree, node), first = false) {
      for (MemOffset o = (MemOffset)HsTree_GetValue(tree, node); o != 0;) {
         VmdbCbPair *p = Ptr<VmdbCbPair>(db, o);
         o = p->next;
         VmdbRegistration *r = Ptr<VmdbRegistration>(db, p->reg);
         VmdbCallback *cb = Ptr<VmdbCallback>(db, r->callback);
         VmdbCtxState *st = Ptr<VmdbCtxState>(db, p->ctx);
         if (!(first && found) && !(cb->flags & VMDB_CB_RECURSIVE)) {
            continue;
         }
         // A context that set ignoreOwn is not told about changes from its own commits.
         if (st == origin && origin->ignoreOwn) {
            continue;
         }
         // Both flags are needed: the one on the callback selects what a dispatch pass delivers,
         // the one on the context says that a pass is due. This hook does not wake anyone itself.
         cb->pending = 1;
         if ((cb->flags & VMDB_CB_CHANGES) && RecordChange(db, cb, t) < 0) {
            return VMDB_E_MEMORY;
         }
         st->pending = 1;
      }
   }
   return VMDB_S_OK;
}

/* Waking and poll registration (hooks). */

static void
CbWake(VmdbDb *db, VmdbCtxState *st)
{
#ifdef _WIN32
   /* A context bound to a thread's message loop is woken there. */
   if (st->boundThread != 0) {
      // If the message cannot be posted, the notice goes back from wakeQueued to pending so that
      // it is not lost.
      if (!PostThreadMessageA(st->boundThread, st->signalMsg, 0, (LPARAM)st->boundCtx)) {
         st->wakeQueued = 0;
         st->pending = 1;
      }
      return;
   }
#endif
   WQPoolWaiter *w = Ptr<WQPoolWaiter>(db, st->waiter);
   WQPool *pool = w != NULL ? VmdbDbWaitPool(db) : NULL;
   if (pool == NULL || WQPool_Wake(pool, w) != 0) {
      // Nobody can deliver now; keep the notice for a later registration.
      st->wakeQueued = 0;
      st->pending = 1;
   }
}

// Registers the context with the wait pool on the given poll loop. Without a function of its own
// the caller gets VmdbCtxPollCallback with the context as data, which runs a dispatch pass.
static VmdbResult
CbPollRegister(VmdbCtx *ctx, VmdbPoll *poll, void (*fn)(void *), void *data)
{
   if (poll == NULL) {
      return VMDB_E_NULL_POLL;
   }
   VmdbDb *db = ctx->db;
   VmdbDb_Lock(db);
   WQPool *pool = VmdbDbWaitPool(db);
   WQPoolWaiter *w = NULL;
   VmdbResult res = VMDB_E_MEMORY;
   if (pool != NULL) {
      res = WQPool_Register(pool, poll, fn != NULL ? fn : VmdbCtxPollCallback,
                            fn != NULL ? data : ctx, &w);
   }
   if (res >= 0) {
      ctx->state->waiter = VmdbOff(db, w);
      // Changes may have arrived while there was no waiter to wake, and CbWake left them as
      // pending. Now that the waiter is stored they can be signalled; the order matters, since
      // CbWake reads the waiter from the state.
      if (ctx->state->pending && !ctx->state->wakeQueued) {
         ctx->state->pending = 0;
         ctx->state->wakeQueued = 1;
         CbWake(db, ctx->state);
      }
   }
   VmdbDb_Unlock(db);
   return res;
}

static void
CbPollUnregister(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   VmdbDb_Lock(db);
   WQPoolWaiter *w = Ptr<WQPoolWaiter>(db, ctx->state->waiter);
   if (w != NULL && db->wqPool != NULL) {
      WQPool_Unregister(db->wqPool, w);
   }
   // Clearing wakeQueued along with the waiter lets a later CbPollRegister queue a wake again, as
   // it does so only while that flag is 0.
   ctx->state->waiter = 0;
   ctx->state->wakeQueued = 0;
   VmdbDb_Unlock(db);
}

static VmdbPoll *
CbPollAddRef(VmdbPoll *poll)
{
   VmdbPoll_AddRef(poll);
   return poll;
}

// Tears down the tree and the pool if this attachment has records for them. The shared offsets are
// reset to 0, the value that makes CbTree and VmdbDbWaitPool create new ones.
static void
CbDbDestroy(VmdbDb *db)
{
   if (db->cbTree != NULL) {
      HsTree_Destroy(db->cbTree);
      free(db->cbTree);
      db->cbTree = NULL;
      db->shared->callbacks = 0;
   }
   if (db->wqPool != NULL) {
      WQPool_Destroy(db->wqPool);
      WQPoolDetach(db->wqPool);
      db->wqPool = NULL;
      db->shared->waitPool = 0;
   }
}

// The entries are positional and must follow the order of the members of VmdbHooks. The linkage
// specification also gives this const object external linkage, which a plain const at file scope
// would not have in C++.
extern "C++" const VmdbHooks vmdbCallbackHooks = {
   CbDispatch, CbWake, CbFreeRegistrations, NULL, NULL, NULL, NULL, NULL, NULL,
   CbPollRegister, CbPollUnregister, CbPollAddRef, CbDbDestroy, NULL, NULL,
};

/* Holding and delivering. */

void
Vmdb_HoldCallbacks(VmdbCtx *ctx, bool hold)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   VmdbDb_Lock(db);
   if (hold) {
      // Holds nest: after two holds, only the second release wakes the context. Changes go on
      // being recorded meanwhile, and the wake lets a dispatch pass deliver what the holdable
      // callbacks kept pending.
      st->hold++;
   } else {
      ASSERT(st->hold > 0);
      if (--st->hold == 0) {
         st->wakeQueued = 1;
         CbWake(db, st);
      }
   }
   VmdbDb_Unlock(db);
}

// Frees a group made by TakeGroup. These records and strings come from the process heap, not from
// database memory, so this needs no lock.
static void
FreeRecords(VmdbTuple *list)
{
   while (list != NULL) {
      VmdbTuple *next = list->next;
      free((char *)list->path);
      free((char *)list->value);
      free(list);
      list = next;
   }
}

/*
 * Under the lock: moves the changes of the first change's instance of the
 * registered path out of the list into heap records, in path order.
 */
static VmdbTuple *
TakeGroup(VmdbDb *db, VmdbRegistration *r, VmdbCallback *cb)
{
   RbtStr list = ChangeList(db, cb);
   RbtStrNode *first = RbtStr_First(&list);
   if (first == NULL) {
      return NULL;
   }
   char prefix[VMDB_PATH_SIZE];
   char end[VMDB_PATH_SIZE];
   const char *key = RbtStr_Key(&list, first);
   uint32_t want = CountComponents(VmdbStr(db, r->path));
   const char *p = key + 1;
   // Finds where the first key has passed as many inner slashes as the registered path has. For a
   // registration on "/a/b/c" want is 2; the key "/a/b/c/d" stops after its second inner slash, so
   // len is 5 and the prefix "/a/b/".
   for (uint32_t i = 0; i < want && *p != '\0'; p++) {
      if (*p == '/') {
         i++;
      }
   }
   size_t len = (size_t)(p - key);
   if (want == 0) {
      len = 1;
   }
   memcpy(prefix, key, len);
   prefix[len] = '\0';
   // The end key closes the range of the prefix. If none can be formed, the walk below runs to the
   // end of the list.
   bool bounded = VmdbPath_SubtreeEnd(prefix, end) == VMDB_S_OK;

   VmdbTuple *head = NULL;
   VmdbTuple **tail = &head;
   RbtStrNode *n = RbtStr_LowerBound(&list, prefix);
   while (n != NULL && (!bounded || strcmp(RbtStr_Key(&list, n), end) < 0)) {
      // The successor, and copies of the key and the value, are taken before the entry is removed
      // from the list.
      RbtStrNode *next = RbtStr_Next(&list, n);
      VmdbChange *c = Ptr<VmdbChange>(db, (MemOffset)n->value);
      VmdbTuple *t = (VmdbTuple *)calloc(1, sizeof *t);
      ASSERT_MEM_ALLOC(t);
      t->path = strdup(RbtStr_Key(&list, n));
      ASSERT_MEM_ALLOC(t->path);
      if (c->value != 0) {
         t->value = strdup(VmdbStr(db, c->value));
         ASSERT_MEM_ALLOC(t->value);
      }
      t->action = (VmdbAction)c->action;
      t->generation = c->generation;
      t->result = c->result;
      t->ownerData = (void *)(uintptr_t)c->ownerData;
      *tail = t;
      tail = &t->next;
      RbtStr_Remove(&list, n);
      n = next;
   }
   if (head == NULL) {
      // Cannot happen (the first key lies in its own range); never spin.
      RbtStr_Remove(&list, first);
   }
   return head;
}

// State 2 of dispatchState means the context is to be freed; 0 is idle and 1 is dispatching.
static inline bool
BeingFreed(VmdbCtxState *st)
{
   return __atomic_load_n(&st->dispatchState, __ATOMIC_SEQ_CST) == 2;
}

// Runs one dispatch pass over the context's registrations. Returns 1 while the context still
// exists and 0 once it was handed to Vmdb_FreeCtx, after which the caller must not use it.
int
Vmdb_FireCallbacks(VmdbCtx *ctx)
{
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;

   VmdbDb_Lock(db);
   // Cleared before the walk, so that a commit made during the pass sets it again and is noticed
   // at the end.
   st->pending = 0;
   VmdbDb_Unlock(db);

   int32_t expected = 0;
   if (!__atomic_compare_exchange_n(&st->dispatchState, &expected, 1, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      if (expected == 2) {
         Vmdb_FreeCtx(ctx);
         return 0;
      }
      // State 1 means another pass is already active, for instance when a callback calls in here
      // again. That is allowed, and dispatchDepth tracks the nesting.
      ASSERT(expected == 1);
   }
   __atomic_add_fetch(&st->dispatchDepth, 1, __ATOMIC_SEQ_CST);

   VmdbDb_Lock(db);
   // The registration stays valid across the unlocked calls because unregistering only marks it
   // while dispatchDepth is above 0. The next offset is read after the lock is taken again.
   for (MemOffset o = st->registrations; o != 0 && !BeingFreed(st);) {
      VmdbRegistration *r = Ptr<VmdbRegistration>(db, o);
      VmdbCallback *cb = Ptr<VmdbCallback>(db, r->callback);
      if (!cb->pending || cb->removed ||
          (st->hold > 0 && (cb->flags & VMDB_CB_HOLDABLE))) {
         o = r->next;
         continue;
      }
      if (!(cb->flags & VMDB_CB_CHANGES)) {
         ASSERT(!cb->completion);
         cb->pending = 0;
         // Read under the lock, since the callback itself runs without it.
         uintptr_t regData = (uintptr_t)cb->regData;
         VmdbDb_Unlock(db);
         if (ctx->callbackFn != 0) {
            ((VmdbCallbackFn)ctx->callbackFn)(ctx->callbackData, regData, NULL);
         }
         VmdbDb_Lock(db);
      } else {
         cb->pending = 0;
         // The conditions are checked again after each delivery, as the callback may have
         // unregistered itself, asked for the context to be freed, or caused new changes, which
         // this loop then picks up.
         while (ChangeCount(db, cb) != 0 && !cb->removed && !BeingFreed(st)) {
            VmdbDbBeginChange(db);
            VmdbTuple *group = TakeGroup(db, r, cb);
            VmdbDbEndChange(db);
            if (group == NULL) {
               continue;
            }
            uintptr_t regData = (uintptr_t)cb->regData;
            bool completion = cb->completion != 0;
            VmdbDb_Unlock(db);
            if (completion) {
               // A completion receives only the owner data and result of the first record in the
               // group, not the list.
               if (ctx->completionFn != 0) {
                  ((VmdbCompletionFn)ctx->completionFn)(ctx->callbackData, regData,
                                                        group->ownerData, group->result);
               }
            } else if (ctx->callbackFn != 0) {
               ((VmdbCallbackFn)ctx->callbackFn)(ctx->callbackData, regData, group);
            }
            FreeRecords(group);
            VmdbDb_Lock(db);
            // The callback may have placed a hold. What is left stays in the list, and pending is
            // set again so that the pass after the release delivers it.
            if (st->hold > 0 && (cb->flags & VMDB_CB_HOLDABLE)) {
               cb->pending = 1;
               break;
            }
         }
      }
      o = r->next;
   }
   VmdbDb_Unlock(db);

   // Only the outermost pass goes on to the cleanup; an inner one returns while outer frames may
   // still be using the registrations.
   if (__atomic_sub_fetch(&st->dispatchDepth, 1, __ATOMIC_SEQ_CST) > 0) {
      return 1;
   }
   VmdbDb_Lock(db);
   for (MemOffset *link = &st->registrations; *link != 0;) {
      VmdbRegistration *r = Ptr<VmdbRegistration>(db, *link);
      // After a removal the link already holds the next registration, so it must not advance. If
      // the removal fails, the walk moves on instead of retrying the same entry.
      if (Ptr<VmdbCallback>(db, r->callback)->removed && RemoveRegistration(db, st, link)) {
         continue;
      }
      link = &r->next;
   }
   VmdbDb_Unlock(db);

   expected = 1;
   // Going back from 1 to 0 fails if a free was requested during the pass. It was put off until no
   // callback was running, and is carried out here.
   if (!__atomic_compare_exchange_n(&st->dispatchState, &expected, 0, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      ASSERT(expected == 2);
      Vmdb_FreeCtx(ctx);
      return 0;
   }
   VmdbDb_Lock(db);
   // Changes that came in during the pass get a new wake rather than another round here. With
   // nothing new, wakeQueued is cleared, since the wake that led here has been used up.
   if (st->pending) {
      st->pending = 0;
      st->wakeQueued = 1;
      CbWake(db, st);
   } else {
      st->wakeQueued = 0;
   }
   VmdbDb_Unlock(db);
   return 1;
}

void
VmdbCtxPollCallback(void *data)
{
   VmdbCtx *ctx = (VmdbCtx *)data;
   ASSERT(ctx->state->waiter != 0);
   Vmdb_FireCallbacks(ctx);
}

/* Debugging. */

/* A stored string for a dump line: "(null)" where there is none. */
static const char *
PrintableStr(VmdbDb *db, MemOffset off)
{
   const char *s = VmdbStr(db, off);
   return s != NULL ? s : "(null)";
}

// Logs a node and then its children, indented by two spaces per level. Each line shows the name,
// the subtree count and one "[ path,context ]" item per pair.
static void
DumpNode(VmdbDb *db, HsTree *tree, HsTreeNode *node, int level)
{
   char line[1024];
   Str_Snprintf(line, sizeof line, "%*s%s(%d) ", level * 2, "", HsTree_GetName(tree, node),
                (int)HsTree_GetSubtreeCount(tree, node));
   for (MemOffset o = (MemOffset)HsTree_GetValue(tree, node); o != 0;) {
      VmdbCbPair *p = Ptr<VmdbCbPair>(db, o);
      char item[VMDB_PATH_SIZE + 40];
      Str_Snprintf(item, sizeof item, " [ %s,%p ]",
                   PrintableStr(db, Ptr<VmdbRegistration>(db, p->reg)->path),
                   (void *)Ptr<VmdbCtxState>(db, p->ctx));
      Str_Strcat(line, item, sizeof line);
      o = p->next;
   }
   Log("%s\n", line);
   for (int32_t i = 0; i < HsTree_GetChildCount(tree, node); i++) {
      DumpNode(db, tree, HsTree_GetChild(tree, node, i), level + 1);
   }
}

void
VmdbCbTree_Dump(VmdbDb *db)
{
   VmdbDb_Lock(db);
   // Tests the shared offset first, so that dumping does not create an empty tree.
   HsTree *tree = db->shared->callbacks != 0 ? CbTree(db) : NULL;
   if (tree != NULL) {
      DumpNode(db, tree, HsTree_GetRoot(tree), 0);
   }
   VmdbDb_Unlock(db);
}

// Counts by walking the contexts' lists, not the tree, so registrations marked as removed but not
// yet swept are included.
int
VmdbDebug_CountCallbacks(VmdbDb *db)
{
   int n = 0;
   VmdbDb_Lock(db);
   for (VmdbCtxState *s = Ptr<VmdbCtxState>(db, db->shared->contexts); s != NULL;
        s = Ptr<VmdbCtxState>(db, s->next)) {
      for (MemOffset o = s->registrations; o != 0; o = Ptr<VmdbRegistration>(db, o)->next) {
         n++;
      }
   }
   VmdbDb_Unlock(db);
   return n;
}

void
VmdbDebug_LogCallbacks(VmdbDb *db)
{
   int total = 0;
   VmdbDb_Lock(db);
   Warning("Call back list : \n");
   for (VmdbCtxState *s = Ptr<VmdbCtxState>(db, db->shared->contexts); s != NULL;
        s = Ptr<VmdbCtxState>(db, s->next)) {
      Warning("On context %p : \n", (void *)s);
      // The index restarts for each context, while total runs across the contexts.
      int i = 0;
      for (MemOffset o = s->registrations; o != 0; o = Ptr<VmdbRegistration>(db, o)->next) {
         VmdbRegistration *r = Ptr<VmdbRegistration>(db, o);
         Warning("CB %d : %s (%x) \n", i++, PrintableStr(db, r->path),
                 (unsigned)Ptr<VmdbCallback>(db, r->callback)->regData);
         total++;
      }
   }
   Warning("Total number of callbacks = %d\n", total);
   VmdbDb_Unlock(db);
}
