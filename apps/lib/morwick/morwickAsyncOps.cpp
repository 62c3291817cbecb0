/*
 * morwickAsyncOps.cpp --
 *
 *    The operation queue and its runners (morwickAsyncOps.h).
 */
#include "morwick/morwickAsyncOps.h"

#include <glib.h>

#include <string>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "morwick/morwickErrors.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickVM.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmdbCb.h"
#include "vmdbPoll.h"

/* A worker's poll pass waits at most this long, so that a stop request is
 * seen within it. */
static const int kPollPassMs = 1000;

static MorwickAsyncOpQueue *currentQueue;
/* Cookies count up from 1, so that a late response can never name a newer
 * operation that happens to reuse an old one's memory. */
static uint64_t nextCookie = 1;
/* The queue whose runner loop this thread is in, which takes whatever is
 * queued before it returns. */
static thread_local MorwickAsyncOpQueue *runningQueue;

void
MorwickAsyncOps_SetCurrent(MorwickAsyncOpQueue *queue)
{
   __atomic_store_n(&currentQueue, queue, __ATOMIC_RELEASE);
}

MorwickAsyncOpQueue *
MorwickAsyncOps_GetCurrent(void)
{
   return __atomic_load_n(&currentQueue, __ATOMIC_ACQUIRE);
}

bool
MorwickAsyncOps_IsCallerDriven(const MorwickAsyncOpQueue *queue)
{
   return (queue->options & MORWICK_OPTION_CALLER_DRIVEN) != 0;
}

static bool
MorwickInitRecursive(pthread_mutex_t *mutex)
{
   pthread_mutexattr_t attr;
   bool ok = pthread_mutexattr_init(&attr) == 0 &&
             pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
             pthread_mutex_init(mutex, &attr) == 0;
   pthread_mutexattr_destroy(&attr);
   return ok;
}

static gboolean
MorwickAsyncOpsPassEnds(gpointer)
{
   return G_SOURCE_REMOVE;
}

/*
 * One pass of the poll loop, which waits up to timeoutMs for something to
 * be ready.  The plain form runs what is due.  The GLib form runs one
 * iteration of the default context, bounded by a timer of its own, and
 * ends early on MorwickAsyncOps_WakeLoop; a thread that cannot own the
 * context (the application's loop runs in another) does nothing.
 */
static void
MorwickAsyncOpsPollPass(MorwickAsyncOpQueue *queue, int timeoutMs)
{
   if (!VmdbPoll_IsGtk(queue->poll)) {
      VmdbPollPlain_RunOnce(queue->poll, timeoutMs);
      return;
   }
   if (!g_main_context_acquire(nullptr)) {
      return;
   }
   GSource *bound = g_timeout_source_new((guint)timeoutMs);
   g_source_set_callback(bound, MorwickAsyncOpsPassEnds, nullptr, nullptr);
   g_source_attach(bound, nullptr);
   g_main_context_iteration(nullptr, TRUE);
   g_source_destroy(bound);
   g_source_unref(bound);
   g_main_context_release(nullptr);
}

void
MorwickAsyncOps_WakeLoop(MorwickAsyncOpQueue *queue)
{
   if (queue != nullptr && (queue->options & MORWICK_OPTION_NO_WORKERS) &&
       VmdbPoll_IsGtk(queue->poll)) {
      g_main_context_wakeup(nullptr);
   }
}

static void
MorwickAsyncOpsWorker(MorwickThread *thread)
{
   MorwickAsyncOpQueue *queue = (MorwickAsyncOpQueue *)thread->arg;
   while (!MorwickThread_ShouldStop(thread)) {
      pthread_mutex_lock(&queue->workerLock);
      MorwickAsyncOpsPollPass(queue, kPollPassMs);
      pthread_mutex_unlock(&queue->workerLock);
   }
   SyncEvent_Signal(&queue->workEvent); /* wake the next sleeper */
}

static void
MorwickAsyncOpsRunner(void *data)
{
   MorwickAsyncOps_RunQueue((MorwickAsyncOpQueue *)data);
}

