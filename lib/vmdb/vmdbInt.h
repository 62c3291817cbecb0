/*
 * vmdbInt.h --
 *
 *    Records of the tree database shared by its files, and the hook table
 *    through which the core reaches the parts that live in other modules
 *    (change delivery, connections, poll registration).
 *
 *    Everything reachable from the shared header lies in the allocator's
 *    memory and refers to other records by MemOffset; the attachment record
 *    (VmdbDb) and the context record (VmdbCtx) are process memory.
 */
#pragma once

#include <string.h>

#include "memAllocator.h"
#include "rbtStr.h"
#include "sync.h"
#include "vmdb.h"

/* 64-bit fields of records that may sit in a region (4-aligned blocks). */
typedef uint64_t VmdbU64 __attribute__((aligned(4)));

typedef struct VmdbValueNode {
   MemOffset value;     // string, or 0
   uint32_t set;        // 1 value, 0 unset marker
   VmdbU64 generation;
   VmdbU64 pathCache;   // owned by the security policy
} VmdbValueNode;

typedef struct VmdbSchemaNode {
   uint32_t protection;
   uint32_t versionMajor;
   uint32_t versionMinor;
   uint32_t type;
   MemOffset defaultValue;
   MemOffset xrefTarget;
   MemOffset enumValues;   // array of MemOffset
   uint32_t numEnumValues;
   MemOffset tmplSrcLink;
   MemOffset tmplCopyLink;
} VmdbSchemaNode;

typedef struct VmdbTxEntry {
   uint32_t action;
   MemOffset value;
   VmdbU64 generation;
   uint8_t set;
   uint8_t local;
   uint8_t testAndSet;
} VmdbTxEntry;

typedef struct VmdbCtxState {
   MemOffset name;
   MemOffset curPath;
   int8_t hold;
   int32_t dispatchDepth;
   int32_t dispatchState;   // 0 idle, 1 delivering, 2 being freed
   MemOffset next;
   uint8_t inTransaction;
   uint8_t dirty;
   RbtStr tx;               // path -> VmdbTxEntry
   MemOffset registrations;
   uint8_t ignoreOwn;
   uint8_t waiting;
   uint8_t wakeQueued;
   uint8_t pending;
   MemOffset waiter;
   uint8_t trusted;
   VmdbU64 userCache;
   MemOffset user;
   VmdbU64 owner;           // the process using it (sync.h identity)
   uint8_t txChanging;      // its transaction's tree is being changed
#ifdef _WIN32
   /* Set by the message-loop binding (vmdbMsgLoop.h): a wake-up posts
    * signalMsg with boundCtx to boundThread (0: not bound). */
   uint32_t boundThread;
   uint32_t signalMsg;
   VmdbU64 boundCtx;
#endif
} VmdbCtxState;

typedef struct VmdbDbShared {
   RbtStr values;     // absolute path -> VmdbValueNode
   RbtStr schema;     // schema path -> VmdbSchemaNode
   RbtPath xrefs;     // schema path of an XREF node -> fixed target or 0
   RbtPath mounts;    // local mount path -> VmdbCnx
   RbtStr cnxs;       // connection node path -> VmdbCnx
   MemOffset callbacks;
   MemOffset contexts;   // VmdbCtxState list, newest first
   MemOffset waitPool;
   VmdbU64 indexCounter;
   SyncRecMutex lock;
   MemOffset name;
   int32_t refCount;
   int32_t attachCounter;
   int32_t debugLevel;
   VmdbDebugHook debugHook;
   uint8_t syncCommit;
   uint8_t asyncCommit;
   /*
    * Set by the lock's holder while it changes the shared trees: a holder
    * that dies with it set leaves them half-changed, and the database is
    * then damaged for good (every attachment is refused).
    */
   uint32_t changing;
   uint8_t damaged;
} VmdbDbShared;

#define VMDB_SCHEMA_CACHE_SIZE 1024   // a power of two

