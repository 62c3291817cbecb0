/*
 * vmdbCtx.cpp --
 *
 *    Contexts: the handles through which code reads and writes a database.
 *
 *    A value operation joins its path with the context's current path,
 *    resolves cross references, checks the one-of constraints on the way
 *    and ends in CtxOp, which reads the open transaction's entry or the
 *    committed node and records what the transaction touched, with the
 *    generation it saw plus one, so that the commit can detect stale data.
 */

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "sync.h"
#include "vmdbInt.h"
#ifdef _WIN32
#include "vmdbMsgLoop.h"
#endif

#define MAX_XREF_HOPS 1000
#define SMALL_COMMIT_TUPLES 8   // tuples a commit holds without allocating

static inline VmdbDb *
Db(VmdbCtx *ctx)
{
   return ctx->db;
}

static inline const char *
CurPath(VmdbCtx *ctx)
{
   return VmdbStr(ctx->db, ctx->state->curPath);
}

static VmdbResult
JoinCur(VmdbCtx *ctx, const char *path, char *out)
{
   return VmdbPath_Join(CurPath(ctx), path, out) != NULL ? VMDB_S_OK : VMDB_E_INVALID_PATH;
}

/* Lifecycle. */

static void
FreeTxEntry(RbtStr *tree, MemValue value)
{
   VmdbTxEntry *e = (VmdbTxEntry *)MemAlloc_ToPtr(&tree->alloc, (MemOffset)value);
   if (e != NULL) {
      tree->alloc.free(&tree->alloc, MemAlloc_ToPtr(&tree->alloc, e->value));
      tree->alloc.free(&tree->alloc, e);
   }
}

static void
FreeState(VmdbDb *db, VmdbCtxState *st)
{
   if (st == NULL) {
      return;
   }
   VmdbMem_FreeOffset(db, st->name);
   VmdbMem_FreeOffset(db, st->curPath);
   VmdbMem_FreeOffset(db, st->user);
   if (st->tx.body != NULL) {
      RbtStr_Destroy(&st->tx);
   }
   VmdbMem_Free(db, st);
}

/*
 * The transaction's tree changes only here and in its clearing, marked, so
 * that a context whose process died in the middle is never walked.
 */
static RbtStrNode *
TxInsert(VmdbCtxState *st, const char *path, MemOffset entry)
{
   uint8_t was = st->txChanging;
   st->txChanging = 1;
   RbtStrNode *n = RbtStr_Insert(&st->tx, path, (MemValue)entry);
   st->txChanging = was;
   return n;
}

static VmdbResult
AllocCtxInt(VmdbDb *db, const char *user, VmdbCtx **out)
{
   *out = NULL;
   VmdbCtx *ctx = (VmdbCtx *)db->alloc.zalloc(&db->alloc, 1, sizeof *ctx);
   if (ctx == NULL) {
      return VMDB_E_MEMORY;
   }
   ctx->db = db;
   ctx->ownsSelf = 1;
   VmdbCtxState *st = (VmdbCtxState *)db->alloc.zalloc(&db->alloc, 1, sizeof *st);
   bool ok = st != NULL;
   if (ok) {
      st->curPath = VmdbOff(db, VmdbMem_StrDup(db, "/"));
      ok = st->curPath != 0;
   }
   if (ok && user != NULL) {
      st->user = VmdbOff(db, VmdbMem_StrDup(db, user));
      ok = st->user != 0;
   }
   if (ok) {
      st->tx.alloc = db->alloc;
      ok = RbtStr_Init(&st->tx);
      if (ok) {
         RbtStr_SetFreeFn2(&st->tx, FreeTxEntry);
      }
   }
   if (!ok) {
      FreeState(db, st);
      VmdbMem_Free(db, ctx);
      return VMDB_E_MEMORY;
   }
   ctx->state = st;
   st->owner = Sync_ProcessIdentity();
   VmdbDb_Lock(db);
   if (VmdbDbDamaged(db)) {
      VmdbDb_Unlock(db);
      FreeState(db, st);
      VmdbMem_Free(db, ctx);
      return VMDB_E_BAD_STATE;
   }
   VmdbDb_AddRef(db);
   st->next = db->shared->contexts;
   db->shared->contexts = VmdbOff(db, st);
   VmdbDb_Unlock(db);
   *out = ctx;
   return VMDB_S_OK;
}

void
VmdbDbDropDeadContexts(VmdbDb *db)
{
   const VmdbHooks *hk = VmdbHooks_Get();
   MemOffset *link = &db->shared->contexts;
   while (*link != 0) {
      VmdbCtxState *st = (VmdbCtxState *)VmdbPtr(db, *link);
      if (st->owner == 0 || Sync_IdentityLives(st->owner)) {
         link = &st->next;
         continue;
      }
      Log("VMDB: Dropping a context of process %d, which has ended%s.\n",
          (int)Sync_IdentityPid(st->owner),
          st->inTransaction ? " in a transaction" : "");
      VmdbDbBeginChange(db);
      *link = st->next;
      if (hk->freeRegistrations != NULL) {
         hk->freeRegistrations(db, st);
      }
      /* A transaction caught half-changed keeps its memory rather than
       * have a broken tree walked. */
      if (st->txChanging) {
         st->tx.body = NULL;
      }
      FreeState(db, st);
      VmdbDbEndChange(db);
      /* Its hold on the database: never the last, the caller holds one. */
      __atomic_sub_fetch(&db->shared->refCount, 1, __ATOMIC_SEQ_CST);
   }
}

VmdbResult
Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx)
{
   return AllocCtxInt(db, NULL, ctx);
}

VmdbResult
Vmdb_AllocCtxEx(VmdbDb *db, const char *user, VmdbCtx **ctx)
{
   return AllocCtxInt(db, user, ctx);
}

VmdbResult
Vmdb_FreeCtx(VmdbCtx *ctx)
{
   if (ctx == NULL) {
      return VMDB_S_OK;
   }
   VmdbDb *db = ctx->db;
   VmdbCtxState *st = ctx->state;
   if (st->dispatchState != 2) {
      Vmdb_PollUnregister(ctx);
#ifdef _WIN32
      VmdbMsgLoop_Unbind(ctx);
#endif
   }
   int32_t old = __atomic_exchange_n(&st->dispatchState, 2, __ATOMIC_SEQ_CST);
   if (old == 1) {
      return VMDB_S_OK;   // the running delivery finishes the job
   }
   VmdbDb_Lock(db);
   if (VmdbHooks_Get()->freeRegistrations != NULL) {
      VmdbHooks_Get()->freeRegistrations(db, st);
   }
   MemOffset me = VmdbOff(db, st);
   MemOffset *link = &db->shared->contexts;
   while (*link != 0 && *link != me) {
      link = &((VmdbCtxState *)VmdbPtr(db, *link))->next;
   }
   if (*link == me) {
      *link = st->next;
   }
   VmdbDb_Unlock(db);
   FreeState(db, st);
   memset(ctx, 0, sizeof *ctx);
   VmdbMem_Free(db, ctx);
   return VmdbDb_Release(db);
}

VmdbDb *
Vmdb_GetDb(VmdbCtx *ctx)
{
   return ctx->db;
}

