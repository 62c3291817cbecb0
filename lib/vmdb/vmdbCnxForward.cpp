/*
 * vmdbCnxForward.cpp --
 *
 *    A connection is served by one process: the one that made it, whose
 *    poll loop owns the pipe.  A database in a shared memory map is attached
 *    by other processes too, and their commits on mounted paths, flushes and
 *    the last release of a connection must run in the serving process.  Such
 *    a request travels through the connection's shared record:
 *
 *      requester                              server (on its poll loop)
 *      take the queue (one at a time)
 *      copy the arguments into one block of
 *        the database's memory; POSTED
 *      wake the server's waiter        ---->  RUNNING; copy the arguments
 *                                             into its heap and run the
 *                                             request under the connection's
 *                                             lock; store the result; DONE;
 *      sleep on requestState           <----  wake requestState's sleepers;
 *                                             RELEASED (the server's last
 *                                             touch)
 *      read the result, free the block,
 *      release the queue
 *
 *    The requester sleeps on the state word itself (a futex in the shared
 *    map) rather than on replyQueue's FIFO: making, opening and removing a
 *    FIFO per request cost more than the rest of the hand-over.  replyQueue
 *    keeps its place in the record, which other attachments share.
 *
 *    Invariants: requestState moves NONE -> POSTED -> RUNNING -> DONE ->
 *    RELEASED -> NONE, the requester making the first and last moves and
 *    the server the others (a requester may take POSTED back to NONE when
 *    the server could not be woken).  Only the holder of the queue
 *    touches the request fields outside the server's RUNNING..DONE window.
 *    A requester holds the connection, so the record outlives the request;
 *    a forwarded shutdown is the exception: the server frees its half,
 *    marks destroyPending and the requester frees the record.
 *
 *    The requester re-checks every second that the serving process lives:
 *    a server that died leaves its connections answering -14 rather than a
 *    requester waiting for ever.  Likewise a requester that died holding
 *    the queue does not hold it for ever: the queue word names the
 *    holder's process and request, and the next requester, finding that
 *    process gone, lets the server finish what it had taken (or withdraws
 *    what it had not), frees the dead one's arguments, drops the hold its
 *    request kept on the connection and takes over.  Waiting for the queue
 *    polls it, backing off to 10 ms.  A database no other process can attach
 *    (not in a memory map) answers a request from another process with -49:
 *    a forked child's copy of it is not the server's.
 *
 *    Argument block (8-aligned, in the database's memory):
 *       0   4  number of tuples n
 *       4   4  offset of the root path from the block's start
 *       8  40  n tuple records (FwdTuple), in list order
 *       …      NUL-terminated strings the records and the root point at
 */

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#endif

#include "panic.h"
#include "str.h"
#include "sync.h"
#include "util.h"
#include "vmdbCnxInt.h"
#include "wqPool.h"

#define NO_STRING UINT32_MAX

typedef struct FwdTuple {
   uint32_t path;
   uint32_t value;   // NO_STRING for none
   uint32_t action;
   uint8_t local;
   uint8_t testAndSet;
   uint8_t skip;
   uint8_t pad;
   VmdbU64 generation;
   VmdbU64 ownerData;   // the requester's, handed back with its completion
   int32_t result;
   uint32_t pad2;
} FwdTuple;

typedef struct FwdArgs {
   uint32_t count;
   uint32_t root;
} FwdArgs;

static_assert(sizeof(FwdTuple) == 40, "forwarded tuple layout");

/* ---------------------------------------------------------------------
 * The shared record.
 */

static bool
NameQueue(VmdbDb *db, const char *what, int32_t attachNo, const void *addr, char *out,
          size_t size)
{
   const char *name = VmdbStr(db, db->shared->name);
   if (name == NULL) {
      return false;
   }
   return Str_Snprintf(out, size, "%s/%s-%d.%p", name, what, attachNo, addr) >= 0;
}

