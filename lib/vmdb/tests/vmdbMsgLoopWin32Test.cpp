/*
 * vmdbMsgLoopWin32Test.cpp --
 *
 *    Contexts bound to a thread's message loop: binding's answers, the
 *    signal posted by a commit on another thread and caught by the bound
 *    thread's message hook (under Wine, no display), a signal that finds
 *    its context unbound, and the wait's slices on a clock the test drives.
 */

#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbMsgLoop.h"
#include "vmdbSchema.h"

namespace {

struct Recorder {
   int calls = 0;
   DWORD thread = 0;
   std::vector<std::string> changes;
   static void Record(uintptr_t data, uintptr_t, VmdbTuple *list)
   {
      Recorder *r = (Recorder *)data;
      r->calls++;
      r->thread = GetCurrentThreadId();
      for (VmdbTuple *t = list; t != NULL; t = t->next) {
         r->changes.push_back(std::string(t->path) + "=" + (t->value ? t->value : "(unset)"));
      }
   }
};

/* The test's clock: each sleep is recorded and moves the time on by its
 * length; `postOnSleep` (1-based) posts the signal for `ctx` instead. */
struct FakeClock {
   static inline uint32_t now = 1000;
   static inline std::vector<uint32_t> slices;
   static inline int postOnSleep = 0;
   static inline VmdbCtx *ctx = nullptr;
   static uint32_t Ticks(void) { return now; }
   static uint32_t Sleep(uint32_t ms)
   {
      slices.push_back(ms);
      if ((int)slices.size() == postOnSleep) {
         PostThreadMessageA(GetCurrentThreadId(), VmdbMsgLoop_SignalMessage(), 0, (LPARAM)ctx);
         now += ms / 2;
         return WAIT_OBJECT_0;
      }
      now += ms;
      return WAIT_TIMEOUT;
   }
};
const VmdbMsgLoopClock kFakeClock = {FakeClock::Ticks, FakeClock::Sleep};

class VmdbMsgLoopTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *owner = nullptr;
   VmdbCtx *writer = nullptr;
   Recorder rec;
   DWORD self = GetCurrentThreadId();

   void SetUp() override
   {
      MSG msg;
      PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);   // the thread's queue
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/", "a", 7, 0, 0, VMDB_TYPE_NONE, nullptr));
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/", "a/s", 7, 0, 0, VMDB_TYPE_STR, nullptr));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &owner));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &writer));
      Vmdb_SetCtxParam(owner, VMDB_P_CALLBACK_FN, (uintptr_t)Recorder::Record);
      Vmdb_SetCtxParam(owner, VMDB_P_CALLBACK_CTX, (uintptr_t)&rec);
      ASSERT_EQ(VMDB_S_OK, Vmdb_RegisterCallback(owner, "/a/", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, 1));
   }

   void TearDown() override
   {
      VmdbMsgLoop_SetClock(NULL);
      Vmdb_FreeCtx(owner);
      Vmdb_FreeCtx(writer);
      VmdbDb_Release(db);
      /* No signal of this test reaches the next one. */
      MSG msg;
      while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      }
   }

   void Commit(VmdbCtx *ctx, const char *value)
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/s", value));
      ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   }
};

TEST_F(VmdbMsgLoopTest, BindAnswers)
{
   EXPECT_EQ(VMDB_MSGLOOP_BOUND, VmdbMsgLoop_Bind(owner, self));
   EXPECT_EQ(VMDB_MSGLOOP_ALREADY_BOUND, VmdbMsgLoop_Bind(owner, self));
   EXPECT_NE(0u, VmdbMsgLoop_SignalMessage());
   uintptr_t waitFn = 0;
   Vmdb_GetCtxParam(owner, VMDB_P_WAIT_FN, &waitFn);
   EXPECT_NE(0u, waitFn);

   /* From another thread: refused, and the binding stays as it was. */
   int fromThere = 0, otherBind = 0;
   std::thread other([&] {
      fromThere = VmdbMsgLoop_Bind(owner, self);
      otherBind = VmdbMsgLoop_Bind(writer, self);
   });
   other.join();
   EXPECT_EQ(VMDB_MSGLOOP_WRONG_THREAD, fromThere);
   EXPECT_EQ(VMDB_MSGLOOP_WRONG_THREAD, otherBind);
   EXPECT_EQ(self, VmdbMsgLoop_BoundThread(owner));
   EXPECT_EQ(0u, VmdbMsgLoop_BoundThread(writer));

   VmdbMsgLoop_Unbind(owner);
   EXPECT_EQ(0u, VmdbMsgLoop_BoundThread(owner));
   VmdbMsgLoop_Unbind(owner);   // nothing when unbound
   EXPECT_EQ(VMDB_MSGLOOP_BOUND, VmdbMsgLoop_Bind(owner, self));

   /* A clone with the callbacks is bound where its original is. */
   VmdbCtx *clone = nullptr;
   ASSERT_EQ(VMDB_S_OK, Vmdb_CloneCtx(owner, VMDB_CLONE_CALLBACKS, &clone));
   EXPECT_EQ(self, VmdbMsgLoop_BoundThread(clone));
   Vmdb_FreeCtx(clone);
}