VmdbResult
Vmdb_SetCtxParam(VmdbCtx *ctx, VmdbCtxParam id, uintptr_t value)
{
   VmdbDb *db = Db(ctx);
   switch (id) {
   case VMDB_P_CALLBACK_FN: ctx->callbackFn = value; return VMDB_S_OK;
   case VMDB_P_CALLBACK_CTX: ctx->callbackData = value; return VMDB_S_OK;
   case VMDB_P_IGNORE_OWN:
      VmdbDb_Lock(db);
      ctx->state->ignoreOwn = value != 0;
      VmdbDb_Unlock(db);
      return VMDB_S_OK;
   case VMDB_P_WAIT_FN: ctx->waitFn = (VmdbWaitFn)value; return VMDB_S_OK;
   case VMDB_P_NAME: {
      VmdbResult res = VMDB_S_OK;
      VmdbDb_Lock(db);
      if (!VmdbMem_ReplaceStr(db, &ctx->state->name, (const char *)value)) {
         res = VMDB_E_MEMORY;
      }
      VmdbDb_Unlock(db);
      return res;
   }
   case VMDB_P_TRUSTED: ctx->state->trusted = value != 0; return VMDB_S_OK;
   case VMDB_P_COMPLETION_FN: ctx->completionFn = value; return VMDB_S_OK;
   default: return VMDB_E_INVALID_ARG;
   }
}

VmdbResult
Vmdb_GetCtxParam(VmdbCtx *ctx, VmdbCtxParam id, uintptr_t *value)
{
   switch (id) {
   case VMDB_P_CALLBACK_FN: *value = ctx->callbackFn; return VMDB_S_OK;
   case VMDB_P_CALLBACK_CTX: *value = ctx->callbackData; return VMDB_S_OK;
   case VMDB_P_IGNORE_OWN: *value = ctx->state->ignoreOwn; return VMDB_S_OK;
   case VMDB_P_WAIT_FN: *value = (uintptr_t)ctx->waitFn; return VMDB_S_OK;
   case VMDB_P_NAME:
      VmdbDb_Lock(Db(ctx));
      *value = (uintptr_t)VmdbStr(Db(ctx), ctx->state->name);
      VmdbDb_Unlock(Db(ctx));
      return VMDB_S_OK;
   case VMDB_P_TRUSTED: *value = ctx->state->trusted ? 1 : 0; return VMDB_S_OK;
   default: return VMDB_E_INVALID_ARG;
   }
}

bool
VmdbCtxSetUser(VmdbCtx *ctx, const char *user)
{
   VmdbDb *db = Db(ctx);
   VmdbDb_Lock(db);
   MemOffset copy = 0;
   bool ok = user == NULL || (copy = VmdbOff(db, VmdbMem_StrDup(db, user))) != 0;
   if (ok) {
      VmdbMem_FreeOffset(db, ctx->state->user);
      ctx->state->user = copy;
   }
   VmdbDb_Unlock(db);
   return ok;
}

VmdbResult
Vmdb_AllocGetCtxUser(VmdbCtx *ctx, MemAllocator *alloc, char **user)
{
   VmdbDb *db = Db(ctx);
   VmdbResult res = VMDB_S_OK;
   VmdbDb_Lock(db);
   const char *u = VmdbStr(db, ctx->state->user);
   if (u != NULL) {
      size_t len = strlen(u) + 1;
      char *c = alloc != NULL ? (char *)alloc->alloc(alloc, len) : (char *)malloc(len);
      if (c == NULL) {
         res = VMDB_E_MEMORY;
      } else {
         memcpy(c, u, len);
         *user = c;
      }
   }
   VmdbDb_Unlock(db);
   return res;
}

VmdbResult
Vmdb_PollRegisterEx(VmdbCtx *ctx, VmdbPoll *poll, void (*fn)(void *), void *data)
{
   const VmdbHooks *hk = VmdbHooks_Get();
   if (hk->pollRegister == NULL) {
      return VMDB_E_NOT_IMPLEMENTED;
   }
   Vmdb_PollUnregister(ctx);
   VmdbResult res = hk->pollRegister(ctx, poll, fn, data);
   if (res >= 0) {
      ctx->poll = poll;
   }
   return res;
}

VmdbResult
Vmdb_PollRegister(VmdbCtx *ctx, VmdbPoll *poll)
{
   /* The context's own delivery function comes with the callback module. */
   return Vmdb_PollRegisterEx(ctx, poll, NULL, NULL);
}

void
Vmdb_PollUnregister(VmdbCtx *ctx)
{
   if (ctx->poll != NULL && VmdbHooks_Get()->pollUnregister != NULL) {
      VmdbHooks_Get()->pollUnregister(ctx);
   }
   ctx->poll = NULL;
}

VmdbPoll *
Vmdb_GetCtxPoll(VmdbCtx *ctx)
{
   if (ctx->poll == NULL || VmdbHooks_Get()->pollAddRef == NULL) {
      return NULL;
   }
   return VmdbHooks_Get()->pollAddRef(ctx->poll);
}

VmdbPoll *
Vmdb_GetPoll(VmdbCtx *ctx)
{
   return Vmdb_GetCtxPoll(ctx);
}

void
Vmdb_SetDebugLevel(VmdbCtx *ctx, int level)
{
   VmdbDb_SetDebugLevel(Db(ctx), level);
}

void
Vmdb_SetDebugHook(VmdbCtx *ctx, VmdbDebugHook hook)
{
   VmdbDb_SetDebugHook(Db(ctx), hook);
}

/* Transaction entries. */

VmdbTxEntry *
VmdbCtxFindEntry(VmdbCtx *ctx, const char *path)
{
   if (!ctx->state->inTransaction || RbtStr_Count(&ctx->state->tx) == 0) {
      return NULL;
   }
   RbtStrNode *n = RbtStr_Find(&ctx->state->tx, path);
   return n != NULL ? (VmdbTxEntry *)VmdbPtr(ctx->db, (MemOffset)n->value) : NULL;
}

/*
 * What the checks before an operation learnt of its path's value node and
 * schema node, so that the operation does not search the trees a second
 * time.  Valid only under the same hold of the lock, with no change made in
 * between; `done` is set only when the transaction had no entry for the
 * path, and then `node` stands for its value.
 */
struct PathLookup {
   bool done = false;
   VmdbValueNode *node = NULL;
   VmdbSchemaNode *schema = NULL;
   /* The schema path of the resolved path, when the resolution made it. */
   bool haveSchemaPath = false;
   char schemaPath[VMDB_PATH_SIZE];
};

/* Where an unset node of a template copy reads its value. */
static VmdbResult
TemplatePath(VmdbDb *db, const VmdbSchemaNode *schema, const char *path, char *out)
{
   return VmdbPath_MapToTemplate(VmdbStr(db, schema->tmplSrcLink),
                                 VmdbStr(db, schema->tmplCopyLink), path, out);
}

/*
 * The path operation every value operation ends in.  `path` is absolute and
 * resolved.  For a get, *outValue points at the value (database memory or
 * `xrefBuf`, valid under the lock) and the result is 1 when it came from a
 * default or a template.
 */
