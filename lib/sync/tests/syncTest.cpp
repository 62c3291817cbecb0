/*
 * Wait queues and mutexes: exclusion under contention in threads and across
 * processes, wake-ups that reach every sleeper, the FIFO names of a named
 * queue, and the fatal paths.
 */

#include <gtest/gtest.h>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "childProcess.h"
#include "sync.h"
#include "util.h"

namespace {

// Runs the queue and mutex tests on real threads, forked children and FIFOs. Named queues get a
// base path inside a TempDir, so listing that directory shows which FIFOs exist at a given moment
// and whether the last one went away. Tests across processes put the record in a shared anonymous
// mapping made before the fork; the children report through their exit status, and the parent
// holds them back or lets them go by watching for a FIFO or a pipe. Misuse that ends the process
// runs in a child of its own, whose status and error output are then checked.
class TempDir {
public:
   TempDir()
   {
      // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
      // and not a string literal.
      char tmpl[] = "/tmp/syncTestXXXXXX";
      path_ = mkdtemp(tmpl);
   }
   ~TempDir()
   {
      std::string cmd = "rm -rf '" + path_ + "'";
      (void)system(cmd.c_str());
   }
   std::string Path(const std::string &name) const { return path_ + "/" + name; }
   /* Names left in the directory, sorted. */
   std::vector<std::string> Entries() const
   {
      std::vector<std::string> names;
      // With -A names that begin with a dot are listed too, while "." and ".." are left out, so an
      // empty result means an empty directory.
      std::string cmd = "ls -A '" + path_ + "'";
      FILE *f = popen(cmd.c_str(), "r");
      char line[512];
      while (f != NULL && fgets(line, sizeof line, f) != NULL) {
         std::string s(line);
         // Cuts the line end: for "q.1\n" the last other character is at 2 and the erase starts at
         // 3. For a bare newline the search gives npos, and npos + 1 wraps to 0, which empties the
         // string.
         s.erase(s.find_last_not_of('\n') + 1);
         names.push_back(s);
      }
      if (f != NULL) {
         pclose(f);
      }
      return names;
   }

private:
   std::string path_;
};

/* Spins (yielding) until `cond` holds or ten seconds pass. */
template <typename F>
bool
WaitUntil(F cond)
{
   int64_t deadline = MonotonicMs() + 10000;
   // The condition is tested before the clock, so it is evaluated at least once even when the
   // thread was held up past the deadline.
   while (!cond()) {
      if (MonotonicMs() > deadline) {
         return false;
      }
      sched_yield();
   }
   return true;
}

/* A record in memory that forked children share, or NULL. */
template <typename T>
T *
SharedRecord()
{
   // MAP_SHARED makes a child's writes visible to the parent; a private mapping would give each
   // side its own copy after the fork. The pages start zeroed and no constructor runs, so the
   // caller has to initialise the record.
   void *mem = mmap(NULL, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
   return mem != MAP_FAILED ? static_cast<T *>(mem) : nullptr;
}

bool
IsFifo(const std::string &path)
{
   struct stat st;
   // lstat does not follow links, so only a FIFO at this very path counts.
   return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

} // namespace

/* ---- Mutual exclusion under contention, on both kinds of queue. ---- */

class MutexContention : public ::testing::TestWithParam<bool> {
protected:
   TempDir dir_;
   const char *Name()
   {
      // The string is kept in the fixture because the returned pointer refers to its buffer; a
      // local string would be gone on return.
      name_ = dir_.Path("mutex");
      return GetParam() ? name_.c_str() : NULL;
   }
   std::string name_;
};

TEST_P(MutexContention, ThreadsIncrementingUnderTheMutexLoseNothing)
{
   SyncMutex mutex;
   ASSERT_TRUE(SyncMutex_Init(&mutex, Name()));
   const int kThreads = 4, kRounds = 5000;
   long counter = 0;
   // Failures are counted in an atomic because the threads run outside the lock when a lock call
   // fails.
   std::atomic<int> failures{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < kRounds; i++) {
            if (!SyncMutex_Lock(&mutex)) {
               failures++;
               // The lock was not taken, so neither the counter nor the unlock may be touched in
               // this round.
               continue;
            }
            long v = counter;   // a torn read-modify-write shows a hole
            // Giving up the processor between the read and the write invites another thread into
            // the gap; without exclusion it would read the same value and one increment would be
            // lost.
            sched_yield();
            counter = v + 1;
            if (!SyncMutex_Unlock(&mutex)) {
               failures++;
            }
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ(0, failures.load());
   // 4 threads of 5000 rounds have to give exactly 20000.
   EXPECT_EQ((long)kThreads * kRounds, counter);
   SyncMutex_Destroy(&mutex);
   EXPECT_TRUE(dir_.Entries().empty()) << "a FIFO outlived the queue";
}

TEST_P(MutexContention, RecursiveMutexUnderContention)
{
   SyncRecMutex mutex;
   ASSERT_TRUE(SyncRecMutex_Init(&mutex, Name()));
   const int kThreads = 4, kRounds = 2000;
   long counter = 0;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < kRounds; i++) {
            ASSERT_TRUE(SyncRecMutex_Lock(&mutex));
            // The second lock by the same thread must succeed at once and only deepen the hold.
            // The first of the two unlocks below must then keep the others out.
            ASSERT_TRUE(SyncRecMutex_Lock(&mutex));
            long v = counter;
            sched_yield();
            counter = v + 1;
            ASSERT_TRUE(SyncRecMutex_Unlock(&mutex));
            ASSERT_TRUE(SyncRecMutex_Unlock(&mutex));
         }
      });
   }
   for (auto &th : threads) {
      th.join();
   }
   EXPECT_EQ((long)kThreads * kRounds, counter);
   // -1 is the owner of a mutex that nobody holds.
   EXPECT_EQ(-1, mutex.ownerId);
   SyncRecMutex_Destroy(&mutex);
}

