/*
 * ipcState.cpp --
 *
 *    The IPC state, the pool of IPCThread records and the life of a peer:
 *    declared, polled, vanished, disposed, freed.  Frames let a caller that
 *    holds a thread across a dispatch learn that the thread was freed.
 */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipcInt.h"
#include "ipcModule.h"
#include "log.h"
#include "netSocket.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// Source of the ids Register hands out. It lies outside IPCState, so IPC_Reset does not rewind it,
// and a pool record used again gets a fresh id.
int32_t gNextThreadId = 1;

// Guards the public calls that take a thread: a pointer that is not a live record of the pool
// stops here, after IPCThreadCheck has logged what it could find out.
void
CheckedThread(const IPCThread *thread)
{
   VERIFY(IPCThreadCheck(thread));
}

// Gives the thread its id and its place in the state. The own thread has to come first, since a
// peer's slot is computed from the count of threads already listed. Returns false, with nothing
// changed, when the state is full.
bool
Register(IPCState *st, IPCThread *thread, bool own)
{
   if (st->threadCount >= IPC_MAX_THREADS) {
      return false;
   }
   thread->id = gNextThreadId++;
   thread->logicalId = thread->id;
   thread->priority = IPCThreadPriority(thread->name);
   // With the own thread counted, the first peer sees threadCount 1 and takes slot 0, the next
   // sees 2 and takes slot 1. A peer declared before the own thread would get -1 and fail the
   // assertion below.
   int index = st->threadCount - 1;
   if (own) {
      ASSERT(st->myThread == NULL);
      ASSERT(!thread->negotiate);
      st->myThread = thread;
   } else {
      ASSERT(index >= 0 && index < IPC_MAX_PEERS);
      int fd = thread->connection->ops->getFd(thread->connection);
      /* A channel within the process has no descriptor and never blocks. */
      if (thread->connection->ops->kind != IPC_CONN_NAMED && !NetSocket_SetNonBlocking(fd, true)) {
         // Saved at once, because the logging that follows may change errno.
         int err = errno;
         Log("Bug 5646: fd=%d errno=%d (%s)\n", fd, err, strerror(err));
         NOT_IMPLEMENTED_BUG(5646);
      }
      ASSERT(st->peers[index] == NULL);
      st->peers[index] = thread;
   }
   st->threadCount++;
   st->roleMask |= thread->roleSet;
   return true;
}

/* Takes the thread out of the peers (or forgets it as the own thread). */
void
Unlist(IPCState *st, IPCThread *thread)
{
   if (thread == st->myThread) {
      st->myThread = NULL;
   } else {
      for (int i = 0; i < IPC_MAX_PEERS; i++) {
         if (st->peers[i] == thread) {
            // Closes the gap so that the peers stay packed, as Register's index needs: with A, B,
            // C listed, removing A leaves B in slot 0 and C in slot 1, and the next peer goes to
            // slot 2. For the last slot the length is 0 and nothing moves.
            memmove(&st->peers[i], &st->peers[i + 1],
                    (IPC_MAX_PEERS - 1 - i) * sizeof st->peers[0]);
            st->peers[IPC_MAX_PEERS - 1] = NULL;
            break;
         }
      }
   }
   st->threadCount--;
}

// Unlists before freeing: IPCThreadFree does not touch the peers array, and it warns if the record
// is still myThread.
void
DestroyThread(IPCState *st, IPCThread *thread)
{
   Unlist(st, thread);
   IPCThreadFree(thread);
}

// Takes the caller's free list if there is one, else makes one. ownsFreeList records which, so
// that IPC_DestroyFreeList leaves a borrowed list to its owner. An earlier list must have been
// dropped first.
void
CreateFreeListIfNeeded(IPCState *st, const IPCInitInitParams *params)
{
   ASSERT(st->freeList == NULL);
   if (params != NULL && params->freeList != NULL) {
      st->freeList = params->freeList;
      st->ownsFreeList = false;
   } else {
      st->freeList = IPCFreeListCreate();
      st->ownsFreeList = true;
   }
}

} // namespace

// The priority is the module's number in the module table: "UI" gives 2, "RUK" gives 4, and a name
// that is not in the table gives -1.
int
IPCThreadPriority(const char *name)
{
   return IPC_ModuleNumber(name);
}

// Looks the state up in the common state's slot on each call. Returns NULL both before IPC_Init
// has made it and after IPC_Cleanup has cleared the slot.
IPCState *
IPCGetState(void)
{
   CommonState *common = CommonState_Get();
   return common == NULL ? NULL : static_cast<IPCState *>(common->slot[COMMONSTATE_IPC]);
}