static VmdbResult
CtxOpInt(VmdbCtx *ctx, VmdbAction action, const char *path, const char *value, bool local,
      const char **outValue, char *xrefBuf, int depth = 0, const PathLookup *seen = NULL)
{
   VmdbDb *db = Db(ctx);
   VmdbCtxState *st = ctx->state;
   VmdbSchemaNode *schema = seen != NULL ? seen->schema : NULL;
   VmdbResult res = schema != NULL ? VMDB_S_OK : VmdbDbFindSchema(db, path, &schema);
   if (res < 0) {
      return res;
   }
   char rel[VMDB_PATH_SIZE];
   if (action == VMDB_ACTION_SET) {
      if (schema->type == VMDB_TYPE_XREF && value != NULL && value[0] == '/') {
         if (VmdbPath_MakeRelative(value, path, rel, true) != VMDB_S_OK) {
            return VMDB_E_INVALID_PATH;
         }
         value = rel;
      }
      res = VmdbDbCheckDataType(db, schema, path, value);
      if (res < 0) {
         return res;
      }
   }
   ASSERT(action == VMDB_ACTION_GET || st->inTransaction);

   uint64_t gen = 1;
   const char *val = value;
   bool set = action == VMDB_ACTION_SET;

   /* A lookup done by the checks found no entry, or it would not be done. */
   bool looked = seen != NULL && seen->done;
   VmdbTxEntry *entry = looked ? NULL : VmdbCtxFindEntry(ctx, path);
   VmdbValueNode *node = NULL;
   if (entry == NULL) {
      node = looked ? seen->node : VmdbDbFindValue(db, path);
      if (node != NULL) {
         if (action != VMDB_ACTION_SET) {
            val = VmdbStr(db, node->value);
            set = node->set != 0 && action == VMDB_ACTION_GET;
         }
         gen = node->generation + 1;
      } else if (action == VMDB_ACTION_UNSET && !VmdbPath_IsArrayElement(path)) {
         return VMDB_S_OK;   // nothing to unset
      }
   }

   if (action == VMDB_ACTION_GET && db->policy != NULL && !st->trusted) {
      uint64_t userCache = st->userCache;
      uint64_t pathCache = node != NULL ? node->pathCache : 0;
      res = db->policy->ops->CheckAccess(db->policy, VmdbStr(db, st->user), path,
                                         VMDB_ACTION_GET, NULL, &userCache, &pathCache);
      st->userCache = userCache;
      if (node != NULL) {
         node->pathCache = pathCache;
      }
      if (res < 0) {
         return res;
      }
   }

   if (st->inTransaction) {
      if (schema->type == VMDB_TYPE_ONEOF) {
         VmdbCtxOneOfChanged(ctx, path);   // its entry is made or changed below
      }
      if (entry != NULL) {
         if (action != VMDB_ACTION_SET) {
            val = VmdbStr(db, entry->value);
            set = entry->set != 0 && action == VMDB_ACTION_GET;
         }
         if (action != VMDB_ACTION_GET) {
            if (entry->action == VMDB_ACTION_GET) {
               entry->testAndSet = 1;
            }
            if (!VmdbMem_ReplaceStr(db, &entry->value, val)) {
               return VMDB_E_MEMORY;
            }
            val = VmdbStr(db, entry->value);
            entry->action = action;
            entry->set = set;
            entry->local = local;
         }
      } else {
         VmdbTxEntry *e = (VmdbTxEntry *)db->alloc.zalloc(&db->alloc, 1, sizeof *e);
         if (e == NULL) {
            return VMDB_E_MEMORY;
         }
         e->action = action;
         e->generation = gen;
         e->set = set;
         e->local = local;
         if (val != NULL && (e->value = VmdbOff(db, VmdbMem_StrDup(db, val))) == 0) {
            VmdbMem_Free(db, e);
            return VMDB_E_MEMORY;
         }
         if (TxInsert(st, path, VmdbOff(db, e)) == NULL) {
            RbtStr fake = st->tx;
            FreeTxEntry(&fake, (MemValue)VmdbOff(db, e));
            return VMDB_E_MEMORY;
         }
         val = VmdbStr(db, e->value);
      }
   }

   if (action == VMDB_ACTION_GET) {
      if (!set) {
         if (schema->type == VMDB_TYPE_NONE) {
            *outValue = NULL;
            return VMDB_S_OK;
         }
         if (schema->tmplSrcLink != 0 && depth < MAX_XREF_HOPS) {
            char tpath[VMDB_PATH_SIZE];
            if (TemplatePath(db, schema, path, tpath) != VMDB_S_OK) {
               return VMDB_E_INVALID_PATH;
            }
            res = CtxOpInt(ctx, VMDB_ACTION_GET, tpath, NULL, false, outValue, xrefBuf, depth + 1);
            return res < 0 ? res : VMDB_S_FALSE;
         }
         *outValue = VmdbStr(db, schema->defaultValue);
         return VMDB_S_FALSE;
      }
      if (schema->type == VMDB_TYPE_XREF && val != NULL) {
         if (VmdbPath_Join(path, val, xrefBuf) == NULL) {
            return VMDB_E_INVALID_PATH;
         }
         val = xrefBuf;
      }
      *outValue = val;
      return VMDB_S_OK;
   }
   st->dirty = 1;
   return VMDB_S_OK;
}

/* A write marks the transaction's tree as changing for its whole length:
 * entries and their values are replaced in several steps. */
static VmdbResult
CtxOp(VmdbCtx *ctx, VmdbAction action, const char *path, const char *value, bool local,
      const char **outValue, char *xrefBuf, const PathLookup *seen = NULL)
{
   VmdbCtxState *st = ctx->state;
   uint8_t was = st->txChanging;
   st->txChanging = 1;
   VmdbResult res = CtxOpInt(ctx, action, path, value, local, outValue, xrefBuf, 0, seen);
   st->txChanging = was;
   return res;
}

/* Reads a node as a get would (entry, node, template, default), leaving the
 * entries a get leaves. */
static VmdbResult
CtxRead(VmdbCtx *ctx, const char *path, const char **value, char *xrefBuf,
        const PathLookup *seen = NULL)
{
   *value = NULL;
   return CtxOp(ctx, VMDB_ACTION_GET, path, NULL, false, value, xrefBuf, seen);
}

/*
 * VmdbCtxResolve, also handing out in `seen` the schema path of the result
 * when the search for cross references made it on the final path.
 */
static VmdbResult
ResolveInt(VmdbCtx *ctx, const char *pathIn, char *out, PathLookup *seen)
{
   VmdbDb *db = Db(ctx);
   char p[VMDB_PATH_SIZE];
   char ownSp[VMDB_PATH_SIZE];
   char *sp = seen != NULL ? seen->schemaPath : ownSp;
   if (seen != NULL) {
      seen->haveSchemaPath = false;
   }

   if (pathIn != out) {
      if (strlen(pathIn) >= VMDB_PATH_SIZE) {
         return VMDB_E_INVALID_PATH;
      }
      strcpy(p, pathIn);
   } else {
      strcpy(p, pathIn);
   }
   RbtPath *xrefs = &db->xrefs;
   for (int hop = 0; hop < MAX_XREF_HOPS; hop++) {
      if (RbtPath_Count(xrefs) == 0) {
         break;
      }
      if (VmdbPath_ToSchemaPath(p, sp) != VMDB_S_OK) {
         return VMDB_E_INVALID_PATH;
      }
      RbtStrNode *n = RbtPath_Find(xrefs, sp);
      const char *key = n != NULL ? RbtStr_Key(xrefs, n) : NULL;
      if (key == NULL || strncmp(sp, key, strlen(key)) != 0) {
         if (seen != NULL) {
            seen->haveSchemaPath = true;
         }
         break;   // no cross reference on the way
      }
      /* L: as many components of p as the XREF node's path has. */
      int comps = 0;
      for (const char *k = key; *k != '\0'; k++) {
         comps += *k == '/';
      }
      const char *cut = p;
      for (int c = 0; c < comps && cut != NULL; c++) {
         cut = strchr(cut, '/');
         if (cut != NULL) {
            cut++;
         }
      }
      if (cut == NULL) {
         return VMDB_E_INVALID_PATH;
      }
      char link[VMDB_PATH_SIZE];
      char rest[VMDB_PATH_SIZE];
      size_t llen = (size_t)(cut - p);
      memcpy(link, p, llen);
      link[llen] = '\0';
      strcpy(rest, cut);

      const char *target = VmdbStr(db, (MemOffset)n->value);
      char xbuf[VMDB_PATH_SIZE];
      if (target == NULL) {
         if (rest[0] == '\0') {
            if (seen != NULL) {
               seen->haveSchemaPath = true;
            }
            break;   // the XREF node itself
         }
         VmdbResult res = CtxRead(ctx, link, &target, xbuf);
         if (res < 0) {
            return res;
         }
         if (target == NULL || target[0] == '\0') {
            return VMDB_E_NULL_XREF;
         }
      }
      char joined[VMDB_PATH_SIZE];
      if (VmdbPath_Join(link, target, joined) == NULL ||
          VmdbPath_Join(joined, rest[0] != '\0' ? rest : NULL, p) == NULL) {
         return VMDB_E_INVALID_PATH;
      }
      if (hop == MAX_XREF_HOPS - 1) {
         return VMDB_E_CIRCULAR_XREF;
      }
   }
   strcpy(out, p);
   return VMDB_S_OK;
}