TEST_P(MutexContention, UncontendedLockAndUnlockLeaveTheQueueAlone)
{
   SyncMutex mutex;
   ASSERT_TRUE(SyncMutex_Init(&mutex, Name()));
   uint64_t pipeBefore = mutex.wq.pipe;
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(SyncMutex_Lock(&mutex));
      // The lock word holds the identity of the process, not of the thread, and goes back to 1
      // when the mutex is free.
      EXPECT_EQ(Sync_ProcessIdentity(), mutex.lock);
      ASSERT_TRUE(SyncMutex_Unlock(&mutex));
      EXPECT_EQ(1u, mutex.lock);
   }
   // No wake-up happened: no new pipe, no FIFO, the sequence did not move.
   EXPECT_EQ(0u, mutex.wq.sequence);
   EXPECT_EQ(pipeBefore, mutex.wq.pipe);
   EXPECT_TRUE(dir_.Entries().empty());
   SyncMutex_Destroy(&mutex);
}

INSTANTIATE_TEST_SUITE_P(Queues, MutexContention, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                            return std::string(info.param ? "Named" : "Anonymous");
                         });

/* ---- Wake-ups. ---- */

TEST(SyncWaitQ, OneWakeUpWakesEverySleeperOfAnAnonymousQueue)
{
   SyncWaitQ wq;
   ASSERT_TRUE(SyncWaitQ_Init(&wq, NULL));
   std::atomic<int> registered{0};
   // poll returns -1, 0 or a count, so -2 still standing at the end means that the sleeper never
   // got as far as polling.
   int polled[2] = {-2, -2};
   std::vector<std::thread> sleepers;
   for (int i = 0; i < 2; i++) {
      sleepers.emplace_back([&, i] {
         int fd = SyncWaitQ_Add(&wq);
         // Counted after the add, so that the wake-up below comes when both sleepers are in the
         // queue, and before the check of fd, so that a failed add does not hold up the main
         // thread for ten seconds.
         registered++;
         if (fd < 0) {
            return;
         }
         struct pollfd pfd = {fd, POLLIN, 0};
         polled[i] = poll(&pfd, 1, 10000);
         EXPECT_TRUE(SyncWaitQ_Remove(&wq, fd));
      });
   }
   ASSERT_TRUE(WaitUntil([&] { return registered.load() == 2; }));
   // Nothing waits for the sleepers to have reached poll, so the wake-up must stay visible on
   // their descriptors for one that polls late.
   EXPECT_TRUE(SyncWaitQ_WakeUp(&wq));
   for (auto &th : sleepers) {
      th.join();
   }
   EXPECT_EQ(1, polled[0]);
   EXPECT_EQ(1, polled[1]);
   EXPECT_EQ(1u, wq.sequence);
   SyncWaitQ_Destroy(&wq);
}

