/*
 * vmdbPipe2.h --
 *
 *    The asynchronous pipe adapter: a database pipe (vmdbPipe.h) together
 *    with poll hooks (vmdbPoll.h).  It adds what a connection needs on an
 *    event loop: a send or receive that either finishes at once or arms a
 *    one-shot descriptor watch whose callback runs later from the poll loop,
 *    and blocking sends and waits with a time-out.
 *
 *    Invariants: at most one watch per direction is armed; a watch is
 *    removed as soon as its condition holds (the callback then calls Check,
 *    which pumps the pipe and removes it); the adapter holds one reference
 *    on its pipe and one on its poll hooks and drops both, with any armed
 *    watch, on its last release.  No lock of its own: the connection above
 *    serialises every call.
 *
 *    The operation table is in this fixed order (not the pipe's order).
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "vmdbPipe.h"
#include "vmdbPoll.h"

typedef struct VmdbPipe2 VmdbPipe2;

/* State bits beyond the pipe's own (readable 1, writable 2, error 4). */
#define VMDB_PIPE2_UNSENT 8         // strings written since the last send
#define VMDB_PIPE2_READ_ARMED 16    // a read watch is armed
#define VMDB_PIPE2_WRITE_ARMED 32   // a write watch is armed

/* Which watch Check looks at. */
#define VMDB_PIPE2_CHECK_WRITE 0
#define VMDB_PIPE2_CHECK_READ 1

typedef void (*VmdbPipe2Callback)(void *data);

typedef struct VmdbPipe2Ops {
   VmdbPipe2 *(*AddRef)(VmdbPipe2 *p);
   void (*Release)(VmdbPipe2 *p);
   VmdbResult (*WriteStr)(VmdbPipe2 *p, const char *str);
   VmdbResult (*ReadStr)(VmdbPipe2 *p, char *dst, size_t dstSize);
   VmdbResult (*AllocReadStr)(VmdbPipe2 *p, MemAllocator *alloc, char **out);
   VmdbResult (*Send)(VmdbPipe2 *p, uint32_t timeoutMs);
   VmdbResult (*WaitMessage)(VmdbPipe2 *p, uint32_t timeoutMs);
   /* 0 sent, 1 a write watch is armed, or a failure. */
   VmdbResult (*SendAsync)(VmdbPipe2 *p, VmdbPipe2Callback callback, void *data);
   /* 0 a message is ready, 1 a read watch is armed, or a failure. */
   VmdbResult (*RecvAsync)(VmdbPipe2 *p, VmdbPipe2Callback callback, void *data);
   /* 0 finished, 1 still waiting, or a failure. */
   VmdbResult (*Check)(VmdbPipe2 *p, int which);
   VmdbResult (*Flush)(VmdbPipe2 *p, uint32_t timeoutMs);
   uint32_t (*GetState)(VmdbPipe2 *p);
} VmdbPipe2Ops;

struct VmdbPipe2 {
   const VmdbPipe2Ops *ops;
};

/*
 * An adapter over `pipe` and `poll`, taking a reference on each; NULL when
 * memory runs out.  Its reference count starts at 0: the creator takes the
 * first reference with VmdbPipe2_AddRef.
 */
VmdbPipe2 *VmdbPipe2_AllocOnPipe(VmdbPipe *pipe, VmdbPoll *poll);

static inline VmdbPipe2 *
VmdbPipe2_AddRef(VmdbPipe2 *p)
{
   return p->ops->AddRef(p);
}

static inline void
VmdbPipe2_Release(VmdbPipe2 *p)
{
   p->ops->Release(p);
}

static inline VmdbResult
VmdbPipe2_WriteStr(VmdbPipe2 *p, const char *str)
{
   return p->ops->WriteStr(p, str);
}

static inline VmdbResult
VmdbPipe2_ReadStr(VmdbPipe2 *p, char *dst, size_t dstSize)
{
   return p->ops->ReadStr(p, dst, dstSize);
}

static inline VmdbResult
VmdbPipe2_AllocReadStr(VmdbPipe2 *p, MemAllocator *alloc, char **out)
{
   return p->ops->AllocReadStr(p, alloc, out);
}

static inline VmdbResult
VmdbPipe2_Send(VmdbPipe2 *p, uint32_t timeoutMs)
{
   return p->ops->Send(p, timeoutMs);
}

static inline VmdbResult
VmdbPipe2_WaitMessage(VmdbPipe2 *p, uint32_t timeoutMs)
{
   return p->ops->WaitMessage(p, timeoutMs);
}

static inline VmdbResult
VmdbPipe2_SendAsync(VmdbPipe2 *p, VmdbPipe2Callback callback, void *data)
{
   return p->ops->SendAsync(p, callback, data);
}

static inline VmdbResult
VmdbPipe2_RecvAsync(VmdbPipe2 *p, VmdbPipe2Callback callback, void *data)
{
   return p->ops->RecvAsync(p, callback, data);
}

static inline VmdbResult
VmdbPipe2_Check(VmdbPipe2 *p, int which)
{
   return p->ops->Check(p, which);
}

static inline VmdbResult
VmdbPipe2_Flush(VmdbPipe2 *p, uint32_t timeoutMs)
{
   return p->ops->Flush(p, timeoutMs);
}

static inline uint32_t
VmdbPipe2_GetState(VmdbPipe2 *p)
{
   return p->ops->GetState(p);
}