VmdbResult
VmdbCtxResolve(VmdbCtx *ctx, const char *pathIn, char *out)
{
   return ResolveInt(ctx, pathIn, out, NULL);
}

/* True when the transaction's view of `path` holds a value. */
static bool
HoldsValue(VmdbCtx *ctx, const char *path, PathLookup *seen = NULL)
{
   VmdbTxEntry *e = VmdbCtxFindEntry(ctx, path);
   if (e != NULL) {
      return e->set != 0;
   }
   VmdbValueNode *n = VmdbDbFindValue(Db(ctx), path);
   if (seen != NULL) {
      seen->done = true;
      seen->node = n;
   }
   return n != NULL && n->set;
}

/*
 * The value of a ONEOF node as a get in this transaction sees it: the
 * transaction's entry, else the stored node, else (inside a request copy)
 * the template's value, else the default.  A request copy of a whole
 * configuration thus selects the committed branch until it is changed.
 * Leaves no entries: a check must not make the commit test more values.
 * *ownEntry tells whether the path's own entry in the transaction gave it.
 */
static const char *
OneOfValue(VmdbCtx *ctx, const char *path, const VmdbSchemaNode *schema, bool *ownEntry = NULL)
{
   VmdbDb *db = Db(ctx);
   char tpath[2][VMDB_PATH_SIZE];
   if (ownEntry != NULL) {
      *ownEntry = false;
   }
   for (int hop = 0;; hop++) {
      VmdbTxEntry *e = VmdbCtxFindEntry(ctx, path);
      if (e != NULL && e->set) {
         if (ownEntry != NULL) {
            *ownEntry = hop == 0;
         }
         return VmdbStr(db, e->value);
      }
      VmdbValueNode *n = e == NULL ? VmdbDbFindValue(db, path) : NULL;
      if (n != NULL && n->set) {
         return VmdbStr(db, n->value);
      }
      if (schema->tmplSrcLink == 0 || hop >= MAX_XREF_HOPS) {
         return VmdbStr(db, schema->defaultValue);
      }
      char *next = tpath[hop % 2];
      VmdbSchemaNode *ts;
      if (TemplatePath(db, schema, path, next) != VMDB_S_OK ||
          VmdbDbFindSchema(db, next, &ts) != VMDB_S_OK) {
         return NULL;   // the get fails on the same mapping
      }
      path = next;
      schema = ts;
   }
}

/*
 * Checks that every ONEOF ancestor of `path` selects the branch the path
 * goes down, unless the path already holds a value.  Hands on in `seen`
 * what it learnt: the value lookup, and the path's own schema node when the
 * check looked it up (NULL otherwise, for the operation to find).
 */
static VmdbResult
OneOfCheck(VmdbCtx *ctx, const char *path, PathLookup *seen)
{
   VmdbDb *db = Db(ctx);
   if (HoldsValue(ctx, path, seen)) {
      if (seen != NULL && seen->haveSchemaPath) {
         seen->schema = VmdbDbFindSchemaNode(db, seen->schemaPath);
      }
      return VMDB_S_OK;
   }
   if (strcmp(path, "/") == 0) {
      return VMDB_S_OK;
   }
   /* Every ancestor's schema node, and the path's own, in one pass over its
    * schema path (the mapping keeps the components apart, so the k-th "/"
    * of one is the k-th of the other). */
   char parent[VMDB_PATH_SIZE];
   char ownSp[VMDB_PATH_SIZE];
   const char *sp = ownSp;
   if (VmdbPath_Split(path, parent, NULL) != VMDB_S_OK) {
      return VMDB_E_INVALID_PATH;
   }
   if (seen != NULL && seen->haveSchemaPath) {
      sp = seen->schemaPath;
   } else if (VmdbPath_ToSchemaPath(path, ownSp) != VMDB_S_OK) {
      return VMDB_E_INVALID_PATH;
   }
   /* A sibling of the last path checked, its ancestors read from this
    * transaction's own entries since: only its own name is left to check
    * (its parent is no ONEOF node, or there would be no note). */
   const size_t parentLen = strlen(parent);
   if (ctx->oneOfValid && ctx->oneOfEpoch == ctx->txEpoch &&
       strcmp(ctx->oneOfParent, parent) == 0) {
      if (path[parentLen] == '\0' || path[parentLen] == '/') {
         return VMDB_E_INVALID_PATH;
      }
      if (seen != NULL) {
         seen->schema = VmdbDbFindSchemaNode(db, sp);
      }
      return VMDB_S_OK;
   }
   VmdbSchemaNode *nodes[VMDB_PATH_SIZE / 2];
   VmdbSchemaNode *self = NULL;
   size_t all = VmdbDbFindSchemaChain(db, sp, nodes, VMDB_PATH_SIZE / 2, &self);
   size_t ends[VMDB_PATH_SIZE / 2];   // the length of each ancestor's path
   size_t levels = 0;
   for (size_t i = 0; parent[i] != '\0' && levels < all; i++) {
      if (parent[i] == '/') {
         ends[levels++] = i + 1;
      }
   }
   if (levels == 0 || ends[levels - 1] != parentLen || (all != levels && all != levels + 1)) {
      return VMDB_E_INVALID_PATH;
   }
   /* The nearest ancestor first; an empty name on the way is a bad path. */
   bool allOwn = true;   // every ONEOF ancestor read from its own entry
   for (size_t k = levels; k-- > 0;) {
      const char *name = path + ends[k];
      size_t nameLen = strcspn(name, "/");
      if (nameLen == 0) {
         return VMDB_E_INVALID_PATH;
      }
      if (nodes[k] == NULL || nodes[k]->type != VMDB_TYPE_ONEOF) {
         continue;
      }
      char ancestor[VMDB_PATH_SIZE];
      memcpy(ancestor, path, ends[k]);
      ancestor[ends[k]] = '\0';
      bool own = false;
      const char *v = OneOfValue(ctx, ancestor, nodes[k], &own);
      if (v == NULL || strlen(v) != nameLen || memcmp(v, name, nameLen) != 0) {
         return VMDB_E_ONE_OF;
      }
      allOwn = allOwn && own;
   }
   if (allOwn && (nodes[levels - 1] == NULL || nodes[levels - 1]->type != VMDB_TYPE_ONEOF)) {
      memcpy(ctx->oneOfParent, parent, parentLen + 1);
      ctx->oneOfEpoch = ctx->txEpoch;
      ctx->oneOfValid = true;
   }
   if (seen != NULL) {
      seen->schema = self;
   }
   return VMDB_S_OK;
}

/* Join, resolve and one-of check: the common start of a value operation. */
static VmdbResult
Prepare(VmdbCtx *ctx, const char *path, char *abs, PathLookup *seen = NULL)
{
   VmdbResult res = JoinCur(ctx, path, abs);
   if (res < 0) {
      return res;
   }
   res = ResolveInt(ctx, abs, abs, seen);
   if (res < 0) {
      return res;
   }
   return OneOfCheck(ctx, abs, seen);
}

/* Paths. */