OmnelError
MorwickAsyncOps_Init(uint32_t options, int32_t workerCount, VmdbPoll *poll,
                     MorwickAsyncOpQueue **out)
{
   MorwickAsyncOpQueue *queue = (MorwickAsyncOpQueue *)Util_SafeCalloc(1, sizeof *queue);
   queue->options = options;
   queue->poll = poll;
   queue->workerCount = workerCount > 0 ? workerCount : 1;
   queue->pumpAllowed = true;
   queue->loopThread = pthread_self();
   if (!MorwickInitRecursive(&queue->queueLock) || !MorwickInitRecursive(&queue->workerLock) ||
       !MorwickInitRecursive(&queue->pumpLock) || !SyncEvent_Init(&queue->workEvent) ||
       !SyncEvent_Init(&queue->idleEvent)) {
      MorwickAsyncOps_Exit(queue);
      return OMNEL_E_OUT_OF_MEMORY;
   }
   bool threaded = (options & (MORWICK_OPTION_CALLER_DRIVEN | MORWICK_OPTION_NO_WORKERS)) == 0;
   if (!(options & MORWICK_OPTION_CALLER_DRIVEN)) {
      /* The GLib form has no loop of its own, so workers cannot run it. */
      if (poll == nullptr || (threaded && VmdbPoll_IsGtk(poll)) ||
          VmdbPoll_AddWatch(poll, VMDB_POLL_READ, MorwickAsyncOpsRunner, queue,
                            SyncEvent_GetHandle(&queue->workEvent)) != VMDB_S_OK) {
         MorwickAsyncOps_Exit(queue);
         return OMNEL_E_OUT_OF_MEMORY;
      }
      queue->watchAdded = true;
   }
   if (threaded) {
      queue->workers =
         (MorwickThread **)Util_SafeCalloc((size_t)queue->workerCount, sizeof *queue->workers);
      for (int32_t i = 0; i < queue->workerCount; i++) {
         queue->workers[i] = MorwickThread_Start(MorwickAsyncOpsWorker, queue);
         if (queue->workers[i] == nullptr) {
            MorwickAsyncOps_Exit(queue);
            return OMNEL_E_OUT_OF_MEMORY;
         }
      }
   }
   *out = queue;
   return OMNEL_OK;
}

void
MorwickAsyncOps_Exit(MorwickAsyncOpQueue *queue)
{
   if (queue == nullptr) {
      return;
   }
   pthread_mutex_lock(&queue->pumpLock);
   queue->pumpAllowed = false;
   while (queue->pumpInProgress) {
      pthread_mutex_unlock(&queue->pumpLock);
      usleep(1);
      pthread_mutex_lock(&queue->pumpLock);
   }
   pthread_mutex_unlock(&queue->pumpLock);

   if (queue->workers != nullptr) {
      /* All stop flags first, then one wake-up, so that no worker sleeps
       * out its pass. */
      for (int32_t i = 0; i < queue->workerCount && queue->workers[i]; i++) {
         __atomic_store_n(&queue->workers[i]->stop, 1, __ATOMIC_RELEASE);
      }
      SyncEvent_Signal(&queue->workEvent);
      for (int32_t i = 0; i < queue->workerCount; i++) {
         MorwickThread_Stop(queue->workers[i]);
      }
      free(queue->workers);
      queue->workers = nullptr;
   }
   if (queue->watchAdded) {
      VmdbPoll_RemoveWatch(queue->poll, VMDB_POLL_READ, MorwickAsyncOpsRunner, queue);
      queue->watchAdded = false;
   }
   for (;;) {
      pthread_mutex_lock(&queue->queueLock);
      MorwickAsyncOp *op = queue->first ? queue->first : queue->active;
      pthread_mutex_unlock(&queue->queueLock);
      if (op == nullptr) {
         break;
      }
      Morwick_AsyncOpFinish(OMNEL_E_FAIL, op);
   }
   if (queue->workEvent.initialized) {
      SyncEvent_Destroy(&queue->workEvent);
   }
   if (queue->idleEvent.initialized) {
      SyncEvent_Destroy(&queue->idleEvent);
   }
   pthread_mutex_destroy(&queue->queueLock);
   pthread_mutex_destroy(&queue->workerLock);
   pthread_mutex_destroy(&queue->pumpLock);
   if (MorwickAsyncOps_GetCurrent() == queue) {
      MorwickAsyncOps_SetCurrent(nullptr);
   }
   free(queue);
}