IPCState *
IPCState_(void)
{
   IPCState *st = IPCGetState();
   VERIFY(st != NULL);
   return st;
}

// A NULL freeList makes IPC_Init create a list of its own; any other list stays the caller's to
// destroy.
void
IPC_InitInitParams(IPCInitInitParams *params, IPCFreeList *freeList, bool mustSpecifyDestination)
{
   params->freeList = freeList;
   params->mustSpecifyDestination = mustSpecifyDestination;
}

// Handed to the log as its query on platforms other than Windows, hence the attribute. The own
// thread counts too, since IPC_FindThreadByClass looks at it first.
[[maybe_unused]] static bool
IPCHasPeerOfClass(uint32_t moduleClass)
{
   return IPC_FindThreadByClass(moduleClass) != NULL;
}

// Makes the state on the first call and uses the one in the slot on later ones, as IPC_Reset
// relies on. It may run again only once the state is marked uninitialized and its free list is
// gone.
bool
IPC_Init(const IPCInitInitParams *params)
{
   CommonState *common = CommonState_Get();
   if (common == NULL) {
      common = CommonState_Init();
   }
   IPCState *st = static_cast<IPCState *>(common->slot[COMMONSTATE_IPC]);
   if (st == NULL) {
      st = static_cast<IPCState *>(calloc(1, sizeof *st));
      if (st == NULL) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
      }
      common->slot[COMMONSTATE_IPC] = st;
   }
   // Created only when its slot is empty, so a repeated init keeps the transfer state it finds.
   if (common->slot[COMMONSTATE_VMTRANSFER] == NULL) {
      DAZavoCreateState();
   }
   ASSERT(!st->initialized);
   CreateFreeListIfNeeded(st, params);
   st->mustSpecifyDestination = params != NULL && params->mustSpecifyDestination;
   st->callerCapabilities = 7;
   st->timeout = 15000000;
   st->initialized = true;
#ifndef _WIN32
   // The log names its file after the process's peers; let it ask us.
   // (The Windows libraries log through the runtime's hooks only.)
   Log_SetIpcPeerQuery(IPCHasPeerOfClass);
#endif
   return true;
}

bool
IPC_IsInitialized(void)
{
   IPCState *st = IPCGetState();
   return st != NULL && st->initialized;
}

IPCFreeList *
IPC_GetFreeList(void)
{
   return IPCState_()->freeList;
}

// Only the name's pointer is stored here; IPC_DeclareThread makes the copy, so the string must
// live until then.
void
IPC_InitParams(IPCInitParams *decl, const char *name, uint32_t module, uint32_t roleSet,
               uint8_t negotiate)
{
   decl->name = name;
   decl->module = module;
   decl->roleSet = roleSet;
   decl->negotiate = negotiate;
}

// Claims the first unused pool record and fills it from decl. A NULL connection declares the own
// thread, any other a peer. On success the record owns the connection; when NULL is returned it is
// still the caller's.
IPCThread *
IPC_DeclareThread(const IPCInitParams *decl, IPCConnection *connection)
{
   IPCState *st = IPCState_();
   IPCThread *thread = NULL;
   for (int i = 0; i < IPC_MAX_THREADS; i++) {
      if (!st->pool[i].inUse) {
         thread = &st->pool[i];
         break;
      }
   }
   if (thread == NULL) {
      Warning("Not enough IPCThread objects in the pool.\n");
      Warning("IPC_DeclareThread failed (null) (was bug 5615)\n");
      return NULL;
   }
   // The generation survives the wipe. IPCThreadFree raises it, so whoever kept a pointer together
   // with its generation can tell that the record now stands for another thread.
   uint32_t generation = thread->generation;
   memset(thread, 0, sizeof *thread);
   thread->generation = generation;
   thread->inUse = true;
   thread->name = UTIL_STRDUP(decl->name);
   thread->module = decl->module;
   thread->roleSet = decl->roleSet;
   thread->negotiate = decl->negotiate != 0;
   thread->connection = connection;
   thread->vanishCb = IPCDefaultVanishCallback;
   thread->disposeCb = IPCDefaultDisposeCallback;
   thread->interfaceName = UTIL_STRDUP("trusted");
   // Without negotiation the current interface applies at once. Otherwise iface stays NULL for
   // now, and IPC_GetThreadInterfaceVersion must not be called until it is set.
   if (!thread->negotiate || (connection != NULL && connection->noNegotiation)) {
      thread->iface = IPCCurrentInterface();
   }
   if (connection != NULL) {
      connection->sock->thread = thread;
   }
   if (!Register(st, thread, connection == NULL)) {
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
      // Detached first, because IPCThreadFree would otherwise free a connection that goes back to
      // the caller.
      thread->connection = NULL;
      if (connection != NULL) {
         connection->sock->thread = NULL;
      }
      IPCThreadFree(thread);
      return NULL;
   }
   return thread;
}

