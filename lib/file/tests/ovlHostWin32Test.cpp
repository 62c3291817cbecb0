/*
 * ovlHostWin32Test.cpp --
 *
 *    Overlapped transfers on a pipe: a read that waits for the writer, and
 *    one cancelled under it that starts again.
 */

#include <gtest/gtest.h>
#include <string>
#include <windows.h>

#include "ovlHost.h"

namespace {

const DWORD kGenerousMs = 60 * 1000;

class OvlHostPipeTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      std::string name = "\\\\.\\pipe\\tamric-ovl-" + std::to_string(GetCurrentProcessId());
      server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                PIPE_TYPE_BYTE, 1, 4096, 4096, 0, NULL);
      ASSERT_NE(INVALID_HANDLE_VALUE, server);
      client = CreateFileA(name.c_str(), GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
      ASSERT_NE(INVALID_HANDLE_VALUE, client);
      ASSERT_TRUE(OvlHost_Init(&ovl, server));
   }
   void TearDown() override
   {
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
   ASSERT_TRUE(CancelIo(server));
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ovl.direction[0].overlapped.hEvent, kGenerousMs));
   EXPECT_EQ(1, OvlHostFinishIo(&ovl, 0, &got));   // restarted, pending again
   EXPECT_TRUE(ovl.direction[0].pending);
   Send("again");
   ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ovl.direction[0].overlapped.hEvent, kGenerousMs));
   EXPECT_EQ(0, OvlHostFinishIo(&ovl, 0, &got));
   EXPECT_EQ("again", std::string(buf, got));
}

} // namespace
