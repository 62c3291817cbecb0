/*
 * sync.cpp --
 *
 *    Wait queues on pipes or named FIFOs, and the mutexes built on them: a
 *    lock word naming its holder, changed by compare-and-swap, with the
 *    queue for the losers and the holder's end watched by the waiters.
 */

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "panic.h"
#include "str.h"
#include "sync.h"
#include "syncInt.h"
#include "util.h"

namespace {

/* A sleeper re-checks the lock word at least this often. */
const int kSleepMs = 5000;
/* ... and this often when another process holds it and its end cannot be
 * watched through a descriptor. */
const int kHolderCheckMs = 200;


/*
 * A process identity: a mark bit, the tag bits (0), 38 bits of the start
 * time in clock ticks (87 years at the usual 100 per second) and 22 bits of
 * process id (the kernel's largest id is below 2^22).
 */
const uint64_t kIdentityMark = 1ull << 63;
const int kPidBits = 22;
const uint64_t kPidMask = (1ull << kPidBits) - 1;
const uint64_t kStartMask = (1ull << 38) - 1;
static_assert(kPidBits + 38 == SYNC_IDENTITY_TAG_SHIFT, "identity layout");

uint64_t gSelfIdentity;   // 0 until asked; forgotten in a forked child

void
SyncForgetIdentity(void)
{
   __atomic_store_n(&gSelfIdentity, 0, __ATOMIC_RELAXED);
}

void
SyncWatchForks(void)
{
   pthread_atfork(NULL, NULL, SyncForgetIdentity);
}

uint64_t
SyncIdentityStart(uint64_t identity)
{
   return (identity >> kPidBits) & kStartMask;
}

/*
 * Out of descriptors is not something a caller can recover from: every
 * lock in the process would start failing at once.
 */
void
SyncCheckDescriptorError(int err)
{
   if (err == EMFILE) {
      Panic("SyncWaitQ: Too many file descriptors are in use by the process.\n");
   }
   if (err == ENFILE) {
      Panic("SyncWaitQ: The system limit on the total number of open files has been reached.\n");
   }
}

uint64_t
PipePack(int readFd, int writeFd)
{
   return (uint64_t)(uint32_t)readFd | ((uint64_t)(uint32_t)writeFd << 32);
}

int
PipeReadEnd(uint64_t pair)
{
   return (int)(uint32_t)pair;
}

int
PipeWriteEnd(uint64_t pair)
{
   return (int)(uint32_t)(pair >> 32);
}

/* A non-blocking pipe; false with errno set (descriptor exhaustion is fatal). */
bool
SyncMakePipe(int fds[2])
{
   if (pipe2(fds, O_CLOEXEC) != 0) {
      SyncCheckDescriptorError(errno);
      return false;
   }
   if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 ||
       fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
      int err = errno;
      close(fds[0]);
      close(fds[1]);
      errno = err;
      return false;
   }
   return true;
}

uint64_t
SyncReadSequence(SyncWaitQ *wq)
{
   return __atomic_load_n(&wq->sequence, __ATOMIC_SEQ_CST);
}

void
SyncFifoName(const SyncWaitQ *wq, uint64_t sequence, char *buf, size_t size)
{
   Str_Sprintf(buf, size, "%s.%.llx", wq->pathName, (unsigned long long)sequence);
}

bool
SyncIsNamed(const SyncWaitQ *wq)
{
   return wq->pathName[0] != '\0';
}

/*
 * Writes one byte to a FIFO whose readers may just have left.  The broken
 * pipe must not end the process, so SIGPIPE is held back on this thread for
 * the write and a SIGPIPE the write raised is taken off again.
 */
ssize_t
SyncWriteNoSigpipe(int fd)
{
   sigset_t pipeSet, oldSet, pending;
   sigemptyset(&pipeSet);
   sigaddset(&pipeSet, SIGPIPE);
   pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
   sigpending(&pending);
   bool wasPending = sigismember(&pending, SIGPIPE);

   ssize_t ret = write(fd, "X", 1);
   int err = errno;
   if (ret < 0 && err == EPIPE && !wasPending) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipeSet, NULL, &zero) < 0 && errno == EINTR) {
      }
   }
   pthread_sigmask(SIG_SETMASK, &oldSet, NULL);
   errno = err;
   return ret;
}

/*
 * A descriptor that is readable at once: the answer to a sleeper that
 * registered after the wake-up it was waiting for.
 */
int
SyncReadyDescriptor(void)
{
   int fds[2];
   if (!SyncMakePipe(fds)) {
      return -1;
   }
   if (write(fds[1], "X", 1) != 1) {
      close(fds[0]);
      close(fds[1]);
      return -1;
   }
   close(fds[1]);
   return fds[0];
}