MorwickAsyncOp *
Morwick_AllocAsyncOp(int32_t opCode, MorwickAsyncOpStartFn start, MorwickAsyncOpDoneFn done,
                     MorwickAsyncOpQueue *queue, MorwickHandle vmHandle, MorwickHandle job)
{
   VERIFY(start != nullptr && done != nullptr && queue != nullptr);
   MorwickAsyncOp *op = (MorwickAsyncOp *)Util_SafeCalloc(1, sizeof *op);
   op->opCode = opCode;
   op->start = start;
   op->done = done;
   op->queue = queue;
   op->vmHandle = vmHandle;
   op->job = job;
   op->cookie = __atomic_fetch_add(&nextCookie, 1, __ATOMIC_RELAXED);
   MORWICK_ADDREF(vmHandle);
   MORWICK_ADDREF(job);
   return op;
}

void
Morwick_StartAsyncOp(MorwickAsyncOp *op)
{
   MorwickAsyncOpQueue *queue = op->queue;
   VERIFY(!(op->flags & MORWICK_OPF_ACTIVE));
   if (op->job != MORWICK_INVALID_HANDLE) {
      MorwickJob_Rearm(op->job);
   }
   /* Once queued the operation belongs to the runners, which may finish
    * and free it at once: nothing of it is read after the unlock. */
   const bool deferred = op->opCode == MORWICK_OP_DEFERRED;
   pthread_mutex_lock(&queue->queueLock);
   op->next = nullptr;
   if (queue->last != nullptr) {
      queue->last->next = op;
   } else {
      queue->first = op;
   }
   queue->last = op;
   pthread_mutex_unlock(&queue->queueLock);
   if (MorwickAsyncOps_IsCallerDriven(queue)) {
      MorwickAsyncOps_RunQueue(queue);
   } else if (!deferred || runningQueue != queue) {
      SyncEvent_Signal(&queue->workEvent);
      /* A wait inside the loop thread's runner sleeps in a pass of its own,
       * where the work event's watch is blocked while it dispatches: the
       * loop itself is woken so that the wait looks at the queue again. */
      if (!pthread_equal(queue->loopThread, pthread_self())) {
         MorwickAsyncOps_WakeLoop(queue);
      }
   }
   /* Else a delivery (an event, a job's completion) queued from this
    * thread's runner loop, which takes it before it returns: it needs no
    * wake-up of its own.  Real operations still wake a worker, since the
    * start function that queued one may wait for it. */
}

static bool MorwickAsyncOpsDeferEnd(MorwickAsyncOp *op, uint32_t pendingFlag, OmnelError error);

void
MorwickAsyncOps_RunQueue(MorwickAsyncOpQueue *queue)
{
   MorwickAsyncOpQueue *outer = runningQueue;
   runningQueue = queue;
   for (;;) {
      pthread_mutex_lock(&queue->queueLock);
      MorwickAsyncOp *op = queue->first;
      if (op == nullptr) {
         SyncEvent_TryWait(&queue->workEvent);
         pthread_mutex_unlock(&queue->queueLock);
         runningQueue = outer;
         return;
      }
      queue->first = op->next;
      if (queue->first == nullptr) {
         queue->last = nullptr;
      }
      op->flags |= MORWICK_OPF_ACTIVE | MORWICK_OPF_STARTING;
      op->next = queue->active;
      queue->active = op;
      pthread_mutex_unlock(&queue->queueLock);

      MorwickHandleState *vm = op->vmHandle != MORWICK_INVALID_HANDLE
                                  ? Morwick_GetHandleState(op->vmHandle, MORWICK_FIND_ANY, nullptr)
                                  : nullptr;
      if (vm != nullptr) {
         MORWICK_LOCK(vm);
      }
      op->start(op);
      if (vm != nullptr) {
         MORWICK_UNLOCK(vm);
      }

      /* An end asked for while the start function ran happens now. */
      pthread_mutex_lock(&queue->queueLock);
      uint32_t flags = op->flags;
      op->flags &= ~(uint32_t)MORWICK_OPF_STARTING;
      pthread_mutex_unlock(&queue->queueLock);
      if (flags & MORWICK_OPF_DISCARD_PENDING) {
         Morwick_DiscardAsyncOp(op);
      } else if (flags & MORWICK_OPF_FINISH_PENDING) {
         Morwick_AsyncOpFinish(op->pendingError, op);
      }
   }
}

