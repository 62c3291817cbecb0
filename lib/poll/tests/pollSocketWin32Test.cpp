/*
 * pollSocketWin32Test.cpp --
 *
 *    Sockets in the Windows poll loop, against the loopback listener on
 *    Linux that the test launcher starts (TAMRIC_TEST_LISTENER): it echoes
 *    what it gets and closes a connection that sends "close".
 */

#include <ws2tcpip.h>

#include <stdlib.h>
#include <string.h>
#include <string>

#include "pollWin32Fixture.h"

namespace {

constexpr int kSocketRead = POLL_FLAG_SOCKET | POLL_FLAG_READ | POLL_FLAG_PERIODIC;
constexpr int kSocketWrite = POLL_FLAG_SOCKET | POLL_FLAG_WRITE | POLL_FLAG_PERIODIC;

SOCKET
ConnectToListener(void)
{
   return ConnectFromEnv("TAMRIC_TEST_LISTENER",
                         "run under tests/support/winTestLauncher --listener");
}

struct SocketSide {
   SOCKET socket = INVALID_SOCKET;
   int reads = 0, writes = 0, eofs = 0, pass = 0, eofPass = -1, lastWritePass = -1;
   bool done = false;
   std::string received;
   static void Read(void *data)
   {
      SocketSide *s = (SocketSide *)data;
      s->reads++;
      char buf[256];
      int n = recv(s->socket, buf, sizeof buf, 0);
      if (n > 0) {
         s->received.append(buf, (size_t)n);
      } else if (n == 0) {
         s->eofs++;
         s->eofPass = s->pass;
         s->done = true;
      }
      if (s->received == "ping") {
         s->done = true;
      }
   }
   static void Write(void *data)
   {
      SocketSide *s = (SocketSide *)data;
      s->writes++;
      s->lastWritePass = s->pass;
   }
};

class PollSocketWin32Test : public PollWin32Test {
protected:
   // Passes until `side.done`, counting them so that callbacks know which
   // pass they ran in.
   bool Pump(SocketSide &side)
   {
      for (int i = 0; i < 1000 && !side.done; i++) {
         side.pass++;
         Poll_LoopTimeout(false, NULL, 0, 1000000);
      }
      return side.done;
   }
};

TEST_F(PollSocketWin32Test, ReadAndWriteShareOneSlotAndEcho)
{
   SocketSide side;
   side.socket = ConnectToListener();
   ASSERT_NE(INVALID_SOCKET, side.socket);
   ASSERT_EQ(POLL_OK, Poll_Callback(POLL_CLASS_MAIN, kSocketWrite, SocketSide::Write, &side,
                                    POLL_DEVICE, (intptr_t)side.socket, NULL));
   ASSERT_EQ(POLL_OK, Poll_Callback(POLL_CLASS_MAIN, kSocketRead, SocketSide::Read, &side,
                                    POLL_DEVICE, (intptr_t)side.socket, NULL));
   ASSERT_EQ(4, send(side.socket, "ping", 4, 0));
   EXPECT_TRUE(Pump(side));
   EXPECT_EQ("ping", side.received);
   EXPECT_GE(side.writes, 1);   // the first FD_WRITE after the selection

   // Removing the read side keeps the write side registered, then the last.
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CLASS_MAIN, kSocketRead, SocketSide::Read, &side,
                                   POLL_DEVICE));
   EXPECT_FALSE(Poll_CallbackRemove(POLL_CLASS_MAIN, kSocketRead, SocketSide::Read, &side,
                                    POLL_DEVICE));
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CLASS_MAIN, kSocketWrite, SocketSide::Write, &side,
                                   POLL_DEVICE));
   // The selection is cleared: the socket can be made blocking again.
   u_long blocking = 0;
   EXPECT_EQ(0, ioctlsocket(side.socket, FIONBIO, &blocking));
   closesocket(side.socket);
}

TEST_F(PollSocketWin32Test, APeerClosingFiresBothSidesOnce)
{
   SocketSide side;
   side.socket = ConnectToListener();
   ASSERT_NE(INVALID_SOCKET, side.socket);
   ASSERT_EQ(POLL_OK, Poll_Callback(POLL_CLASS_MAIN, kSocketRead, SocketSide::Read, &side,
                                    POLL_DEVICE, (intptr_t)side.socket, NULL));
   ASSERT_EQ(POLL_OK, Poll_Callback(POLL_CLASS_MAIN, kSocketWrite, SocketSide::Write, &side,
                                    POLL_DEVICE, (intptr_t)side.socket, NULL));
   ASSERT_EQ(5, send(side.socket, "close", 5, 0));
   ASSERT_TRUE(Pump(side));
   EXPECT_EQ(1, side.eofs);
   EXPECT_EQ(side.eofPass, side.lastWritePass);   // the close fired the write side too
   // Nothing more comes of the closed connection.
   int writes = side.writes;
   for (int i = 0; i < 3; i++) {
      Poll_LoopTimeout(false, NULL, 0, 0);
   }
   EXPECT_EQ(writes, side.writes);
   EXPECT_EQ(1, side.eofs);
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CLASS_MAIN, kSocketRead, SocketSide::Read, &side,
                                   POLL_DEVICE));
   EXPECT_TRUE(Poll_CallbackRemove(POLL_CLASS_MAIN, kSocketWrite, SocketSide::Write, &side,
                                   POLL_DEVICE));
   closesocket(side.socket);
}

} // namespace