// Declares the own thread, which is what a NULL connection means, and then registers the message
// table. The result is that of the registration; a failed declaration does not return.
bool
IPC_RemoteInit(const IPCInitParams *decl)
{
   if (IPC_DeclareThread(decl, NULL) == NULL) {
      NOT_IMPLEMENTED();
   }
   return DAZavo_RegisterMessageTable();
}

// Sets up a process from descriptors it was given: the own thread, the RUK peer on fd1 and, if
// second is set, a UI or DUZ peer on fd2. Then the ids are brought in line by messages. thread2
// must be given exactly when second is; thread1 may be NULL.
void
IPC_AttachInherited(const IPCInitParams *own, const IPCInitParams *second, int fd1, int fd2,
                    IPCThread **thread1, IPCThread **thread2)
{
   ASSERT(own != NULL);
   IPC_RemoteInit(own);

   IPCInitParams ruk;
   IPC_InitParams(&ruk, "RUK", IPC_MODULE_RUK, IPC_ROLE_RUK, true);
   // Declared before the second peer so that it lands in peers[0], where IPC_SyncThreadIDs insists
   // on finding RUK.
   IPCThread *t1 = IPC_DeclareThread(&ruk, IPCConnection_New(IPC_CONN_SOCKET, fd1, true));
   if (t1 == NULL || IPC_ThreadStartPolling(t1) != 0) {
      NOT_IMPLEMENTED();
   }
   if (thread1 != NULL) {
      *thread1 = t1;
   }
   IPCThread *t2 = NULL;
   if (second != NULL) {
      ASSERT(thread2 != NULL);
      t2 = IPC_DeclareThread(second, IPCConnection_New(IPC_CONN_SOCKET, fd2, true));
      if (t2 == NULL || IPC_ThreadStartPolling(t2) != 0) {
         NOT_IMPLEMENTED();
      }
      *thread2 = t2;
   } else {
      ASSERT(thread2 == NULL);
   }
   IPC_SyncThreadIDs(t1);
   if (second != NULL) {
      bool ui = strcmp(second->name, "UI") == 0;
      ASSERT(ui || strcmp(second->name, "DUZ") == 0);
      ASSERT(strcmp(t2->name, second->name) == 0);
      int32_t id = t2->id;
      // The id goes out by address, and whatever the call leaves in it becomes the peer's id. The
      // message number follows the peer: 496 for UI, 497 for DUZ.
      DAZavo_SendMsg(ui ? 496 : 497, NULL, &id);
      t2->id = id;
      t2->logicalId = id;
   }
}

/* ------------------------------------------------------------------------ */

bool
IPCThreadCheck(const IPCThread *thread)
{
   IPCState *st = IPCGetState();
   if (st != NULL && thread != NULL) {
      uintptr_t base = (uintptr_t)st->pool;
      uintptr_t p = (uintptr_t)thread;
      // The address is tested before inUse is read: it must lie within the pool and on a record
      // boundary, so a pointer a few bytes into a record fails without being followed.
      if (p >= base && p < base + sizeof st->pool && (p - base) % sizeof(IPCThread) == 0 &&
          thread->inUse) {
         return true;
      }
   }
   Log("ThreadCheck failed!\n");
   if (thread != NULL && st != NULL) {
      uintptr_t base = (uintptr_t)st->pool;
      uintptr_t p = (uintptr_t)thread;
      bool inPool = p >= base && p < base + sizeof st->pool;
      /* Only a record inside the pool can be read safely. */
      if (inPool) {
         // Rounds down to the record that contains the address, so a misaligned pointer is still
         // logged with its thread's name.
         const IPCThread *slot = &st->pool[(p - base) / sizeof(IPCThread)];
         Log("  thread = {threadName=%s, id=%d, vanished=%s, disposed=%s, inUse=%s}\n",
             slot->name ? slot->name : "(null)", slot->id, slot->vanished ? "TRUE" : "FALSE",
             slot->disposed ? "TRUE" : "FALSE", slot->inUse ? "TRUE" : "FALSE");
      }
      Log("  offset = %d\n  pool size = %d\n", (int)(p - base), (int)sizeof(IPCThread));
   } else {
      Log("  thread = NULL\n");
      Log("  offset = %d\n  pool size = %d\n", 0, (int)sizeof(IPCThread));
   }
   IPCBacktrace();
   return false;
}