/* True when the end must wait for the start function to return. */
static bool
MorwickAsyncOpsDeferEnd(MorwickAsyncOp *op, uint32_t pendingFlag, OmnelError error)
{
   MorwickAsyncOpQueue *queue = op->queue;
   pthread_mutex_lock(&queue->queueLock);
   bool defer = (op->flags & MORWICK_OPF_STARTING) != 0;
   if (defer && !(op->flags & (MORWICK_OPF_FINISH_PENDING | MORWICK_OPF_DISCARD_PENDING))) {
      op->flags |= pendingFlag;
      op->pendingError = error;
   }
   pthread_mutex_unlock(&queue->queueLock);
   return defer;
}

/* Takes the operation off whichever list holds it; true when it was on one. */
static bool
MorwickAsyncOpsUnlink(MorwickAsyncOpQueue *queue, MorwickAsyncOp *op)
{
   MorwickAsyncOp **head = (op->flags & MORWICK_OPF_ACTIVE) ? &queue->active : &queue->first;
   MorwickAsyncOp *prev = nullptr;
   for (MorwickAsyncOp **link = head; *link != nullptr; link = &(*link)->next) {
      if (*link == op) {
         *link = op->next;
         if (head == &queue->first && queue->last == op) {
            queue->last = prev;
         }
         op->next = nullptr;
         return true;
      }
      prev = *link;
   }
   return false;
}

/*
 * The command node goes with its operation, so finished commands do not
 * pile up under the machine: wholly for commands whose node only this
 * operation uses, else as a local array element.
 */
static void
MorwickAsyncOpRemoveCommand(MorwickAsyncOp *op)
{
   if (Vmdb_SetCurrentPath(op->dbCtx, op->commandPath) < 0) {
      Log("MORWICK: command %s of operation %d cannot be removed\n", op->commandPath,
          op->opCode);
      return;
   }
   Vmdb_UnregisterCallback(op->dbCtx, "status", (uintptr_t)op->cookie);
   if (op->unsetFully) {
      Vmdb_Unset(op->dbCtx, op->commandPath);
   } else {
      Vmdb_LocalArrayUnset(op->dbCtx, op->commandPath, false);
   }
}

static void
MorwickAsyncOpFree(MorwickAsyncOp *op)
{
   if (op->dbCtx != nullptr) {
      if (op->commandPath != nullptr) {
         MorwickAsyncOpRemoveCommand(op);
      }
      Vmdb_FreeCtx(op->dbCtx);
   }
   MORWICK_RELEASE(op->secondHandle);
   MORWICK_RELEASE(op->vmHandle);
   MORWICK_RELEASE(op->job);
   free(op->commandPath);
   free(op->request);
   free(op->buffer);
   for (void *b : op->buffers) {
      free(b);
   }
   free(op);
}

/* Unlinks the operation; it counts as ending until MorwickAsyncOpsEnded. */
static void
MorwickAsyncOpsRemove(MorwickAsyncOp *op)
{
   MorwickAsyncOpQueue *queue = op->queue;
   pthread_mutex_lock(&queue->queueLock);
   MorwickAsyncOpsUnlink(queue, op);
   queue->ending++;
   pthread_mutex_unlock(&queue->queueLock);
}

/* After the completion ran and the record went: idle once nothing is left,
 * so that a waiter never returns while a completion still runs. */
static void
MorwickAsyncOpsEnded(MorwickAsyncOpQueue *queue)
{
   pthread_mutex_lock(&queue->queueLock);
   queue->ending--;
   bool idle = queue->first == nullptr && queue->active == nullptr && queue->ending == 0;
   if (idle) {
      SyncEvent_Signal(&queue->idleEvent);
   }
   pthread_mutex_unlock(&queue->queueLock);
   if (idle) {
      /* A wait on the loop thread sleeps in the loop's pass. */
      MorwickAsyncOps_WakeLoop(queue);
   }
}

/*
 * The machine whose lock a completion runs under: every operation's of a
 * machine but a power-off's and a suspend's, whose completions take no
 * lock of the machine.
 */