TEST(SyncWaitQ, NamedQueueFifosFollowTheWakeUpNumber)
{
   TempDir dir;
   std::string base = dir.Path("q");
   SyncWaitQ wq;
   ASSERT_TRUE(SyncWaitQ_Init(&wq, base.c_str()));
   EXPECT_TRUE(dir.Entries().empty()) << "init makes no FIFO";

   int fd = SyncWaitQ_Add(&wq);
   ASSERT_GE(fd, 0);
   // Before the first wake-up the name ends in the bare dot; after it the number follows, as in
   // "q.1" below.
   ASSERT_TRUE(IsFifo(base + "."));
   struct stat st;
   ASSERT_EQ(0, stat((base + ".").c_str(), &st));
   // The mask keeps the set-id and sticky bits beside the permissions, so the check demands read
   // and write for the owner and nothing else.
   EXPECT_EQ(0600u, st.st_mode & 07777);

   struct pollfd pfd = {fd, POLLIN, 0};
   EXPECT_EQ(0, poll(&pfd, 1, 0)) << "readable before any wake-up";
   EXPECT_TRUE(SyncWaitQ_WakeUp(&wq));
   EXPECT_EQ(1, poll(&pfd, 1, 10000));
   EXPECT_TRUE(SyncWaitQ_Remove(&wq, fd));
   EXPECT_TRUE(dir.Entries().empty()) << "the woken FIFO stays behind";

   fd = SyncWaitQ_Add(&wq);
   ASSERT_GE(fd, 0);
   EXPECT_EQ(std::vector<std::string>{"q.1"}, dir.Entries());
   EXPECT_TRUE(SyncWaitQ_Remove(&wq, fd));

   SyncWaitQ_Destroy(&wq);
   // The FIFO "q.1" was never woken, so here it is Destroy that has to delete it.
   EXPECT_TRUE(dir.Entries().empty());
}

TEST(SyncWaitQ, NamedWakeUpWithoutReaderSucceeds)
{
   TempDir dir;
   std::string base = dir.Path("q");
   SyncWaitQ wq;
   ASSERT_TRUE(SyncWaitQ_Init(&wq, base.c_str()));

   // The sleeper went away without a wake-up: the FIFO exists, nobody reads.
   int fd = SyncWaitQ_Add(&wq);
   ASSERT_GE(fd, 0);
   EXPECT_TRUE(SyncWaitQ_Remove(&wq, fd));
   // Removing a sleeper closes its descriptor but leaves the FIFO in place; the next wake-up
   // deletes the name.
   ASSERT_TRUE(IsFifo(base + "."));
   EXPECT_TRUE(SyncWaitQ_WakeUp(&wq));
   EXPECT_TRUE(dir.Entries().empty());

   // Waiters flagged but no FIFO at all.
   wq.waiters = 1;
   EXPECT_TRUE(SyncWaitQ_WakeUp(&wq));
   EXPECT_EQ(2u, wq.sequence);
   SyncWaitQ_Destroy(&wq);
}

TEST(SyncWaitQ, LongNameIsCutToTheRecord)
{
   SyncWaitQ wq;
   std::string longName = "/tmp/" + std::string(400, 'n');
   ASSERT_TRUE(SyncWaitQ_Init(&wq, longName.c_str()));
   // One byte of the field is taken by the terminating zero, hence the size less one.
   EXPECT_EQ(longName.substr(0, SYNC_WAITQ_NAME_SIZE - 1), std::string(wq.pathName));
   SyncWaitQ_Destroy(&wq);
}

/* ---- Recursive mutex. ---- */