/*
 * A commit on another thread posts the signal to the bound thread, whose
 * message hook runs the callbacks there as the wait takes the message;
 * with no limit the wait returns only then.
 */
TEST_F(VmdbMsgLoopTest, CommitOnAnotherThreadRunsCallbacksOnTheBoundThread)
{
   ASSERT_EQ(VMDB_MSGLOOP_BOUND, VmdbMsgLoop_Bind(owner, self));
   std::thread other([&] { Commit(writer, "from-there"); });
   other.join();
   uint32_t remaining = VMDB_MSGLOOP_INFINITE;
   VmdbMsgLoop_Wait(&remaining);
   EXPECT_EQ(1, rec.calls);
   EXPECT_EQ(self, rec.thread);
   EXPECT_EQ(std::vector<std::string>{"/a/s/=from-there"}, rec.changes);
   EXPECT_EQ(VMDB_MSGLOOP_INFINITE, remaining);

   /* The hook sees what the thread's own loop retrieves, too. */
   Commit(writer, "again");
   MSG msg;
   ASSERT_TRUE(GetMessageA(&msg, NULL, 0, 0));
   EXPECT_EQ(2, rec.calls);
}

/* A signal for a context unbound before it was taken runs nothing. */
TEST_F(VmdbMsgLoopTest, SignalAfterUnbindRunsNothing)
{
   ASSERT_EQ(VMDB_MSGLOOP_BOUND, VmdbMsgLoop_Bind(owner, self));
   Commit(writer, "late");
   VmdbMsgLoop_Unbind(owner);
   MSG msg;
   ASSERT_TRUE(PeekMessageA(&msg, NULL, VmdbMsgLoop_SignalMessage(), VmdbMsgLoop_SignalMessage(),
                            PM_REMOVE));
   EXPECT_EQ((LPARAM)owner, msg.lParam);
   EXPECT_EQ(0, rec.calls);
}

TEST_F(VmdbMsgLoopTest, WaitSlices)
{
   ASSERT_EQ(VMDB_MSGLOOP_BOUND, VmdbMsgLoop_Bind(owner, self));
   VmdbMsgLoop_SetClock(&kFakeClock);
   FakeClock::ctx = owner;
   struct Case {
      const char *name;
      uint32_t wait;
      int postOnSleep;
      std::vector<uint32_t> slices;
      uint32_t left;
   } cases[] = {
      {"runs out", 120, 0, {50, 50, 20}, 0},
      {"signal in the second slice", 120, 2, {50, 50}, 45},
      {"no limit", VMDB_MSGLOOP_INFINITE, 4, {50, 50, 50, 50}, VMDB_MSGLOOP_INFINITE},
      {"nothing to wait", 0, 0, {}, 0},
   };
   for (const Case &c : cases) {
      FakeClock::slices.clear();
      FakeClock::postOnSleep = c.postOnSleep;
      rec.calls = 0;
      uint32_t remaining = c.wait;
      VmdbMsgLoop_Wait(&remaining);
      EXPECT_EQ(c.slices, FakeClock::slices) << c.name;
      EXPECT_EQ(c.left, remaining) << c.name;
      /* A signal with nothing committed runs the dispatch and no callback. */
      EXPECT_EQ(0, rec.calls) << c.name;
   }
}

} // namespace
