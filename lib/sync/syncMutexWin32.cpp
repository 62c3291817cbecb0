/*
 * syncMutexWin32.cpp --
 *
 *    The mutex of the Windows build: a lock word naming its holder's
 *    process, changed by compare-and-swap, with the wait queue for the
 *    losers.  A loser sleeps on its wait-queue event and on the holder's
 *    process handle, so a holder that dies is noticed at once and its lock
 *    taken over (SYNC_LOCK_OWNER_DIED).  The record holds no pointers of
 *    its own: with a named queue it may live in memory shared by processes.
 */

#include <windows.h>

#include "panic.h"
#include "sync.h"
#include "syncInt.h"

namespace {

/* A sleeper re-checks the lock word at least this often (a wake-up lost to
 * a race costs no more). */
constexpr DWORD kSleepMs = 5000;

/*
 * A process identity: a mark bit, the tag bits (0), 28 bits of the
 * process's creation time in units of 2^24 x 100 ns (1.7 s) and 32 bits of
 * process id.  The creation time tells a reused id from the holder.
 */
constexpr uint64_t kIdentityMark = 1ull << 63;
constexpr int kPidBits = 32;
constexpr uint64_t kPidMask = (1ull << kPidBits) - 1;
constexpr uint64_t kStartMask = (1ull << 28) - 1;
constexpr int kStartUnitShift = 24;
static_assert(kPidBits + 28 == SYNC_IDENTITY_TAG_SHIFT, "identity layout");

/* The creation time of an open process in identity units; 0 when unknown. */
uint64_t
StartOf(HANDLE process)
{
   FILETIME created, exited, kernel, user;
   if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
      return 0;
   }
   uint64_t t = ((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime;
   return (t >> kStartUnitShift) & kStartMask;
}

uint64_t
IdentityStart(uint64_t identity)
{
   return (identity >> kPidBits) & kStartMask;
}

/*
 * The holder's process opened for waiting, or NULL when the holder is gone
 * (opened first, so the handle cannot belong to a later process with the
 * same id).  *gone tells the two NULLs apart.
 */
HANDLE
OpenHolder(uint64_t holder, bool *gone)
{
   HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                (DWORD)Sync_IdentityPid(holder));
   *gone = !Sync_IdentityLives(holder);
   if (*gone && process != NULL) {
      CloseHandle(process);
      process = NULL;
   }
   return process;
}

} // namespace

int64_t
SyncCurrentThreadId(void)
{
   return (int64_t)GetCurrentThreadId();
}

uint64_t
Sync_ProcessIdentity(void)
{
   static uint64_t self;
   uint64_t id = __atomic_load_n(&self, __ATOMIC_RELAXED);
   if (id == 0) {
      id = kIdentityMark | (StartOf(GetCurrentProcess()) << kPidBits) |
           ((uint64_t)GetCurrentProcessId() & kPidMask);
      __atomic_store_n(&self, id, __ATOMIC_RELAXED);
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
   HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                (DWORD)Sync_IdentityPid(identity));
   if (process == NULL) {
      // No such process, or one we may not open: only the first is gone.
      return GetLastError() == ERROR_ACCESS_DENIED;
   }
   bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
   uint64_t start = StartOf(process);
   CloseHandle(process);
   return running && (start == 0 || start == IdentityStart(identity));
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
      HANDLE holderProcess = NULL;
      if (holder != kSyncLockFree && holder != self) {
         bool gone = false;
         holderProcess = OpenHolder(holder, &gone);
         if (gone) {
            if (__atomic_compare_exchange_n(&mutex->lock, &holder, self, false,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
               Warning("SyncMutex: process %d died holding a lock; taken over\n",
                       (int)Sync_IdentityPid(holder));
               return SYNC_LOCK_OWNER_DIED;
            }
            continue;
         }
      }
      void *sleeper = SyncWaitQ_Add(&mutex->wq);
      if (sleeper == SYNC_WAITQ_NO_HANDLE) {
         if (holderProcess != NULL) {
            CloseHandle(holderProcess);
         }
         return SYNC_LOCK_FAILED;
      }
      if (SyncMutexTryLock(mutex, self)) {
         if (holderProcess != NULL) {
            CloseHandle(holderProcess);
         }
         return SyncWaitQ_Remove(&mutex->wq, sleeper) ? SYNC_LOCK_OK : SYNC_LOCK_FAILED;
      }
      HANDLE waits[2] = {(HANDLE)sleeper, holderProcess};
      DWORD r = WaitForMultipleObjects(holderProcess != NULL ? 2 : 1, waits, FALSE, kSleepMs);
      if (holderProcess != NULL) {
         CloseHandle(holderProcess);
      }
      bool removed = SyncWaitQ_Remove(&mutex->wq, sleeper);
      if (r == WAIT_FAILED || !removed) {
         return SYNC_LOCK_FAILED;
      }
   }
}
