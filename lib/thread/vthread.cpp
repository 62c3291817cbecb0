/*
 * vthread.cpp --
 *
 *    The thread table, thread start and end, watching, priorities.
 */

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VTHREAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VTHREAD_ASAN 1
#endif
#endif
#ifdef VTHREAD_ASAN
#include <sanitizer/asan_interface.h>
#endif

#include "err.h"
#include "id.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "sig.h"
#include "str.h"
#include "util.h"
#include "vthread.h"

namespace {

struct VThreadEntry {
   char name[VTHREAD_NAME_SIZE];
   bool inUse;
   bool watched;
   bool dynamic;           // allocated by VThread_CreateThread
   int32_t parent;
   uint32_t exitCount;
   VThreadExitHook exitHook;
   bool exiting;           // read by other threads (atomic)
   int32_t boost1, boost2, boost3;
   int32_t priority;       // nice offset last applied
   int32_t systemId;       // kernel id, 0 for none (atomic)
   bool hasHandle;
   pthread_t handle;
   uint32_t startTime;     // wall-clock ms
};

VThreadEntry gTable[VTHREAD_MAX_THREADS];
VThreadID gAllocHint = VTHREAD_ALLOCSTART_ID;

pthread_once_t gOnce = PTHREAD_ONCE_INIT;
pthread_key_t gIdKey;
bool gKeyCreated;          // atomic
int gBasePriority;

/* Severity of a user message that reports an error. */
const int kMsgError = 3;
/* No bug on file for running out of ids; the number only marks the line. */
const int kBugOutOfIds = 0;

const char *const kUnknownThread = "unknown thread";

bool
ValidId(VThreadID id)
{
   return id >= 0 && id < VTHREAD_MAX_THREADS;
}

uint32_t
NowMs(void)
{
   struct timeval tv;
   gettimeofday(&tv, NULL);
   return (uint32_t)((uint64_t)tv.tv_sec * 1000 + (uint64_t)tv.tv_usec / 1000);
}

/* The kernel's id of the calling thread (the process id without gettid). */
int32_t
VThreadKernelId(void)
{
   return (int32_t)Util_GetCurrentThreadId();
}

bool
IsInitialThread(void)
{
   return Util_GetCurrentThreadId() == getpid();
}

const char *
VThreadCurName(void)
{
   if (!__atomic_load_n(&gKeyCreated, __ATOMIC_ACQUIRE)) {
      return kUnknownThread;
   }
   intptr_t slot = (intptr_t)pthread_getspecific(gIdKey);
   if (slot == 0) {
      return kUnknownThread;
   }
   const VThreadEntry *e = &gTable[slot - 1];
   return e->name[0] != '\0' ? e->name : kUnknownThread;
}

/*
 * The module's process-wide set-up, done by the first thread that
 * registers: the thread-local id slot, the base priority, and the thread
 * name in the early interface.
 */
void
VThreadInitOnce(void)
{
   if (pthread_key_create(&gIdKey, NULL) != 0) {
      NOT_IMPLEMENTED();
   }
   errno = 0;
   int prio = getpriority(PRIO_PROCESS, 0);
   if (prio == -1 && errno != 0) {
      NOT_IMPLEMENTED();
   }
   gBasePriority = prio;
   __atomic_store_n(&gKeyCreated, true, __ATOMIC_RELEASE);

   RuntimeHooks hooks = {};
   hooks.threadName = VThreadCurName;
   RuntimeHooks_Install(&hooks);
}

void
VThreadInit(void)
{
   pthread_once(&gOnce, VThreadInitOnce);
}

void
VThreadSetCurrent(VThreadID id)
{
   if (pthread_setspecific(gIdKey, (void *)(intptr_t)(id + 1)) != 0) {
      NOT_IMPLEMENTED();
   }
}

void
VThreadCopyName(VThreadEntry *e, const char *name)
{
   Str_Snprintf(e->name, sizeof e->name, "%s", name != NULL ? name : "");
}

/* Sets the thread's nice value to the base priority plus `offset`. */
bool
VThreadApplyPriority(VThreadEntry *e, int offset)
{
   int32_t tid = __atomic_load_n(&e->systemId, __ATOMIC_SEQ_CST);
   if (tid == 0) {
      // No kernel thread yet: the thread applies its priority when it starts.
      return true;
   }
   bool wasSuperUser = Id_BeginSuperUser();
   int ret = setpriority(PRIO_PROCESS, (id_t)tid, gBasePriority + offset);
   int err = errno;
   Id_EndSuperUser(wasSuperUser);
   if (ret != 0) {
      Log("VTHREAD setpriority failed: %s\n", Err_Errno2String(err));
      errno = err;
      return false;
   }
   return true;
}

bool
VThreadIsAlive(const VThreadEntry *e)
{
   int32_t tid = __atomic_load_n(&e->systemId, __ATOMIC_SEQ_CST);
   if (tid == 0 || __atomic_load_n(&e->exiting, __ATOMIC_SEQ_CST)) {
      return false;
   }
   if (kill((pid_t)tid, 0) == 0 || errno == EPERM) {
      return true;
   }
   if (errno == ESRCH) {
      return false;
   }
   NOT_IMPLEMENTED();
}

/*
 * A cancelled thread (VThread_Kill) unwinds from inside a system call, past
 * frames whose address-sanitizer red zones nobody clears; the thread's own
 * clean-up then runs on that stack and trips over them.  Clearing the
 * unwound part of the stack on the way out keeps sanitized builds honest.
 */
struct VThreadUnwindGuard {
   ~VThreadUnwindGuard()
   {
#ifdef VTHREAD_ASAN
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
         void *low;
         size_t size;
         if (pthread_attr_getstack(&attr, &low, &size) == 0) {
            char *here = static_cast<char *>(__builtin_frame_address(0));
            __asan_unpoison_memory_region(low, (size_t)(here - static_cast<char *>(low)));
         }
         pthread_attr_destroy(&attr);
      }
#endif
   }
};