// First half of a peer's end: closes the connection, drops the half-read message and the unsent
// ones, and tells the vanish callback. The record stays in use, and its messages in progress are
// kept, until IPCThreadFree. It may run once per thread.
void
IPCThreadVanish(IPCThread *thread)
{
   IPCState *st = IPCState_();
   CheckedThread(thread);
   ASSERT(!thread->vanished);
   // Set before the close and the callback, so that code they reach sees the thread as gone;
   // IPC_DisconnectOthers, for one, skips it.
   thread->vanished = true;
   st->vanishedCount++;
   if (thread->connection != NULL) {
      thread->connection->ops->close(thread->connection);
   }
   Log("%s IPC closed the connection with thread %s (%p)\n", IPC_GetCurrentThreadName(),
       thread->name, (void *)thread);
   if (thread->partialRead != NULL) {
      IPCMessage *m = thread->partialRead;
      thread->partialRead = NULL;
      // A message cut off within its header may not have its magic yet, so it is filled in before
      // the buffer is given back.
      if (m->hdr.magic != IPC_MAGIC) {
         m->hdr.magic = IPC_MAGIC;
      }
      IPCMsgFree(m);
   }
   while (thread->writeHead != NULL) {
      IPCMessage *m = thread->writeHead;
      thread->writeHead = m->next;
      IPCMsgFree(m);
   }
   thread->writeTail = NULL;
   thread->queuedPackets = 0;
   thread->queuedBytes = 0;
   // Comes last because the callback may not return: the default one ends the calling thread when
   // no goodbye was said.
   thread->vanishCb(thread, thread->vanishData, !thread->saidGoodbye);
}

// After a goodbye the loss is only logged. Without one, the other connections are closed and the
// calling thread ends, so nothing after IPCThreadVanish runs.
void
IPCDefaultVanishCallback(IPCThread *thread, void *data, bool unexpected)
{
   if (!unexpected) {
      Log("%s IPC The \"%s\" thread exited cleanly.\n", IPC_GetCurrentThreadName(), thread->name);
      return;
   }
   Log("%s IPC Exiting because the \"%s\" thread is unexpectedly gone.\n",
       IPC_GetCurrentThreadName(), thread->name);
   IPC_DisconnectOthers(thread);
   IPCExitThread();
}

// Second half of a peer's end, allowed only when it has vanished, no incoming message is queued
// and no call is in progress. The dispose callback is expected to free the record.
void
IPCThreadDispose(IPCThread *thread)
{
   IPCState *st = IPCState_();
   ASSERT(thread->vanished && !thread->disposed);
   ASSERT(thread->queuedIncoming == 0 && thread->callsInProgress == 0);
   thread->disposed = true;
   ASSERT(st->vanishedCount > 0);
   st->vanishedCount--;
   // Registered as a frame, this variable is set to NULL by IPCThreadFree if the callback frees
   // the record. If it still holds the pointer afterwards, the record was not freed and a warning
   // is logged.
   IPCThread *var = thread;
   IPCDisposeCallback cb = thread->disposeCb;
   const char *name = thread->name;
   char nameCopy[64];
   // The warning needs a copy, since a free of the record takes the name with it; names beyond 63
   // characters are cut.
   snprintf(nameCopy, sizeof nameCopy, "%s", name ? name : "(null)");
   IPCFramePush(&var);
   cb(thread, thread->disposeData);
   IPCFramePop(&var);
   if (var == thread) {
      Warning("%s:%d Thread %s not deallocated canDisp=%p\n", __FILE__, __LINE__, nameCopy,
              (void *)cb);
   }
}

void
IPCDefaultDisposeCallback(IPCThread *thread, void *data)
{
   DestroyThread(IPCState_(), thread);
}