TEST(SyncRecMutex, ThreeLocksNeedThreeUnlocksBeforeAnotherThreadGetsIt)
{
   SyncRecMutex mutex;
   ASSERT_TRUE(SyncRecMutex_Init(&mutex, NULL));
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(SyncRecMutex_Lock(&mutex));
   }
   EXPECT_EQ(3u, mutex.depth);

   std::atomic<bool> started{false}, acquired{false};
   std::thread other([&] {
      started = true;
      if (SyncRecMutex_Lock(&mutex)) {
         acquired = true;
         SyncRecMutex_Unlock(&mutex);
      }
   });
   // This shows only that the thread runs, not that it already sleeps in the lock. The checks
   // below hold in both cases, because the mutex is not free until the third unlock.
   ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
   for (int i = 0; i < 2; i++) {
      ASSERT_TRUE(SyncRecMutex_Unlock(&mutex));
      // Still ours: the inner lock word stays taken.
      EXPECT_EQ(Sync_ProcessIdentity(), mutex.mutex.lock);
      // The owner is recorded as the kernel's thread id, while the lock word just above names the
      // process; a recursive lock needs the first to tell threads of one process apart.
      EXPECT_EQ((int64_t)syscall(SYS_gettid), mutex.ownerId);
      EXPECT_FALSE(acquired.load());
   }
   EXPECT_EQ(1u, mutex.depth);
   ASSERT_TRUE(SyncRecMutex_Unlock(&mutex));
   other.join();
   EXPECT_TRUE(acquired.load());
   // Read after the join, so the other thread has released its own hold as well.
   EXPECT_EQ(-1, mutex.ownerId);
   EXPECT_EQ(0u, mutex.depth);
   SyncRecMutex_Destroy(&mutex);
}

/* ---- Across processes. ---- */

TEST(SyncMutex, SharedMemoryMutexExcludesAcrossProcesses)
{
   TempDir dir;
   struct Shared {
      SyncMutex mutex;
      long counter;
   };
   Shared *shared = SharedRecord<Shared>();
   ASSERT_NE(nullptr, shared);
   std::string base = dir.Path("shared");
   ASSERT_TRUE(SyncMutex_Init(&shared->mutex, base.c_str()));
   shared->counter = 0;

   // The child sleeps on the FIFO while the parent holds the lock, then
   // both hammer the counter.
   const int kRounds = 3000;
   // Taken before the fork, so the child cannot win the first lock and has to queue up.
   ASSERT_TRUE(SyncMutex_Lock(&shared->mutex));
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // The parent writes 1 just before it unlocks. A child that reads 0 here got in while the
      // parent still held the mutex.
      if (!SyncMutex_Lock(&shared->mutex) || shared->counter != 1) {
         // _exit skips the exit handlers and buffered output that the child inherited from the
         // test program. The codes 2 and 3 tell the first lock from the later ones.
         _exit(2);
      }
      shared->counter++;
      SyncMutex_Unlock(&shared->mutex);
      for (int i = 0; i < kRounds; i++) {
         if (!SyncMutex_Lock(&shared->mutex)) {
            _exit(3);
         }
         long v = shared->counter;
         sched_yield();
         shared->counter = v + 1;
         SyncMutex_Unlock(&shared->mutex);
      }
      _exit(0);
   }
   // The FIFO appears when the child registers as a sleeper. The result is checked only after the
   // unlock, so the child is released even when the wait timed out.
   bool childSleeps = WaitUntil([&] { return IsFifo(base + "."); });
   shared->counter = 1;
   ASSERT_TRUE(SyncMutex_Unlock(&shared->mutex));
   EXPECT_TRUE(childSleeps);
   // Waits for the child's first increment, from 1 to 2. If the parent went on at once it could
   // take the mutex again first and raise the counter, and the child's check for 1 would fail.
   ASSERT_TRUE(WaitUntil([&] { return __atomic_load_n(&shared->counter, __ATOMIC_SEQ_CST) >= 2; }));
   for (int i = 0; i < kRounds; i++) {
      ASSERT_TRUE(SyncMutex_Lock(&shared->mutex));
      long v = shared->counter;
      sched_yield();
      shared->counter = v + 1;
      ASSERT_TRUE(SyncMutex_Unlock(&shared->mutex));
   }
   EXPECT_EQ(0, WaitChild(pid, 60000));
   // The parent's 1, the child's first increment and 3000 rounds on both sides: 6002.
   EXPECT_EQ(2 + 2L * kRounds, shared->counter);
   SyncMutex_Destroy(&shared->mutex);
   EXPECT_TRUE(dir.Entries().empty());
   munmap(shared, sizeof(Shared));
}

/* ---- A holder that dies. ---- */

