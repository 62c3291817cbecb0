/*
 * vmdb.h --
 *
 *    The tree database: one process's state as a tree of string values.
 *
 *    What a database keeps, all in memory from one MemAllocator and linked
 *    only by 32-bit offsets (so that it can sit in a shared memory region):
 *      - the committed value of every path (a value node: value, generation,
 *        set flag; an unset node stays as a marker keeping its generation);
 *      - the schema: one node per schema path, declared before values are
 *        written, giving the node's type, default, protection towards peers
 *        and, for template copies, the links to the template it reads;
 *      - the cross-reference table (schema paths of XREF nodes), mounts,
 *        connections, the contexts that use it.
 *
 *    Invariants:
 *      - every value node's schema path is declared; the schema only grows;
 *      - a value node's generation counts the committed changes of its path:
 *        a commit carries, per path, the generation it saw plus one, and a
 *        tuple that does not match the node is refused as stale (-20);
 *      - a transaction that only read is never refused;
 *      - all access to a database goes through its one recursive lock;
 *        change callbacks never run under it.
 *
 *    Code reads and writes only through contexts (VmdbCtx): a current path,
 *    an optional open transaction, the user it acts for.  Values returned to
 *    callers are copies.  See vmdbPath.h for paths and result codes,
 *    vmdbSchema.h for declaring a schema.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "memAllocator.h"
#include "vmdbPath.h"

typedef struct VmdbDb VmdbDb;
typedef struct VmdbCtx VmdbCtx;
typedef struct VmdbCnx VmdbCnx;
typedef struct VmdbPoll VmdbPoll;
typedef struct VmdbSecPolicy VmdbSecPolicy;

typedef enum VmdbSchemaType {
   VMDB_TYPE_NONE = 0,
   VMDB_TYPE_STR = 1,
   VMDB_TYPE_INT = 2,
   VMDB_TYPE_BOOL = 3,
   VMDB_TYPE_ENUM = 4,
   VMDB_TYPE_XREF = 5,
   VMDB_TYPE_ONEOF = 6,
   VMDB_TYPE_BINARY = 7,
} VmdbSchemaType;

/* Protection bits: what a peer may do with a node. */
#define VMDB_PROT_READ 1
#define VMDB_PROT_SET 2
#define VMDB_PROT_UNSET 4

typedef enum VmdbAction {
   VMDB_ACTION_GET = 0,
   VMDB_ACTION_SET = 1,
   VMDB_ACTION_UNSET = 2,
} VmdbAction;

/* A caller's copy of a schema node (Vmdb_GetSchema); strings are copies. */
typedef struct VmdbSchemaInfo {
   uint32_t protection;
   uint32_t versionMajor;
   uint32_t versionMinor;
   VmdbSchemaType type;
   char *defaultValue;
   char *xrefTarget;     // relative to the node, no trailing "/"
   char **enumValues;
   uint32_t numEnumValues;
   char *tmplSrcLink;    // template copies only
   char *tmplCopyLink;
} VmdbSchemaInfo;

/*
 * One get, set or unset of a transaction.  The pointer forms are filled
 * while a policy, a callback or a connection looks at the list; the offset
 * forms serve lists kept in database memory.
 */
typedef struct VmdbTuple {
   struct VmdbTuple *next;
   const char *path;
   const char *value;
   VmdbAction action;
   uint8_t local;
   uint8_t testAndSet;
   MemOffset nextOff;
   MemOffset pathOff;
   MemOffset valueOff;
   uint64_t generation;
   uint8_t skip;
   VmdbResult result;
   void *ownerData;
} VmdbTuple;

/* The operations of a security policy, in this order. */
typedef struct VmdbSecPolicyOps {
   int (*AddRef)(VmdbSecPolicy *policy);
   int (*Release)(VmdbSecPolicy *policy);
   void (*Lock)(VmdbSecPolicy *policy, bool lock);
   VmdbResult (*CheckAccess)(VmdbSecPolicy *policy, const char *user, const char *path,
                             VmdbAction action, const char *value, uint64_t *userCache,
                             uint64_t *pathCache);
   /* Optional: checks a whole list at once. */
   VmdbResult (*CheckCmd)(VmdbSecPolicy *policy, const char *user, uint64_t *userCache,
                          VmdbTuple *list);
} VmdbSecPolicyOps;

