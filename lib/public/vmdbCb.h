/*
 * vmdbCb.h --
 *
 *    Change callbacks of the tree database.
 *
 *    A context registers a callback on a declared path (patterns "#" and
 *    "##" allowed).  A commit records every applied tuple against the
 *    matching registrations under the database lock and wakes the contexts
 *    concerned through the wait-queue pool; each context delivers later, on
 *    the poll loop it registered with (Vmdb_PollRegister), outside the lock.
 *    Callbacks may therefore use the database freely: commit, register,
 *    unregister, even free their own context (the delivery then finishes
 *    the job when it returns).
 *
 *    Flags: VMDB_CB_RECURSIVE also reports changes below the path;
 *    VMDB_CB_CHANGES collects the changed paths with their latest value,
 *    delivered grouped per concrete instance of the registered path (one
 *    call per instance, records in path order, only the latest change of a
 *    path kept); VMDB_CB_HOLDABLE holds delivery while the context's hold
 *    count (Vmdb_HoldCallbacks) is positive.
 *
 *    The callback function (context parameter VMDB_P_CALLBACK_FN) is a
 *    VmdbCallbackFn; the completion function (VMDB_P_COMPLETION_FN) a
 *    VmdbCompletionFn.  Change records are the caller's to read only and
 *    are freed after the call.
 */
#pragma once

#include "vmdb.h"

#define VMDB_CB_RECURSIVE 1
#define VMDB_CB_CHANGES 2
#define VMDB_CB_HOLDABLE 4

typedef void (*VmdbCallbackFn)(uintptr_t callbackData, uintptr_t registrationData,
                               VmdbTuple *changes);
typedef void (*VmdbCompletionFn)(uintptr_t callbackData, uintptr_t registrationData,
                                 void *ownerData, VmdbResult result);

VmdbResult Vmdb_RegisterCallback(VmdbCtx *ctx, const char *path, uint32_t flags,
                                 uintptr_t registrationData);
VmdbResult VmdbRegisterCallbackInt(VmdbCtx *ctx, const char *path, uint32_t flags,
                                   uintptr_t registrationData, bool completion);
/* 0 removed, 1 none matched, VMDB_E_INVALID_PATH. */
VmdbResult Vmdb_UnregisterCallback(VmdbCtx *ctx, const char *path,
                                   uintptr_t registrationData);
VmdbResult VmdbUnregisterCallbackInt(VmdbCtx *ctx, const char *path,
                                     uintptr_t registrationData, bool completion);
void Vmdb_HoldCallbacks(VmdbCtx *ctx, bool hold);
/* Delivers pending callbacks now: 1, or 0 when the context was freed. */
int Vmdb_FireCallbacks(VmdbCtx *ctx);
/* What Vmdb_PollRegister installs; data is the context. */
void VmdbCtxPollCallback(void *ctx);

/* Debugging: the callback tree, node by node, through the log. */
void VmdbCbTree_Dump(VmdbDb *db);