VmdbCnxShared *
VmdbCnxShared_Alloc(VmdbDb *db, VmdbCnx *cnx)
{
   VmdbCnxShared *sh = (VmdbCnxShared *)db->alloc.zalloc(&db->alloc, 1, sizeof *sh);
   if (sh == NULL) {
      return NULL;
   }
   sh->ownerPid = getpid();
#ifdef _WIN32
   sh->ownerStart = 0;   // no other process ever sees the record
#else
   sh->ownerStart = Util_GetProcessStartTime(sh->ownerPid);
#endif
   sh->attachNo = db->attachNo;
   sh->type = (uint8_t)cnx->type;
   sh->peerMajor = -1;
   sh->peerMinor = -1;
   sh->local = (uintptr_t)cnx;
   Str_Strcpy(sh->nodePath, cnx->nodePath, sizeof sh->nodePath);
   char rname[SYNC_WAITQ_NAME_SIZE];
   bool named =
      NameQueue(db, "cnxRPCMX2", db->attachNo, &sh->replyQueue, rname, sizeof rname);
   if (!SyncWaitQ_Init(&sh->replyQueue, named ? rname : NULL)) {
      VmdbMem_Free(db, sh);
      return NULL;
   }
   VmdbDb_Lock(db);
   bool ok = cnx->user == NULL || VmdbMem_ReplaceStr(db, &sh->user, cnx->user);
   VmdbDb_Unlock(db);
   if (!ok) {
      VmdbCnxShared_Free(db, sh);
      return NULL;
   }
   return sh;
}

void
VmdbCnxShared_Free(VmdbDb *db, VmdbCnxShared *sh)
{
   SyncWaitQ_Destroy(&sh->replyQueue);
   VmdbDb_Lock(db);
   VmdbMem_FreeOffset(db, sh->user);
   VmdbDb_Unlock(db);
   VmdbMem_Free(db, sh);
}

void
VmdbCnxShared_Update(VmdbCnx *cnx)
{
   VmdbCnxShared *sh = cnx->sh;
   VmdbDb *db = cnx->db;
   VmdbDb_Lock(db);
   sh->peerMajor = cnx->peerMajor;
   sh->peerMinor = cnx->peerMinor;
   const char *user = VmdbStr(db, sh->user);
   if ((user == NULL) != (cnx->user == NULL) ||
       (user != NULL && strcmp(user, cnx->user) != 0)) {
      /* Out of memory keeps the old copy; the serving half stays right. */
      VmdbMem_ReplaceStr(db, &sh->user, cnx->user);
   }
   VmdbDb_Unlock(db);
}

/* ---------------------------------------------------------------------
 * Arguments.
 */

static size_t
Align8(size_t n)
{
   return (n + 7) & ~(size_t)7;
}

/* One block holding the root and the tuples; 0 when memory runs out. */
static MemOffset
PackArgs(VmdbDb *db, const char *root, VmdbTuple *list)
{
   uint32_t count = 0;
   size_t strings = strlen(root) + 1;
   for (VmdbTuple *t = list; t != NULL; t = t->next) {
      count++;
      strings += strlen(t->path) + 1 + (t->value != NULL ? strlen(t->value) + 1 : 0);
   }
   size_t size = Align8(sizeof(FwdArgs)) + count * sizeof(FwdTuple) + strings;
   if (size > UINT32_MAX) {
      return 0;
   }
   char *block = (char *)db->alloc.alloc(&db->alloc, size);
   if (block == NULL) {
      return 0;
   }
   FwdArgs *args = (FwdArgs *)block;
   FwdTuple *recs = (FwdTuple *)(block + Align8(sizeof(FwdArgs)));
   size_t at = Align8(sizeof(FwdArgs)) + count * sizeof(FwdTuple);
   auto put = [&](const char *s) {
      uint32_t off = (uint32_t)at;
      size_t len = strlen(s) + 1;
      memcpy(block + at, s, len);
      at += len;
      return off;
   };
   args->count = count;
   args->root = put(root);
   uint32_t i = 0;
   for (VmdbTuple *t = list; t != NULL; t = t->next, i++) {
      FwdTuple *r = &recs[i];
      memset(r, 0, sizeof *r);
      r->path = put(t->path);
      r->value = t->value != NULL ? put(t->value) : NO_STRING;
      r->action = (uint32_t)t->action;
      r->local = t->local;
      r->testAndSet = t->testAndSet;
      r->skip = t->skip;
      r->generation = t->generation;
      r->ownerData = (uintptr_t)t->ownerData;
      r->result = t->result;
   }
   return VmdbOff(db, block);
}