struct VmdbDb {
   MemAllocator alloc;
   /* Process-local records over the shared callback tree and wait pool. */
   struct HsTree *cbTree;
   struct WQPool *wqPool;
   /*
    * This attachment's records of the header's trees.  A tree record holds
    * an allocator and a body address, which are per process; all the tree's
    * state is in its body, so every attachment keeps its own records over
    * the one body (the header's records are the creator's).
    */
   RbtStr values;
   RbtStr schema;
   RbtPath xrefs;
   RbtPath mounts;
   RbtStr cnxs;
   VmdbSecPolicy *policy;
   /* Schema paths this attachment last found declared, under the lock:
    * declarations come parents first and schema records stay for the
    * database's life, so the next record's parent is usually one of them. */
   char declParent[VMDB_PATH_SIZE];
   char declLast[VMDB_PATH_SIZE];
   /* The schema node this attachment declared last (NULL before any):
    * declarations and copies of a subtree come in ascending order, so the
    * next one usually belongs right after it and needs no search. */
   RbtStrNode *declLastNode;
   /* Schema nodes this attachment found lately, by a hash of their path:
    * a lookup that hits costs one comparison instead of a search.  Safe
    * because schema records are never removed (a declaration that fails
    * after its insertion clears the cache). */
   RbtStrNode *schemaCache[VMDB_SCHEMA_CACHE_SIZE];
   uint8_t ownsSelf;
   uint8_t damageLogged;
   int32_t attachNo;
   VmdbDbShared *shared;
};

struct VmdbCtx {
   VmdbDb *db;
   uintptr_t callbackFn;
   uintptr_t completionFn;
   uintptr_t callbackData;
   VmdbWaitFn waitFn;
   uint8_t ownsSelf;
   VmdbCtxState *state;
   VmdbPoll *poll;
   /*
    * Bumped whenever this context's transaction may have changed what a
    * ONEOF node reads (VmdbCtxTxChanged): entries copied in or dropped, and
    * an entry of a ONEOF node made or changed above oneOfParent
    * (VmdbCtxOneOfChanged).  Only this context changes its transaction.
    */
   uint64_t txEpoch;
   /*
    * The last parent path whose one-of check passed with every ONEOF
    * ancestor read from a set entry of this transaction, the parent itself
    * not a ONEOF node: a path below the same parent passes too while
    * txEpoch is still oneOfEpoch (see OneOfCheck).
    */
   uint64_t oneOfEpoch;
   bool oneOfValid;
   char oneOfParent[VMDB_PATH_SIZE];
};

/* This context's transaction changed in a way a ONEOF node may read. */
static inline void
VmdbCtxTxChanged(VmdbCtx *ctx)
{
   ctx->txEpoch++;
}

/* The entry of the ONEOF node at `path` (absolute) is made or changed: the
 * note of the last check holds unless the node is one of its ancestors. */
static inline void
VmdbCtxOneOfChanged(VmdbCtx *ctx, const char *path)
{
   size_t n = strlen(path);
   if (strncmp(ctx->oneOfParent, path, n) == 0 &&
       (n == 0 || path[n - 1] == '/' || ctx->oneOfParent[n] == '/')) {
      VmdbCtxTxChanged(ctx);
   }
}

/*
 * A connection as the database's tables know it: a record in the database's
 * memory (the tables hold its offset), so that every attachment, in any
 * process sharing a memory map, can hold it and hand it requests.  The
 * connection module owns what is in it.
 */
typedef struct VmdbCnxShared VmdbCnxShared;

/*
 * Hooks into the modules that come above the core.  A NULL slot means the
 * module is not there: operations that need it answer VMDB_E_NOT_IMPLEMENTED
 * (never a pretended success); delivery of changes is skipped, as nobody
 * can have registered for them.
 */
