/*
 * ovlHostWin32Test.cpp --
 *
 *    Overlapped transfers on a pipe: a read that waits for the writer, and
 *    one cancelled under it that starts again; and on a plain secured
 *    socket of a loopback pair, whose waiting read the poll loop finishes.
 */

#include <winsock2.h>
#include <ws2tcpip.h>
#include <gtest/gtest.h>
#include <string>
#include <windows.h>

#include "panic.h"
#include "ovlHost.h"
#include "poll.h"

namespace {

// Exercises the start, wait and finish steps of overlapped transfers, with direction 0 for reads
// and 1 for writes. OvlHostStartIo answers 0 when the transfer is done at once and 1 when it is
// pending; the direction's event then tells when OvlHostFinishIo can collect it. The pipe tests
// wait on that event themselves, while the socket tests let the poll loop watch it and finish the
// transfer from a callback. This bound keeps both kinds of wait from hanging.
const DWORD kGenerousMs = 60 * 1000;

class OvlHostPipeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // The process id keeps test processes that run side by side on separate pipes.
      std::string name = "\\\\.\\pipe\\tamric-ovl-" + std::to_string(GetCurrentProcessId());
      // Only the server end is overlapped, so its reads can stay pending while the client's writes
      // simply block until done.
      server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE, 1, 4096, 4096, 0, NULL);
      ASSERT_NE(INVALID_HANDLE_VALUE, server);
      client = CreateFileA(name.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
      ASSERT_NE(INVALID_HANDLE_VALUE, client);
      ASSERT_TRUE(OvlHost_Init(&ovl, server));
   }
   void TearDown() override
   {
      // Goes before the handles are closed, since `ovl` was set up on `server`.
      OvlHost_Destroy(&ovl);
      CloseHandle(client);
      CloseHandle(server);
   }
   void Send(const char *text)
   {
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(client, text, (DWORD)strlen(text), &written, NULL));
   }
   HANDLE server = INVALID_HANDLE_VALUE, client = INVALID_HANDLE_VALUE;
   OvlHost ovl;
};

TEST_F(OvlHostPipeTest, AReadWaitsForTheWriterAndFinishesOnTheEvent)
{
   char buf[16] = {};
   uint32_t got = 0;
   ASSERT_EQ(1, OvlHostStartIo(&ovl, 0, buf, sizeof buf, &got));
   // Asking before the event is set does not wait; it answers 1 and leaves the read pending.
   EXPECT_EQ(1, OvlHostFinishIo(&ovl, 0, &got));   // nothing there yet
   Send("ready");
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ovl.direction[0].overlapped.hEvent, kGenerousMs));
   EXPECT_EQ(0, OvlHostFinishIo(&ovl, 0, &got));
   EXPECT_EQ(5u, got);
   EXPECT_EQ("ready", std::string(buf, got));
   EXPECT_FALSE(ovl.direction[0].pending);

   // Data already there completes at once, and its event is left unset.
   Send("now");
   EXPECT_EQ(0, OvlHostStartIo(&ovl, 0, buf, sizeof buf, &got));
   EXPECT_EQ(3u, got);
   EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(ovl.direction[0].overlapped.hEvent, 0));
}

TEST_F(OvlHostPipeTest, ACancelledReadStartsAgain)
{
   char buf[16] = {};
   uint32_t got = 0;
   ASSERT_EQ(1, OvlHostStartIo(&ovl, 0, buf, sizeof buf, &got));
   // CancelIo reaches only requests issued by the calling thread, so it must run on the thread
   // that started the read. The cancelled request still completes and sets the event.
   ASSERT_TRUE(CancelIo(server));
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ovl.direction[0].overlapped.hEvent, kGenerousMs));
   // The finish call finds the cancellation and issues the read again into the same `buf`, which
   // must therefore stay valid.
   EXPECT_EQ(1, OvlHostFinishIo(&ovl, 0, &got));   // restarted, pending again
   EXPECT_TRUE(ovl.direction[0].pending);
   Send("again");
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ovl.direction[0].overlapped.hEvent, kGenerousMs));
   EXPECT_EQ(0, OvlHostFinishIo(&ovl, 0, &got));
   EXPECT_EQ("again", std::string(buf, got));
}