void
VmdbCnxFreeHeapList(VmdbTuple *list)
{
   /* The tuples lie in one array; its lowest element is its start. */
   VmdbTuple *base = list;
   for (VmdbTuple *t = list; t != NULL; t = t->next) {
      free((char *)t->path);
      free((char *)t->value);
      if (t < base) {
         base = t;
      }
   }
   free(base);
}

/*
 * The server's own copy of a request's arguments: one array of tuples with
 * strings of their own, the form an asynchronous commit keeps.
 */
static VmdbResult
UnpackArgs(VmdbDb *db, MemOffset off, char *root, VmdbTuple **out)
{
   *out = NULL;
   const char *block = (const char *)VmdbPtr(db, off);
   const FwdArgs *args = (const FwdArgs *)block;
   const FwdTuple *recs = (const FwdTuple *)(block + Align8(sizeof(FwdArgs)));
   Str_Strcpy(root, block + args->root, VMDB_PATH_SIZE);
   if (args->count == 0) {
      return VMDB_S_OK;
   }
   VmdbTuple *tuples = (VmdbTuple *)calloc(args->count, sizeof *tuples);
   if (tuples == NULL) {
      return VMDB_E_MEMORY;
   }
   bool ok = true;
   for (uint32_t i = 0; i < args->count; i++) {
      const FwdTuple *r = &recs[i];
      VmdbTuple *t = &tuples[i];
      t->next = i + 1 < args->count ? &tuples[i + 1] : NULL;
      t->path = strdup(block + r->path);
      t->value = r->value != NO_STRING ? strdup(block + r->value) : NULL;
      ok = ok && t->path != NULL && (r->value == NO_STRING || t->value != NULL);
      t->action = (VmdbAction)r->action;
      t->local = r->local;
      t->testAndSet = r->testAndSet;
      t->skip = r->skip;
      t->generation = r->generation;
      t->ownerData = (void *)(uintptr_t)r->ownerData;
      t->result = r->result;
   }
   if (!ok) {
      VmdbCnxFreeHeapList(tuples);
      return VMDB_E_MEMORY;
   }
   *out = tuples;
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * The server side.
 */

/*
 * The serving process, by its id and start time: a reused id is not it.
 * Every request asks, so the last server asked about is watched through a
 * pidfd, which turns readable when its process ends: one poll instead of
 * reading the process's status from /proc.  The pidfd is opened before the
 * start time is checked, so it cannot name a later process with that id.
 */
#ifdef _WIN32
/*
 * Windows: no database is shared between processes (there is no memory
 * map), so Forward never gets this far; the forms below only keep the
 * request code whole.
 */
static bool
ServerLives(const VmdbCnxShared *sh)
{
   HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)sh->ownerPid);
   if (h == NULL) {
      return false;
   }
   bool lives = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
   CloseHandle(h);
   return lives;
}

