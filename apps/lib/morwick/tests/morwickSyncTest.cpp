/*
 * Checks that a sync event holds at most one pending signal, which a wait uses up, and that a
 * thread whose body polls its stop request ends when its starter asks it to stop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "morwick/morwickSync.h"

namespace {

TEST(SyncEvent, SignalsCoalesceAndWakeWaiters)
{
   SyncEvent event;
   ASSERT_TRUE(SyncEvent_Init(&event));
   SyncEvent_Signal(&event);
   SyncEvent_Signal(&event);
   EXPECT_TRUE(SyncEvent_TryWait(&event));
   EXPECT_FALSE(SyncEvent_TryWait(&event));

   SyncEvent_Signal(&event);
   EXPECT_TRUE(SyncEvent_Wait(&event)); /* signalled before: at once */

   // The signal may come before or after the wait begins. The wait returns true in both orders, so
   // no timing is needed.
   std::thread signaller([&] { SyncEvent_Signal(&event); });
   EXPECT_TRUE(SyncEvent_Wait(&event));
   signaller.join();
   SyncEvent_Destroy(&event);
   EXPECT_EQ(SyncEvent_GetHandle(&event), -1);
}

TEST(MorwickThread, StopsCooperatively)
{
   MorwickThread *thread = MorwickThread_Start(
      [](MorwickThread *self) {
         while (!MorwickThread_ShouldStop(self)) {
            std::this_thread::yield();
         }
      },
      nullptr);
   ASSERT_NE(thread, nullptr);
   EXPECT_FALSE(MorwickThread_IsCurrent(thread));
   EXPECT_FALSE(MorwickThread_IsCurrent(nullptr));
   MorwickThread_Stop(thread);
}

} // namespace