TEST(SyncIdentity, ALiveProcessIsNamedByItsIdAndStartTimeTogether)
{
   uint64_t self = Sync_ProcessIdentity();
   EXPECT_EQ(getpid(), Sync_IdentityPid(self));
   EXPECT_TRUE(Sync_IdentityLives(self));

   int go[2];
   ASSERT_EQ(0, pipe(go));
   pid_t pid = fork();
   ASSERT_GE(pid, 0);
   if (pid == 0) {
      // The child's own copy of the write end has to go, or the read below would never see the end
      // of the pipe.
      close(go[1]);
      char c;
      (void)read(go[0], &c, 1);   // ends when the parent closes its end
      _exit(0);
   }
   close(go[0]);
   uint64_t start = Util_GetProcessStartTime(pid);
   ASSERT_NE(0u, start);
   EXPECT_TRUE(Util_ProcessLives(pid, start));
   // The same id with another start time is another process: a reused id.
   EXPECT_FALSE(Util_ProcessLives(pid, start + 1));
   // Builds an identity by hand: the mark in bit 63, 38 bits of start time from bit 22 up, and the
   // process id in the low 22 bits. Only the start time differs from that of the living child.
   uint64_t startBits = ((start + 1) & ((1ull << 38) - 1)) << 22;
   EXPECT_FALSE(Sync_IdentityLives((1ull << 63) | startBits | (uint64_t)pid));
   // Neither 0 nor 1, the word of a free mutex, carries the mark bit, so neither names a process.
   EXPECT_FALSE(Sync_IdentityLives(0));
   EXPECT_FALSE(Sync_IdentityLives(1));

   // Ended but not yet reaped is ended.
   close(go[1]);
   // The child stays a zombie until WaitChild collects it further down; in that state its start
   // time already reads as 0.
   ASSERT_TRUE(WaitUntil([&] { return Util_GetProcessStartTime(pid) == 0; }));
   EXPECT_FALSE(Util_ProcessLives(pid, start));
   EXPECT_FALSE(Util_ProcessLives(pid, 0));
   EXPECT_EQ(0, WaitChild(pid, 10000));
   EXPECT_FALSE(Util_ProcessLives(pid, start));
}

/*
 * A process killed while it holds a named mutex in shared memory: a locker
 * already asleep on it, and one that comes later, both get on.
 */
class DeadHolder : public ::testing::TestWithParam<bool> {};

TEST_P(DeadHolder, IsTakenOverByTheNextLocker)
{
   bool recursive = GetParam();
   TempDir dir;
   struct Shared {
      SyncRecMutex mutex;
      int result;
   };
   Shared *shared = SharedRecord<Shared>();
   ASSERT_NE(nullptr, shared);
   std::string base = dir.Path("dead");
   ASSERT_TRUE(SyncRecMutex_Init(&shared->mutex, base.c_str()));
   shared->result = 99;

   // The plain variant locks the mutex inside the recursive one, so the same shared record serves
   // both parameters.
   auto lock = [&] {
      return recursive ? SyncRecMutex_LockRobust(&shared->mutex)
                       : SyncMutex_LockRobust(&shared->mutex.mutex);
   };
   auto unlock = [&] {
      return recursive ? SyncRecMutex_Unlock(&shared->mutex)
                       : SyncMutex_Unlock(&shared->mutex.mutex);
   };

   int ready[2];
   ASSERT_EQ(0, pipe(ready));
   pid_t holder = fork();
   ASSERT_GE(holder, 0);
   if (holder == 0) {
      lock();
      if (recursive) {
         // The recursive holder dies at depth 2, so the takeover has a stale depth to clear.
         lock();
      }
      (void)!write(ready[1], "x", 1);
      for (;;) {
         pause();
      }
   }
   struct pollfd pfd = {ready[0], POLLIN, 0};
   // The byte is written after the lock is taken; forking the waiter earlier could let it win the
   // mutex.
   ASSERT_EQ(1, poll(&pfd, 1, 10000));

   pid_t waiter = fork();
   ASSERT_GE(waiter, 0);
   if (waiter == 0) {
      SyncLockResult r = lock();
      shared->result = (int)r;
      // After the takeover a single unlock must free the mutex, and the next lock must give a
      // plain SYNC_LOCK_OK: the death is reported once and not again.
      if (r == SYNC_LOCK_FAILED || !unlock() || lock() != SYNC_LOCK_OK || !unlock()) {
         _exit(2);
      }
      _exit(0);
   }
   // Kill the holder once the waiter sleeps on the queue.
   EXPECT_TRUE(WaitUntil([&] { return IsFifo(base + "."); }));
   // SIGKILL cannot be caught, so the holder has no chance to unlock.
   kill(holder, SIGKILL);
   // The holder is reaped only after this wait, so the waiter has to recognise a zombie, whose
   // process id still exists, as dead.
   EXPECT_EQ(0, WaitChild(waiter, 20000));
   EXPECT_EQ((int)SYNC_LOCK_OWNER_DIED, shared->result);
   waitpid(holder, NULL, 0);

   // Free and consistent again: this process takes it plainly.
   EXPECT_EQ(SYNC_LOCK_OK, lock());
   if (recursive) {
      // 1 and not more: nothing of the dead holder's depth was carried over.
      EXPECT_EQ(1u, shared->mutex.depth);
   }
   EXPECT_TRUE(unlock());
   SyncRecMutex_Destroy(&shared->mutex);
   close(ready[0]);
   close(ready[1]);
   munmap(shared, sizeof(Shared));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DeadHolder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                            return std::string(info.param ? "Recursive" : "Plain");
                         });