static void
SleepMs(int ms)
{
   Sleep((DWORD)ms);
}
#else
static bool
ServerLives(const VmdbCnxShared *sh)
{
   static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
   static pid_t watchedPid;
   static uint64_t watchedStart;
   static int watchFd = -1;

   pid_t pid = sh->ownerPid;
   uint64_t start = sh->ownerStart;
   pthread_mutex_lock(&lock);
   if (watchFd < 0 || watchedPid != pid || watchedStart != start) {
      if (watchFd >= 0) {
         close(watchFd);
      }
      watchFd = pid > 0 ? (int)syscall(SYS_pidfd_open, pid, 0) : -1;
      watchedPid = pid;
      watchedStart = start;
      if (!Util_ProcessLives(pid, start)) {
         if (watchFd >= 0) {
            close(watchFd);
            watchFd = -1;
         }
         pthread_mutex_unlock(&lock);
         return false;
      }
   }
   int ended = -1;   // unknown: no pidfd to be had, or the poll failed
   if (watchFd >= 0) {
      struct pollfd p = {watchFd, POLLIN, 0};
      ended = poll(&p, 1, 0);
   }
   bool lives = ended == 0 || (ended < 0 && Util_ProcessLives(pid, start));
   pthread_mutex_unlock(&lock);
   return lives;
}

static void
SleepMs(int ms)
{
   poll(NULL, 0, ms);
}
#endif

static uint32_t
State(VmdbCnxShared *sh)
{
   return __atomic_load_n(&sh->requestState, __ATOMIC_SEQ_CST);
}

static void
SetState(VmdbCnxShared *sh, uint32_t state)
{
   __atomic_store_n(&sh->requestState, state, __ATOMIC_SEQ_CST);
}

#ifdef _WIN32
static void
WakeStateSleepers(VmdbCnxShared *sh)
{
}

static void
SleepOnState(VmdbCnxShared *sh, uint32_t seen)
{
   Sleep(1);
}
#else
/* The state word is shared between processes: no private futex operations. */
static void
WakeStateSleepers(VmdbCnxShared *sh)
{
   syscall(SYS_futex, &sh->requestState, FUTEX_WAKE, INT32_MAX, NULL, NULL, 0);
}

/* Sleeps while the state is still `seen`, a second at most. */
static void
SleepOnState(VmdbCnxShared *sh, uint32_t seen)
{
   struct timespec second = {1, 0};
   syscall(SYS_futex, &sh->requestState, FUTEX_WAIT, seen, &second, NULL, 0);
}
#endif

