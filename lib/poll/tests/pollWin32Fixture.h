/*
 * pollWin32Fixture.h --
 *
 *    The poll state of a test program: created once per process (as the
 *    library entry does) and emptied around every test.  Waits are bounded
 *    by a generous guard timer that ends the loop and fails the test,
 *    never by the test's speed.  ConnectFromEnv reaches the peer whose
 *    address ("host:port") the test launcher puts in a variable.
 */
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <stdlib.h>

#include <string>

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

/* A socket connected to the address in `variable`; INVALID_SOCKET (and a
 * failure, `missing` when the variable is not set) when not. */
inline SOCKET
ConnectFromEnv(const char *variable, const std::string &missing)
{
   const char *address = getenv(variable);
   if (address == NULL) {
      ADD_FAILURE() << missing;
      return INVALID_SOCKET;
   }
   std::string text = address;
   size_t colon = text.rfind(':');
   sockaddr_in peer = {};
   peer.sin_family = AF_INET;
   peer.sin_port = htons((u_short)atoi(text.c_str() + colon + 1));
   inet_pton(AF_INET, text.substr(0, colon).c_str(), &peer.sin_addr);
   SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   if (connect(s, (sockaddr *)&peer, sizeof peer) != 0) {
      ADD_FAILURE() << "connect: " << WSAGetLastError();
      closesocket(s);
      return INVALID_SOCKET;
   }
   return s;
}
