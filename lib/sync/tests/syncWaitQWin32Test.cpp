/*
 * syncWaitQWin32Test.cpp --
 *
 *    The Windows wait queue and the mutexes on it: anonymous within a
 *    process, and named across two processes sharing the record in a file
 *    mapping (the second process is this program, started with
 *    --tamric-wake=<mapping> or --tamric-hold=<mapping>).
 */

#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "sync.h"

namespace {

// Tests the event-based queue within one process and between two. The parent creates a named
// mapping that holds a SyncMutex, initialises it and starts this program again with one of the two
// options. In that second process the constructor of a global object finds the option before main
// runs, opens the mapping by name, plays its role and never reaches the tests. The parent learns
// the outcome from the exit status or from a named event.
constexpr char kWakeOption[] = "--tamric-wake=";
/* The holding process: takes the shared mutex, says so, and waits to be
 * ended without ever unlocking. */
constexpr char kHoldOption[] = "--tamric-hold=";
constexpr DWORD kGenerousMs = 60000;

/* Whether another thread could take the mutex now (then released again). */
bool
SyncMutexTryOther(SyncRecMutex *mutex)
{
   uint64_t expected = 1;   // the lock word of a free mutex
   // Goes straight to the lock word, past the owner, the depth and the queue, so it reports at
   // once and never sleeps.
   if (!__atomic_compare_exchange_n(&mutex->mutex.lock, &expected, Sync_ProcessIdentity(), false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      return false;
   }
   // A successful exchange leaves `expected` unchanged, so this stores the 1 of a free mutex
   // again.
   __atomic_store_n(&mutex->mutex.lock, expected, __ATOMIC_RELEASE);
   return true;
}

bool
IsSet(void *handle)
{
   // A timeout of 0 only looks. The queue's events are manual-reset, so looking does not clear
   // them.
   return WaitForSingleObject((HANDLE)handle, 0) == WAIT_OBJECT_0;
}

/* The record shared by the two processes. */
class SharedQueue {
public:
   explicit SharedQueue(const std::string &name, bool create) : mappingName(name)
   {
      // INVALID_HANDLE_VALUE asks for memory backed by the paging file, with no file on disk. The
      // opening side does not initialise the record; it relies on the creator having done so.
      mapping = create ? CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0,
                                            sizeof(SyncMutex), name.c_str())
                       : OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
      if (mapping != NULL) {
         mutex = (SyncMutex *)MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0,
                                            sizeof(SyncMutex));
         // wq is non-null only when both the mapping and the view succeeded, so callers and the
         // destructor can test it alone.
         wq = mutex == NULL ? NULL : &mutex->wq;
      }
   }
   ~SharedQueue()
   {
      if (wq != NULL) {
         UnmapViewOfFile(mutex);
      }
      if (mapping != NULL) {
         CloseHandle(mapping);
      }
   }
   std::string mappingName;
   HANDLE mapping = NULL;
   SyncMutex *mutex = NULL;
   SyncWaitQ *wq = NULL;
};

std::string
OptionValue(const char *option)
{
   const char *found = strstr(GetCommandLineA(), option);
   if (found == NULL) {
      // An empty value stands for an option that was not given.
      return "";
   }
   std::string value = found + strlen(option);
   // The value ends at the next space. Without one, find gives npos and substr keeps the whole
   // rest, so a mapping name must not contain spaces.
   return value.substr(0, value.find(' '));
}

/* The waking process: wakes the shared queue and ends. */
struct WakeWhenAsked {
   // In an ordinary start neither option is found, the constructor falls through and the tests
   // run.
   WakeWhenAsked()
   {
      std::string wake = OptionValue(kWakeOption);
      if (!wake.empty()) {
         SharedQueue shared(wake, false);
         // The status carries the result to RunWaker: 0 when the queue was woken, 1 otherwise.
         // ExitProcess does not return, so the destructor of `shared` does not run and the system
         // releases the view and the handle.
         ExitProcess(shared.wq != NULL && SyncWaitQ_WakeUp(shared.wq) ? 0 : 1);
      }
      std::string hold = OptionValue(kHoldOption);
      if (!hold.empty()) {
         SharedQueue shared(hold, false);
         // Opened and not created: the parent must have made the event before it started this
         // process.
         HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, (hold + "-held").c_str());
         if (shared.mutex == NULL || held == NULL || !SyncMutex_Lock(shared.mutex)) {
            ExitProcess(1);
         }
         // Set only once the mutex is held, so the parent can rely on that when its wait returns.
         SetEvent(held);
         Sleep(INFINITE);
      }
   }
} wakeWhenAsked;

