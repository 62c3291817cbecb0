/*
 * asyncsocketWin32Test.cpp --
 *
 *    Asynchronous sockets on Winsock and the Windows poll loop: a connect
 *    to the loopback listener on Linux that the launcher starts
 *    (TAMRIC_TEST_LISTENER echoes what it gets), a refused connect, and a
 *    listening socket of this process with a connection to it.
 */

#include <ws2tcpip.h>

#include <stdlib.h>
#include <string.h>
#include <string>

#include "asyncsocket.h"
#include "pollWin32Fixture.h"
#include "ssl.h"

namespace {

// What the callbacks leave behind for one end of a connection. Its address is the callbacks' data
// pointer, so it must stay in place until its socket can call back no more. RunUntil waits on
// done, which a test clears before it reuses the same Side for a second wait. The buffer starts
// zeroed and has one byte more than the 5 received, so it reads as a C string.
struct Side {
   AsyncSocket *sock = nullptr;
   AsyncSocket *accepted = nullptr;
   bool connected = false;
   bool received = false;
   bool sent = false;
   int error = 0;
   bool done = false;
   char buf[6] = {};
};

void
OnConnect(AsyncSocket *s, void *data)
{
   Side *side = (Side *)data;
   side->connected = true;
   side->done = true;
}

// Keeps the accepted socket for the test, which reads from it and closes it itself.
void
OnAccept(AsyncSocket *s, void *data)
{
   Side *side = (Side *)data;
   side->accepted = s;
   side->done = true;
}

// Sets done as well, so a failed connect ends the wait and the test can report the error code.
void
OnError(int error, AsyncSocket *s, void *data)
{
   Side *side = (Side *)data;
   side->error = error;
   side->done = true;
}

// Only a delivery of exactly 5 bytes counts as received, but done is set for other lengths too, so
// that a short one fails the expectation instead of the wait.
void
OnReceived(void *buf, int len, AsyncSocket *s, void *data)
{
   Side *side = (Side *)data;
   side->received = len == 5;
   side->done = true;
}

// Leaves done alone: the wait in the first test is for the echo, and the end of the send must not
// cut it short.
void
OnSent(void *buf, int len, AsyncSocket *s, void *data)
{
   ((Side *)data)->sent = true;
}

class AsyncSocketWin32Test : public PollWin32Test {
protected:
   // This static function hides the one of the base class, so the fixture's own setup has to be
   // called by name.
   static void SetUpTestSuite()
   {
      PollWin32Test::SetUpTestSuite();
      SSL_Init(NULL, NULL, NULL);
   }
};

TEST_F(AsyncSocketWin32Test, ConnectSendAndReceiveThroughTheLoop)
{
   const char *address = getenv("TAMRIC_TEST_LISTENER");
   ASSERT_NE(nullptr, address) << "run under tests/support/winTestLauncher --listener";
   std::string text = address;
   size_t colon = text.rfind(':');
   Side side;
   int err = 0;
   side.sock = AsyncSocket_Connect(text.substr(0, colon).c_str(),
                                   (unsigned)atoi(text.c_str() + colon + 1), OnConnect, &side,
                                   NULL, &err);
   ASSERT_NE(nullptr, side.sock) << err;
   AsyncSocket_SetErrorFn(side.sock, OnError, &side);
   ASSERT_TRUE(RunUntil(&side.done));
   ASSERT_TRUE(side.connected) << side.error;

   // Still true from the connect, so without this the next wait could end before the echo came.
   side.done = false;
   char message[] = "hello";
   // The receive is posted before the send, so a buffer is waiting when the echo arrives.
   ASSERT_EQ(ASOCKERR_SUCCESS, AsyncSocket_Recv(side.sock, side.buf, 5, (void *)OnReceived,
                                                &side));
   ASSERT_EQ(ASOCKERR_SUCCESS, AsyncSocket_Send(side.sock, message, 5, OnSent, &side));
   ASSERT_TRUE(RunUntil(&side.done));
   EXPECT_TRUE(side.received);
   EXPECT_TRUE(side.sent);
   EXPECT_STREQ("hello", side.buf);

   // The blocking forms on the same socket.
   char again[] = "again";
   ASSERT_EQ(ASOCKERR_SUCCESS, AsyncSocket_Send(side.sock, again, 5, NULL, NULL));
   ASSERT_EQ(ASOCKERR_SUCCESS, AsyncSocket_Flush(side.sock, 60000));
   char back[6] = {};
   int got = 0;
   ASSERT_EQ(ASOCKERR_SUCCESS, AsyncSocket_RecvBlocking(side.sock, back, 5, &got, 60000));
   EXPECT_EQ(5, got);
   EXPECT_STREQ("again", back);
   EXPECT_EQ(ASOCKERR_SUCCESS, AsyncSocket_Close(side.sock));
}

TEST_F(AsyncSocketWin32Test, ARefusedConnectReachesTheErrorCallback)
{
   // A port of this process that it closed again: nothing listens there.
   SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   // The port stays zero, which lets bind pick a free one; getsockname then tells which.
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ASSERT_EQ(0, bind(probe, (sockaddr *)&addr, sizeof addr));
   int len = sizeof addr;
   ASSERT_EQ(0, getsockname(probe, (sockaddr *)&addr, &len));
   closesocket(probe);

   Side side;
   int err = 0;
   // A refusal may show in two ways: no socket and a code in err, or a socket whose error callback
   // runs later from the loop. Both pass.
   side.sock = AsyncSocket_ConnectIP(INADDR_LOOPBACK, ntohs(addr.sin_port), OnConnect, &side,
                                     NULL, &err);
   if (side.sock == NULL) {
      EXPECT_NE(0, err);   // refused at once
      return;
   }
   AsyncSocket_SetErrorFn(side.sock, OnError, &side);
   ASSERT_TRUE(RunUntil(&side.done));
   EXPECT_FALSE(side.connected);
   EXPECT_EQ(ECONNREFUSED, side.error);
   AsyncSocket_Close(side.sock);
}

TEST_F(AsyncSocketWin32Test, ListenAcceptAndSpeak)
{
   Side server;
   int err = 0;
   // Port 0 leaves the choice to the system, so the real port is read back from the descriptor
   // below.
   server.sock = AsyncSocket_Listen(0, OnAccept, &server, NULL, &err);
   ASSERT_NE(nullptr, server.sock) << err;
   sockaddr_in addr = {};
   int len = sizeof addr;
   ASSERT_EQ(0, getsockname((SOCKET)AsyncSocket_GetFd(server.sock), (sockaddr *)&addr, &len));

   Side client;
   client.sock = AsyncSocket_ConnectIP(INADDR_LOOPBACK, ntohs(addr.sin_port), OnConnect,
                                       &client, NULL, &err);
   ASSERT_NE(nullptr, client.sock) << err;
   // Accept and connect may be reported in either order. The first pass waits for the accept; if
   // the connect came in meanwhile the loop ends, otherwise the second pass waits for it.
   for (int i = 0; i < 2 && !(client.connected && server.accepted != nullptr); i++) {
      Side *waiting = server.accepted == nullptr ? &server : &client;
      ASSERT_TRUE(RunUntil(&waiting->done));
   }
   ASSERT_TRUE(client.connected);
   ASSERT_NE(nullptr, server.accepted);

   // A fresh Side, because done in server is already set by the accept.
   Side reader;
   ASSERT_EQ(ASOCKERR_SUCCESS,
             AsyncSocket_Recv(server.accepted, reader.buf, 5, (void *)OnReceived, &reader));
   char message[] = "howdy";
   ASSERT_EQ(ASOCKERR_SUCCESS, AsyncSocket_Send(client.sock, message, 5, NULL, NULL));
   ASSERT_TRUE(RunUntil(&reader.done));
   EXPECT_TRUE(reader.received);
   EXPECT_STREQ("howdy", reader.buf);

   AsyncSocket_Close(client.sock);
   AsyncSocket_Close(server.accepted);
   AsyncSocket_Close(server.sock);
}

} // namespace