VmdbResult
Vmdb_GetCurrentPath(VmdbCtx *ctx, char *out)
{
   Str_Strcpy(out, CurPath(ctx), VMDB_PATH_SIZE);
   return VMDB_S_OK;
}

VmdbResult
Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = JoinCur(ctx, path, abs);
   if (res >= 0) {
      VmdbDb_Lock(db);
      res = VmdbCtxResolve(ctx, abs, abs);
      if (res >= 0) {
         VmdbSchemaNode *n;
         res = VmdbDbFindSchema(db, abs, &n);
      }
      if (res >= 0 && !VmdbMem_ReplaceStr(db, &ctx->state->curPath, abs)) {
         res = VMDB_E_MEMORY;
      }
      VmdbDb_Unlock(db);
   }
   if (res < 0) {
      VmdbDbDebugHook(db, 1);
      Warning("Vmdb_SetCurrentPath Failed: %s (%s)\n", path, Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
Vmdb_GetAbsPath(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = JoinCur(ctx, path, abs);
   if (res < 0) {
      return res;
   }
   VmdbDb_Lock(Db(ctx));
   res = VmdbCtxResolve(ctx, abs, out);
   VmdbDb_Unlock(Db(ctx));
   return res;
}

VmdbResult
Vmdb_GetRelPath(VmdbCtx *ctx, const char *path, char *out)
{
   return VmdbPath_GetRelPath(path, CurPath(ctx), out);
}

VmdbResult
Vmdb_GetParent(VmdbCtx *ctx, const char *path, char *out)
{
   char abs[VMDB_PATH_SIZE];
   char parent[VMDB_PATH_SIZE];
   if (JoinCur(ctx, path, abs) < 0 || VmdbPath_GetParent(abs, parent) < 0 ||
       VmdbPath_GetRelPath(parent, CurPath(ctx), out) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   return VMDB_S_OK;
}

VmdbResult
Vmdb_IsUndeclaredPath(VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   VmdbResult res;
   VmdbDb_Lock(db);
   if (path[0] == '/') {
      size_t len = strlen(path);
      if (len + (path[len - 1] == '/' ? 0 : 1) >= VMDB_PATH_SIZE - 1) {
         VmdbDb_Unlock(db);
         return VMDB_E_INVALID_PATH;
      }
      VmdbPath_Join(NULL, path, abs);
      res = VMDB_S_OK;
   } else {
      res = JoinCur(ctx, path, abs);
      if (res >= 0) {
         res = VmdbCtxResolve(ctx, abs, abs);
      }
   }
   if (res >= 0) {
      VmdbSchemaNode *n;
      res = VmdbDbFindSchema(db, abs, &n) == VMDB_S_OK ? 0 : 1;
   }
   VmdbDb_Unlock(db);
   return res;
}

bool
VmdbCtxElementExists(VmdbCtx *ctx, const char *elem)
{
   VmdbDb *db = Db(ctx);
   char end[VMDB_PATH_SIZE];
   if (VmdbPath_SubtreeEnd(elem, end) != VMDB_S_OK) {
      return false;
   }
   if (ctx->state->inTransaction) {
      VmdbTxEntry *e = VmdbCtxFindEntry(ctx, elem);
      if (e != NULL && e->action == VMDB_ACTION_UNSET) {
         return false;
      }
      RbtStr *tx = &ctx->state->tx;
      for (RbtStrNode *n = RbtStr_LowerBound(tx, elem);
           n != NULL && strcmp(RbtStr_Key(tx, n), end) < 0; n = RbtStr_Next(tx, n)) {
         if (((VmdbTxEntry *)VmdbPtr(db, (MemOffset)n->value))->action == VMDB_ACTION_SET) {
            return true;
         }
      }
   }
   RbtStrNode *n = RbtStr_LowerBound(&db->values, elem);
   return n != NULL && strcmp(RbtStr_Key(&db->values, n), end) < 0;
}

VmdbResult
Vmdb_PathExists(VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = JoinCur(ctx, path, abs);
   if (res < 0) {
      return res;
   }
   VmdbDb_Lock(db);
   res = VmdbCtxResolve(ctx, abs, abs);
   if (res >= 0) {
      VmdbSchemaNode *n;
      res = VmdbDbFindSchema(db, abs, &n) == VMDB_S_OK ? 0 : 1;
   }
   /* Every array element on the way must exist as data. */
   for (char *s = abs; res == 0 && (s = strstr(s, "/#")) != NULL; s++) {
      char *end = strchr(s + 1, '/');
      if (end == NULL) {
         break;
      }
      char elem[VMDB_PATH_SIZE];
      size_t len = (size_t)(end - abs) + 1;
      memcpy(elem, abs, len);
      elem[len] = '\0';
      if (!VmdbPath_HasNoPattern(elem) || !VmdbCtxElementExists(ctx, elem)) {
         res = 1;
      }
   }
   VmdbDb_Unlock(db);
   return res;
}

/* Values. */

static VmdbResult
GetLocked(VmdbCtx *ctx, const char *path, const char **value, char *abs, char *xbuf)
{
   if (VmdbDbDamaged(Db(ctx))) {
      return VMDB_E_BAD_STATE;
   }
   PathLookup seen;
   VmdbResult res = Prepare(ctx, path, abs, &seen);
   if (res < 0) {
      return res;
   }
   return CtxRead(ctx, abs, value, xbuf, &seen);
}

static void
GetFailed(VmdbCtx *ctx, const char *path, VmdbResult res)
{
   if (res < 0 && res != VMDB_E_ONE_OF) {
      VmdbDbDebugHook(Db(ctx), 2);
      Warning("VmdbCtxGet: Failed to get %s (%s)\n", path, Vmdb_GetErrorText(res));
   }
}

VmdbResult
Vmdb_Get(VmdbCtx *ctx, const char *path, char *buf, size_t size)
{
   if (size == (size_t)-1) {
      return VMDB_E_INVALID_ARG;
   }
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   char xbuf[VMDB_PATH_SIZE];
   const char *value = NULL;
   VmdbDb_Lock(db);
   VmdbResult res = GetLocked(ctx, path, &value, abs, xbuf);
   if (res >= 0 && size > 0) {
      const char *v = value != NULL ? value : "";
      size_t len = strlen(v);
      if (len + 1 > size) {
         res = VMDB_E_BUFFER;
      } else {
         memcpy(buf, v, len + 1);
      }
   }
   VmdbDb_Unlock(db);
   GetFailed(ctx, path, res);
   return res;
}

VmdbResult
Vmdb_AllocGet(VmdbCtx *ctx, MemAllocator *alloc, const char *path, char **out)
{
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   char xbuf[VMDB_PATH_SIZE];
   const char *value = NULL;
   *out = NULL;
   VmdbDb_Lock(db);
   VmdbResult res = GetLocked(ctx, path, &value, abs, xbuf);
   if (res >= 0 && value != NULL) {
      size_t len = strlen(value) + 1;
      char *c = alloc != NULL ? (char *)alloc->alloc(alloc, len) : (char *)malloc(len);
      if (c == NULL) {
         res = VMDB_E_MEMORY;
      } else {
         memcpy(c, value, len);
         *out = c;
      }
   }
   VmdbDb_Unlock(db);
   GetFailed(ctx, path, res);
   return res;
}

static VmdbResult UnsetInTx(VmdbCtx *ctx, const char *path);

/* An absent value and an empty text are equal. */
static bool
TextEqualOrEmpty(const char *a, const char *b)
{
   return strcmp(a != NULL ? a : "", b != NULL ? b : "") == 0;
}

static VmdbResult
SetInTx(VmdbCtx *ctx, const char *path, const char *value)
{
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   VmdbDb_Lock(db);
   PathLookup seen;
   VmdbResult res = Prepare(ctx, path, abs, &seen);
   VmdbSchemaNode *schema = seen.schema;
   if (res >= 0 && schema == NULL) {
      res = VmdbDbFindSchema(db, abs, &schema);
      seen.schema = schema;
   }
   if (res >= 0 && schema->type == VMDB_TYPE_ONEOF) {
      const char *cur = OneOfValue(ctx, abs, schema);
      /* With nothing below, the walk would only unset the node itself,
       * which the set below overwrites the same way. */
      if (!TextEqualOrEmpty(cur, value) && !VmdbTreeNothingBelow(ctx, abs, schema)) {
         seen.done = false;   // the unset changes what the value lookup saw
         res = UnsetInTx(ctx, abs);
      }
   }
   if (res >= 0) {
      const char *dummy;
      res = CtxOp(ctx, VMDB_ACTION_SET, abs, value, false, &dummy, NULL, &seen);
   }
   VmdbDb_Unlock(db);
   if (res < 0) {
      VmdbDbDebugHook(db, 2);
      char full[VMDB_PATH_SIZE];
      const char *shown = Vmdb_GetAbsPath(ctx, path, full) >= 0
                             ? VmdbDbLogValue(db, full, value)
                             : VmdbDbLogValue(db, path, value);
      Warning("Vmdb_Set: Failed to set %s to %s (%s)\n", path, shown, Vmdb_GetErrorText(res));
   }
   return res;
}

/* Runs `fn` inside a transaction of its own when none is open. */
template <typename Fn>
static VmdbResult
InOwnTransaction(VmdbCtx *ctx, Fn fn)
{
   if (ctx->state->inTransaction) {
      return fn();
   }
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   if (res < 0) {
      return res;
   }
   res = fn();
   VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
   return res < 0 ? res : end < 0 ? end : res;
}

VmdbResult
Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value)
{
   return InOwnTransaction(ctx, [&] { return SetInTx(ctx, path, value); });
}

VmdbResult
Vmdb_SetIfChanged(VmdbCtx *ctx, const char *path, const char *value, bool *changed)
{
   if (changed != NULL) {
      *changed = false;
   }
   VmdbResult res = Vmdb_TestEqual(ctx, path, value);
   if (res != 1) {
      return res;
   }
   res = Vmdb_Set(ctx, path, value);
   if (res >= 0 && changed != NULL) {
      *changed = true;
   }
   return res;
}

VmdbResult
Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64_t *value)
{
   char buf[40];
   VmdbResult res = Vmdb_Get(ctx, path, buf, sizeof buf);
   if (res < 0) {
      return res;
   }
   long long v;
   if (sscanf(buf, "%lld", &v) != 1) {
      return VMDB_E_TYPE_MISMATCH;
   }
   *value = v;
   return res;
}

VmdbResult
Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32_t *value)
{
   int64_t v;
   VmdbResult res = Vmdb_GetInt64(ctx, path, &v);
   if (res < 0) {
      return res;
   }
   if ((int32_t)((uint64_t)v >> 32) > 0) {
      return VMDB_E_TYPE_MISMATCH;
   }
   *value = (int32_t)(uint32_t)(uint64_t)v;
   return res;
}

