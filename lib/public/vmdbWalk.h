/*
 * vmdbWalk.h --
 *
 *    Operations of a context over a whole subtree: walking it with a
 *    visitor, copying and comparing subtrees, bulk copies of committed values
 *    into a transaction, and what a command element's name says about who
 *    issued it.  Paths are joined with the context's current path and
 *    resolved through cross references.  Walks visit named children in
 *    schema order and array elements in byte order of their names (#1, #10,
 *    #2); array patterns ("#", "##") are never visited themselves, and of a
 *    one-of node only the selected child is.
 */
#pragma once

#include "vmdb.h"

/* Negative stops the walk and is returned. */
typedef VmdbResult (*VmdbWalkFn)(VmdbCtx *ctx, const char *absPath, void *data);

#define VMDB_WALK_PREORDER 0
#define VMDB_WALK_POSTORDER 1

VmdbResult Vmdb_IsLastElement(VmdbCtx *ctx, const char *elemPath, bool *last);
VmdbResult Vmdb_CountArrayElements(VmdbCtx *ctx, const char *elemPath, uint32_t *count);
VmdbResult Vmdb_WalkTree(VmdbCtx *ctx, const char *path, VmdbWalkFn visitor, void *data,
                         int order);
/* Sets (if changed) every typed node of src's subtree at the same place below
 * dst; one commit per node unless dstCtx has a transaction open. */
VmdbResult Vmdb_CopyTree(VmdbCtx *srcCtx, VmdbCtx *dstCtx, const char *src, const char *dst);
/* 0 all equal, 1 one differs, negative on failure. */
VmdbResult Vmdb_CompareTrees(VmdbCtx *ctx1, VmdbCtx *ctx2, const char *path1,
                             const char *path2);
/* dstCtx must have a transaction open; the entries (generation 1) are
 * committed only with at least one ordinary set or unset of it. */
VmdbResult Vmdb_CopyValuesIntoTransaction(VmdbCtx *srcCtx, VmdbCtx *dstCtx, const char *src,
                                          const char *dst);
/* Outside a transaction: one commit copying every value under src. */
VmdbResult Vmdb_CopySubtreeDirect(VmdbCtx *ctx, const char *src, const char *dst);

/* Who issued a command: the issuing connection's user and the command's own
 * "user" argument (either may be NULL); the caller frees both with the
 * allocator it passed, else free(). */
typedef struct VmdbCmdAuthInfo {
   char *cnxUser;
   char *cmdUser;
} VmdbCmdAuthInfo;

/* 0, or VMDB_S_NOT_FOUND (logged) when no connection issued the command. */
VmdbResult Vmdb_GetCmdAuthInfo(VmdbCtx *ctx, MemAllocator *alloc, const char *cmdPath,
                               VmdbCmdAuthInfo *info);
/* Replaces the issuing connection's user and its context's user. */
VmdbResult Vmdb_SetCmdAuthInfo(VmdbCtx *ctx, const char *cmdPath, const char *user);

/* 1 local (no "_" in the instance id), 0 issued through a connection,
 * VMDB_E_INVALID_ARG without a command instance. */
VmdbResult VmdbCmdIsLocal(const char *cmdPath);
/* The "tag" of the connection that issued the command; out of
 * VMDB_PATH_SIZE. */
VmdbResult Vmdb_GetCmdTag(VmdbCtx *ctx, const char *cmdPath, char *out);
VmdbResult Vmdb_SetCmdTag(VmdbCtx *ctx, const char *cmdPath, const char *value);