/* This program again, in the role `option` gives it; NULL on failure. */
HANDLE
StartSelf(const char *option, const std::string &mappingName)
{
   char self[MAX_PATH + 1];
   GetModuleFileNameA(NULL, self, sizeof self);
   // The quotes keep a program path with spaces together as one argument.
   std::string command = std::string("\"") + self + "\" " + option + mappingName;
   STARTUPINFOA startup = {};
   startup.cb = sizeof startup;
   PROCESS_INFORMATION process = {};
   // No handles are inherited; the new process finds the mapping and the events by name.
   if (!CreateProcessA(NULL, command.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                       &process)) {
      return NULL;
   }
   CloseHandle(process.hThread);
   // The process handle passes to the caller, who has to close it.
   return process.hProcess;
}

DWORD
RunWaker(const std::string &mappingName)
{
   HANDLE process = StartSelf(kWakeOption, mappingName);
   if (process == NULL) {
      // 99 says that the process did not start, 98 below that its status could not be read; the
      // waker itself ends with 0 or 1.
      return 99;
   }
   WaitForSingleObject(process, INFINITE);
   DWORD status = 98;
   GetExitCodeProcess(process, &status);
   CloseHandle(process);
   return status;
}

TEST(SyncWaitQWin32Test, NamedQueueIsWokenFromAnotherProcess)
{
   char unique[64];
   // The process id keeps test runs at the same time from sharing kernel objects.
   snprintf(unique, sizeof unique, "tamric-wq-test-%lu", GetCurrentProcessId());
   SharedQueue shared(std::string(unique) + "-record", true);
   ASSERT_NE(nullptr, shared.wq);
   ASSERT_TRUE(SyncWaitQ_Init(shared.wq, unique));

   void *before = SyncWaitQ_Add(shared.wq);
   ASSERT_NE(SYNC_WAITQ_NO_HANDLE, before);
   EXPECT_FALSE(IsSet(before));
   ASSERT_EQ(0u, RunWaker(shared.mappingName));
   EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject((HANDLE)before, kGenerousMs));
   // The one wake-up came from the other process, yet the count moved here, since the sequence
   // lies in the shared record.
   EXPECT_EQ(1, shared.wq->sequence);

   // A sleeper after the wake-up waits for the next one.
   void *after = SyncWaitQ_Add(shared.wq);
   // This sleeper holds the event of generation 1. The event of generation 0 stays set but is a
   // different object.
   EXPECT_FALSE(IsSet(after));
   char name[SYNC_WAITQ_NAME_SIZE + 40];
   SyncWaitQ_EventName(shared.wq, 1, name, sizeof name);
   EXPECT_EQ(std::string(unique) + ".1", name);

   EXPECT_TRUE(SyncWaitQ_Remove(shared.wq, before));
   EXPECT_TRUE(SyncWaitQ_Remove(shared.wq, after));
   SyncWaitQ_Destroy(shared.wq);
}

TEST(SyncWaitQWin32Test, AnonymousQueueGenerations)
{
   SyncWaitQ wq;
   ASSERT_TRUE(SyncWaitQ_Init(&wq, NULL));
   // No sleeper since the last wake-up: nothing to do.
   EXPECT_TRUE(SyncWaitQ_WakeUp(&wq));
   // With the waiters flag clear the wake-up returns before it touches the event or the sequence.
   EXPECT_EQ(0, wq.sequence);

   void *first = SyncWaitQ_Add(&wq);
   // Both handles are duplicates of the queue's current event, so a single SetEvent releases both
   // sleepers.
   void *second = SyncWaitQ_Add(&wq);
   EXPECT_FALSE(IsSet(first));
   EXPECT_TRUE(SyncWaitQ_WakeUp(&wq));
   EXPECT_TRUE(IsSet(first));    // every sleeper registered before it
   EXPECT_TRUE(IsSet(second));
   void *third = SyncWaitQ_Add(&wq);
   // The wake-up put a fresh event in place before setting the old one, so a later sleeper is not
   // released by it.
   EXPECT_FALSE(IsSet(third));

   for (void *h : {first, second, third}) {
      EXPECT_TRUE(SyncWaitQ_Remove(&wq, h));
   }
   SyncWaitQ_Destroy(&wq);
   // Remove sees the cleared initialized flag and returns false before it looks at the handle.
   EXPECT_FALSE(SyncWaitQ_Remove(&wq, NULL));   // no longer initialised
}