VmdbResult
Vmdb_GetBool(VmdbCtx *ctx, const char *path, bool *value)
{
   int32_t v;
   VmdbResult res = Vmdb_GetInt(ctx, path, &v);
   if (res >= 0) {
      *value = v != 0;
   }
   return res;
}

VmdbResult
Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64_t value)
{
   char buf[32];
   snprintf(buf, sizeof buf, "%" PRId64, value);
   return Vmdb_Set(ctx, path, buf);
}

VmdbResult
Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32_t value)
{
   return Vmdb_SetInt64(ctx, path, (int64_t)value);
}

VmdbResult
Vmdb_SetBool(VmdbCtx *ctx, const char *path, bool value)
{
   return Vmdb_Set(ctx, path, value ? "1" : "0");
}

VmdbResult
Vmdb_SetIntIfChanged(VmdbCtx *ctx, const char *path, int32_t value, bool *changed)
{
   char buf[32];
   snprintf(buf, sizeof buf, "%" PRId64, (int64_t)value);
   return Vmdb_SetIfChanged(ctx, path, buf, changed);
}

VmdbResult
Vmdb_SetBoolIfChanged(VmdbCtx *ctx, const char *path, bool value, bool *changed)
{
   return Vmdb_SetIfChanged(ctx, path, value ? "1" : "0", changed);
}