/* ---- Fatal paths. ---- */

namespace {

/* Uses up every descriptor below a small limit. */
void
ExhaustDescriptors()
{
   // Lowers the soft and the hard limit of the calling process, which is why this is run only
   // inside a child.
   struct rlimit lim = {64, 64};
   setrlimit(RLIMIT_NOFILE, &lim);
   while (open("/dev/null", O_RDONLY) >= 0) {
   }
}

} // namespace

TEST(SyncWaitQ, RunningOutOfDescriptorsIsFatal)
{
   // The descriptors run out before init in the first case and between init and add in the others.
   // A named queue has no init case because its init makes no FIFO. The bodies capture nothing, so
   // they convert to plain function pointers.
   struct Case {
      const char *what;
      void (*body)(const char *dir);
   } cases[] = {
      {"anonymous init", [](const char *) {
          SyncWaitQ wq;
          ExhaustDescriptors();
          SyncWaitQ_Init(&wq, NULL);
       }},
      {"anonymous add", [](const char *) {
          SyncWaitQ wq;
          SyncWaitQ_Init(&wq, NULL);
          ExhaustDescriptors();
          SyncWaitQ_Add(&wq);
       }},
      {"named add", [](const char *dir) {
          SyncWaitQ wq;
          std::string name = std::string(dir) + "/q";
          SyncWaitQ_Init(&wq, name.c_str());
          ExhaustDescriptors();
          SyncWaitQ_Add(&wq);
       }},
   };
   for (const Case &c : cases) {
      TempDir dir;
      std::string d = dir.Path("");
      ChildResult r = RunInChild([&] { c.body(d.c_str()); });
      EXPECT_TRUE(r.exited) << c.what;
      EXPECT_NE(0, r.status) << c.what;
      EXPECT_NE(std::string::npos,
                r.err.find("SyncWaitQ: Too many file descriptors are in use by the process.\n"))
         << c.what << ": " << r.err;
   }
}

TEST(SyncRecMutex, MisuseStopsTheProcess)
{
   struct Case {
      const char *what;
      void (*body)();
   } cases[] = {
      {"unlock by a thread that does not own it", [] {
          // Static, so that the inner thread's lambda can reach it without a capture.
          static SyncRecMutex mutex;
          SyncRecMutex_Init(&mutex, NULL);
          SyncRecMutex_Lock(&mutex);
          std::thread([] { SyncRecMutex_Unlock(&mutex); }).join();
       }},
      {"unlock of a free mutex", [] {
          SyncRecMutex mutex;
          SyncRecMutex_Init(&mutex, NULL);
          SyncRecMutex_Unlock(&mutex);
       }},
      {"empty queue name", [] {
          SyncWaitQ wq;
          SyncWaitQ_Init(&wq, "");
       }},
      {"wake-up of an uninitialized queue", [] {
          // Zeroed, so that the initialized flag is surely false and not whatever the stack held.
          SyncWaitQ wq = {};
          SyncWaitQ_WakeUp(&wq);
       }},
   };
   for (const Case &c : cases) {
      ChildResult r = RunInChild(c.body);
      EXPECT_TRUE(r.exited) << c.what;
      EXPECT_NE(0, r.status) << c.what;
      EXPECT_NE(std::string::npos, r.err.find("ASSERT ")) << c.what << ": " << r.err;
   }
}