/* Handed from the creator to the new thread, on the creator's stack. */
struct VThreadStartInfo {
   VThreadStartFunc fn;
   void *arg;
   VThreadID id;
   struct itimerval profTimer;
   sem_t started;
};

void *
VThreadStart(void *data)
{
   VThreadStartInfo *info = static_cast<VThreadStartInfo *>(data);
   VThreadStartFunc fn = info->fn;
   void *arg = info->arg;
   VThreadID id = info->id;
   struct itimerval profTimer = info->profTimer;
   VThreadEntry *e = &gTable[id];

   VThreadSetCurrent(id);
   ASSERT(VThread_CurrentID() == id);
   e->handle = pthread_self();
   e->hasHandle = true;
   __atomic_store_n(&e->systemId, VThreadKernelId(), __ATOMIC_SEQ_CST);
   VThreadApplyPriority(e, 0);
   sem_post(&info->started);   // `info` is gone after this

   Sig_ForceSig();
   setitimer(ITIMER_PROF, &profTimer, NULL);
   VThreadUnwindGuard guard;
   fn(arg);
   VThread_ExitThread(true);
}

} // namespace

void
VThread_InitThread(VThreadID id, const char *name)
{
   ASSERT(ValidId(id));
   VThreadEntry *e = &gTable[id];
   ASSERT(e->name[0] == '\0');
   e->inUse = true;
   e->parent = -1;
   VThreadCopyName(e, name);

   VThreadInit();
   VThreadSetCurrent(id);
   e->handle = pthread_self();
   e->hasHandle = true;
   __atomic_store_n(&e->systemId, VThreadKernelId(), __ATOMIC_SEQ_CST);
   e->startTime = NowMs();
}

VThreadID
VThread_CurrentID(void)
{
   ASSERT(__atomic_load_n(&gKeyCreated, __ATOMIC_ACQUIRE));
   intptr_t slot = (intptr_t)pthread_getspecific(gIdKey);
   return slot == 0 ? VTHREAD_INVALID_ID : (VThreadID)(slot - 1);
}

VThreadID
VThread_AllocateID(void)
{
   ASSERT(gAllocHint < VTHREAD_MAX_THREADS);
   for (VThreadID id = gAllocHint; id < VTHREAD_MAX_THREADS; id++) {
      VThreadEntry *e = &gTable[id];
      if (!e->inUse) {
         e->inUse = true;
         e->parent = -1;
         return id;
      }
   }
   ASSERT_BUG(kBugOutOfIds, false);
   return VTHREAD_INVALID_ID;
}

