/*
 * pollWin32Fixture.h --
 *
 *    The poll state of a test program: created once per process (as the
 *    library entry does) and emptied around every test.  Waits are bounded
 *    by a generous guard timer that ends the loop and fails the test,
 *    never by the test's speed.
 */
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include "panic.h"
#include "poll.h"
#include "vthread.h"

class PollWin32Test : public ::testing::Test {
protected:
   static constexpr int64_t kGuardUs = 60 * 1000000LL;

   static void SetUpTestSuite()
   {
      static bool ready = false;
      if (!ready) {
         CommonState_Init();
         Poll_Init(false);
         WSADATA data;
         ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
         ready = true;
      }
   }
   void SetUp() override
   {
      VThread_InitThread(0, "poll test");
      Poll_Reset();
   }
   void TearDown() override { Poll_Reset(); }

   /* Runs class-0 passes until *done or the guard fires; false on the guard. */
   bool RunUntil(bool *done)
   {
      guardFired = false;
      guardDone = done;
      Poll_CB_RTime(Guard, this, kGuardUs, false, NULL);
      Poll_LoopTimeout(true, done, 0, 1000000);
      Poll_CB_RTimeRemove(Guard, this, false);
      return !guardFired;
   }

   static void OnePass(int pollClass = 0) { Poll_LoopTimeout(false, NULL, pollClass, 0); }

private:
   static void Guard(void *data)
   {
      PollWin32Test *self = (PollWin32Test *)data;
      self->guardFired = true;
      *self->guardDone = true;
   }
   bool guardFired = false;
   bool *guardDone = nullptr;
};

/* Counts its calls. */
struct Counter {
   int calls = 0;
   static void Bump(void *data) { ((Counter *)data)->calls++; }
};
