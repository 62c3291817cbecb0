/*
 * vmhsWorker.cpp --
 *
 *    Worker threads: a command whose handler takes long runs on a thread of
 *    its own with a database context of its own, at most the instance's
 *    limit at a time.
 *
 *    A worker holds a reference on the instance for as long as it lives
 *    and lowers the count only after it has freed everything else of its
 *    own, so VMHS_Exit (which waits for the count to reach zero) never lets
 *    the instance go while a worker still uses it.
 */

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "runtimeHooks.h"
#include "util.h"
#include "vmhsInt.h"

#define VMHS_WORKER_STACK_KB 1024

typedef struct VMHSWorker {
   VmdbCtx *ctx;
   char *cmdPath;
   VMHSState *state;
   VMHSCmdFn fn;
   char *user;
} VMHSWorker;

static void *
VMHSWorkerMain(void *arg)
{
   VMHSWorker *w = (VMHSWorker *)arg;
   VMHSState *state = w->state;
   Log("VMHSWorkerMain started : thread id = %d: Path: %s\n", (int)getpid(), w->cmdPath);

   bool acting = w->user != NULL && VMHSImpersonate(state, w->user);
   if (w->user != NULL && !acting) {
      VMHSCmd_Error(w->ctx, w->cmdPath, VMDB_E_ACCESS, "%s", Vmdb_GetErrorText(VMDB_E_ACCESS));
   } else if (Vmdb_SetCurrentPath(w->ctx, w->cmdPath) < 0) {
      VMHSCmd_Error(w->ctx, w->cmdPath, VMDB_E_INVALID_PATH, "%s",
                    Vmdb_GetErrorText(VMDB_E_INVALID_PATH));
   } else {
      w->fn(w->ctx, w->cmdPath);
   }
   if (acting) {
      VMHSUnimpersonate(state);
   }

   Vmdb_FreeCtx(w->ctx);
   free(w->cmdPath);
   free(w->user);
   free(w);
   {
      std::lock_guard<std::mutex> guard(state->workerLock);
      state->workerCount--;
      state->workerDone.notify_all();
   }
   Log("VMHSWorkerMain done : thread id = %d\n", (int)getpid());
   VMHSStateRelease(state);
   return NULL;
}

static bool
VMHSWorkerSpawn(VMHSWorker *w)
{
   pthread_attr_t attr;
   if (pthread_attr_init(&attr) != 0) {
      Warning("Failed to initialize pthread_attr object.\n");
      return false;
   }
   bool ok = false;
   if (pthread_attr_setstacksize(&attr, VMHS_WORKER_STACK_KB * 1024) != 0) {
      Warning("Failed to set stack size to %d KB.\n", VMHS_WORKER_STACK_KB);
   } else if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0) {
      Warning("Failed to initialize pthread_attr object.\n");
   } else {
      pthread_t thread;
      ok = pthread_create(&thread, &attr, VMHSWorkerMain, w) == 0;
      if (!ok) {
         Warning("Failed to create pthread.\n");
      }
   }
   pthread_attr_destroy(&attr);
   return ok;
}

VmdbResult
VMHSWorker_Start(VMHSState *state, const char *cmdPath, const char *user, const char *second,
                 VMHSCmdFn fn)
{
   (void)second;
   VMHSWorker *w = (VMHSWorker *)Util_SafeCalloc(1, sizeof *w);
   std::lock_guard<std::mutex> guard(state->workerLock);
   VmdbResult res = Vmdb_CloneCtx(state->ctx, VMDB_CLONE_CURPATH, &w->ctx);
   if (res < 0) {
      free(w);
      return res;
   }
   if (state->exiting || state->workerCount >= state->workerLimit) {
      Vmdb_FreeCtx(w->ctx);
      free(w);
      return VMDB_E_BAD_STATE;
   }
   w->cmdPath = UTIL_STRDUP(cmdPath);
   w->state = state;
   w->fn = fn;
   w->user = user != NULL ? UTIL_STRDUP(user) : NULL;
   VMHSStateAddRef(state);
   if (!VMHSWorkerSpawn(w)) {
      VMHSStateRelease(state);
      Vmdb_FreeCtx(w->ctx);
      free(w->cmdPath);
      free(w->user);
      free(w);
      return VMDB_E_FAIL;
   }
   /* Under the lock: the thread cannot lower the count before this. */
   state->workerCount++;
   return VMDB_S_OK;
}

void
VMHS_SetMaxWorkers(VMHSState *state, int32_t limit)
{
   if (state != NULL) {
      std::lock_guard<std::mutex> guard(state->workerLock);
      state->workerLimit = limit;
   }
}

void
VMHS_SetOwnsVMs(VMHSState *state, bool owns)
{
   if (state != NULL) {
      state->ownsVMs = owns;
   }
}

int32_t
VMHSWorkerCount(VMHSState *state)
{
   std::lock_guard<std::mutex> guard(state->workerLock);
   return state->workerCount;
}

void
VMHSWorkerWaitAll(VMHSState *state)
{
   std::unique_lock<std::mutex> lock(state->workerLock);
   while (state->workerCount > 0) {
      state->workerDone.wait_for(lock, std::chrono::seconds(1));
   }
}