// Releases everything the record owns and returns it to the pool. It does not take the thread out
// of peers; callers such as DestroyThread and IPC_Destroy do that first.
void
IPCThreadFree(IPCThread *thread)
{
   IPCState *st = IPCState_();
   /* Nothing may stay queued under a record that is about to be reused. */
   DAZavoDropQueued(thread);
   if (thread->connection != NULL) {
      IPCConnectionFree(thread->connection);
      thread->connection = NULL;
   }
   while (thread->inProgress != NULL) {
      IPCMessage *m = thread->inProgress;
      thread->inProgress = m->next;
      IPCMsgFree(m);
   }
   if (thread->partialRead != NULL) {
      IPCMessage *m = thread->partialRead;
      m->hdr.magic = IPC_MAGIC;
      IPCMsgFree(m);
   }
   while (thread->writeHead != NULL) {
      IPCMessage *m = thread->writeHead;
      thread->writeHead = m->next;
      IPCMsgFree(m);
   }
   free(thread->name);
   free(thread->interfaceName);
   // Carried over the wipe and raised by one, so pointers remembered with the old generation no
   // longer match.
   uint32_t generation = thread->generation + 1;
   memset(thread, 0, sizeof *thread);
   thread->generation = generation;
   // DestroyThread and IPC_Destroy clear myThread beforehand, so this catches an own thread that
   // was freed by another path.
   if (st->myThread == thread) {
      Warning("%s:%d destroying myThread -- bug 5775?\n", __FILE__, __LINE__);
      IPCBacktrace();
      st->myThread = NULL;
   }
   // Each frame is the address of a caller's variable. Those that hold this thread become NULL,
   // which is how code further up the stack learns of the free.
   for (int i = 0; i < st->frameCount; i++) {
      if (*st->frames[i] == thread) {
         *st->frames[i] = NULL;
      }
   }
}

// The goodbye is noted before the thread vanishes, so its callback is told that the end was
// expected.
void
IPC_Disconnect(IPCThread *thread)
{
   CheckedThread(thread);
   thread->saidGoodbye = true;
   IPCThreadVanish(thread);
}

// Only marks the peer as leaving; the connection stays open. When it is lost later, the vanish
// callback sees a clean exit.
void
IPC_ThreadFarewell(IPCThread *thread)
{
   CheckedThread(thread);
   if (thread->saidGoodbye) {
      Warning("Thread %s (%p) has already said goodbye.\n", thread->name, (void *)thread);
   }
   thread->saidGoodbye = true;
}

// Closes every peer that is still connected, except keep, without calling vanish callbacks or
// freeing records. The state then counts as uninitialized, so a second call does nothing.
void
IPC_DisconnectOthers(IPCThread *keep)
{
   IPCState *st = IPCGetState();
   if (st == NULL || !st->initialized) {
      return;
   }
   for (int i = 0; i < IPC_MAX_PEERS; i++) {
      IPCThread *t = st->peers[i];
      if (t != NULL && t != keep && !t->vanished) {
         if (t->connection != NULL) {
            t->connection->ops->close(t->connection);
         }
         st->peers[i] = NULL;
      }
   }
   st->myThread = NULL;
   st->initialized = false;
}

// A NULL fn brings back the default callback, and data must then be NULL too.
void
IPC_SetVanishCallback(IPCThread *thread, IPCVanishCallback fn, void *data)
{
   CheckedThread(thread);
   if (fn == NULL) {
      ASSERT(data == NULL);
      fn = IPCDefaultVanishCallback;
   }
   thread->vanishCb = fn;
   thread->vanishData = data;
}

void
IPC_GetVanishCallback(IPCThread *thread, IPCVanishCallback *fn, void **data)
{
   CheckedThread(thread);
   *fn = thread->vanishCb;
   *data = thread->vanishData;
}

void
IPC_SetDisposeCallback(IPCThread *thread, IPCDisposeCallback fn, void *data)
{
   CheckedThread(thread);
   if (fn == NULL) {
      ASSERT(data == NULL);
      fn = IPCDefaultDisposeCallback;
   }
   thread->disposeCb = fn;
   thread->disposeData = data;
}

void
IPC_GetDisposeCallback(IPCThread *thread, IPCDisposeCallback *fn, void **data)
{
   CheckedThread(thread);
   *fn = thread->disposeCb;
   *data = thread->disposeData;
}

void
IPC_SetThreadCapabilities(IPCThread *thread, uint32_t bits)
{
   CheckedThread(thread);
   thread->capabilities = bits;
}

uint32_t
IPC_GetThreadCapabilities(IPCThread *thread)
{
   CheckedThread(thread);
   return thread->capabilities;
}