static MorwickHandleState *
MorwickAsyncOpCompletionLock(const MorwickAsyncOp *op)
{
   if (op->vmHandle == MORWICK_INVALID_HANDLE || op->opCode == MORWICK_OP_POWER_OFF ||
       op->opCode == MORWICK_OP_SUSPEND) {
      return nullptr;
   }
   return Morwick_GetHandleState(op->vmHandle, MORWICK_FIND_ANY, nullptr);
}

void
Morwick_AsyncOpFinish(OmnelError error, MorwickAsyncOp *op)
{
   if (MorwickAsyncOpsDeferEnd(op, MORWICK_OPF_FINISH_PENDING, error)) {
      return;
   }
   MorwickAsyncOpQueue *queue = op->queue;
   MorwickAsyncOpsRemove(op);
   /* The operation's own reference keeps the machine until the free; a
    * last one dropped there destroys it at this unlock. */
   MorwickHandleState *vm = MorwickAsyncOpCompletionLock(op);
   if (vm != nullptr) {
      MORWICK_LOCK(vm);
   }
   op->done(error, op, op->job);
   MorwickAsyncOpFree(op);
   if (vm != nullptr) {
      MORWICK_UNLOCK(vm);
   }
   MorwickAsyncOpsEnded(queue);
}

void
Morwick_DiscardAsyncOp(MorwickAsyncOp *op)
{
   if (MorwickAsyncOpsDeferEnd(op, MORWICK_OPF_DISCARD_PENDING, OMNEL_OK)) {
      return;
   }
   MorwickAsyncOpQueue *queue = op->queue;
   MorwickAsyncOpsRemove(op);
   MorwickAsyncOpFree(op);
   MorwickAsyncOpsEnded(queue);
}

uint64_t
MorwickAsyncOp_Cookie(const MorwickAsyncOp *op)
{
   return op->cookie;
}

MorwickAsyncOp *
MorwickAsyncOps_FindByCookie(MorwickAsyncOpQueue *queue, uint64_t cookie)
{
   MorwickAsyncOp *found = nullptr;
   pthread_mutex_lock(&queue->queueLock);
   for (MorwickAsyncOp *op = queue->active; op != nullptr; op = op->next) {
      if (MorwickAsyncOp_Cookie(op) == cookie) {
         found = op;
         break;
      }
   }
   pthread_mutex_unlock(&queue->queueLock);
   return found;
}

static bool
MorwickAsyncOpsIdle(MorwickAsyncOpQueue *queue)
{
   pthread_mutex_lock(&queue->queueLock);
   bool idle = queue->first == nullptr && queue->active == nullptr && queue->ending == 0;
   pthread_mutex_unlock(&queue->queueLock);
   return idle;
}

void
MorwickAsyncOps_WaitIdle(MorwickAsyncOpQueue *queue)
{
   if (queue == nullptr) {
      return;
   }
   while (!MorwickAsyncOpsIdle(queue)) {
      if (MorwickAsyncOps_MustPump(queue)) {
         /* Nobody else runs this queue: drive it here. */
         MorwickAsyncOps_Pump(queue);
      } else if (MorwickAsyncOps_IsCallerDriven(queue)) {
         MorwickAsyncOps_RunQueue(queue);
         if (!MorwickAsyncOpsIdle(queue)) {
            SyncEvent_Wait(&queue->idleEvent);
         }
      } else {
         SyncEvent_Wait(&queue->idleEvent);
      }
   }
}

static bool
MorwickAsyncOpsHasPending(MorwickAsyncOpQueue *queue)
{
   pthread_mutex_lock(&queue->queueLock);
   bool pending = queue->first != nullptr;
   pthread_mutex_unlock(&queue->queueLock);
   return pending;
}

/* Claims the pump; false while pumping is forbidden or another pump runs. */
static bool
MorwickAsyncOpsClaimPump(MorwickAsyncOpQueue *queue)
{
   pthread_mutex_lock(&queue->pumpLock);
   bool claimed = queue->pumpAllowed && !queue->pumpInProgress;
   if (claimed) {
      queue->pumpInProgress = true;
   }
   pthread_mutex_unlock(&queue->pumpLock);
   return claimed;
}

