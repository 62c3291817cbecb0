/*
 * The wait-queue pool on a plain poll loop, and the handle table its
 * entries are named by.
 */

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>
#include <thread>

#include "objectTable.h"
#include "vmdbCb.h"
#include "vmdbPoll.h"
#include "wqPool.h"

namespace {

struct Hits {
   int n = 0;
   std::function<void()> also;
};

// Counts first and runs the hook second, so a hook can tell by n which call it is in.
void
Hit(void *data)
{
   Hits *h = static_cast<Hits *>(data);
   h->n++;
   if (h->also) {
      h->also();
   }
}

// The pool is created with a null folder here; WQPoolNamed covers a pool that has one. All waiters
// of the fixture's pool use the single loop in poll.
class WQPoolTest : public ::testing::Test {
protected:
   MemAllocator heap;
   WQPool *pool = nullptr;
   VmdbPoll *poll = nullptr;

   void SetUp() override
   {
      MemAlloc_InitHeap(&heap);
      ASSERT_EQ(VMDB_S_OK, WQPool_Create(&heap, nullptr, &pool));
      poll = VmdbPollPlain_Alloc();
   }
   void TearDown() override
   {
      // The pool goes first, while the loop that its entries watch still exists.
      WQPool_Destroy(pool);
      VmdbPoll_Release(poll);
   }
   void Drain()
   {
      // Several rounds, so that a wake-up made from inside a callback is served in the same Drain.
      for (int i = 0; i < 3; i++) {
         VmdbPollPlain_RunOnce(poll, 0);
      }
   }
};

// A wake marks the waiter, it is not counted. Two wakes before the loop runs give n = 1, a drain
// without a wake leaves it at 1, and the third wake makes it 2.
TEST_F(WQPoolTest, TwoWakesBeforeTheLoopRunsCallOnce)
{
   Hits h;
   WQPoolWaiter *w = nullptr;
   ASSERT_EQ(VMDB_S_OK, WQPool_Register(pool, poll, Hit, &h, &w));
   EXPECT_EQ(0, WQPool_Wake(pool, w));
   EXPECT_EQ(0, WQPool_Wake(pool, w));
   Drain();
   EXPECT_EQ(1, h.n);
   Drain();
   EXPECT_EQ(1, h.n) << "no wake, no call";
   EXPECT_EQ(0, WQPool_Wake(pool, w));
   Drain();
   EXPECT_EQ(2, h.n);
   EXPECT_EQ(VMDB_S_OK, WQPool_Unregister(pool, w));
   EXPECT_EQ(0, VmdbPollPlain_WatchCount(poll)) << "the last waiter takes its entry along";
}

// The number of watches shows the sharing: it is 1 with two waiters, still 1 after the first has
// gone, and 0 after the last. Waking wb must not call the callback of wa, although both hang on
// the same entry.
TEST_F(WQPoolTest, WaitersOfOneLoopShareAnEntryAndOnlySignalledOnesRun)
{
   Hits a, b;
   WQPoolWaiter *wa = nullptr, *wb = nullptr;
   ASSERT_EQ(VMDB_S_OK, WQPool_Register(pool, poll, Hit, &a, &wa));
   ASSERT_EQ(VMDB_S_OK, WQPool_Register(pool, poll, Hit, &b, &wb));
   EXPECT_EQ(1, VmdbPollPlain_WatchCount(poll)) << "one wait queue, one watch";
   WQPool_Wake(pool, wb);
   Drain();
   EXPECT_EQ(0, a.n);
   EXPECT_EQ(1, b.n);
   VmdbPoll *got = nullptr;
   ASSERT_EQ(VMDB_S_OK, WQPool_GetPoll(pool, wa, &got));
   EXPECT_EQ(poll, got);
   // The poll handed out by WQPool_GetPoll has to be released by the caller, apart from the
   // fixture's own release.
   VmdbPoll_Release(got);
   WQPool_Unregister(pool, wa);
   EXPECT_EQ(1, VmdbPollPlain_WatchCount(poll));
   WQPool_Unregister(pool, wb);
   EXPECT_EQ(0, VmdbPollPlain_WatchCount(poll));
}

TEST_F(WQPoolTest, CallbackUnregisteringItselfIsGoneAfterTheDispatch)
{
   Hits self, other;
   WQPoolWaiter *ws = nullptr, *wo = nullptr;
   ASSERT_EQ(VMDB_S_OK, WQPool_Register(pool, poll, Hit, &other, &wo));
   ASSERT_EQ(VMDB_S_OK, WQPool_Register(pool, poll, Hit, &self, &ws));
   // Unregisters the waiter whose callback is running. The other waiter on the same entry must
   // still be served afterwards, and the entry must go when that one is removed.
   self.also = [&] { EXPECT_EQ(VMDB_S_OK, WQPool_Unregister(pool, ws)); };
   WQPool_Wake(pool, ws);
   Drain();
   EXPECT_EQ(1, self.n);
   WQPool_Wake(pool, wo);
   Drain();
   EXPECT_EQ(1, self.n);
   EXPECT_EQ(1, other.n);
   WQPool_Unregister(pool, wo);
   EXPECT_EQ(0, VmdbPollPlain_WatchCount(poll));
}

/* A wake-up that lands while its waiter's callback runs is not lost with
 * the one being served; one from another thread reaches a waiting loop. */
/*
 * The database goes during one of its own deliveries (its last context is
 * freed by its callback): the pool is destroyed and its record let go
 * while the entry dispatches, on a record it owns (a pool of its own) and
 * on one its database attached; the dispatch ends the pool, and the second
 * waiter, unregistered on the way, is never called.
 */
TEST_F(WQPoolTest, APoolDestroyedByItsOwnCallback)
{
   for (bool attached : {false, true}) {
      SCOPED_TRACE(attached ? "attached" : "its own");
      WQPool *going = nullptr;
      if (attached) {
         // An attached record has to be initialised with WQPool_Init before use, while the one
         // from WQPool_Create is ready at once.
         going = WQPoolAttach(&heap, 3, nullptr);
         ASSERT_NE(nullptr, going);
         ASSERT_EQ(VMDB_S_OK, WQPool_Init(going, nullptr));
      } else {
         ASSERT_EQ(VMDB_S_OK, WQPool_Create(&heap, nullptr, &going));
      }
      Hits first, second;
      WQPoolWaiter *w1 = nullptr, *w2 = nullptr;
      // The waiter that must stay silent is registered first, yet both are woken. The test relies
      // on w1 being served before w2; in the other order second.n would already be 1 when the hook
      // removes w2.
      ASSERT_EQ(VMDB_S_OK, WQPool_Register(going, poll, Hit, &second, &w2));
      ASSERT_EQ(VMDB_S_OK, WQPool_Register(going, poll, Hit, &first, &w1));
      // The order matters: both waiters are unregistered while the pool exists, then it is
      // destroyed, and only then is the attached record let go. Nothing after the hook may use
      // going.
      first.also = [&] {
         EXPECT_EQ(VMDB_S_OK, WQPool_Unregister(going, w1));
         EXPECT_EQ(VMDB_S_OK, WQPool_Unregister(going, w2));
         WQPool_Destroy(going);
         if (attached) {
            WQPoolDetach(going);
         }
      };
      WQPool_Wake(going, w1);
      WQPool_Wake(going, w2);
      Drain();
      EXPECT_EQ(1, first.n);
      EXPECT_EQ(0, second.n);
      EXPECT_EQ(0, VmdbPollPlain_WatchCount(poll));
   }
}

TEST_F(WQPoolTest, WakesDuringADispatchAndFromAnotherThreadArrive)
{
   Hits h;
   WQPoolWaiter *w = nullptr;
   ASSERT_EQ(VMDB_S_OK, WQPool_Register(pool, poll, Hit, &h, &w));
   // Wakes its own waiter in the first call only. The second call finds n at 2 and does not wake
   // again, so the count settles at 2 and the pool comes to rest.
   h.also = [&] {
      if (h.n == 1) {
         EXPECT_EQ(0, WQPool_Wake(pool, w));
      }
   };
   EXPECT_EQ(0, WQPool_Wake(pool, w));
   Drain();
   EXPECT_EQ(2, h.n) << "the wake-up from inside the callback";

   bool done = false;
   // A plain bool is enough, since the hook runs on this thread inside RunUntil; the other thread
   // does nothing but wake.
   h.also = [&] { done = true; };
   std::thread waker([&] { EXPECT_EQ(0, WQPool_Wake(pool, w)); });
   EXPECT_TRUE(VmdbPollPlain_RunUntil(poll, &done, 10000));
   waker.join();
   EXPECT_EQ(3, h.n);
   WQPool_Unregister(pool, w);
}

/* A named pool's entry keeps one FIFO in the pool's folder for its life:
 * wakes through it arrive, and it goes with the entry. */
TEST(WQPoolNamed, OneFifoForTheEntrysLife)
{
   char tmpl[] = "/tmp/wqPoolTestXXXXXX";
   ASSERT_NE(nullptr, mkdtemp(tmpl));
   // Lists the names in the folder without those starting with a dot. A folder that cannot be
   // opened gives an empty list.
   auto entries = [&] {
      std::vector<std::string> names;
      DIR *d = opendir(tmpl);
      while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) {
         if (e->d_name[0] != '.') {
            names.push_back(e->d_name);
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return names;
   };
   MemAllocator heap;
   MemAlloc_InitHeap(&heap);
   WQPool *pool = nullptr;
   ASSERT_EQ(VMDB_S_OK, WQPool_Create(&heap, tmpl, &pool));
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   Hits h;
   WQPoolWaiter *w = nullptr;
   ASSERT_EQ(VMDB_S_OK, WQPool_Register(pool, poll, Hit, &h, &w));
   std::vector<std::string> made = entries();
   EXPECT_EQ(1u, made.size());
   // Each round wakes twice and expects one call, so n equals the round number. Comparing the
   // names with made would also notice a FIFO that had been replaced by one with another name.
   for (int round = 1; round <= 3; round++) {
      EXPECT_EQ(0, WQPool_Wake(pool, w));
      EXPECT_EQ(0, WQPool_Wake(pool, w));
      for (int i = 0; i < 3; i++) {
         VmdbPollPlain_RunOnce(poll, 0);
      }
      EXPECT_EQ(round, h.n);
      EXPECT_EQ(made, entries()) << "the same FIFO, round " << round;
   }
   WQPool_Unregister(pool, w);
   EXPECT_TRUE(entries().empty()) << "the FIFO goes with its entry";
   WQPool_Destroy(pool);
   VmdbPoll_Release(poll);
   // rmdir works only on an empty folder, so it comes after the entry has taken its FIFO away.
   rmdir(tmpl);
}

// The second attachment works on the shared part of the same pool under another number. It can
// wake the waiter, and the callback then runs on the loop of the registering side, but removal is
// left to the attachment that registered it.
TEST_F(WQPoolTest, AnotherAttachmentMayWakeButNotUnregister)
{
   Hits h;
   WQPoolWaiter *w = nullptr;
   ASSERT_EQ(VMDB_S_OK, WQPool_Register(pool, poll, Hit, &h, &w));
   WQPool *other = WQPoolAttach(&heap, 5, WQPoolGetShared(pool));
   ASSERT_NE(nullptr, other);
   EXPECT_EQ(VMDB_E_WRONG_PROCESS, WQPool_Unregister(other, w));
   EXPECT_EQ(0, WQPool_Wake(other, w));
   Drain();
   EXPECT_EQ(1, h.n);
   WQPoolDetach(other);
   // The two failing registrations must leave w unchanged, as it is still needed for the removal
   // at the end.
   EXPECT_EQ(VMDB_E_POINTER, WQPool_Register(pool, nullptr, Hit, &h, &w));
   EXPECT_EQ(VMDB_E_POINTER, WQPool_Register(pool, poll, nullptr, &h, &w));
   WQPool_Unregister(pool, w);
}

// Handles count up from 1. After 1, 2 and 3 are given out and 1 is removed, the next is 4, so an
// old handle finds nothing rather than a newer object. A lookup of 0 finds nothing either.
TEST(ObjectTable, HandlesAreNewAndLookupsOfGoneOnesGiveNothing)
{
   ObjectTable *t = ObjectTable_Create();
   ASSERT_NE(nullptr, t);
   // Only the addresses of these elements are used, so they need no values.
   int objs[4];
   uint32_t h[4];
   // The lock is held across the additions, the removal and the lookups on the table.
   ObjectTable_Lock(t);
   for (int i = 0; i < 3; i++) {
      ASSERT_TRUE(ObjectTable_Add(t, &objs[i], &h[i]));
      EXPECT_EQ((uint32_t)i + 1, h[i]);
   }
   ObjectTable_Remove(t, 1);
   ASSERT_TRUE(ObjectTable_Add(t, &objs[3], &h[3]));
   EXPECT_EQ(4u, h[3]) << "a freed handle is not given out again at once";
   EXPECT_EQ(nullptr, ObjectTable_Lookup(t, 1));
   EXPECT_EQ(nullptr, ObjectTable_Lookup(t, 0));
   EXPECT_EQ(&objs[2], ObjectTable_Lookup(t, 3));
   ObjectTable_Unlock(t);
   // A null table is accepted: a lookup gives null, an addition fails and destroying it does
   // nothing.
   EXPECT_EQ(nullptr, ObjectTable_Lookup(nullptr, 3));
   uint32_t dummy;
   EXPECT_FALSE(ObjectTable_Add(nullptr, &objs[0], &dummy));
   ObjectTable_Destroy(t);
   ObjectTable_Destroy(nullptr);
}

} // namespace