uint32_t
IPC_GetCallerCapabilities(void)
{
   return IPCState_()->callerCapabilities;
}

void
IPC_SetThreadTimeout(IPCThread *thread, int64_t microseconds)
{
   CheckedThread(thread);
   thread->callTimeout = microseconds;
}

int64_t
IPC_GetTimeout(void)
{
   return IPCState_()->timeout;
}

// Sends the own id in message 201 and takes over the value the call leaves there: with id 1 sent
// and 12 left behind, id and logicalId both become 12.
void
IPC_SyncMyID(IPCThread *thread)
{
   IPCState *st = IPCState_();
   CheckedThread(thread);
   int32_t id = st->myThread->id;
   DAZavo_SendMsg(201, thread, &id);
   // Runs before the new id is stored. A clash is only reported; IPC_FindThreadByID would then
   // return the own thread, which it tests first.
   for (int i = 0; i < IPC_MAX_PEERS; i++) {
      if (st->peers[i] != NULL && st->peers[i]->id == id) {
         Warning("Duplicate ID %d for myThread and thread %s\n", id, st->peers[i]->name);
      }
   }
   st->myThread->id = id;
   st->myThread->logicalId = id;
}

// Two exchanges with the same peer: message 201 settles the own id, then 202 the id of the first
// peer, which must be RUK. The thread asked need not be that first peer.
void
IPC_SyncThreadIDs(IPCThread *thread)
{
   IPCState *st = IPCState_();
   CheckedThread(st->myThread);
   CheckedThread(thread);
   int32_t id = st->myThread->id;
   DAZavo_SendMsg(201, thread, &id);
   st->myThread->id = id;
   st->myThread->logicalId = id;
   IPCThread *first = st->peers[0];
   CheckedThread(first);
   ASSERT(strcmp(first->name, "RUK") == 0);
   id = first->id;
   DAZavo_SendMsg(202, thread, &id);
   first->id = id;
   first->logicalId = id;
}

/* ------------------------------------------------------------------------ */

IPCThread *
IPC_GetMyThread(void)
{
   IPCState *st = IPCGetState();
   if (st == NULL || st->myThread == NULL) {
      Warning("%s:%d no thread\n", __FILE__, __LINE__);
      IPCBacktrace();
      return NULL;
   }
   return st->myThread;
}

IPCThread *
IPC_FindThreadByID(int32_t id)
{
   IPCState *st = IPCState_();
   if (st->myThread != NULL && st->myThread->id == id) {
      return st->myThread;
   }
   for (int i = 0; i < IPC_MAX_PEERS; i++) {
      if (st->peers[i] != NULL && st->peers[i]->id == id) {
         return st->peers[i];
      }
   }
   return NULL;
}

// All the bits asked for must be in the module: 3 does not match a module of 2, but 2 matches a
// module of 3. Zero matches the first thread there is, the own one before the peers.
IPCThread *
IPC_FindThreadByClass(uint32_t bits)
{
   IPCState *st = IPCGetState();
   if (st == NULL) {
      return NULL;
   }
   if (st->myThread != NULL && (st->myThread->module & bits) == bits) {
      return st->myThread;
   }
   for (int i = 0; i < IPC_MAX_PEERS; i++) {
      if (st->peers[i] != NULL && (st->peers[i]->module & bits) == bits) {
         return st->peers[i];
      }
   }
   return NULL;
}

// The slot may be empty, giving NULL. An index is no lasting handle, because Unlist moves later
// peers down when one is removed.
IPCThread *
IPC_GetPeerThread(int index)
{
   ASSERT(index >= 0 && index < IPC_MAX_PEERS);
   return IPCState_()->peers[index];
}

// One shared bit is enough here, unlike in IPC_FindThreadByClass: for bits 3, role sets 1 and 6
// both count. Zero counts nobody.
int
IPC_CountThreadsWithRole(uint32_t bits)
{
   IPCState *st = IPCState_();
   int n = (st->myThread != NULL && (st->myThread->roleSet & bits) != 0) ? 1 : 0;
   for (int i = 0; i < IPC_MAX_PEERS; i++) {
      if (st->peers[i] != NULL && (st->peers[i]->roleSet & bits) != 0) {
         n++;
      }
   }
   return n;
}

// Gives an empty string when there is no own thread, so log lines can use it at any stage, even
// after IPC_DisconnectOthers has forgotten that thread.
const char *
IPC_GetCurrentThreadName(void)
{
   IPCState *st = IPCGetState();
   return (st == NULL || st->myThread == NULL) ? "" : st->myThread->name;
}

