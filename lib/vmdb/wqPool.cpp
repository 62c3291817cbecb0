/*
 * wqPool.cpp --
 *
 *    The wait-queue pool.  Lock order: the database lock (when the caller
 *    holds it), then the shared mutex, then the object table.
 *
 *    An entry wakes its loop through one descriptor for its whole life,
 *    which each dispatch drains.  In a pool without a name (one process)
 *    it is an eventfd.  In a named pool (processes sharing a memory map) it
 *    is a FIFO at the entry's name, made when the entry is and removed with
 *    it: the owner keeps it open for reading and writing, so it never sees
 *    an end of file, and a waker opens it the same way (so that its byte
 *    can never raise SIGPIPE), writes one byte and closes it.  A wait queue
 *    would make and remove a FIFO on the map's file system at every
 *    wake-up.  A waker writes only when it raises the waiter's signalled
 *    flag: a flag already up has its byte on the way.  The entry's wait
 *    queue record keeps its place in the shared layout and, in a named
 *    pool, holds the FIFO's name.
 *
 *    On Windows a database is never shared between processes, so a pool
 *    has no name, and the descriptor is an auto-reset event (its handle
 *    value: kernel handles fit in 32 bits): a wake-up sets it, and the
 *    poll loop's wait on it resets it, which is the drain.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "objectTable.h"
#include "panic.h"
#include "str.h"
#include "sync.h"
#include "wqPool.h"

struct WQPoolShared {
   MemOffset name;
   MemOffset entries;
   SyncRecMutex mutex;
   uint8_t destroyPending;
};

typedef struct WQPoolEntry {
   MemOffset next;
   int32_t attachNo;
   SyncWaitQ wq;
   uint64_t poll __attribute__((aligned(4)));      // VmdbPoll *, owner only
   int32_t fd;
   MemOffset waiters;
   int32_t depth;
   uint32_t handle;
   int32_t refCount;
   uint64_t poolRec __attribute__((aligned(4)));   // WQPool *, owner only
   MemOffset shared;
} WQPoolEntry;

struct WQPoolWaiter {
   MemOffset entry;
   uint32_t signalled;
   MemOffset next;
   MemOffset prev;
   uint64_t callback __attribute__((aligned(4)));
   uint64_t data __attribute__((aligned(4)));
   uint8_t removed;
};

struct WQPool {
   MemAllocator alloc;
   bool ownsSelf;
   int32_t attachNo;
   WQPoolShared *shared;
   /* Destroyed while an entry dispatched: the record (and its shared
    * part) stays for that dispatch, which ends the pool and, once the
    * record is let go, frees it. */
   bool orphaned;
   bool letGo;
};

template <typename T>
static T *
P(WQPool *pool, MemOffset off)
{
   return (T *)MemAlloc_ToPtr(&pool->alloc, off);
}

static MemOffset
Off(WQPool *pool, const void *p)
{
   return p == NULL ? 0 : MemAlloc_ToOffset(&pool->alloc, p);
}

static void
Lock(WQPool *pool)
{
   VERIFY(SyncRecMutex_Lock(&pool->shared->mutex));
}

static void
Unlock(WQPool *pool)
{
   VERIFY(SyncRecMutex_Unlock(&pool->shared->mutex));
}

WQPool *
WQPoolAttach(const MemAllocator *alloc, int32_t attachNo, WQPoolShared *shared)
{
   WQPool *pool = (WQPool *)calloc(1, sizeof *pool);
   if (pool != NULL) {
      pool->alloc = *alloc;
      pool->attachNo = attachNo;
      pool->shared = shared;
   }
   return pool;
}

void
WQPoolDetach(WQPool *pool)
{
   if (pool->orphaned) {
      pool->letGo = true;   // the dispatch under way frees it
      return;
   }
   free(pool);
}

WQPoolShared *
WQPoolGetShared(WQPool *pool)
{
   return pool->shared;
}

