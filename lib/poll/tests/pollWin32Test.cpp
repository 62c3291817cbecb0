/*
 * pollWin32Test.cpp --
 *
 *    The Windows poll loop on real wait objects: events, a waitable timer,
 *    timers, main-loop entries, window messages, the class limit and
 *    removal during dispatch.
 */

#include <vector>

#include "hostinfoWin32.h"
#include "pollWin32Fixture.h"

namespace {

struct Handles {
   std::vector<HANDLE> all;
   ~Handles()
   {
      for (HANDLE h : all) {
         CloseHandle(h);
      }
   }
   HANDLE Event(bool set)
   {
      HANDLE h = CreateEventA(NULL, TRUE, set, NULL);
      all.push_back(h);
      return h;
   }
};

TEST_F(PollWin32Test, DevicesFireWhenTheirObjectIsSignalled)
{
   struct Case {
      const char *name;
      bool periodic;
      bool makeWaitableTimer;   // else a manual-reset event, set
      int passes;
      int expectedCalls;        // one-shot: once, then gone; periodic: every pass
      bool registeredAfter;
   } cases[] = {
      {"one-shot event", false, false, 3, 1, false},
      {"periodic event", true, false, 3, 3, true},
      {"one-shot waitable timer", false, true, 2, 1, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      Handles handles;
      HANDLE h;
      if (c.makeWaitableTimer) {
         h = CreateWaitableTimerA(NULL, TRUE, NULL);
         handles.all.push_back(h);
         LARGE_INTEGER due;
         due.QuadPart = -1;   // due already: 100 ns from now
         ASSERT_TRUE(SetWaitableTimer(h, &due, 0, NULL, NULL, FALSE));
      } else {
         h = handles.Event(true);
      }
      Counter counter;
      ASSERT_EQ(POLL_OK, Poll_CB_Device(Counter::Bump, &counter, h, c.periodic));
      for (int i = 0; i < c.passes; i++) {
         // A waitable timer needs a real wait to be seen: allow one.
         Poll_LoopTimeout(false, NULL, 0, c.makeWaitableTimer && i == 0 ? 10000000 : 0);
      }
      EXPECT_EQ(c.expectedCalls, counter.calls);
      EXPECT_EQ(c.registeredAfter, Poll_CB_DeviceRemove(Counter::Bump, &counter, c.periodic));
   }
}

TEST_F(PollWin32Test, EarlierRegisteredHandleWinsAPass)
{
   Handles handles;
   Counter first, second;
   ASSERT_EQ(POLL_OK, Poll_CB_Device(Counter::Bump, &first, handles.Event(true), true));
   ASSERT_EQ(POLL_OK, Poll_CB_Device(Counter::Bump, &second, handles.Event(true), true));
   OnePass();
   EXPECT_EQ(1, first.calls);
   EXPECT_EQ(0, second.calls);
}

TEST_F(PollWin32Test, TheSixtyFourthHandleIsRefusedAndRoomMadeAgain)
{
   Handles handles;
   Counter counter[POLL_MAX_HANDLES + 1];
   for (int i = 0; i < POLL_MAX_HANDLES; i++) {
      ASSERT_EQ(POLL_OK, Poll_CB_Device(Counter::Bump, &counter[i], handles.Event(false), true));
   }
   HANDLE extra = handles.Event(true);
   Counter &last = counter[POLL_MAX_HANDLES];
   EXPECT_EQ(POLL_ERR_FULL, Poll_CB_Device(Counter::Bump, &last, extra, true));
   // Nothing of the refused registration stays, the others are untouched.
   EXPECT_FALSE(Poll_CB_DeviceRemove(Counter::Bump, &last, true));
   SetEvent(handles.all[5]);
   OnePass();
   EXPECT_EQ(1, counter[5].calls);

   ASSERT_TRUE(Poll_CB_DeviceRemove(Counter::Bump, &counter[0], true));
   ASSERT_EQ(POLL_OK, Poll_CB_Device(Counter::Bump, &last, extra, true));
   ResetEvent(handles.all[5]);
   OnePass();
   EXPECT_EQ(1, last.calls);
}

TEST_F(PollWin32Test, TimersKeepTheirPromises)
{
   struct Stamp {
      uint64_t registered = 0, delay = 0, calledAt = 0;
      int calls = 0;
      static void Record(void *data)
      {
         Stamp *s = (Stamp *)data;
         s->calls++;
         s->calledAt = Hostinfo_ReadRealTime();
      }
   };
   // A one-shot timer never fires before its deadline, however the passes
   // fall; a periodic one inside the early margin fires on the first pass.
   Stamp oneShot, periodic;
   oneShot.delay = 1500;
   oneShot.registered = Hostinfo_ReadRealTime();
   ASSERT_EQ(POLL_OK, Poll_CB_RTime(Stamp::Record, &oneShot, 1500, false, NULL));
   ASSERT_EQ(POLL_OK, Poll_CB_RTime(Stamp::Record, &periodic, 1500, true, NULL));
   OnePass();
   EXPECT_EQ(1, periodic.calls);
   while (oneShot.calls == 0) {
      Poll_LoopTimeout(false, NULL, 0, 1000000);
   }
   EXPECT_GE(oneShot.calledAt, oneShot.registered + oneShot.delay);
   EXPECT_TRUE(Poll_CB_RTimeRemove(Stamp::Record, &periodic, true));
   EXPECT_FALSE(Poll_CB_RTimeRemove(Stamp::Record, &oneShot, false));
}

TEST_F(PollWin32Test, AShortPeriodicTimerFiresOncePerPass)
{
   Counter counter;
   ASSERT_EQ(POLL_OK, Poll_CB_RTime(Counter::Bump, &counter, 1, true, NULL));
   OnePass();   // would never return if the timer re-fired within the pass
   EXPECT_EQ(1, counter.calls);
   OnePass();
   EXPECT_EQ(2, counter.calls);
}

TEST_F(PollWin32Test, OneShotTimerCannotRemoveItselfFromItsCallback)
{
   struct Self {
      bool removed = true;
      int calls = 0;
      static void Fire(void *data)
      {
         Self *s = (Self *)data;
         s->calls++;
         s->removed = Poll_CB_RTimeRemove(Fire, data, false);
      }
   } self;
   ASSERT_EQ(POLL_OK, Poll_CB_RTime(Self::Fire, &self, 0, false, NULL));
   OnePass();
   EXPECT_EQ(1, self.calls);
   EXPECT_FALSE(self.removed);
}

TEST_F(PollWin32Test, RemovedDuringDispatchIsNeverCalledAgain)
{
   // Main-loop entries picked for a pass, the first removing the second; a
   // periodic device removing itself while signalled.
   struct Remover {
      PollerFunction victim;
      void *victimData;
      PollType type;
      int flags;
      int calls = 0;
      static void Fire(void *data)
      {
         Remover *r = (Remover *)data;
         if (r->calls++ > 0) {
            return;   // only the first call removes
         }
         EXPECT_TRUE(Poll_CallbackRemove(POLL_CLASS_MAIN, r->flags, r->victim, r->victimData,
                                         r->type));
      }
   };
   Counter second;
   Remover first{Counter::Bump, &second, POLL_MAIN_LOOP, POLL_FLAG_PERIODIC};
   // The queue runs newest first: the remover is registered last.
   ASSERT_EQ(POLL_OK, Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, Counter::Bump, &second,
                                    POLL_MAIN_LOOP, 0, NULL));
   ASSERT_EQ(POLL_OK, Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, Remover::Fire, &first,
                                    POLL_MAIN_LOOP, 0, NULL));
   OnePass();
   OnePass();
   EXPECT_EQ(0, second.calls);