typedef struct VmdbHooks {
   /* Change callbacks: one committed tuple; the origin context's state. */
   VmdbResult (*dispatch)(VmdbDb *db, VmdbTuple *tuple, VmdbCtxState *origin);
   /* Wakes a context's waiter so that its poll loop delivers. */
   void (*wake)(VmdbDb *db, VmdbCtxState *state);
   /* Drops a context's callback registrations (under the lock). */
   void (*freeRegistrations)(VmdbDb *db, VmdbCtxState *state);
   /*
    * Connections, by their records in the database's memory: the caller may
    * be another attachment, in another process, than the one serving them.
    */
   bool (*cnxIsPublisher)(VmdbDb *db, VmdbCnxShared *cnx);
   void (*cnxPeerVersion)(VmdbDb *db, VmdbCnxShared *cnx, uint32_t *major, uint32_t *minor);
   void (*cnxHold)(VmdbDb *db, VmdbCnxShared *cnx);
   void (*cnxRelease)(VmdbDb *db, VmdbCnxShared *cnx);
   VmdbResult (*cnxSubmit)(VmdbDb *db, VmdbCnxShared *cnx, VmdbTuple *list, bool async);
   /* The connection whose mount covers `path`, or NULL. */
   VmdbCnxShared *(*findMountForPath)(VmdbDb *db, const char *path, char *cnxPath);
   /* Poll registration of a context. */
   VmdbResult (*pollRegister)(VmdbCtx *ctx, VmdbPoll *poll, void (*fn)(void *), void *data);
   void (*pollUnregister)(VmdbCtx *ctx);
   VmdbPoll *(*pollAddRef)(VmdbPoll *poll);
   /* The shared header is about to go: drop what hangs on it. */
   void (*dbDestroy)(VmdbDb *db);
   /* A connection's user (under the lock; NULL when it has none), and its
    * replacement in the connection and its context: -7 when memory runs
    * out, -49 when another process serves the connection.  On failure both
    * keep the user they had, so a peer is never judged as a context
    * without a user. */
   const char *(*cnxGetUser)(VmdbDb *db, VmdbCnxShared *cnx);
   VmdbResult (*cnxSetUser)(VmdbDb *db, VmdbCnxShared *cnx, const char *user);
   /* A schema node was declared at `schemaPath` (under the lock): publisher
    * connections that publish a covering path send it with their next
    * change. */
   void (*cnxSchemaDeclared)(VmdbDb *db, const char *schemaPath);
} VmdbHooks;

/* Replaces the user a context acts for (NULL: none); false when memory runs
 * out, and the context keeps the user it had. */
bool VmdbCtxSetUser(VmdbCtx *ctx, const char *user);

/* The callback module's slots, installed before any other. */
extern const VmdbHooks vmdbCallbackHooks;
/* The connection module's slots, installed with them. */
const VmdbHooks *VmdbCnxHooksTable(void);

/* Copies the non-NULL slots into the process's table. */
void VmdbHooks_Install(const VmdbHooks *hooks);
const VmdbHooks *VmdbHooks_Get(void);

/* Memory helpers. */
static inline void *
VmdbPtr(const VmdbDb *db, MemOffset off)
{
   return MemAlloc_ToPtr(&db->alloc, off);
}
static inline MemOffset
VmdbOff(const VmdbDb *db, const void *p)
{
   return p == NULL ? 0 : MemAlloc_ToOffset(&db->alloc, p);
}
static inline VmdbCnxShared *
VmdbCnxOfValue(const VmdbDb *db, MemValue value)
{
   return (VmdbCnxShared *)VmdbPtr(db, (MemOffset)value);
}
static inline const char *
VmdbStr(const VmdbDb *db, MemOffset off)
{
   return (const char *)MemAlloc_ToPtr(&db->alloc, off);
}
char *VmdbMem_StrDup(VmdbDb *db, const char *s);
void VmdbMem_Free(VmdbDb *db, void *p);
void VmdbMem_FreeOffset(VmdbDb *db, MemOffset off);
/* Replaces the string at *off by a copy of s; false when memory runs out. */
bool VmdbMem_ReplaceStr(VmdbDb *db, MemOffset *off, const char *s);

/* Core (vmdbDb.cpp); callers hold the lock unless noted. */
void VmdbDbAttachTrees(VmdbDb *db, VmdbDbShared *h);
VmdbSchemaNode *VmdbDbFindSchemaNode(VmdbDb *db, const char *schemaPath);
/* The schema nodes of the prefixes of `schemaPath` that end in "/", the
 * root first (NULL where none is declared): at most `max`; the number
 * found.  With `self`, also the node of the whole path (NULL when none, or
 * when the path is longer than the prefixes reach). */
size_t VmdbDbFindSchemaChain(VmdbDb *db, const char *schemaPath, VmdbSchemaNode **nodes,
                             size_t max, VmdbSchemaNode **self = NULL);