uint32_t
IPC_GetCurrentModule(void)
{
   IPCState *st = IPCGetState();
   return (st == NULL || st->myThread == NULL) ? 0 : st->myThread->module;
}

// 0 means that there is no own thread; the ids Register hands out start at 1.
int32_t
IPC_GetCurrentThreadID(void)
{
   IPCState *st = IPCGetState();
   return (st == NULL || st->myThread == NULL) ? 0 : st->myThread->id;
}

uint32_t
IPC_GetCurrentRoleSet(void)
{
   IPCState *st = IPCGetState();
   return (st == NULL || st->myThread == NULL) ? 0 : st->myThread->roleSet;
}

IPCThread *
IPC_CallerThread(void)
{
   return IPCState_()->callerThread;
}

// To be called only while a caller is set. IPC_GetCallerModule answers 0 in that case instead of
// asserting.
int32_t
IPC_CallerID(void)
{
   IPCThread *caller = IPCState_()->callerThread;
   ASSERT(caller != NULL);
   return caller->id;
}

uint32_t
IPC_GetCallerModule(void)
{
   IPCThread *caller = IPCState_()->callerThread;
   return caller == NULL ? 0 : caller->module;
}

// The string belongs to the record and is freed with it, so keep a copy if it must outlast the
// thread.
const char *
IPC_GetThreadName(IPCThread *thread)
{
   CheckedThread(thread);
   return thread->name;
}

int32_t
IPC_GetThreadID(IPCThread *thread)
{
   CheckedThread(thread);
   return thread->id;
}

const char *
IPC_GetThreadUsername(IPCThread *thread)
{
   CheckedThread(thread);
   return thread->connection == NULL ? NULL : thread->connection->userName;
}

void *
IPC_GetThreadToken(IPCThread *thread)
{
   CheckedThread(thread);
   ASSERT(thread->connection != NULL);
   return thread->connection->token;
}

// NULL has three causes: no thread has the id, the thread has no connection, or the connection
// carries no user name.
const char *
IPC_GetThreadIDUsername(int32_t id)
{
   IPCThread *thread = IPC_FindThreadByID(id);
   return thread == NULL ? NULL : IPC_GetThreadUsername(thread);
}

int
IPC_GetThreadInterfaceVersion(IPCThread *thread, int *minor)
{
   CheckedThread(thread);
   ASSERT(thread->iface != NULL);
   if (minor != NULL) {
      *minor = thread->iface->minor;
   }
   return thread->iface->major;
}

int64_t
IPC_GetConnectionStamp(IPCThread *thread)
{
   CheckedThread(thread);
   ASSERT(thread->connection != NULL);
   return thread->connection->connectionStamp;
}

int64_t
IPC_GetLastReceiveTime(IPCThread *thread)
{
   CheckedThread(thread);
   ASSERT(thread->connection != NULL);
   return thread->connection->lastReceive;
}

// The name in decl points into the record, so decl must not be used after the thread is freed.
void
IPC_GetThreadParams(IPCThread *thread, IPCInitParams *decl)
{
   CheckedThread(thread);
   IPC_InitParams(decl, thread->name, thread->module, thread->roleSet, thread->negotiate);
}

/* ------------------------------------------------------------------------ */

void
IPCFramePush(IPCThread **variable)
{
   IPCState *st = IPCState_();
   CheckedThread(*variable);
   ASSERT(st->frameCount < IPC_MAX_FRAMES);
   st->frames[st->frameCount++] = variable;
}

// Frames come off in the reverse order of their pushes. The variable's address is compared, not
// its value, which may have become NULL meanwhile.
void
IPCFramePop(IPCThread **variable)
{
   IPCState *st = IPCState_();
   ASSERT(st->frameCount > 0 && st->frames[st->frameCount - 1] == variable);
   st->frameCount--;
}

// Calls nest by counting: from 0, a begin returns 1 and the matching end returns 0.
// IPCThreadDispose requires the count to be back at 0.
int
IPCThreadCallBegin(IPCThread *thread)
{
   CheckedThread(thread);
   return ++thread->callsInProgress;
}

int
IPCThreadCallEnd(IPCThread *thread)
{
   CheckedThread(thread);
   ASSERT(thread->callsInProgress > 0);
   return --thread->callsInProgress;
}