void
MorwickAsyncOps_Pump(MorwickAsyncOpQueue *queue)
{
   if (queue == nullptr || !MorwickAsyncOpsClaimPump(queue)) {
      usleep(1);
      return;
   }
   if (queue->options & MORWICK_OPTION_NO_WORKERS) {
      pthread_mutex_lock(&queue->workerLock);
      if (runningQueue == queue && MorwickAsyncOpsHasPending(queue)) {
         /* A wait inside the runner: the work event's watch is the one
          * running, so the loop would not take what was queued since. */
         MorwickAsyncOps_RunQueue(queue);
      } else {
         MorwickAsyncOpsPollPass(queue, kPollPassMs);
      }
      pthread_mutex_unlock(&queue->workerLock);
   }
   pthread_mutex_lock(&queue->pumpLock);
   queue->pumpInProgress = false;
   pthread_mutex_unlock(&queue->pumpLock);
}

bool
MorwickAsyncOps_MustPump(const MorwickAsyncOpQueue *queue)
{
   return queue != nullptr && (queue->options & MORWICK_OPTION_NO_WORKERS) &&
          pthread_equal(queue->loopThread, pthread_self());
}

void
MorwickAsyncOps_NestedPass(MorwickAsyncOpQueue *queue, int timeoutMs)
{
   if (!MorwickAsyncOps_IsWorkerThread(queue)) {
      return;
   }
   /* A worker is inside its own pass and holds the lock already. */
   pthread_mutex_lock(&queue->workerLock);
   MorwickAsyncOpsPollPass(queue, timeoutMs);
   pthread_mutex_unlock(&queue->workerLock);
}

bool
MorwickAsyncOps_IsWorkerThread(const MorwickAsyncOpQueue *queue)
{
   if (queue == nullptr || queue->workers == nullptr) {
      return false;
   }
   for (int32_t i = 0; i < queue->workerCount; i++) {
      if (MorwickThread_IsCurrent(queue->workers[i])) {
         return true;
      }
   }
   return false;
}

void
MorwickAsyncOp_DefaultDone(OmnelError error, MorwickAsyncOp *op, MorwickHandle job)
{
   if (job != MORWICK_INVALID_HANDLE) {
      MorwickJob_AddResult(job, op->vmHandle, error);
      MorwickJob_PartDone(job);
   }
}

/* Database results that only say a message carries the error. */
static const int kVmdbMessageShown = -57;
static const int kVmdbMessage = -44;

/* The code an error text names: one of the known machine messages, else 1. */
static OmnelError
MorwickAsyncOpMessageError(const char *message)
{
   OmnelError code = OMNEL_E_FAIL;
   if (message == nullptr || !MorwickTranslateVMMessage(message, &code)) {
      return OMNEL_E_FAIL;
   }
   return code;
}

bool
MorwickAsyncOp_CommandStatus(MorwickAsyncOp *op)
{
   if (op->dbCtx == nullptr || op->commandPath == nullptr) {
      return false;
   }
   std::string base = op->commandPath;
   char status[256] = "";
   if (Vmdb_Get(op->dbCtx, (base + "status").c_str(), status, sizeof status) < 0) {
      return false;
   }
   if (strcasecmp(status, "done") == 0) {
      Morwick_AsyncOpFinish(OMNEL_OK, op);
      return true;
   }
   if (strcasecmp(status, "error") != 0) {
      return false;
   }
   OmnelError error;
   char *message = nullptr;
   if (strstr(op->commandPath, "upgradeJob") != nullptr) {
      Vmdb_AllocGet(op->dbCtx, nullptr, (base + "status/error/text").c_str(), &message);
      error = MorwickAsyncOpMessageError(message);
   } else {
      int32_t code = 0;
      bool haveCode =
         Vmdb_GetInt(op->dbCtx, (base + "status/error/errCode").c_str(), &code) >= 0;
      Vmdb_AllocGet(op->dbCtx, nullptr, (base + "status/error/errMsg").c_str(), &message);
      if (haveCode && code != kVmdbMessageShown && code != kVmdbMessage) {
         error = MorwickTranslateVmdbError(code);
      } else {
         error = MorwickAsyncOpMessageError(message);
      }
   }
   free(message);
   Morwick_AsyncOpFinish(error, op);
   return true;
}