TEST(SyncMutexWin32Test, ThreadsIncrementingUnderTheMutexLoseNothing)
{
   for (const char *name : {(const char *)NULL, "tamric-mutex-test-counter"}) {
      SCOPED_TRACE(name == NULL ? "anonymous" : name);
      SyncMutex mutex;
      ASSERT_TRUE(SyncMutex_Init(&mutex, name));
      constexpr int kThreads = 4, kRounds = 5000;
      int counter = 0;
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([&] {
            for (int i = 0; i < kRounds; i++) {
               // A failed assertion leaves only this thread's lambda; the rounds it skips also
               // make the total below fall short.
               ASSERT_TRUE(SyncMutex_Lock(&mutex));
               int seen = counter;
               // True in 79 of the 5000 rounds of a thread, from 0 to 4992, which forces
               // contention without a switch in every round.
               if (i % 64 == 0) {
                  SwitchToThread();   // invite the others in while held
               }
               counter = seen + 1;
               ASSERT_TRUE(SyncMutex_Unlock(&mutex));
            }
         });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      EXPECT_EQ(kThreads * kRounds, counter);
      SyncMutex_Destroy(&mutex);
   }
}

TEST(SyncMutexWin32Test, RecursiveMutexNeedsAsManyUnlocks)
{
   SyncRecMutex mutex;
   ASSERT_TRUE(SyncRecMutex_Init(&mutex, NULL));
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(SyncRecMutex_Lock(&mutex));
   }
   // `got` is written by the other thread and read after the join, so the two accesses cannot
   // overlap.
   auto otherThreadGetsIt = [&] {
      bool got = false;
      std::thread other([&] {
         got = SyncMutexTryOther(&mutex);
      });
      other.join();
      return got;
   };
   // Three locks were taken, so after the first and the second unlock the mutex must still be
   // held.
   for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(SyncRecMutex_Unlock(&mutex));
      EXPECT_FALSE(otherThreadGetsIt());
   }
   ASSERT_TRUE(SyncRecMutex_Unlock(&mutex));
   EXPECT_TRUE(otherThreadGetsIt());
   SyncRecMutex_Destroy(&mutex);
}

TEST(SyncMutexWin32Test, AHolderThatDiesIsTakenOverByTheSleeper)
{
   char unique[64];
   snprintf(unique, sizeof unique, "tamric-mutex-test-%lu", GetCurrentProcessId());
   SharedQueue shared(std::string(unique) + "-record", true);
   ASSERT_NE(nullptr, shared.mutex);
   ASSERT_TRUE(SyncMutex_Init(shared.mutex, unique));
   // Made before the holder starts, because the holder opens it by name and gives up when it is
   // not there.
   HANDLE held = CreateEventA(NULL, TRUE, FALSE, (shared.mappingName + "-held").c_str());
   HANDLE holder = StartSelf(kHoldOption, shared.mappingName);
   ASSERT_NE(nullptr, holder);
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held, kGenerousMs));

   // The sleeper waits on the queue and on the holder; the holder's end
   // wakes it (the lock is never released).
   SyncLockResult result = SYNC_LOCK_FAILED;
   std::thread sleeper([&] { result = SyncMutex_LockRobust(shared.mutex); });
   // The sleeper may not have reached its wait yet. Either it finds the holder gone on its first
   // look, or the holder's process handle ends the wait and the next pass of the loop finds it
   // gone.
   TerminateProcess(holder, 3);
   sleeper.join();
   EXPECT_EQ(SYNC_LOCK_OWNER_DIED, result) << Sync_LockResultToText(result);
   // The takeover swaps the dead holder's identity for ours, so the mutex is held and has to be
   // unlocked like after any other lock.
   EXPECT_EQ(Sync_ProcessIdentity(), shared.mutex->lock);
   EXPECT_TRUE(SyncMutex_Unlock(shared.mutex));
   // The death is reported to one locker only; once unlocked, the mutex locks normally.
   EXPECT_EQ(SYNC_LOCK_OK, SyncMutex_LockRobust(shared.mutex));
   EXPECT_TRUE(SyncMutex_Unlock(shared.mutex));

   // Kept open until here, which also keeps the dead process's id from being given to another
   // process during the test.
   CloseHandle(holder);
   CloseHandle(held);
   SyncMutex_Destroy(shared.mutex);
}

} // namespace