VmdbResult VmdbDbFindSchema(VmdbDb *db, const char *path, VmdbSchemaNode **node);
VmdbValueNode *VmdbDbFindValue(VmdbDb *db, const char *path);
/*
 * What a log line or dump may print for `value` at `path` (lock taken
 * inside): VMDB_HIDDEN_VALUE for a secret, that is a node named "passwd" or
 * "password", the data of an X authority entry (".../auth/#N/data"), or one
 * whose protection lets it be set and unset but not read;
 * otherwise the value itself, "(null)" for none.
 */
#define VMDB_HIDDEN_VALUE "<hidden>"
bool VmdbDbIsSecretPath(VmdbDb *db, const char *path);
const char *VmdbDbLogValue(VmdbDb *db, const char *path, const char *value);
VmdbResult VmdbAddSchema(VmdbDb *db, const char *path, const VmdbSchemaInfo *info,
                         bool verifyOnly);
VmdbResult VmdbDbCheckDataType(VmdbDb *db, const VmdbSchemaNode *node, const char *path,
                               const char *value);
VmdbResult VmdbDbCopySchema(VmdbDb *db, const char *target, const char *source);
VmdbResult VmdbDbSetSubtreeProtection(VmdbDb *db, const char *path, uint32_t bits);
VmdbResult VmdbDbRemoveSubtree(VmdbDb *db, const char *path);
VmdbResult VmdbDbCommit(VmdbDb *db, VmdbTuple *list, VmdbCtx *ctx, VmdbCnxShared *origin,
                        bool async, bool *appliedHere);
VmdbResult VmdbDbApplyTuples(VmdbDb *db, VmdbTuple *list, VmdbCtxState *origin);
VmdbResult VmdbDbNotify(VmdbDb *db, VmdbTuple *list, VmdbCtxState *origin);
/* The attachment's record over the database's wait-queue pool (created on
 * first use); under the lock.  NULL when it cannot be made. */
struct WQPool *VmdbDbWaitPool(VmdbDb *db);
void VmdbDbDebugHook(VmdbDb *db, int minLevel);
/*
 * A holder of the lock that died.  The shared trees are changed only
 * between VmdbDbBeginChange and VmdbDbEndChange (under the lock), so the
 * next holder knows whether they were left half-changed.
 */
static inline void
VmdbDbBeginChange(VmdbDb *db)
{
   db->shared->changing++;
}
static inline void
VmdbDbEndChange(VmdbDb *db)
{
   db->shared->changing--;
}
/* True, with a log line the first time in this process, when a process
 * died changing the database: the caller refuses with VMDB_E_BAD_STATE
 * (under the lock). */
bool VmdbDbDamaged(VmdbDb *db);
/* The database is sound (new, or attached whole): a later damage is news. */
void VmdbDbForgetDamageReport(VmdbDb *db);
/* Drops the contexts of processes that ended without freeing them: their
 * open transactions and callback registrations (under the lock). */
void VmdbDbDropDeadContexts(VmdbDb *db);

/* The database's own schema (vmdbDbDeclSchema.cpp). */
VmdbResult VmdbDbDeclareSchema(VmdbDb *db);

/* Context internals (vmdbCtx.cpp); under the lock. */
VmdbResult VmdbCtxResolve(VmdbCtx *ctx, const char *path, char *out);
bool VmdbCtxElementExists(VmdbCtx *ctx, const char *elemPath);
VmdbTxEntry *VmdbCtxFindEntry(VmdbCtx *ctx, const char *path);

/* Traversal internals (vmdbTree.cpp); absolute, resolved paths in and out. */
VmdbResult VmdbTreeFirstChild(VmdbCtx *ctx, const char *path, char *out);
VmdbResult VmdbTreeNextSibling(VmdbCtx *ctx, const char *path, char *out);
/*
 * True when a walk below `path` is sure to meet nothing to act on: no entry
 * of the open transaction and no committed value strictly below it, and no
 * element shown there from a template (followed through up to
 * VMDB_TREE_MAX_TEMPLATE_HOPS templates).  False whenever in doubt.
 * `pathSchema`, when the caller has it, is the schema node of `path`.
 */
#define VMDB_TREE_MAX_TEMPLATE_HOPS 16
bool VmdbTreeNothingBelow(VmdbCtx *ctx, const char *path, VmdbSchemaNode *pathSchema = NULL);