static void
MorwickAsyncOpOnCommandStatus(uintptr_t callbackData, uintptr_t registrationData, VmdbTuple *)
{
   auto *queue = (MorwickAsyncOpQueue *)callbackData;
   MorwickAsyncOp *op = MorwickAsyncOps_FindByCookie(queue, (uint64_t)registrationData);
   if (op != nullptr) {
      MorwickAsyncOp_CommandStatus(op);
   }
}

OmnelError
MorwickAsyncOp_WatchCommand(MorwickAsyncOp *op, VmdbPoll *poll)
{
   if (op->dbCtx == nullptr || op->commandPath == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   std::string status = std::string(op->commandPath) + "status";
   if (Vmdb_SetCtxParam(op->dbCtx, VMDB_P_CALLBACK_FN,
                        (uintptr_t)MorwickAsyncOpOnCommandStatus) < 0 ||
       Vmdb_SetCtxParam(op->dbCtx, VMDB_P_CALLBACK_CTX, (uintptr_t)op->queue) < 0 ||
       Vmdb_PollRegister(op->dbCtx, poll) < 0 ||
       Vmdb_RegisterCallback(op->dbCtx, status.c_str(), 0, (uintptr_t)op->cookie) < 0) {
      return RUKI_VMDB_ERROR;
   }
   return OMNEL_OK;
}

MorwickAsyncOp *
MorwickAsyncOps_FindActive(MorwickAsyncOpQueue *queue, MorwickHandle vm, const int32_t *codes,
                           int count)
{
   MorwickAsyncOp *found = nullptr;
   pthread_mutex_lock(&queue->queueLock);
   for (int i = 0; i < count && found == nullptr; i++) {
      for (MorwickAsyncOp *op = queue->active; op != nullptr; op = op->next) {
         if (op->vmHandle == vm && op->opCode == codes[i] &&
             !(op->flags & (MORWICK_OPF_FINISH_PENDING | MORWICK_OPF_DISCARD_PENDING))) {
            found = op;
            break;
         }
      }
   }
   pthread_mutex_unlock(&queue->queueLock);
   return found;
}

/* The first of the list that is the VM's, not `except`, has every flag of
 * needFlags and none of skipFlags, and is not ending already.  Queue
 * locked. */
static MorwickAsyncOp *
MorwickAsyncOpsFirstMatching(MorwickAsyncOp *list, MorwickHandle vm, MorwickAsyncOp *except,
                             uint32_t needFlags, uint32_t skipFlags)
{
   for (MorwickAsyncOp *op = list; op != nullptr; op = op->next) {
      if (op != except && op->vmHandle == vm && (op->flags & needFlags) == needFlags &&
          !(op->flags &
            (skipFlags | MORWICK_OPF_FINISH_PENDING | MORWICK_OPF_DISCARD_PENDING))) {
         return op;
      }
   }
   return nullptr;
}

/* Finishes, one at a time, the VM's active operations that the flags pick
 * and then, with `pendingToo`, its pending ones (which never start). */
static void
MorwickAsyncOpsFinishMatching(MorwickAsyncOpQueue *queue, MorwickHandle vm,
                              MorwickAsyncOp *except, uint32_t needFlags, uint32_t skipFlags,
                              bool pendingToo, OmnelError error)
{
   for (bool active = true;;) {
      pthread_mutex_lock(&queue->queueLock);
      MorwickAsyncOp *found = MorwickAsyncOpsFirstMatching(
         active ? queue->active : queue->first, vm, except, needFlags, skipFlags);
      pthread_mutex_unlock(&queue->queueLock);
      if (found != nullptr) {
         Morwick_AsyncOpFinish(error, found);
      } else if (active && pendingToo) {
         active = false;
      } else {
         return;
      }
   }
}

void
MorwickAsyncOps_FinishVMOps(MorwickAsyncOpQueue *queue, MorwickHandle vm, MorwickAsyncOp *except,
                            OmnelError error)
{
   MorwickAsyncOpsFinishMatching(queue, vm, except, 0, MORWICK_OPF_NOT_CONNECTION_BOUND, true,
                                 error);
}

void
MorwickAsyncOps_FinishWaiting(MorwickAsyncOpQueue *queue, MorwickHandle vm, OmnelError error)
{
   MorwickAsyncOpsFinishMatching(queue, vm, nullptr, MORWICK_OPF_WAITS_FOR_EVENT, 0, false, error);
}