VmdbResult
Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buf, size_t *size)
{
   char *text = NULL;
   VmdbResult res = Vmdb_AllocGet(ctx, NULL, path, &text);
   if (res < 0) {
      Warning("Vmdb_GetBinary: Failed to get %s (%s)\n", path, Vmdb_GetErrorText(res));
      return res;
   }
   if (text == NULL) {
      *size = 0;
      return res;
   }
   size_t room = VmdbBase64_DecodedLength(text, strlen(text)) + 1;
   uint8_t *tmp = (uint8_t *)malloc(room);
   int n = tmp != NULL ? VmdbBase64_Decode(text, tmp, room) : -1;
   free(text);
   if (tmp == NULL) {
      res = VMDB_E_MEMORY;
   } else if (n < 0) {
      res = VMDB_E_TYPE_MISMATCH;
   } else if ((size_t)n > *size) {
      *size = (size_t)n;
      free(tmp);
      return VMDB_E_BUFFER;
   } else {
      if (n > 0) {   // an empty value may come with no buffer at all
         memcpy(buf, tmp, (size_t)n);
      }
      *size = (size_t)n;
   }
   free(tmp);
   if (res < 0) {
      Warning("Vmdb_GetBinary: Failed to get %s (%s)\n", path, Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *bytes, size_t length)
{
   size_t need = VmdbBase64_EncodedLength((const uint8_t *)bytes, length);
   char *text = (char *)calloc(1, need);
   if (text == NULL) {
      return VMDB_E_MEMORY;
   }
   if (VmdbBase64_Encode((const uint8_t *)bytes, length, text, need) < 0) {
      free(text);
      return VMDB_E_FAIL;
   }
   VmdbResult res = Vmdb_Set(ctx, path, text);
   free(text);
   return res;
}

/* True when the last component is exactly "#" or "##". */
static bool
IsPatternPath(const char *path)
{
   size_t len = strlen(path);
   return (len >= 3 && strcmp(path + len - 3, "/#/") == 0) ||
          (len >= 4 && strcmp(path + len - 4, "/##/") == 0);
}

/* Unsets `start` (absolute, resolved) and everything below it, depth first. */
/* Whether a mount covers `path` (under the lock). */
static bool
UnderMount(VmdbDb *db, const char *path)
{
   RbtPathNode *n = RbtPath_Find(&db->mounts, path);
   if (n == NULL) {
      return false;
   }
   const char *mount = RbtStr_Key(&db->mounts, n);
   return strncmp(path, mount, strlen(mount)) == 0;
}

/*
 * Under a mount, the unset of a node that holds nothing itself but has
 * nodes below it is entered as an unset of the node too: the connection
 * sends that one tuple for the whole subtree (the peer unsets what lies
 * below), while the entries below keep this transaction's view and the
 * local copy right.  Under the lock.
 */
static VmdbResult
NoteSubtreeUnset(VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = Db(ctx);
   VmdbCtxState *st = ctx->state;
   if (VmdbPath_IsArrayElement(path) || VmdbCtxFindEntry(ctx, path) != NULL ||
       VmdbDbFindValue(db, path) != NULL || !UnderMount(db, path)) {
      return VMDB_S_OK;   // an element or a node is entered as it is
   }
   RbtStrNode *below = RbtStr_UpperBound(&st->tx, path);
   if (below == NULL ||
       strncmp(RbtStr_Key(&st->tx, below), path, strlen(path)) != 0) {
      return VMDB_S_OK;   // nothing below: nothing to send
   }
   VmdbTxEntry *e = (VmdbTxEntry *)db->alloc.zalloc(&db->alloc, 1, sizeof *e);
   if (e == NULL) {
      return VMDB_E_MEMORY;
   }
   e->action = VMDB_ACTION_UNSET;
   e->generation = 1;
   VmdbCtxTxChanged(ctx);
   if (TxInsert(st, path, VmdbOff(db, e)) == NULL) {
      VmdbMem_Free(db, e);
      return VMDB_E_MEMORY;
   }
   st->dirty = 1;
   return VMDB_S_OK;
}

static VmdbResult
UnsetInTx(VmdbCtx *ctx, const char *start)
{
   char cur[VMDB_PATH_SIZE];
   char next[VMDB_PATH_SIZE];
   strcpy(cur, start);
   for (;;) {
      VmdbResult res;
      if (!IsPatternPath(cur)) {
         const char *dummy;
         res = CtxOp(ctx, VMDB_ACTION_UNSET, cur, NULL, false, &dummy, NULL);
         if (res < 0) {
            return res;
         }
         res = VmdbTreeFirstChild(ctx, cur, next);
         if (res < 0) {
            return res;
         }
         /* A subtree that holds nothing is not walked: every node declared
          * in it would be visited only to find nothing to unset, which made
          * choosing a branch cost the size of all the branches declared. */
         if (res == VMDB_S_OK && !VmdbTreeNothingBelow(ctx, cur)) {
            strcpy(cur, next);
            continue;
         }
      }
      /* Climb to the next sibling of an ancestor, never above start. */
      for (;;) {
         if (strcmp(cur, start) == 0) {
            return IsPatternPath(start) ? VMDB_S_OK : NoteSubtreeUnset(ctx, start);
         }
         res = VmdbTreeNextSibling(ctx, cur, next);
         if (res < 0) {
            return res;
         }
         if (res == VMDB_S_OK) {
            strcpy(cur, next);
            break;
         }
         if (VmdbPath_GetParent(cur, cur) != VMDB_S_OK) {
            return VMDB_E_INVALID_PATH;
         }
      }
   }
}

VmdbResult
Vmdb_Unset(VmdbCtx *ctx, const char *path)
{
   return InOwnTransaction(ctx, [&] {
      VmdbDb *db = Db(ctx);
      char abs[VMDB_PATH_SIZE];
      VmdbDb_Lock(db);
      VmdbResult res = Prepare(ctx, path, abs);
      if (res >= 0) {
         res = UnsetInTx(ctx, abs);
      }
      VmdbDb_Unlock(db);
      if (res < 0) {
         VmdbDbDebugHook(db, 2);
         Warning("Vmdb_Unset failed: %s (%s)\n", path, Vmdb_GetErrorText(res));
      }
      return res;
   });
}

VmdbResult
Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, bool force)
{
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = JoinCur(ctx, path, abs);
   if (res < 0) {
      Warning("Vmdb_LocalArrayUnset failed: %s (%s)\n", path, Vmdb_GetErrorText(res));
      return VMDB_E_INVALID_PATH;
   }
   if (!force) {
      const char *id = VmdbPath_FindCmdInstance(abs);
      if (id != NULL) {
         const char *end = strchr(id, '/');
         size_t len = end != NULL ? (size_t)(end - id) : strlen(id);
         if (memchr(id, '_', len) == NULL) {
            return VMDB_S_OK;   // created here, not through a connection
         }
      }
   }
   return InOwnTransaction(ctx, [&] {
      VmdbResult r = VMDB_E_INVALID_PATH;
      if (VmdbPath_IsCmdInstance(abs)) {
         VmdbDb_Lock(Db(ctx));
         const char *dummy;
         r = CtxOp(ctx, VMDB_ACTION_UNSET, abs, NULL, true, &dummy, NULL);
         VmdbDb_Unlock(Db(ctx));
      }
      if (r < 0) {
         Warning("Vmdb_LocalArrayUnset failed: %s (%s)\n", path, Vmdb_GetErrorText(r));
      }
      return r;
   });
}

VmdbResult
Vmdb_IsSet(VmdbCtx *ctx, const char *path)
{
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   VmdbDb_Lock(db);
   VmdbResult res = Prepare(ctx, path, abs);
   if (res >= 0) {
      VmdbSchemaNode *n;
      res = VmdbDbFindSchema(db, abs, &n);
   }
   if (res >= 0) {
      bool has = VmdbPath_IsArrayElement(abs) ? VmdbCtxElementExists(ctx, abs)
                                              : HoldsValue(ctx, abs);
      res = has ? 0 : 1;
   }
   VmdbDb_Unlock(db);
   return res;
}

VmdbResult
Vmdb_IsUnset(VmdbCtx *ctx, const char *path)
{
   return Vmdb_IsSet(ctx, path);
}

VmdbResult
Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *arrayPath, char *out)
{
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   char parent[VMDB_PATH_SIZE];
   char name[VMDB_PATH_SIZE];
   char elem[VMDB_PATH_SIZE];
   VmdbResult res = JoinCur(ctx, arrayPath, abs);
   if (res >= 0) {
      res = VmdbPath_Split(abs, parent, name);
   }
   if (res >= 0 && name[0] != '#') {
      res = VMDB_E_INVALID_PATH;
   }
   if (res >= 0) {
      const char *prefix = name[1] == '#' ? "##" : "#";
      VmdbDb_Lock(db);
      res = VmdbCtxResolve(ctx, parent, parent);
      while (res >= 0) {
         uint64_t index = ++db->shared->indexCounter;
         char hex[VMDB_INDEX_SIZE];
         VmdbPath_FormatIndex(hex, index);
         if (Str_Snprintf(elem, sizeof elem, "%s%s%s/", parent, prefix, hex) < 0) {
            res = VMDB_E_INVALID_PATH;
            break;
         }
         if (!VmdbCtxElementExists(ctx, elem)) {
            break;
         }
      }
      VmdbDb_Unlock(db);
   }
   if (res >= 0) {
      res = VmdbPath_GetRelPath(elem, CurPath(ctx), out);
   }
   if (res < 0) {
      Warning("Vmdb_NewArrayIndex failed: %s (%s)\n", arrayPath, Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *value)
{
   VmdbDb *db = Db(ctx);
   char abs[VMDB_PATH_SIZE];
   char xbuf[VMDB_PATH_SIZE];
   const char *cur = NULL;
   VmdbDb_Lock(db);
   VmdbResult res = GetLocked(ctx, path, &cur, abs, xbuf);
   if (res >= 0) {
      res = TextEqualOrEmpty(cur, value) ? 0 : 1;
   }
   VmdbDb_Unlock(db);
   if (res < 0) {
      Warning("Vmdb_TestEqual failed: %s (%s)\n", path, Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
Vmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value, bool untilEqual,
                  bool block)
{
   VmdbDb *db = Db(ctx);
   if (ctx->waitFn == NULL) {
      return VMDB_E_CALLBACK;
   }
   char abs[VMDB_PATH_SIZE];
   if (JoinCur(ctx, path, abs) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   char cnxPath[VMDB_PATH_SIZE] = "";
   char lastError[VMDB_PATH_SIZE] = "";
   const VmdbHooks *hk = VmdbHooks_Get();
   if (hk->findMountForPath != NULL && hk->findMountForPath(db, abs, cnxPath) != NULL) {
      Str_Snprintf(lastError, sizeof lastError, "%slastError/", cnxPath);
   }
   char saved[VMDB_PATH_SIZE];
   Str_Strcpy(saved, CurPath(ctx), sizeof saved);
   ctx->state->waiting = 1;
   VmdbResult res;
   for (;;) {
      res = Vmdb_TestEqual(ctx, abs, value);
      if (res < 0) {
         break;
      }
      if ((res == 0) == untilEqual) {
         res = VMDB_S_OK;
         break;
      }
      ctx->waitFn(ctx);
      if (lastError[0] != '\0') {
         if (Vmdb_IsSet(ctx, cnxPath) != 0) {
            res = VMDB_E_PIPE;
            break;
         }
         int32_t err;
         res = Vmdb_GetInt(ctx, lastError, &err);
         if (res < 0) {
            break;
         }
         if (err < 0) {
            res = VMDB_E_PIPE;
            break;
         }
      }
      if (!block) {
         res = VMDB_S_FALSE;
         break;
      }
   }
   ctx->state->waiting = 0;
   VmdbDb_Lock(db);
   VmdbMem_ReplaceStr(db, &ctx->state->curPath, saved);
   VmdbDb_Unlock(db);
   return res;
}

/* Transactions. */

VmdbResult
Vmdb_BeginTransaction(VmdbCtx *ctx)
{
   if (ctx->state->inTransaction) {
      return VMDB_E_IN_TRANSACTION;
   }
   ctx->state->inTransaction = 1;
   ctx->state->dirty = 0;
   VmdbCtxTxChanged(ctx);
   return VMDB_S_OK;
}

bool
Vmdb_IsOutsideTransaction(VmdbCtx *ctx)
{
   return !ctx->state->inTransaction;
}

static VmdbResult
CommitTx(VmdbCtx *ctx, bool async, void *ownerData)
{
   VmdbDb *db = Db(ctx);
   VmdbCtxState *st = ctx->state;
   if (!st->dirty) {
      return VMDB_S_OK;
   }
   uint32_t count = RbtStr_Count(&st->tx);
   /*
    * Most commits carry a handful of tuples: those of a synchronous commit
    * live on the stack, as nothing keeps them past the call.  An
    * asynchronous commit's list may outlive it, so it is always allocated.
    */
   VmdbTuple smallTuples[SMALL_COMMIT_TUPLES];
   uint8_t smallGroup[SMALL_COMMIT_TUPLES];
   bool small = count <= SMALL_COMMIT_TUPLES;
   bool tuplesOnStack = small && !async;
   VmdbTuple *tuples = smallTuples;
   if (tuplesOnStack) {
      memset(smallTuples, 0, count * sizeof *smallTuples);
   } else if ((tuples = (VmdbTuple *)calloc(count > 0 ? count : 1, sizeof *tuples)) == NULL) {
      return VMDB_E_MEMORY;
   }
   uint8_t *group = small ? smallGroup : (uint8_t *)malloc(count);
   if (group == NULL) {
      free(tuples);
      return VMDB_E_MEMORY;
   }
   VmdbResult res = VMDB_S_OK;
   uint32_t i = 0;
   for (RbtStrNode *n = RbtStr_First(&st->tx); n != NULL; n = RbtStr_Next(&st->tx, n), i++) {
      VmdbTxEntry *e = (VmdbTxEntry *)VmdbPtr(db, (MemOffset)n->value);
      VmdbTuple *t = &tuples[i];
      t->action = (VmdbAction)e->action;
      t->local = e->local;
      t->testAndSet = e->testAndSet;
      t->path = RbtStr_Key(&st->tx, n);
      t->value = VmdbStr(db, e->value);
      t->generation = e->generation;
      if (async) {
         t->path = strdup(t->path);
         t->value = t->value != NULL ? strdup(t->value) : NULL;
         t->ownerData = ownerData;
         if (t->path == NULL) {
            res = VMDB_E_MEMORY;
         }
      }
      /* Unsets of plain nodes, unsets of elements, gets and sets, local. */
      group[i] = t->local ? 3
                 : t->action != VMDB_ACTION_UNSET ? 2
                 : VmdbPath_IsArrayElement(t->path) ? 1 : 0;
   }
   VmdbTuple *head = NULL;
   VmdbTuple **link = &head;
   for (uint8_t g = 0; g < 4; g++) {
      for (uint32_t k = 0; k < count; k++) {
         if (group[k] == g) {
            *link = &tuples[k];
            link = &tuples[k].next;
         }
      }
   }
   *link = NULL;
   if (group != smallGroup) {
      free(group);
   }

   bool applied = false;
   if (res >= 0) {
      res = VmdbDbCommit(db, head, ctx, NULL, async, &applied);
   }
   if (!async || applied || res < 0) {
      if (async) {
         for (uint32_t k = 0; k < count; k++) {
            free((void *)tuples[k].path);
            free((void *)tuples[k].value);
         }
      }
      if (!tuplesOnStack) {
         free(tuples);
      }
   }
   return res;
}

VmdbResult
Vmdb_EndTransactionEx(VmdbCtx *ctx, bool commit, void *ownerData)
{
   VmdbDb *db = Db(ctx);
   VmdbCtxState *st = ctx->state;
   ASSERT(db->shared->syncCommit || db->shared->asyncCommit);
   if (!st->inTransaction) {
      return commit ? VMDB_E_NOT_IN_TRANSACTION : VMDB_S_FALSE;
   }
   VmdbResult res = VMDB_S_OK;
   if (commit) {
      bool async = ownerData != NULL ? db->shared->asyncCommit != 0 : !db->shared->syncCommit;
      res = CommitTx(ctx, async, ownerData);
   }
   st->inTransaction = 0;
   st->dirty = 0;
   VmdbCtxTxChanged(ctx);
   st->txChanging = 1;
   RbtStr_RemoveAll(&st->tx);
   st->txChanging = 0;
   return res;
}

VmdbResult
Vmdb_EndTransaction(VmdbCtx *ctx, bool commit)
{
   return Vmdb_EndTransactionEx(ctx, commit, NULL);
}

VmdbResult
Vmdb_CloneCtx(VmdbCtx *ctx, uint32_t bits, VmdbCtx **out)
{
   VmdbDb *db = Db(ctx);
   VmdbCtx *clone = NULL;
   *out = NULL;
   VmdbResult res;
   if (bits & VMDB_CLONE_USER) {
      VmdbDb_Lock(db);
      char *user = VmdbMem_StrDup(db, VmdbStr(db, ctx->state->user));
      VmdbDb_Unlock(db);
      res = AllocCtxInt(db, user, &clone);
      VmdbMem_Free(db, user);
   } else {
      res = AllocCtxInt(db, NULL, &clone);
   }
   if (res < 0) {
      return res;
   }
   if (bits & VMDB_CLONE_CALLBACKS) {
      clone->callbackFn = ctx->callbackFn;
      clone->callbackData = ctx->callbackData;
      clone->waitFn = ctx->waitFn;
      clone->state->ignoreOwn = ctx->state->ignoreOwn;
      clone->state->trusted = ctx->state->trusted;
#ifdef _WIN32
      /* Its callbacks run where the original's do (when this is that thread). */
      if (ctx->state->boundThread != 0) {
         VmdbMsgLoop_Bind(clone, ctx->state->boundThread);
      }
#endif
   }
   if (bits & VMDB_CLONE_CURPATH) {
      res = Vmdb_SetCurrentPath(clone, CurPath(ctx));
   }
   if (res >= 0 && (bits & VMDB_CLONE_POLL)) {
      clone->waitFn = ctx->waitFn;
      if (ctx->poll != NULL) {
         res = Vmdb_PollRegister(clone, ctx->poll);
      }
   }
   if (res < 0) {
      Vmdb_FreeCtx(clone);
      return res;
   }
   *out = clone;
   return VMDB_S_OK;
}
