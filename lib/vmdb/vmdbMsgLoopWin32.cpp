/*
 * vmdbMsgLoopWin32.cpp --
 *
 *    The binding of database contexts to a thread's message loop
 *    (vmdbMsgLoop.h).  Lock order: the binding's mutex, then the database
 *    lock; the database posts its signal under its own lock and never
 *    takes the binding's mutex.
 */

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "panic.h"
#include "rbtStr.h"
#include "str.h"
#include "sync.h"
#include "vmdbCb.h"
#include "vmdbInt.h"
#include "vmdbMsgLoop.h"

namespace {

// Wakes database contexts through the message queue of the thread they are bound to. Bind hooks
// the thread's message retrieval once and records the context; a posted signal message then
// carries the context's address, and GetMessageHook looks that address up and fires the context's
// callbacks. Wait drives the same path for code that blocks, since its PeekMessageA makes the hook
// run. One process-wide MsgLoop, made on first use, holds the records under its mutex, and Bind
// has to run on the thread being bound.
const char kSignalMessageName[] = "Tamric.vmdbSignalMsg";

// One record per hooked thread, shared by the contexts bound to it. Unbind takes a context out but
// leaves the record and its hook, so a later Bind on the same thread reuses them.
struct MsgThread {
   HHOOK hook;
   RbtStr *contexts;   // "%p" of the context -> the context
};

struct MsgLoop {
   SyncRecMutex mutex;
   RbtStr *threads;    // "%x" of the thread id -> MsgThread
   UINT signalMsg;
};

// Set once by TheLoop and not cleared again, so a pointer loaded with acquire order stays valid
// without a lock.
MsgLoop *volatile gMsgLoop;

uint32_t
SystemTicks(void)
{
   return GetTickCount();
}

uint32_t
SystemSleep(uint32_t ms)
{
   // QS_POSTMESSAGE ends the sleep as soon as a message is posted to the thread, so a signal need
   // not wait for the whole slice.
   return MsgWaitForMultipleObjects(0, NULL, FALSE, ms, QS_POSTMESSAGE);
}

const VmdbMsgLoopClock kSystemClock = {SystemTicks, SystemSleep};
const VmdbMsgLoopClock *volatile gClock = &kSystemClock;

void
DestroyThread(MsgThread *t)
{
   if (t->hook != NULL) {
      UnhookWindowsHookEx(t->hook);
   }
   if (t->contexts != NULL) {
      RbtStr_Destroy(t->contexts);
   }
   free(t);
}

void
FreeThreadValue(MemValue value)
{
   DestroyThread((MsgThread *)(uintptr_t)value);
}

void
ThreadKey(DWORD threadId, char *key, size_t size)
{
   Str_Snprintf(key, size, "%x", (unsigned)threadId);
}

void
CtxKey(const void *ctx, char *key, size_t size)
{
   Str_Snprintf(key, size, "%p", ctx);
}

/* The process-wide state, made and installed on first use; NULL when it
 * cannot be made. */
MsgLoop *
TheLoop(void)
{
   MsgLoop *ml = __atomic_load_n(&gMsgLoop, __ATOMIC_ACQUIRE);
   if (ml != NULL) {
      return ml;
   }
   MsgLoop *mine = (MsgLoop *)calloc(1, sizeof *mine);
   if (mine == NULL) {
      return NULL;
   }
   mine->threads = RbtStr_Create();
   mine->signalMsg = RegisterWindowMessageA(kSignalMessageName);
   if (mine->threads == NULL || mine->signalMsg == 0 || !SyncRecMutex_Init(&mine->mutex, NULL)) {
      if (mine->threads != NULL) {
         RbtStr_Destroy(mine->threads);
      }
      free(mine);
      return NULL;
   }
   RbtStr_SetFreeFn(mine->threads, FreeThreadValue);
   MsgLoop *expected = NULL;
   // Several threads may build a candidate at once; the exchange installs one, and a loser finds
   // the winner in expected and returns that.
   if (__atomic_compare_exchange_n(&gMsgLoop, &expected, mine, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
      return mine;
   }
   /* Another thread won the race: ours goes. */
   SyncRecMutex_Destroy(&mine->mutex);
   RbtStr_Destroy(mine->threads);
   free(mine);
   return expected;
}

MsgThread *
FindThread(MsgLoop *ml, DWORD threadId)
{
   char key[16];
   ThreadKey(threadId, key, sizeof key);
   RbtStrNode *n = RbtStr_Find(ml->threads, key);
   return n != NULL ? (MsgThread *)(uintptr_t)n->value : NULL;
}

LRESULT CALLBACK
GetMessageHook(int code, WPARAM wParam, LPARAM lParam)
{
   MsgLoop *ml = __atomic_load_n(&gMsgLoop, __ATOMIC_ACQUIRE);
   VERIFY(ml != NULL);
   VERIFY(SyncRecMutex_Lock(&ml->mutex));
   MsgThread *t = FindThread(ml, GetCurrentThreadId());
   if (t == NULL) {
      SyncRecMutex_Unlock(&ml->mutex);
      Panic("VmdbMsgLoop: a message hook ran on a thread without a record\n");
   }
   HHOOK hook = t->hook;
   const MSG *msg = (const MSG *)lParam;
   VmdbCtx *ctx = NULL;
   if (code == HC_ACTION && msg != NULL && msg->hwnd == NULL && msg->message == ml->signalMsg) {
      char key[32];
      // The address in the message is only a search key and is not dereferenced: a signal still
      // queued after Unbind finds no entry and is ignored.
      CtxKey((const void *)msg->lParam, key, sizeof key);
      RbtStrNode *n = RbtStr_Find(t->contexts, key);
      if (n != NULL) {
         ctx = (VmdbCtx *)(uintptr_t)n->value;
      }
   }
   SyncRecMutex_Unlock(&ml->mutex);
   if (ctx != NULL) {
      // The mutex is released by now, so callbacks that take long do not hold up Bind or Unbind on
      // other threads.
      Vmdb_FireCallbacks(ctx);
   }
   return CallNextHookEx(hook, code, wParam, lParam);
}

/* One step of a bound context's waits (its VMDB_P_WAIT_FN). */
void
WaitStep(VmdbCtx *ctx)
{
   uint32_t ms = VMDB_MSGLOOP_SLICE_MS;
   VmdbMsgLoop_Wait(&ms);
}

} // namespace

const char *
VmdbMsgLoop_ResultToText(int result)
{
   switch (result) {
   case VMDB_MSGLOOP_BOUND: return "bound";
   case VMDB_MSGLOOP_ALREADY_BOUND: return "already bound to this thread";
   case VMDB_MSGLOOP_WRONG_THREAD: return "not called on the thread to bind to";
   case VMDB_MSGLOOP_NO_RESOURCES: return "out of resources";
   default: return "unknown result";
   }
}

int
VmdbMsgLoop_Bind(VmdbCtx *ctx, uint32_t threadId)
{
   if (threadId != GetCurrentThreadId()) {
      return VMDB_MSGLOOP_WRONG_THREAD;
   }
   VmdbCtxState *st = ctx->state;
   if (st->boundThread == threadId) {
      return VMDB_MSGLOOP_ALREADY_BOUND;
   }
   if (st->boundThread != 0) {
      VmdbMsgLoop_Unbind(ctx);
   }
   MsgLoop *ml = TheLoop();
   if (ml == NULL) {
      return VMDB_MSGLOOP_NO_RESOURCES;
   }
   VERIFY(SyncRecMutex_Lock(&ml->mutex));
   MsgThread *t = FindThread(ml, threadId);
   if (t == NULL) {
      t = (MsgThread *)calloc(1, sizeof *t);
      if (t != NULL) {
         // A NULL module is allowed because the thread belongs to this process. The hook cannot
         // run before the record is inserted below, as it runs on this same thread and only when
         // that retrieves a message.
         t->hook = SetWindowsHookExA(WH_GETMESSAGE, GetMessageHook, NULL, threadId);
         t->contexts = RbtStr_Create();
      }
      char key[16];
      ThreadKey(threadId, key, sizeof key);
      // If one part failed the others are undone. DestroyThread copes with a missing hook or tree,
      // and the record is freed here because the tree did not take it.
      if (t == NULL || t->hook == NULL || t->contexts == NULL ||
          RbtStr_Insert(ml->threads, key, (MemValue)(uintptr_t)t) == NULL) {
         if (t != NULL) {
            DestroyThread(t);
         }
         SyncRecMutex_Unlock(&ml->mutex);
         Warning("VmdbMsgLoop_Bind: cannot hook thread %x\n", (unsigned)threadId);
         return VMDB_MSGLOOP_NO_RESOURCES;
      }
   }
   char key[32];
   CtxKey(ctx, key, sizeof key);
   if (RbtStr_Insert(t->contexts, key, (MemValue)(uintptr_t)ctx) == NULL) {
      SyncRecMutex_Unlock(&ml->mutex);
      return VMDB_MSGLOOP_NO_RESOURCES;
   }
   VmdbDb *db = ctx->db;
   VmdbDb_Lock(db);
   st->boundThread = threadId;
   st->signalMsg = ml->signalMsg;
   st->boundCtx = (uintptr_t)ctx;
   /* Work that came before the binding is signalled now. */
   if (st->pending && !st->wakeQueued) {
      // The flags change before the post and are put back if it fails, which leaves the work
      // pending rather than marked as signalled.
      st->pending = 0;
      st->wakeQueued = 1;
      if (!PostThreadMessageA(threadId, ml->signalMsg, 0, (LPARAM)ctx)) {
         st->wakeQueued = 0;
         st->pending = 1;
      }
   }
   VmdbDb_Unlock(db);
   ctx->waitFn = WaitStep;
   SyncRecMutex_Unlock(&ml->mutex);
   return VMDB_MSGLOOP_BOUND;
}

void
VmdbMsgLoop_Unbind(VmdbCtx *ctx)
{
   VmdbCtxState *st = ctx->state;
   MsgLoop *ml = __atomic_load_n(&gMsgLoop, __ATOMIC_ACQUIRE);
   if (st->boundThread == 0 || ml == NULL) {
      return;
   }
   VERIFY(SyncRecMutex_Lock(&ml->mutex));
   MsgThread *t = FindThread(ml, st->boundThread);
   if (t != NULL) {
      char key[32];
      CtxKey(ctx, key, sizeof key);
      RbtStrNode *n = RbtStr_Find(t->contexts, key);
      if (n != NULL) {
         RbtStr_Remove(t->contexts, n);
      }
   }
   VmdbDb *db = ctx->db;
   VmdbDb_Lock(db);
   st->boundThread = 0;
   st->signalMsg = 0;
   st->boundCtx = 0;
   st->wakeQueued = 0;
   VmdbDb_Unlock(db);
   SyncRecMutex_Unlock(&ml->mutex);
}

uint32_t
VmdbMsgLoop_BoundThread(VmdbCtx *ctx)
{
   return ctx->state->boundThread;
}

uint32_t
VmdbMsgLoop_SignalMessage(void)
{
   MsgLoop *ml = __atomic_load_n(&gMsgLoop, __ATOMIC_ACQUIRE);
   return ml != NULL ? ml->signalMsg : 0;
}

void
VmdbMsgLoop_Wait(uint32_t *remainingMs)
{
   MsgLoop *ml = __atomic_load_n(&gMsgLoop, __ATOMIC_ACQUIRE);
   VERIFY(ml != NULL);
   const VmdbMsgLoopClock *clock = __atomic_load_n(&gClock, __ATOMIC_ACQUIRE);
   while (*remainingMs != 0) {
      uint32_t start = clock->ticks();
      MSG msg;
      // The hook fires the context's callbacks inside this call, while the message is being
      // retrieved. One retrieved message ends the wait, and *remainingMs is not reduced for this
      // last pass.
      if (PeekMessageA(&msg, NULL, ml->signalMsg, ml->signalMsg, PM_REMOVE)) {
         DispatchMessageA(&msg);
         return;
      }
      uint32_t slice = *remainingMs < VMDB_MSGLOOP_SLICE_MS ? *remainingMs : VMDB_MSGLOOP_SLICE_MS;
      clock->sleep(slice);
      if (*remainingMs != VMDB_MSGLOOP_INFINITE) {
         // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
         // gives 32 ms. An infinite wait skips this and does not count down.
         uint32_t elapsed = clock->ticks() - start;
         *remainingMs = elapsed >= *remainingMs ? 0 : *remainingMs - elapsed;
      }
   }
}

void
VmdbMsgLoop_SetClock(const VmdbMsgLoopClock *clock)
{
   // Only the pointer is stored, so the caller's clock has to outlive its use; NULL brings back
   // the system clock. Wait loads the clock once on entry, so a change reaches only waits that
   // start later.
   __atomic_store_n(&gClock, clock != NULL ? clock : &kSystemClock, __ATOMIC_RELEASE);
}