/* Runs a posted request, if one waits; the server process only. */
static void
ServePosted(VmdbCnx *cnx)
{
   VmdbCnxShared *sh = cnx->sh;
   uint32_t posted = VMDB_CNX_FWD_POSTED;
   if (!__atomic_compare_exchange_n(&sh->requestState, &posted, VMDB_CNX_FWD_RUNNING, false,
                                    __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
      return;
   }
   VmdbDb *db = cnx->db;
   int op = sh->requestOp;
   char root[VMDB_PATH_SIZE];
   VmdbTuple *list = NULL;
   VmdbResult res = UnpackArgs(db, sh->requestArgs, root, &list);
   if (res >= 0) {
      VmdbCnxLock(cnx);
      res = VmdbCnxDoRequest(cnx, op, root, list);
      VmdbCnxUnlock(cnx);
      /* A queued asynchronous commit keeps its list; anything else is ours. */
      if (list != NULL && (op != 4 || res < 0)) {
         VmdbCnxFreeHeapList(list);
      }
      if (op == 2) {
         VmdbCnxDestroy(cnx, true);
         sh->destroyPending = 1;
      }
   }
   sh->requestResult = res;
   SetState(sh, VMDB_CNX_FWD_DONE);
   WakeStateSleepers(sh);
   SetState(sh, VMDB_CNX_FWD_RELEASED);
}

static void
ServeRequest(void *data)
{
   ServePosted((VmdbCnx *)data);
}

VmdbResult
VmdbCnxShared_RegisterServer(VmdbCnx *cnx)
{
   VmdbDb *db = cnx->db;
   VmdbDb_Lock(db);
   WQPool *pool = VmdbDbWaitPool(db);
   WQPoolWaiter *w = NULL;
   VmdbResult res = pool != NULL ? WQPool_Register(pool, cnx->poll, ServeRequest, cnx, &w)
                                 : VMDB_E_MEMORY;
   if (res >= 0) {
      cnx->sh->waiter = VmdbOff(db, w);
   }
   VmdbDb_Unlock(db);
   return res;
}

void
VmdbCnxShared_UnregisterServer(VmdbCnx *cnx)
{
   VmdbDb *db = cnx->db;
   VmdbDb_Lock(db);
   WQPoolWaiter *w = (WQPoolWaiter *)VmdbPtr(db, cnx->sh->waiter);
   if (w != NULL && db->wqPool != NULL) {
      WQPool_Unregister(db->wqPool, w);
   }
   cnx->sh->waiter = 0;
   VmdbDb_Unlock(db);
}

/* ---------------------------------------------------------------------
 * Requests.
 */

/* The queue word: the holder's process identity, its request as the tag. */
static uint64_t
QueueWord(int op)
{
   return Sync_ProcessIdentity() | (uint64_t)(uint32_t)op << SYNC_IDENTITY_TAG_SHIFT;
}

static int
QueueOp(uint64_t word)
{
   return (int)((word >> SYNC_IDENTITY_TAG_SHIFT) & SYNC_IDENTITY_TAG_MASK);
}

/*
 * The holder of the queue died during request `op`: once nothing of it can
 * still be written by the server, drop it.  Its request held the
 * connection (all but a shutdown, which runs when no hold is left), and
 * the taker holds it too, so dropping that hold never ends the connection.
 * False while the server is still working on it.
 */
static bool
TakeOverFromDead(VmdbDb *db, VmdbCnxShared *sh, int op)
{
   uint32_t posted = VMDB_CNX_FWD_POSTED;
   __atomic_compare_exchange_n(&sh->requestState, &posted, VMDB_CNX_FWD_NONE, false,
                               __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
   uint32_t state = State(sh);
   if (state != VMDB_CNX_FWD_NONE && state != VMDB_CNX_FWD_RELEASED) {
      return false;
   }
   if (sh->requestArgs != 0) {
      VmdbMem_FreeOffset(db, sh->requestArgs);
   }
   sh->requestArgs = 0;
   SetState(sh, VMDB_CNX_FWD_NONE);
   if (op != 2) {
      __atomic_sub_fetch(&sh->holds, 1, __ATOMIC_SEQ_CST);
   }
   return true;
}

/*
 * Takes the request queue for request `op`.  In the serving process
 * (`server` given), while another process's request holds the queue it
 * waits for this process's loop, which may be this very thread: serve it
 * here instead of waiting.
 */
static void
TakeQueue(VmdbDb *db, VmdbCnxShared *sh, VmdbCnx *server, int op)
{
   uint64_t mine = QueueWord(op);
   int backoffMs = 1;
   for (;;) {
      uint64_t cur = 0;
      if (__atomic_compare_exchange_n(&sh->queue, &cur, mine, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
         break;
      }
      if (server != NULL && State(sh) == VMDB_CNX_FWD_POSTED) {
         ServePosted(server);
         continue;
      }
      if (!Sync_IdentityLives(cur) &&
          __atomic_compare_exchange_n(&sh->queue, &cur, mine, false, __ATOMIC_SEQ_CST,
                                      __ATOMIC_SEQ_CST)) {
         while (!TakeOverFromDead(db, sh, QueueOp(cur))) {
            if (server != NULL) {
               ServePosted(server);
            }
            SleepMs(1);
         }
         break;
      }
      SleepMs(backoffMs);
      backoffMs = backoffMs < 10 ? backoffMs + 1 : 10;
   }
   sh->requestOp = op;
}

static void
ReleaseQueue(VmdbCnxShared *sh)
{
   sh->requestOp = 0;
   __atomic_store_n(&sh->queue, 0, __ATOMIC_SEQ_CST);
}

/* In the serving process: the request runs here, under the connection's lock. */
static VmdbResult
RunHere(VmdbCnx *cnx, int op, const char *root, VmdbTuple *list)
{
   VmdbCnxShared *sh = cnx->sh;
   TakeQueue(cnx->db, sh, cnx, op);
   VmdbCnxLock(cnx);
   VmdbResult res = VmdbCnxDoRequest(cnx, op, root, list);
   VmdbCnxUnlock(cnx);
   ReleaseQueue(sh);
   if (op == 2) {
      VmdbCnxDestroy(cnx, false);
   }
   return res;
}

/* Waits until the server is through with the request: its result, or -14
 * when the server process is gone. */
static VmdbResult
AwaitReply(VmdbCnxShared *sh)
{
   for (;;) {
      uint32_t state = State(sh);
      if (state == VMDB_CNX_FWD_RELEASED) {
         return sh->requestResult;
      }
      if (state == VMDB_CNX_FWD_DONE) {
         sched_yield();   // the server's last two steps
         continue;
      }
      /* A move between the load and the sleep ends the sleep at once. */
      SleepOnState(sh, state);
      if (State(sh) < VMDB_CNX_FWD_DONE && !ServerLives(sh)) {
         return VMDB_E_PIPE;
      }
   }
}

static VmdbResult
Forward(VmdbDb *db, VmdbCnxShared *sh, int op, const char *root, VmdbTuple *list)
{
   if (db->shared->name == 0) {
      return VMDB_E_WRONG_PROCESS;
   }
   if (!ServerLives(sh)) {
      return VMDB_E_PIPE;
   }
   MemOffset args = PackArgs(db, root != NULL ? root : "", list);
   if (args == 0) {
      return VMDB_E_MEMORY;
   }
   VmdbDb_Lock(db);
   WQPool *pool = VmdbDbWaitPool(db);
   WQPoolWaiter *w = (WQPoolWaiter *)VmdbPtr(db, sh->waiter);
   VmdbDb_Unlock(db);

   /* Posted and woken without the database lock: a requester killed from
    * here on leaves the queue to be taken over, never the lock held. */
   TakeQueue(db, sh, NULL, op);
   sh->requestArgs = args;
   sh->requestResult = VMDB_E_FAIL;
   SetState(sh, VMDB_CNX_FWD_POSTED);
   int woke = pool != NULL && w != NULL ? WQPool_Wake(pool, w) : -1;

   VmdbResult res;
   uint32_t posted = VMDB_CNX_FWD_POSTED;
   if (woke != 0 && __atomic_compare_exchange_n(&sh->requestState, &posted,
                                                VMDB_CNX_FWD_NONE, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_SEQ_CST)) {
      res = VMDB_E_PIPE;   // nobody to serve it, and nobody took it
   } else {
      res = AwaitReply(sh);
   }
   bool destroy = sh->destroyPending != 0;
   sh->requestArgs = 0;
   SetState(sh, VMDB_CNX_FWD_NONE);
   VmdbMem_FreeOffset(db, args);
   ReleaseQueue(sh);
   if (destroy) {
      VmdbCnxShared_Free(db, sh);
      if (op != 2) {
         res = VMDB_E_PIPE;
      }
   }
   /* The server queued a copy of an asynchronous commit: ours is done with. */
   if (op == 4 && res >= 0 && list != NULL) {
      VmdbCnxFreeHeapList(list);
   }
   return res;
}

VmdbResult
VmdbCnxRequest(VmdbDb *db, VmdbCnxShared *sh, int op, const char *root, VmdbTuple *list)
{
   if (sh->ownerPid == getpid()) {
      return RunHere((VmdbCnx *)(uintptr_t)sh->local, op, root, list);
   }
   return Forward(db, sh, op, root, list);
}