bool
SyncWaitQWakeUpAnon(SyncWaitQ *wq)
{
   int fds[2];
   if (pipe2(fds, O_CLOEXEC) != 0) {
      SyncCheckDescriptorError(errno);
      return false;
   }
   if (fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0 ||
       fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
      Warning("SyncWaitQWakeupAnon: fcntl failed, errno = %d\n", errno);
      close(fds[0]);
      close(fds[1]);
      return false;
   }
   uint64_t old = __atomic_exchange_n(&wq->pipe, PipePack(fds[0], fds[1]), __ATOMIC_SEQ_CST);
   __atomic_fetch_add(&wq->sequence, 1, __ATOMIC_SEQ_CST);

   /* Every sleeper holds a duplicate of the old read end: one byte wakes all. */
   ssize_t ret = write(PipeWriteEnd(old), "X", 1);
   int err = errno;
   close(PipeReadEnd(old));
   close(PipeWriteEnd(old));
   if (ret != 1) {
      Warning("SyncWaitQWakeupAnon: write failed, ret = %d, errno = %d\n", (int)ret, err);
      return false;
   }
   return true;
}

bool
SyncWaitQWakeUpNamed(SyncWaitQ *wq)
{
   uint64_t old = __atomic_fetch_add(&wq->sequence, 1, __ATOMIC_SEQ_CST);
   char name[PATH_MAX];
   SyncFifoName(wq, old, name, sizeof name);

   int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
   int err = errno;
   /*
    * The name goes whether or not anybody listens: sleepers that opened it
    * hold it open, later ones make the FIFO of the new number.
    */
   unlink(name);
   if (fd < 0) {
      if (err == ENXIO || err == ENOENT) {
         return true;   // nobody waits
      }
      SyncCheckDescriptorError(err);
      Warning("SyncWaitQWakeUpNamed: open failed, errno = %d\n", err);
      return false;
   }
   ssize_t ret = SyncWriteNoSigpipe(fd);
   err = errno;
   close(fd);
   if (ret == 1 || (ret < 0 && err == EPIPE)) {
      return true;
   }
   Warning("SyncWaitQWakeUpNamed: write failed, ret = %d, errno = %d\n", (int)ret, err);
   return false;
}

/*
 * A descriptor that becomes readable when the holder ends (-1 when none can
 * be had), or kHolderGone.  The descriptor is opened before the holder is
 * checked, so it cannot belong to a later process that reused the id.
 */
const int kHolderGone = -2;

int
SyncWatchHolder(uint64_t holder)
{
   int pidfd = (int)syscall(SYS_pidfd_open, Sync_IdentityPid(holder), 0);
   if (!Sync_IdentityLives(holder)) {
      if (pidfd >= 0) {
         close(pidfd);
      }
      return kHolderGone;
   }
   return pidfd;   // close-on-exec, as every pidfd is
}

} // namespace

int64_t
SyncCurrentThreadId(void)
{
   return (int64_t)Util_GetCurrentThreadId();
}

uint64_t
Sync_ProcessIdentity(void)
{
   uint64_t id = __atomic_load_n(&gSelfIdentity, __ATOMIC_RELAXED);
   if (id == 0) {
      static pthread_once_t once = PTHREAD_ONCE_INIT;
      pthread_once(&once, SyncWatchForks);
      pid_t pid = getpid();
      id = kIdentityMark | ((Util_GetProcessStartTime(pid) & kStartMask) << kPidBits) |
           ((uint64_t)pid & kPidMask);
      __atomic_store_n(&gSelfIdentity, id, __ATOMIC_RELAXED);
   }
   return id;
}

pid_t
Sync_IdentityPid(uint64_t identity)
{
   return (pid_t)(identity & kPidMask);
}

bool
Sync_IdentityLives(uint64_t identity)
{
   identity &= ~((uint64_t)SYNC_IDENTITY_TAG_MASK << SYNC_IDENTITY_TAG_SHIFT);
   if ((identity & kIdentityMark) == 0) {
      return false;
   }
   if (identity == Sync_ProcessIdentity()) {
      return true;
   }
   pid_t pid = Sync_IdentityPid(identity);
   uint64_t start = SyncIdentityStart(identity);
   if (start != 0) {
      uint64_t now = Util_GetProcessStartTime(pid);
      if (now != 0) {
         return (now & kStartMask) == start;
      }
   }
   return Util_ProcessLives(pid, 0);
}

bool
SyncWaitQ_Init(SyncWaitQ *wq, const char *pathName)
{
   ASSERT(wq != NULL);
   memset(wq, 0, sizeof *wq);
   if (pathName == NULL) {
      int fds[2];
      if (!SyncMakePipe(fds)) {
         return false;
      }
      __atomic_store_n(&wq->pipe, PipePack(fds[0], fds[1]), __ATOMIC_SEQ_CST);
   } else {
      ASSERT(pathName[0] != '\0');
      /* A longer name is cut: the queue's identity is its first 255 bytes. */
      Str_Snprintf(wq->pathName, sizeof wq->pathName, "%s", pathName);
   }
   wq->initialized = true;
   return true;
}