VmdbResult
WQPool_Init(WQPool *pool, const char *name)
{
   WQPoolShared *s = (WQPoolShared *)pool->alloc.zalloc(&pool->alloc, 1, sizeof *s);
   if (s == NULL) {
      return VMDB_E_MEMORY;
   }
   if (name != NULL) {
      char *copy = MemAlloc_Strdup(&pool->alloc, name);
      if (copy == NULL) {
         pool->alloc.free(&pool->alloc, s);
         return VMDB_E_MEMORY;
      }
      s->name = Off(pool, copy);
   }
   char mxName[SYNC_WAITQ_NAME_SIZE];
   if (name != NULL) {
      Str_Snprintf(mxName, sizeof mxName, "%s/wqpoolMx%d.%p", name, pool->attachNo,
                   (void *)&s->mutex);
   }
   if (!SyncRecMutex_Init(&s->mutex, name != NULL ? mxName : NULL)) {
      pool->alloc.free(&pool->alloc, P<char>(pool, s->name));
      pool->alloc.free(&pool->alloc, s);
      return VMDB_E_FAIL;
   }
   pool->shared = s;
   return VMDB_S_OK;
}

VmdbResult
WQPool_Create(const MemAllocator *alloc, const char *name, WQPool **out)
{
   *out = NULL;
   WQPool *pool = WQPoolAttach(alloc, -1, NULL);
   if (pool == NULL) {
      return VMDB_E_MEMORY;
   }
   pool->ownsSelf = true;
   VmdbResult res = WQPool_Init(pool, name);
   if (res < 0) {
      free(pool);
      return res;
   }
   *out = pool;
   return VMDB_S_OK;
}

static void
DestroyShared(WQPool *pool, WQPoolShared *s)
{
   ASSERT(s->entries == 0);
   SyncRecMutex_Destroy(&s->mutex);
   pool->alloc.free(&pool->alloc, P<char>(pool, s->name));
   pool->alloc.free(&pool->alloc, s);
}

void
WQPool_Destroy(WQPool *pool)
{
   if (pool == NULL) {
      return;
   }
   WQPoolShared *s = pool->shared;
   if (s != NULL) {
      Lock(pool);
      bool empty = s->entries == 0;
      if (!empty) {
         s->destroyPending = 1;
      }
      Unlock(pool);
      if (empty) {
         DestroyShared(pool, s);
      } else {
         /* An entry is dispatching (its callback is destroying us): it
          * still reads this record when its callbacks return. */
         pool->orphaned = true;
         pool->letGo = pool->ownsSelf;
         return;
      }
   }
   pool->shared = NULL;
   if (pool->ownsSelf) {
      free(pool);
   }
}

static void Dispatch(void *data);

#ifdef _WIN32
static HANDLE
EntryEvent(const WQPoolEntry *e)
{
   return (HANDLE)(intptr_t)e->fd;
}

static bool
Post(const WQPoolEntry *e)
{
   return SetEvent(EntryEvent(e)) != 0;
}

static void
Drain(const WQPoolEntry *e)
{
}

static void
CloseEntryFd(WQPoolEntry *e)
{
   CloseHandle(EntryEvent(e));
}

static int
OpenEntryFd(WQPoolEntry *e, const char *name)
{
   VERIFY(name == NULL);
   HANDLE ev = CreateEventA(NULL, FALSE, FALSE, NULL);
   return ev == NULL ? -1 : (int)(intptr_t)ev;
}
#else
/* The entry of a named pool: its fd is its FIFO's (see the top). */
static bool
IsNamed(const WQPoolEntry *e)
{
   return e->wq.initialized;
}

/* The owner's end of the entry's FIFO, made unless an owner that died left
 * it behind. */
