/*
 * wqPool.h --
 *
 *    The wait-queue pool: lets code in one attachment of a database (possibly
 *    another process sharing its memory map) wake a callback that runs on
 *    another attachment's poll loop.
 *
 *    Each attachment registers waiters (callback, data) under its poll hooks.
 *    Waiters of one attachment and poll hooks share an entry: one wait queue
 *    whose reader descriptor is watched for readability on those hooks.
 *    WQPool_Wake sets the waiter's signalled flag (atomically) and wakes the
 *    entry's queue; the owner's loop then runs, once, the callback of every
 *    waiter signalled since its last run.
 *
 *    The shared part, entries and waiters live in the database's memory and
 *    link by offset; the shared mutex is recursive and, when the pool has a
 *    name, named (as are the wait queues), so that processes sharing the
 *    memory find them.  Callbacks and poll hooks are process pointers, used
 *    only by the owning attachment.  A waiter unregistered while its entry
 *    dispatches is marked and freed when the dispatch ends.
 */
#pragma once

#include <stdint.h>

#include "memAllocator.h"
#include "vmdbPoll.h"

typedef struct WQPool WQPool;
typedef struct WQPoolShared WQPoolShared;
typedef struct WQPoolWaiter WQPoolWaiter;
typedef void (*WQPoolCallback)(void *data);

/* A pool of its own (attachment -1) on `alloc`; name may be NULL. */
VmdbResult WQPool_Create(const MemAllocator *alloc, const char *name, WQPool **pool);
/* With no entries left destroys the shared part, else marks it destroy
 * pending (the last dispatch finishes); frees the record it owns.  Called
 * from a callback of the pool's own dispatch (its database going during a
 * delivery), it leaves the record to that dispatch, which frees it. */
void WQPool_Destroy(WQPool *pool);
VmdbResult WQPool_Register(WQPool *pool, VmdbPoll *poll, WQPoolCallback callback, void *data,
                           WQPoolWaiter **waiter);
VmdbResult WQPool_Unregister(WQPool *pool, WQPoolWaiter *waiter);
/* 0, or -1 when the wait queue cannot be woken. */
int WQPool_Wake(WQPool *pool, WQPoolWaiter *waiter);
VmdbResult WQPool_GetPoll(WQPool *pool, WQPoolWaiter *waiter, VmdbPoll **poll);

/* For the database: a per-attachment record over a shared part. */
WQPool *WQPoolAttach(const MemAllocator *alloc, int32_t attachNo, WQPoolShared *shared);
/* Creates the shared part of a record made by WQPoolAttach(…, NULL). */
VmdbResult WQPool_Init(WQPool *pool, const char *name);
WQPoolShared *WQPoolGetShared(WQPool *pool);
/* Frees the per-attachment record only (after the dispatch under way, when
 * WQPool_Destroy left it to one). */
void WQPoolDetach(WQPool *pool);