void
SyncWaitQ_Destroy(SyncWaitQ *wq)
{
   ASSERT(wq != NULL);
   if (!wq->initialized) {
      return;
   }
   if (SyncIsNamed(wq)) {
      char name[PATH_MAX];
      SyncFifoName(wq, SyncReadSequence(wq), name, sizeof name);
      unlink(name);
   } else {
      uint64_t pair = __atomic_load_n(&wq->pipe, __ATOMIC_SEQ_CST);
      close(PipeReadEnd(pair));
      close(PipeWriteEnd(pair));
   }
   wq->initialized = false;
}

int
SyncWaitQ_Add(SyncWaitQ *wq)
{
   ASSERT(wq != NULL);
   ASSERT(wq->initialized);

   __atomic_store_n(&wq->waiters, 1, __ATOMIC_SEQ_CST);
   uint64_t seq = SyncReadSequence(wq);

   int fd;
   char name[PATH_MAX];
   bool named = SyncIsNamed(wq);
   if (named) {
      SyncFifoName(wq, seq, name, sizeof name);
      fd = -1;
      if (mkfifo(name, 0600) == 0 || errno == EEXIST) {
         fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         if (fd < 0) {
            SyncCheckDescriptorError(errno);
         }
      }
   } else {
      uint64_t pair = __atomic_load_n(&wq->pipe, __ATOMIC_SEQ_CST);
      fd = fcntl(PipeReadEnd(pair), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
         SyncCheckDescriptorError(errno);
      }
   }

   if (SyncReadSequence(wq) == seq) {
      if (fd < 0) {
         return -1;
      }
      __atomic_store_n(&wq->waiters, 1, __ATOMIC_SEQ_CST);
      return fd;
   }

   /*
    * A wake-up came between the two reads: what was opened may belong to a
    * pipe or FIFO already woken (or gone), so answer with one that is ready.
    */
   if (fd >= 0) {
      close(fd);
   }
   if (named) {
      unlink(name);
   }
   return SyncReadyDescriptor();
}

bool
SyncWaitQ_Remove(SyncWaitQ *wq, int fd)
{
   ASSERT(wq != NULL);
   return close(fd) == 0;
}

bool
SyncWaitQ_WakeUp(SyncWaitQ *wq)
{
   ASSERT(wq != NULL);
   ASSERT(wq->initialized);

   if (__atomic_load_n(&wq->waiters, __ATOMIC_SEQ_CST) == 0) {
      return true;
   }
   __atomic_store_n(&wq->waiters, 0, __ATOMIC_SEQ_CST);
   return SyncIsNamed(wq) ? SyncWaitQWakeUpNamed(wq) : SyncWaitQWakeUpAnon(wq);
}

SyncLockResult
SyncMutex_LockRobust(SyncMutex *mutex)
{
   ASSERT(mutex != NULL);
   uint64_t self = Sync_ProcessIdentity();
   if (SyncMutexTryLock(mutex, self)) {
      return SYNC_LOCK_OK;
   }
   for (;;) {
      uint64_t holder = __atomic_load_n(&mutex->lock, __ATOMIC_ACQUIRE);
      int pidfd = -1;
      if (holder != kSyncLockFree && holder != self) {
         pidfd = SyncWatchHolder(holder);
         if (pidfd == kHolderGone) {
            if (__atomic_compare_exchange_n(&mutex->lock, &holder, self, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
               Warning("SyncMutex: process %d died holding a lock; taken over\n",
                       (int)Sync_IdentityPid(holder));
               return SYNC_LOCK_OWNER_DIED;
            }
            continue;
         }
      }
      int fd = SyncWaitQ_Add(&mutex->wq);
      if (fd < 0) {
         if (pidfd >= 0) {
            close(pidfd);
         }
         return SYNC_LOCK_FAILED;
      }
      if (SyncMutexTryLock(mutex, self)) {
         if (pidfd >= 0) {
            close(pidfd);
         }
         return SyncWaitQ_Remove(&mutex->wq, fd) ? SYNC_LOCK_OK : SYNC_LOCK_FAILED;
      }
      bool foreign = holder != kSyncLockFree && holder != self;
      struct pollfd pfd[2] = {{fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
      int ret;
      do {
         ret = poll(pfd, pidfd >= 0 ? 2 : 1, foreign && pidfd < 0 ? kHolderCheckMs : kSleepMs);
      } while (ret < 0 && errno == EINTR);
      if (pidfd >= 0) {
         close(pidfd);
      }
      if (ret < 0) {
         SyncWaitQ_Remove(&mutex->wq, fd);
         return SYNC_LOCK_FAILED;
      }
      ASSERT(ret >= 0 && ret <= 2);
      if (!SyncWaitQ_Remove(&mutex->wq, fd)) {
         return SYNC_LOCK_FAILED;
      }
   }
}