namespace {
// Head of a larger object whose size the caller chooses. self holds the object's own address and
// serves as a mark that IPCNamedObjectFree checks.
struct NamedObject {
   NamedObject *self;
   char *name;
};
} // namespace

// size covers the whole object, head included; the part behind the head starts out zeroed.
void *
IPCNamedObjectNew(size_t size, const char *name)
{
   ASSERT(size >= sizeof(NamedObject));
   NamedObject *obj = static_cast<NamedObject *>(Util_SafeCalloc(1, size));
   obj->self = obj;
   obj->name = UTIL_STRDUP(name);
   return obj;
}

// Asserts that self still leads back to the object, which fails for a pointer to something else or
// for a byte copy of an object.
void
IPCNamedObjectFree(void *object)
{
   NamedObject *obj = static_cast<NamedObject *>(object);
   ASSERT(obj->self == obj);
   free(obj->name);
   obj->self = NULL;
   free(obj);
}

/* ------------------------------------------------------------------------ */

void
IPC_Exit(void)
{
   IPCState *st = IPCGetState();
   if (st == NULL || !st->initialized) {
      return;
   }
   Log("IPC_exit: disconnecting all threads\n");
   for (int i = 0; i < IPC_MAX_PEERS; i++) {
      IPCThread *t = st->peers[i];
      if (t != NULL && !t->vanished) {
         // With the goodbye set and the default callback put back, each loss is merely logged; a
         // callback set earlier does not run and the thread is not ended.
         t->saidGoodbye = true;
         t->vanishCb = IPCDefaultVanishCallback;
         t->vanishData = NULL;
         IPCThreadVanish(t);
      }
   }
   // The records stay in the pool, the own one included. IPC_Destroy finds it there by its inUse
   // flag.
   st->myThread = NULL;
   st->initialized = false;
   st->roleMask = 0;
}

// Frees every record, peers first, then the own thread, then what is left in the pool. The free
// list must still exist, since the messages of the records are given back on the way.
void
IPC_Destroy(void)
{
   IPCState *st = IPCState_();
   IPCThread *own = st->myThread;
   for (int i = IPC_MAX_PEERS - 1; i >= 0; i--) {
      IPCThread *t = st->peers[i];
      if (t == NULL) {
         continue;
      }
      if (!t->vanished) {
         IPC_Disconnect(t);
      }
      // Emptied here because IPCThreadFree leaves the array alone.
      st->peers[i] = NULL;
      IPCThreadFree(t);
   }
   st->threadCount = 0;
   // Disconnecting the peers runs callbacks that may change myThread, so it is compared with the
   // pointer saved at the start. It is cleared before the free to avoid the warning about
   // destroying myThread.
   if (own != NULL && st->myThread == own) {
      st->myThread = NULL;
      IPCThreadFree(own);
   }
   /* An own thread that IPC_Exit forgot is still a record of the pool. */
   for (int i = 0; i < IPC_MAX_THREADS; i++) {
      if (st->pool[i].inUse) {
         IPCThreadFree(&st->pool[i]);
      }
   }
   st->vanishedCount = 0;
}

void
IPC_DestroyFreeList(void)
{
   IPCState *st = IPCState_();
   ASSERT(st->freeList != NULL);
   if (st->ownsFreeList) {
      IPCFreeListDestroy(st->freeList);
   }
   st->freeList = NULL;
   st->ownsFreeList = false;
}

// The order matters: peers vanish, records return their messages, the free list goes, and only
// then is the slot cleared, as the steps before it look the state up there. Without a state it
// does nothing.
void
IPC_Cleanup(void)
{
   IPCState *st = IPCGetState();
   if (st == NULL) {
      return;
   }
   IPC_Exit();
   IPC_Destroy();
   if (st->freeList != NULL) {
      IPC_DestroyFreeList();
   }
   CommonState_Get()->slot[COMMONSTATE_IPC] = NULL;
   free(st);
}

// Starts over in the same memory: the slot keeps pointing at the state, so IPC_Init finds it and
// allocates only a new free list. No connection is closed and no callback runs.
bool
IPC_Reset(void)
{
   IPCState *st = IPCState_();
   ASSERT(st->initialized);
   IPC_DestroyFreeList();
   for (int i = 0; i < IPC_MAX_THREADS; i++) {
      // Freed before the wipe below loses the pointers; in unused records they are NULL, which
      // free ignores.
      free(st->pool[i].name);
      free(st->pool[i].interfaceName);
   }
   memset(st, 0, sizeof *st);
   return IPC_Init(NULL);
}