   Handles handles;
   Remover self{Remover::Fire, nullptr, POLL_DEVICE, POLL_FLAG_PERIODIC | POLL_FLAG_READ};
   self.victimData = &self;
   ASSERT_EQ(POLL_OK, Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, Remover::Fire, &self,
                                    POLL_DEVICE, (intptr_t)handles.Event(true), NULL));
   OnePass();
   OnePass();
   EXPECT_EQ(1, self.calls);
}

TEST_F(PollWin32Test, OnePassWithoutHandlesOrTimeoutDoesNotWait)
{
   // With no handle and no time-out the pass returns at once; the guard
   // of a wrong implementation would be an endless wait, which ctest ends.
   OnePass();
   SUCCEED();
}

LRESULT CALLBACK
CountingWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
   return DefWindowProcA(window, message, wParam, lParam);
}

TEST_F(PollWin32Test, MessagesAreLeftToWindowThreadsAndDroppedElsewhere)
{
   WNDCLASSA windowClass = {};
   windowClass.lpfnWndProc = CountingWindowProc;
   windowClass.lpszClassName = "TamricPollTestWindow";
   RegisterClassA(&windowClass);
   HWND window = CreateWindowExA(0, windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 NULL, NULL, NULL);
   ASSERT_NE((HWND)NULL, window);
   constexpr UINT kMessage = WM_APP + 7;
   MSG msg;

   struct Case {
      VThreadID thread;
      bool leftQueued;
   } cases[] = {
      {VTHREAD_UI_ID, true},   // a thread that owns windows
      {1, true},
      {5, false},              // any other thread: removed and logged
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.thread);
      VThread_InitThread(c.thread, "poll test");
      ASSERT_TRUE(PostMessageA(window, kMessage, 1, 2));
      Poll_LoopTimeout(false, NULL, 0, 1000000);
      EXPECT_EQ(c.leftQueued, PeekMessageA(&msg, window, kMessage, kMessage, PM_REMOVE) != 0);
   }
   DestroyWindow(window);
}

TEST_F(PollWin32Test, MisuseStopsTheProcess)
{
   // The panic path ends the process with exit(-1): Windows reports all bits.
   constexpr int kPanicStatus = -1;
   Counter counter;
   // gtest's regular expressions on Windows know no alternatives: one word.
   struct Case {
      const char *name;
      void (*misuse)(Counter *);
      const char *message;
   } cases[] = {
      {"a class without handles asked to wait",
       [](Counter *) { Poll_LoopTimeout(false, NULL, 3, 1000); }, "ASSERT"},
      {"a lock", [](Counter *c) { Poll_CB_RTime(Counter::Bump, c, 0, false, c); }, "ASSERT"},
      {"a timer outside the main class",
       [](Counter *c) {
          Poll_Callback(0x80000003u, 0, Counter::Bump, c, POLL_REALTIME, 0, NULL);
       },
       "NOT_IMPLEMENTED"},
      {"read and write together",
       [](Counter *c) {
          Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_READ | POLL_FLAG_WRITE, Counter::Bump, c,
                        POLL_DEVICE, 0, NULL);
       },
       "ASSERT"},
      {"a handle that is none",
       [](Counter *c) { Poll_CB_Device(Counter::Bump, c, (void *)(intptr_t)0x7ff0, false); },
       "ASSERT"},
   };
   for (const Case &c : cases) {
      EXPECT_EXIT(c.misuse(&counter), ::testing::ExitedWithCode(kPanicStatus), c.message)
         << c.name;
   }
}

} // namespace