struct VmdbSecPolicy {
   const VmdbSecPolicyOps *ops;
};

typedef enum VmdbCtxParam {
   VMDB_P_CALLBACK_FN = 1,
   VMDB_P_CALLBACK_CTX = 2,
   VMDB_P_IGNORE_OWN = 3,
   VMDB_P_WAIT_FN = 4,
   VMDB_P_NAME = 5,
   VMDB_P_TRUSTED = 6,
   VMDB_P_COMPLETION_FN = 7,
} VmdbCtxParam;

/* One step of the owner's poll loop, run between the tests of a wait. */
typedef void (*VmdbWaitFn)(VmdbCtx *ctx);
typedef void (*VmdbDebugHook)(void);

/* Vmdb_CloneCtx bits. */
#define VMDB_CLONE_USER 1
#define VMDB_CLONE_CALLBACKS 2
#define VMDB_CLONE_CURPATH 4
#define VMDB_CLONE_POLL 8

/* Databases. */
VmdbResult Vmdb_AllocDb(VmdbDb **db);
VmdbResult VmdbDb_AllocInt(const MemAllocator *alloc, const char *name, VmdbDb **db);
int VmdbDb_AddRef(VmdbDb *db);
int VmdbDb_Release(VmdbDb *db);
void VmdbDb_Free(VmdbDb *db);
void VmdbDb_Lock(VmdbDb *db);
void VmdbDb_Unlock(VmdbDb *db);
void VmdbDb_SetSecPolicy(VmdbDb *db, VmdbSecPolicy *policy);
VmdbSecPolicy *VmdbDb_GetSecPolicy(VmdbDb *db);
void VmdbDb_ClearSecPolicy(VmdbDb *db);
void VmdbDb_SetCommitFlags(VmdbDb *db, uint32_t bits);
void VmdbDb_SetDebugLevel(VmdbDb *db, int level);
void VmdbDb_SetDebugHook(VmdbDb *db, VmdbDebugHook hook);
bool VmdbDb_IsSchemaPath(VmdbDb *db, const char *path);
VmdbResult Vmdb_GetSchema(VmdbDb *db, const char *path, VmdbSchemaInfo *info);
void VmdbDb_FreeSchemaInfo(VmdbDb *db, VmdbSchemaInfo *info);
VmdbResult VmdbDb_CheckProtection(VmdbDb *db, const char *path, uint32_t mask);
/* Number of value nodes (schema nodes when `schema`) in the subtree of path. */
uint32_t VmdbDb_CountRange(VmdbDb *db, const char *path, bool schema);
typedef int (*VmdbWalkRangeFn)(void *data, const char *path, const char *nodePath,
                               const void *node);
VmdbResult VmdbDb_WalkRange(VmdbDb *db, const char *path, bool schema, VmdbWalkRangeFn fn,
                            void *data);
void Vmdb_DumpStats(VmdbDb *db, bool verbose);

/* Contexts. */
VmdbResult Vmdb_AllocCtx(VmdbDb *db, VmdbCtx **ctx);
VmdbResult Vmdb_AllocCtxEx(VmdbDb *db, const char *user, VmdbCtx **ctx);
VmdbResult Vmdb_CloneCtx(VmdbCtx *ctx, uint32_t bits, VmdbCtx **clone);
VmdbResult Vmdb_FreeCtx(VmdbCtx *ctx);
VmdbDb *Vmdb_GetDb(VmdbCtx *ctx);
VmdbResult Vmdb_SetCtxParam(VmdbCtx *ctx, VmdbCtxParam id, uintptr_t value);
VmdbResult Vmdb_GetCtxParam(VmdbCtx *ctx, VmdbCtxParam id, uintptr_t *value);
VmdbResult Vmdb_AllocGetCtxUser(VmdbCtx *ctx, MemAllocator *alloc, char **user);
VmdbResult Vmdb_PollRegister(VmdbCtx *ctx, VmdbPoll *poll);
VmdbResult Vmdb_PollRegisterEx(VmdbCtx *ctx, VmdbPoll *poll, void (*fn)(void *), void *data);
void Vmdb_PollUnregister(VmdbCtx *ctx);
VmdbPoll *Vmdb_GetCtxPoll(VmdbCtx *ctx);
VmdbPoll *Vmdb_GetPoll(VmdbCtx *ctx);   // same
void Vmdb_SetDebugLevel(VmdbCtx *ctx, int level);
void Vmdb_SetDebugHook(VmdbCtx *ctx, VmdbDebugHook hook);