void
VThread_ReleaseID(VThreadID id)
{
   ASSERT(ValidId(id));
   ASSERT(gTable[id].inUse);
   if (__atomic_load_n(&gKeyCreated, __ATOMIC_ACQUIRE)) {
      ASSERT(VThread_CurrentID() != id);
   }
   memset(&gTable[id], 0, sizeof gTable[id]);
}

VThreadID
VThread_CreateThread(VThreadStartFunc fn, void *arg, VThreadID id, const char *name)
{
   bool dynamic = false;
   if (id == VTHREAD_INVALID_ID) {
      id = VThread_AllocateID();
      dynamic = true;
   }
   ASSERT(ValidId(id));
   VThreadEntry *e = &gTable[id];
   ASSERT(e->inUse);
   ASSERT(e->boost1 == 0 && e->boost2 == 0 && e->boost3 == 0);
   ASSERT(name != NULL);
   ASSERT(e->name[0] == '\0');

   VThreadInit();
   e->dynamic = dynamic;
   VThreadCopyName(e, name);
   e->parent = VThread_CurrentID();
   e->priority = 0;
   e->startTime = NowMs();

   VThreadStartInfo info;
   info.fn = fn;
   info.arg = arg;
   info.id = id;
   getitimer(ITIMER_PROF, &info.profTimer);
   // A thread started half-privileged would keep root rights by accident.
   ASSERT(!(geteuid() == 0 && getuid() != 0));
   sem_init(&info.started, 0, 0);

   pthread_t handle;
   int err = pthread_create(&handle, NULL, VThreadStart, &info);
   if (err != 0) {
      sem_destroy(&info.started);
      Msg_Post(kMsgError, "@&!*@*@(msg.vthreadPosix.createThreadFailed)Cannot start thread: %s\n",
               Err_Errno2String(err));
      e->name[0] = '\0';
      if (dynamic) {
         VThread_ReleaseID(id);
      }
      return VTHREAD_INVALID_ID;
   }
   while (sem_wait(&info.started) != 0 && errno == EINTR) {
   }
   sem_destroy(&info.started);
   return id;
}

void
VThread_DestroyThread(VThreadID id)
{
   ASSERT(ValidId(id));
   VThreadEntry *e = &gTable[id];
   ASSERT(e->inUse);
   if (e->hasHandle) {
      if (pthread_equal(e->handle, pthread_self())) {
         pthread_detach(e->handle);   // nobody is left to join it
      } else {
         pthread_join(e->handle, NULL);
      }
   }
   __atomic_store_n(&e->systemId, 0, __ATOMIC_SEQ_CST);
   e->hasHandle = false;
   ASSERT(!e->watched);
   e->name[0] = '\0';
   e->boost1 = e->boost2 = e->boost3 = 0;
   e->priority = 0;
   // The id may start another thread: its exit state starts afresh.
   e->exitCount = 0;
   e->exitHook = NULL;
   __atomic_store_n(&e->exiting, false, __ATOMIC_SEQ_CST);
   if (e->dynamic) {
      memset(e, 0, sizeof *e);
   }
}

void
VThread_SetWatched(VThreadID id, bool watched)
{
   ASSERT(ValidId(id));
   ASSERT(gTable[id].inUse);
   gTable[id].watched = watched;
}

void
VThread_SetParent(VThreadID id, VThreadID parent)
{
   ASSERT(ValidId(id));
   ASSERT(gTable[id].inUse);
   gTable[id].parent = parent;
}

bool
VThread_CheckWatched(void)
{
   VThreadID self = VThread_CurrentID();
   ASSERT(ValidId(self));
   for (VThreadID i = 0; i < VTHREAD_MAX_THREADS; i++) {
      const VThreadEntry *e = &gTable[i];
      if (i == self || !e->inUse || !e->watched) {
         continue;
      }
      bool relative = gTable[self].parent == i || e->parent == self;
      if (relative && !VThreadIsAlive(e)) {
         Log("VTHREAD watched thread %d \"%s\" died\n", i, e->name);
         return false;
      }
   }
   return true;
}

bool
VThread_ExitIfWatchedDied(void)
{
   if (!VThread_CheckWatched()) {
      VThread_ExitThread(false);
   }
   return true;
}