static int
OpenOwnFifo(const char *name)
{
   if (mkfifo(name, 0600) != 0 && errno != EEXIST) {
      return -1;
   }
   return open(name, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

static ssize_t
WriteRetrying(int fd, const void *bytes, size_t count)
{
   ssize_t n;
   do {
      n = write(fd, bytes, count);
   } while (n < 0 && errno == EINTR);
   return n;
}

/* False when the entry cannot be woken.  A full eventfd or FIFO already
 * wakes its loop; a FIFO that is gone has nobody waiting on it. */
static bool
Post(const WQPoolEntry *e)
{
   if (!IsNamed(e)) {
      uint64_t one = 1;
      ssize_t n = WriteRetrying(e->fd, &one, sizeof one);
      return n == (ssize_t)sizeof one || (n < 0 && errno == EAGAIN);
   }
   int fd = open(e->wq.pathName, O_RDWR | O_NONBLOCK | O_CLOEXEC);
   if (fd < 0) {
      return errno == ENOENT;
   }
   char c = 0;
   ssize_t n = WriteRetrying(fd, &c, 1);
   int err = errno;
   close(fd);
   return n == 1 || (n < 0 && err == EAGAIN);
}

static void
Drain(const WQPoolEntry *e)
{
   char bytes[64];
   for (;;) {
      ssize_t n = read(e->fd, bytes, sizeof bytes);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      /* An eventfd is empty after one read; a FIFO when a read comes short. */
      if (n < (ssize_t)sizeof bytes || !IsNamed(e)) {
         return;
      }
   }
}

static void
CloseEntryFd(WQPoolEntry *e)
{
   close(e->fd);
   if (IsNamed(e)) {
      unlink(e->wq.pathName);
   }
}

/* The entry's descriptor: its FIFO in a named pool, else an eventfd. */
static int
OpenEntryFd(WQPoolEntry *e, const char *name)
{
   if (name == NULL) {
      return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   }
   char wqName[SYNC_WAITQ_NAME_SIZE];
   Str_Snprintf(wqName, sizeof wqName, "%s/wqppollWQ%d.%p", name, e->attachNo, (void *)&e->wq);
   /* The record only keeps the name; nothing else of it is used. */
   VERIFY(SyncWaitQ_Init(&e->wq, wqName));
   return OpenOwnFifo(e->wq.pathName);
}
#endif

static void
FreeEntry(WQPool *pool, WQPoolEntry *e)
{
   ObjectTable *table = VmdbObjectTable_Get();
   ObjectTable_Lock(table);
   ObjectTable_Remove(table, e->handle);
   ObjectTable_Unlock(table);
   VmdbPoll *poll = (VmdbPoll *)(uintptr_t)e->poll;
   VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, Dispatch, (void *)(uintptr_t)e->handle);
   VmdbPoll_Release(poll);
   CloseEntryFd(e);
   for (MemOffset w = e->waiters; w != 0;) {
      WQPoolWaiter *waiter = P<WQPoolWaiter>(pool, w);
      w = waiter->next;
      pool->alloc.free(&pool->alloc, waiter);
   }
   pool->alloc.free(&pool->alloc, e);
}

static void
DropEntry(WQPool *pool, WQPoolEntry *e)
{
   if (__atomic_sub_fetch(&e->refCount, 1, __ATOMIC_SEQ_CST) == 0) {
      FreeEntry(pool, e);
   }
}

static WQPoolEntry *
CreateEntry(WQPool *pool, VmdbPoll *poll)
{
   WQPoolEntry *e = (WQPoolEntry *)pool->alloc.zalloc(&pool->alloc, 1, sizeof *e);
   if (e == NULL) {
      return NULL;
   }
   e->attachNo = pool->attachNo;
   e->refCount = 1;
   e->poolRec = (uintptr_t)pool;
   e->shared = Off(pool, pool->shared);
   e->fd = OpenEntryFd(e, P<char>(pool, pool->shared->name));
   if (e->fd < 0) {
      pool->alloc.free(&pool->alloc, e);
      return NULL;
   }
   ObjectTable *table = VmdbObjectTable_Get();
   ObjectTable_Lock(table);
   VERIFY(ObjectTable_Add(table, e, &e->handle));
   ObjectTable_Unlock(table);
   /* A poll loop that takes no more handles (a full Windows class) refuses
    * the registration: the entry goes again. */
   if (VmdbPoll_AddWatch(poll, VMDB_POLL_READ, Dispatch, (void *)(uintptr_t)e->handle,
                         e->fd) != VMDB_S_OK) {
      Warning("WQPool: the poll loop refused the wait queue's watch\n");
      ObjectTable_Lock(table);
      ObjectTable_Remove(table, e->handle);
      ObjectTable_Unlock(table);
      CloseEntryFd(e);
      pool->alloc.free(&pool->alloc, e);
      return NULL;
   }
   VmdbPoll_AddRef(poll);
   e->poll = (uintptr_t)poll;
   return e;
}

VmdbResult
WQPool_Register(WQPool *pool, VmdbPoll *poll, WQPoolCallback callback, void *data,
                WQPoolWaiter **out)
{
   if (pool == NULL || pool->shared == NULL || pool->orphaned || poll == NULL ||
       callback == NULL || out == NULL) {
      return VMDB_E_POINTER;
   }
   *out = NULL;
   Lock(pool);
   WQPoolEntry *e = NULL;
   for (MemOffset o = pool->shared->entries; o != 0;) {
      WQPoolEntry *candidate = P<WQPoolEntry>(pool, o);
      if (candidate->attachNo == pool->attachNo && candidate->poll == (uintptr_t)poll) {
         e = candidate;
         break;
      }
      o = candidate->next;
   }
   bool created = false;
   if (e == NULL) {
      e = CreateEntry(pool, poll);
      if (e == NULL) {
         Unlock(pool);
         return VMDB_E_MEMORY;
      }
      e->next = pool->shared->entries;
      pool->shared->entries = Off(pool, e);
      created = true;
   }
   WQPoolWaiter *w = (WQPoolWaiter *)pool->alloc.zalloc(&pool->alloc, 1, sizeof *w);
   if (w == NULL) {
      if (created) {
         pool->shared->entries = e->next;
         DropEntry(pool, e);
      }
      Unlock(pool);
      return VMDB_E_MEMORY;
   }
   w->entry = Off(pool, e);
   w->callback = (uintptr_t)callback;
   w->data = (uintptr_t)data;
   w->next = e->waiters;
   if (e->waiters != 0) {
      P<WQPoolWaiter>(pool, e->waiters)->prev = Off(pool, w);
   }
   e->waiters = Off(pool, w);
   Unlock(pool);
   *out = w;
   return VMDB_S_OK;
}

/* Under the shared mutex. */
static void
UnlinkWaiter(WQPool *pool, WQPoolEntry *e, WQPoolWaiter *w)
{
   if (w->prev != 0) {
      P<WQPoolWaiter>(pool, w->prev)->next = w->next;
   } else {
      e->waiters = w->next;
   }
   if (w->next != 0) {
      P<WQPoolWaiter>(pool, w->next)->prev = w->prev;
   }
   pool->alloc.free(&pool->alloc, w);
}

/* Under the shared mutex: the entry has no waiters left. */
static void
RetireEntry(WQPool *pool, WQPoolEntry *e)
{
   MemOffset me = Off(pool, e);
   for (MemOffset *link = &pool->shared->entries; *link != 0;
        link = &P<WQPoolEntry>(pool, *link)->next) {
      if (*link == me) {
         *link = e->next;
         break;
      }
   }
   ObjectTable *table = VmdbObjectTable_Get();
   ObjectTable_Lock(table);
   ObjectTable_Remove(table, e->handle);
   ObjectTable_Unlock(table);
   DropEntry(pool, e);
}

VmdbResult
WQPool_Unregister(WQPool *pool, WQPoolWaiter *w)
{
   if (pool == NULL || w == NULL) {
      return VMDB_E_POINTER;
   }
   WQPoolEntry *e = P<WQPoolEntry>(pool, w->entry);
   if (e->attachNo != pool->attachNo) {
      return VMDB_E_WRONG_PROCESS;
   }
   Lock(pool);
   if (e->depth > 0) {
      w->removed = 1;
   } else {
      UnlinkWaiter(pool, e, w);
      if (e->waiters == 0) {
         RetireEntry(pool, e);
      }
   }
   Unlock(pool);
   return VMDB_S_OK;
}

int
WQPool_Wake(WQPool *pool, WQPoolWaiter *w)
{
   WQPoolEntry *e = P<WQPoolEntry>(pool, w->entry);
   if (__atomic_exchange_n(&w->signalled, 1, __ATOMIC_SEQ_CST) != 0) {
      return 0;
   }
   if (!Post(e)) {
      /* Nothing is on its way after all: the next wake-up tries again. */
      __atomic_store_n(&w->signalled, 0, __ATOMIC_SEQ_CST);
      return -1;
   }
   return 0;
}

VmdbResult
WQPool_GetPoll(WQPool *pool, WQPoolWaiter *w, VmdbPoll **poll)
{
   if (pool == NULL || w == NULL || poll == NULL) {
      return VMDB_E_POINTER;
   }
   WQPoolEntry *e = P<WQPoolEntry>(pool, w->entry);
   if (e->attachNo != pool->attachNo) {
      return VMDB_E_WRONG_PROCESS;
   }
   *poll = (VmdbPoll *)(uintptr_t)e->poll;
   VmdbPoll_AddRef(*poll);
   return VMDB_S_OK;
}

static void
Dispatch(void *data)
{
   uint32_t handle = (uint32_t)(uintptr_t)data;
   ObjectTable *table = VmdbObjectTable_Get();
   ObjectTable_Lock(table);
   WQPoolEntry *e = (WQPoolEntry *)ObjectTable_Lookup(table, handle);
   if (e != NULL) {
      __atomic_add_fetch(&e->refCount, 1, __ATOMIC_SEQ_CST);
   }
   ObjectTable_Unlock(table);
   if (e == NULL) {
      return;
   }
   WQPool *pool = (WQPool *)(uintptr_t)e->poolRec;
   WQPoolShared *shared = P<WQPoolShared>(pool, e->shared);

   Lock(pool);
   e->depth++;
   Unlock(pool);

   /* Drain before the flags are read: a wake-up after this point is seen
    * now or by the next dispatch, never lost. */
   Drain(e);

   /*
    * Waiters are not freed while the depth is positive, so the links stay
    * good across the callbacks; new waiters go in front and wait for the
    * next round.
    */
   Lock(pool);
   MemOffset o = e->waiters;
   Unlock(pool);
   while (o != 0) {
      WQPoolWaiter *w = P<WQPoolWaiter>(pool, o);
      if (!w->removed && __atomic_exchange_n(&w->signalled, 0, __ATOMIC_SEQ_CST) != 0) {
         ((WQPoolCallback)(uintptr_t)w->callback)((void *)(uintptr_t)w->data);
      }
      Lock(pool);
      o = w->next;
      Unlock(pool);
   }

   Lock(pool);
   if (e->depth == 1) {
      for (MemOffset r = e->waiters; r != 0;) {
         WQPoolWaiter *w = P<WQPoolWaiter>(pool, r);
         r = w->next;
         if (w->removed) {
            UnlinkWaiter(pool, e, w);
         }
      }
      if (e->waiters == 0) {
         RetireEntry(pool, e);
      }
   }
   bool destroy = shared->destroyPending != 0;
   e->depth--;
   Unlock(pool);
   DropEntry(pool, e);
   if (destroy && shared->entries == 0) {
      DestroyShared(pool, shared);
      if (pool->shared == shared) {
         pool->shared = NULL;
      }
      if (pool->orphaned) {
         pool->orphaned = false;
         if (pool->letGo) {
            free(pool);
         }
      }
   }
}