/* A loopback TCP pair: `ours` non-blocking under a plain secured socket. */
class OvlHostSocketTest : public ::testing::Test {
protected:
   static void SetUpTestSuite()
   {
      WSADATA data;
      WSAStartup(MAKEWORD(2, 2), &data);
      // The poll state belongs to the process, so it is set up only if nothing did so before.
      if (CommonState_Get() == NULL) {
         CommonState_Init();
         Poll_Init(false);
      }
   }
   void SetUp() override
   {
      SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in addr = {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int len = sizeof addr;
      ASSERT_EQ(0, bind(listener, (sockaddr *)&addr, sizeof addr));
      ASSERT_EQ(0, listen(listener, 1));
      // Binding to port 0 lets the system choose a free port; the chosen one is read back here for
      // the connect.
      ASSERT_EQ(0, getsockname(listener, (sockaddr *)&addr, &len));
      theirs = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      // The listen queue completes the connection before accept is called, so one thread can play
      // both sides.
      ASSERT_EQ(0, connect(theirs, (sockaddr *)&addr, sizeof addr));
      ours = accept(listener, NULL, NULL);
      closesocket(listener);
      ASSERT_NE(INVALID_SOCKET, ours);
      sock = SSL_New((int)ours, false);
      ASSERT_TRUE(OvlHost_InitSocket(&ovl, sock));   // also makes it non-blocking
   }
   void TearDown() override
   {
      OvlHost_Destroy(&ovl);
      SSL_Shutdown(sock);
      closesocket(ours);
      // A test may have closed the peer already and marked it INVALID_SOCKET.
      if (theirs != INVALID_SOCKET) {
         closesocket(theirs);
      }
   }
   /* Runs the poll loop until the read event has fired and its transfer
    * ended, within a generous bound. */
   int FinishThroughThePollLoop(uint32_t *got)
   {
      // Lives on this function's stack and is reached by both callbacks through their data
      // pointer. `status` stays -1 if the event never fires.
      struct Run {
         OvlHost *ovl;
         uint32_t *got;
         int status = -1;
         bool done = false;
      } run{&ovl, got};
      auto fired = [](void *data) {
         Run *r = (Run *)data;
         r->status = OvlHostFinishIo(r->ovl, 0, r->got);
         if (r->status != 1) {
            r->done = true;
         } else {
            // Still pending after the event, so the callback registers itself again and the loop
            // goes on.
            Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_READ, Fired, r, POLL_DEVICE,
                          (intptr_t)r->ovl->direction[0].overlapped.hEvent, NULL);
         }
      };
      Fired = fired;
      auto bound = [](void *data) { ((Run *)data)->done = true; };
      Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_READ, Fired, &run, POLL_DEVICE,
                    (intptr_t)ovl.direction[0].overlapped.hEvent, NULL);
      // The delay is in microseconds: 60,000 ms times 1000 is one minute. When it runs out, `done`
      // ends the loop and the caller's status check fails.
      Poll_CB_RTime(bound, &run, kGenerousMs * 1000LL, false, NULL);
      Poll_LoopTimeout(true, &run.done, 0, 1000000);
      // Both callbacks must be gone before returning, or a late one would write into the dead
      // `run`.
      Poll_CB_RTimeRemove(bound, &run, false);
      Poll_CallbackRemove(POLL_CLASS_MAIN, POLL_FLAG_READ, Fired, &run, POLL_DEVICE);
      return run.status;
   }
   // Static so that the lambda can name itself without a capture; with a capture it would not
   // convert to a plain function pointer.
   static inline PollerFunction Fired;
   SOCKET ours = INVALID_SOCKET, theirs = INVALID_SOCKET;
   SSLSock sock = NULL;
   OvlHost ovl;
};

TEST_F(OvlHostSocketTest, AWaitingReadEndsWhenThePollLoopFiresItsEvent)
{
   char buf[16] = {};
   uint32_t got = 0;
   ASSERT_EQ(1, OvlHostStartIo(&ovl, 0, buf, sizeof buf, &got));
   EXPECT_TRUE(ovl.direction[0].pending);
   ASSERT_EQ(5, send(theirs, "ready", 5, 0));
   EXPECT_EQ(0, FinishThroughThePollLoop(&got));
   EXPECT_EQ("ready", std::string(buf, got));
   EXPECT_FALSE(ovl.direction[0].pending);

   // Writes go straight out; the peer's close ends the next read with 4.
   EXPECT_EQ(0, OvlHostStartIo(&ovl, 1, (void *)"back", 4, &got));
   EXPECT_EQ(4u, got);
   char echo[8];
   EXPECT_EQ(4, recv(theirs, echo, sizeof echo, 0));
   // The read has to be pending before the peer closes, so that the close is what sets its event.
   ASSERT_EQ(1, OvlHostStartIo(&ovl, 0, buf, sizeof buf, &got));
   closesocket(theirs);
   // Keeps TearDown from closing the same socket twice.
   theirs = INVALID_SOCKET;
   EXPECT_EQ(4, FinishThroughThePollLoop(&got));
}

} // namespace
