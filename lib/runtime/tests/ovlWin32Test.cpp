/*
 * ovlWin32Test.cpp --
 *
 *    The overlapped layer on Windows: a round trip on a named pipe opened
 *    for overlapped I/O, each direction finishing on its own event, the
 *    other end's close read as the end of the stream, and a read still
 *    under way when the handle is destroyed; and on a loopback socket, a
 *    write that waits for room with no read under way, woken by the event
 *    its direction gives.
 */

#include <winsock2.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

#include "ovl.h"

namespace {

const DWORD kGenerousMs = 60 * 1000;

HANDLE
EventOf(Ovl *ovl, OvlDirection dir)
{
   int fd = -1;
   EXPECT_EQ(OVL_STATUS_SUCCESS, Ovl_GetFd(ovl, dir, &fd));
   return (HANDLE)(intptr_t)fd;
}

class OvlPipeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      ASSERT_TRUE(Ovl_Init());
      std::string name = "\\\\.\\pipe\\tamric-ovl-layer-" + std::to_string(GetCurrentProcessId());
      HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_BYTE, 1, 4096, 4096, 0, NULL);
      ASSERT_NE(INVALID_HANDLE_VALUE, server);
      client = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0,
                           NULL);
      ASSERT_NE(INVALID_HANDLE_VALUE, client);
      ASSERT_EQ(OVL_STATUS_SUCCESS, Ovl_Create(server, OVL_KIND_FD, &ovl));
   }
   void TearDown() override
   {
      if (ovl != NULL) {
         Ovl_Destroy(ovl);   // closes the server's end
      }
      if (client != INVALID_HANDLE_VALUE) {
         CloseHandle(client);
      }
      Ovl_Exit();
   }
   void Send(const char *text)
   {
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(client, text, (DWORD)strlen(text), &written, NULL));
   }
   HANDLE client = INVALID_HANDLE_VALUE;
   Ovl *ovl = NULL;
};

TEST_F(OvlPipeTest, ARoundTripFinishesEachDirectionOnItsOwnEvent)
{
   HANDLE readEvent = EventOf(ovl, OVL_READ), writeEvent = EventOf(ovl, OVL_WRITE);
   ASSERT_NE(readEvent, writeEvent);

   char buf[16] = {};
   uint32_t got = 0;
   ASSERT_EQ(OVL_STATUS_PENDING, Ovl_StartIo(ovl, OVL_READ, buf, sizeof buf, &got));
   EXPECT_TRUE(Ovl_IsPending(ovl, OVL_READ));
   EXPECT_FALSE(Ovl_IsPending(ovl, OVL_WRITE));
   Send("ready");
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(readEvent, kGenerousMs));
   ASSERT_EQ(OVL_STATUS_SUCCESS, Ovl_CompleteIo(ovl, OVL_READ, &got));
   EXPECT_EQ("ready", std::string(buf, got));
   EXPECT_FALSE(Ovl_IsPending(ovl, OVL_READ));
   EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(readEvent, 0)) << "taken, so told once";

   uint32_t sent = 0;
   OvlStatus status = Ovl_StartIo(ovl, OVL_WRITE, (void *)"back", 4, &sent);
   if (status == OVL_STATUS_PENDING) {
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(writeEvent, kGenerousMs));
      status = Ovl_CompleteIo(ovl, OVL_WRITE, &sent);
   }
   ASSERT_EQ(OVL_STATUS_SUCCESS, status);
   EXPECT_EQ(4u, sent);
   char echo[8];
   DWORD n = 0;
   ASSERT_TRUE(ReadFile(client, echo, sizeof echo, &n, NULL));
   EXPECT_EQ("back", std::string(echo, n));

   // The other end's close ends the stream, as a socket's would.
   ASSERT_EQ(OVL_STATUS_PENDING, Ovl_StartIo(ovl, OVL_READ, buf, sizeof buf, &got));
   CloseHandle(client);
   client = INVALID_HANDLE_VALUE;
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(readEvent, kGenerousMs));
   EXPECT_EQ(OVL_STATUS_EOF, Ovl_CompleteIo(ovl, OVL_READ, &got));
}