void
VThread_ExitThread(bool clean)
{
   int status = clean ? 0 : 1;
   VThreadID self = __atomic_load_n(&gKeyCreated, __ATOMIC_ACQUIRE)
                       ? VThread_CurrentID() : VTHREAD_INVALID_ID;
   if (!ValidId(self)) {
      // A thread the table does not know can only end the process.
      Sig_Block(NULL);
      exit(status);
   }

   VThreadEntry *e = &gTable[self];
   e->exitCount++;
   if (e->exitCount == 1) {
      if (e->exitHook != NULL) {
         e->exitHook(0);
      }
      if (clean) {
         e->watched = false;
      }
   }
   if (e->exitCount <= 2) {
      __atomic_store_n(&e->exiting, true, __ATOMIC_SEQ_CST);
   }

   /*
    * Any thread but the initial one ends alone: the initial thread never
    * ends without the process, so it outlives every other thread and the
    * process ends exactly when it does.
    */
   Sig_Block(NULL);
   if (e->hasHandle && !IsInitialThread()) {
      pthread_exit((void *)(intptr_t)status);
   }
   exit(status);
}

void
VThread_SetExitHook(VThreadExitHook hook)
{
   VThreadID self = VThread_CurrentID();
   ASSERT(ValidId(self));
   VThreadEntry *e = &gTable[self];
   if (hook != NULL && e->exitHook != NULL && e->exitHook != hook) {
      NOT_IMPLEMENTED();
   }
   e->exitHook = hook;
}

bool
VThread_AdjustPriority(VThreadID id, int delta1, int delta2, int delta3)
{
   ASSERT(ValidId(id));
   VThreadEntry *e = &gTable[id];
   ASSERT(e->inUse);
   e->boost1 += delta1;
   e->boost2 += delta2;
   e->boost3 += delta3;

   int offset;
   if (e->boost1 <= 0) {
      offset = 0;
   } else if (e->boost3 > 0) {
      offset = -19;
   } else if (e->boost2 <= 0) {
      offset = -10;
   } else {
      offset = -15;
   }
   if (offset == e->priority) {
      return true;
   }
   e->priority = offset;
   return VThreadApplyPriority(e, offset);
}

/*
 * A termination signal sent to one thread ends the whole process on this
 * system, so the thread is cancelled instead: it ends at its next blocking
 * call (every wait, read, write or poll is one) and is joined.
 */
bool
VThread_Kill(VThreadID id)
{
   ASSERT(ValidId(id));
   VThreadEntry *e = &gTable[id];
   ASSERT(e->hasHandle);
   int err = pthread_cancel(e->handle);
   if (err != 0) {
      Log("VTHREAD cannot kill thread %d: %s\n", id, Err_Errno2String(err));
      return false;
   }
   pthread_join(e->handle, NULL);
   e->hasHandle = false;
   __atomic_store_n(&e->exiting, true, __ATOMIC_SEQ_CST);
   __atomic_store_n(&e->systemId, 0, __ATOMIC_SEQ_CST);
   return true;
}

int
VThread_Continue(VThreadID id)
{
   ASSERT(ValidId(id));
   ASSERT(gTable[id].hasHandle);
   return pthread_kill(gTable[id].handle, SIGCONT);
}

int32_t
VThread_GetSystemId(VThreadID id)
{
   ASSERT(ValidId(id));
   return __atomic_load_n(&gTable[id].systemId, __ATOMIC_SEQ_CST);
}

void
VThread_SetSystemId(VThreadID id, int32_t systemId)
{
   ASSERT(ValidId(id));
   __atomic_store_n(&gTable[id].systemId, systemId, __ATOMIC_SEQ_CST);
}

bool
VThread_GetTimes(uint32_t *systemMs, uint32_t *userMs, uint32_t *elapsedMs)
{
   struct rusage usage;
   if (getrusage(RUSAGE_SELF, &usage) != 0) {
      return false;
   }
   *systemMs = (uint32_t)(usage.ru_stime.tv_sec * 1000 + usage.ru_stime.tv_usec / 1000);
   *userMs = (uint32_t)(usage.ru_utime.tv_sec * 1000 + usage.ru_utime.tv_usec / 1000);
   VThreadID self = __atomic_load_n(&gKeyCreated, __ATOMIC_ACQUIRE)
                       ? VThread_CurrentID() : VTHREAD_INVALID_ID;
   *elapsedMs = ValidId(self) ? NowMs() - gTable[self].startTime : 0;
   return true;
}