/* Paths through a context (buffers of VMDB_PATH_SIZE). */
VmdbResult Vmdb_GetCurrentPath(VmdbCtx *ctx, char *out);
VmdbResult Vmdb_SetCurrentPath(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_GetAbsPath(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetRelPath(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetParent(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_IsUndeclaredPath(VmdbCtx *ctx, const char *path);
/* 0 when the path names a node of the tree (declared, and each array
 * element on it exists), 1 when not. */
VmdbResult Vmdb_PathExists(VmdbCtx *ctx, const char *path);

/* Values. */
VmdbResult Vmdb_Get(VmdbCtx *ctx, const char *path, char *buf, size_t size);
VmdbResult Vmdb_AllocGet(VmdbCtx *ctx, MemAllocator *alloc, const char *path, char **value);
VmdbResult Vmdb_Set(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult Vmdb_SetIfChanged(VmdbCtx *ctx, const char *path, const char *value, bool *changed);
VmdbResult Vmdb_GetInt64(VmdbCtx *ctx, const char *path, int64_t *value);
VmdbResult Vmdb_GetInt(VmdbCtx *ctx, const char *path, int32_t *value);
VmdbResult Vmdb_GetBool(VmdbCtx *ctx, const char *path, bool *value);
VmdbResult Vmdb_SetInt64(VmdbCtx *ctx, const char *path, int64_t value);
VmdbResult Vmdb_SetInt(VmdbCtx *ctx, const char *path, int32_t value);
VmdbResult Vmdb_SetBool(VmdbCtx *ctx, const char *path, bool value);
VmdbResult Vmdb_SetIntIfChanged(VmdbCtx *ctx, const char *path, int32_t value, bool *changed);
VmdbResult Vmdb_SetBoolIfChanged(VmdbCtx *ctx, const char *path, bool value, bool *changed);
VmdbResult Vmdb_GetBinary(VmdbCtx *ctx, const char *path, void *buf, size_t *size);
VmdbResult Vmdb_SetBinary(VmdbCtx *ctx, const char *path, const void *bytes, size_t length);
VmdbResult Vmdb_Unset(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_LocalArrayUnset(VmdbCtx *ctx, const char *path, bool force);
/* 0 when the node holds a value (an element: exists), 1 when not. */
VmdbResult Vmdb_IsSet(VmdbCtx *ctx, const char *path);
VmdbResult Vmdb_IsUnset(VmdbCtx *ctx, const char *path);   // same answers as Vmdb_IsSet
VmdbResult Vmdb_NewArrayIndex(VmdbCtx *ctx, const char *arrayPath, char *out);
VmdbResult Vmdb_TestEqual(VmdbCtx *ctx, const char *path, const char *value);
VmdbResult Vmdb_WaitForValue(VmdbCtx *ctx, const char *path, const char *value,
                             bool untilEqual, bool block);

/* Transactions. */
VmdbResult Vmdb_BeginTransaction(VmdbCtx *ctx);
VmdbResult Vmdb_EndTransaction(VmdbCtx *ctx, bool commit);
VmdbResult Vmdb_EndTransactionEx(VmdbCtx *ctx, bool commit, void *ownerData);
bool Vmdb_IsOutsideTransaction(VmdbCtx *ctx);

/* Traversal: results relative to the current path; 1 when there is none. */
VmdbResult Vmdb_GetFirstChild(VmdbCtx *ctx, const char *path, char *out);
VmdbResult Vmdb_GetNextSibling(VmdbCtx *ctx, const char *path, char *out);

/* Binary values are stored as Base64 text. */
int VmdbBase64_Encode(const uint8_t *src, size_t length, char *dst, size_t dstSize);
int VmdbBase64_Decode(const char *src, uint8_t *dst, size_t dstSize);
bool VmdbBase64_ValidEncoding(const char *src, size_t length);
size_t VmdbBase64_EncodedLength(const uint8_t *src, size_t length);
size_t VmdbBase64_DecodedLength(const char *src, size_t length);

#include "vmdbSchema.h"
#include "vmdbCb.h"
#include "vmdbWalk.h"
#include "vmdbDebug.h"