TEST_F(OvlPipeTest, DestroyingWithAReadUnderWayCancelsIt)
{
   std::vector<char> buf(16, 'x');
   uint32_t got = 0;
   ASSERT_EQ(OVL_STATUS_PENDING, Ovl_StartIo(ovl, OVL_READ, buf.data(), buf.size(), &got));
   Ovl_Destroy(ovl);
   ovl = NULL;
   // Nothing reads any more, and the buffer was left alone.
   DWORD written = 0;
   EXPECT_FALSE(WriteFile(client, "late", 4, &written, NULL));
   EXPECT_EQ(std::string(16, 'x'), std::string(buf.data(), buf.size()));
}

TEST(OvlSocketTest, AWriteWaitingForRoomIsWokenWithNoReadUnderWay)
{
   WSADATA data;
   ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
   SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   int len = sizeof addr;
   ASSERT_EQ(0, bind(listener, (sockaddr *)&addr, sizeof addr));
   ASSERT_EQ(0, listen(listener, 1));
   ASSERT_EQ(0, getsockname(listener, (sockaddr *)&addr, &len));
   SOCKET theirs = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   ASSERT_EQ(0, connect(theirs, (sockaddr *)&addr, sizeof addr));
   SOCKET ours = accept(listener, NULL, NULL);
   closesocket(listener);
   ASSERT_NE(INVALID_SOCKET, ours);
   DWORD bound = kGenerousMs;
   setsockopt(theirs, SOL_SOCKET, SO_RCVTIMEO, (const char *)&bound, sizeof bound);

   ASSERT_TRUE(Ovl_Init());
   Ovl *ovl = NULL;
   ASSERT_EQ(OVL_STATUS_SUCCESS, Ovl_Create((void *)(intptr_t)ours, OVL_KIND_FD, &ovl));
   HANDLE event = EventOf(ovl, OVL_WRITE);
   EXPECT_EQ(event, EventOf(ovl, OVL_READ)) << "both directions wait on the socket";

   // Fill the connection until a write must wait.
   std::vector<char> chunk(65536, 'r');
   size_t sent = 0;
   uint32_t count = 0;
   OvlStatus status = OVL_STATUS_SUCCESS;
   for (int i = 0; i < 4096 && status == OVL_STATUS_SUCCESS; i++) {
      status = Ovl_StartIo(ovl, OVL_WRITE, chunk.data(), chunk.size(), &count);
      sent += count;
   }
   ASSERT_EQ(OVL_STATUS_PENDING, status) << "the connection took " << sent << " bytes";

   // The peer takes what was sent; the socket's event wakes the writer.
   std::vector<char> sink(65536);
   size_t taken = 0;
   while (taken < sent) {
      int n = recv(theirs, sink.data(), (int)sink.size(), 0);
      ASSERT_GT(n, 0);
      taken += n;
   }
   status = OVL_STATUS_PENDING;
   for (int tries = 0; tries < 100 && status == OVL_STATUS_PENDING; tries++) {
      ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, kGenerousMs));
      status = Ovl_CompleteIo(ovl, OVL_WRITE, &count);
   }
   ASSERT_EQ(OVL_STATUS_SUCCESS, status);
   EXPECT_GT(count, 0u);
   EXPECT_FALSE(Ovl_IsPending(ovl, OVL_WRITE));

   // Destroying closes the socket: the peer reads the rest, then the end.
   Ovl_Destroy(ovl);
   size_t rest = 0;
   int n;
   while ((n = recv(theirs, sink.data(), (int)sink.size(), 0)) > 0) {
      rest += n;
   }
   EXPECT_EQ(0, n);
   EXPECT_EQ(count, rest);
   closesocket(theirs);
   Ovl_Exit();
}

} // namespace
