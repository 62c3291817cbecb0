/*
 * Remote devices end to end over loopback: the stand-in host publisher's
 * "remoteDevice" service plays the machine's side (open, one request, close)
 * and records the replies, which must carry the image's bytes; a host that
 * dies mid-session ends the session and frees the device.
 */

#include <dirent.h>
#include <glib.h>

#include "aiomgr.h"
#include "asyncsocket.h"
#include "fileBytes.h"
#include "panic.h"
#include "poll.h"
#include "vmclientTestEnv.h"

namespace {

using vmctest::ClientEnv;
using vmctest::HostArgs;
using vmctest::HostPublisher;

std::string gLog;

// Installed as the logV hook. Text is appended as it comes, and a single message is cut at 1023
// characters.
void
RecordLog(const char *fmt, va_list args)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

// Two lower-case digits per byte, high half first, so 0xC5 becomes "c5"; this has to match how the
// host writes its data field.
std::string
Hex(const std::vector<uint8_t> &bytes)
{
   static const char digits[] = "0123456789abcdef";
   std::string s;
   for (uint8_t b : bytes) {
      s.push_back(digits[b >> 4]);
      s.push_back(digits[b & 15]);
   }
   return s;
}

// Adds to ClientEnv a recorded log, the asynchronous I/O and socket layers, and two image files
// with known contents.
class RemoteDeviceEnd : public ClientEnv {
protected:
   void SetUp() override {
      ClientEnv::SetUp();
      RuntimeHooks hooks;
      memset(&hooks, 0, sizeof hooks);
      // The preference functions are given again along with the log hook, so that clear-text login
      // stays allowed after this second install.
      hooks.prefGetBool = vmctest::PrefBool;
      hooks.prefGetLong = vmctest::PrefLong;
      hooks.logV = RecordLog;
      RuntimeHooks_Install(&hooks);
      gLog.clear();
      // The common state lasts for the whole process, so a later test finds it already set up.
      if (CommonState_Get() == NULL) {
         CommonState_Init();
      }
      Poll_InitGtk(NULL);
      ASSERT_TRUE(AIOMgr_Init());
      ASSERT_EQ(AsyncSocket_Init(), 0);
      // Writing to a socket whose host has been killed would otherwise end the test process by
      // signal.
      signal(SIGPIPE, SIG_IGN);

      mIso = mRecordDir + "/disc.iso";
      std::vector<uint8_t> iso(8 * 2048);
      for (size_t i = 0; i < iso.size(); i++) {
         // The value depends on the sector as well as the position, so a read from the wrong place
         // shows. Byte 2048, the first of sector 1, is 0xC0 + 1 + 4 = 0xC5.
         iso[i] = (uint8_t)(0xC0 + i / 2048 + i % 7);
      }
      ASSERT_TRUE(WriteFileBytes(mIso, iso));
      mFloppy = mRecordDir + "/boot.img";
      std::vector<uint8_t> floppy(1474560);
      for (size_t i = 0; i < floppy.size(); i++) {
         // Same idea in blocks of 512: byte 512 is 7 + 2 = 9. Larger sums wrap to one byte.
         floppy[i] = (uint8_t)(i / 512 * 7 + i % 5);
      }
      ASSERT_TRUE(WriteFileBytes(mFloppy, floppy));
   }
   void TearDown() override {
      Poll_ExitGtk();
      AIOMgr_Exit();
      // The images must go before the base class removes the directory, as rmdir takes an empty
      // one only.
      unlink(mIso.c_str());
      unlink(mFloppy.c_str());
      ClientEnv::TearDown();
   }

   /* Both loops: the client's database and the session's sockets. */
   template <typename P> bool RunBoth(P pred, int ms = 10000) {
      // The bound is a number of rounds, 1000 by default, not a measured time.
      for (int i = 0; i < ms / 10; i++) {
         if (pred()) {
            return true;
         }
         VmdbPollPlain_RunOnce(vmctest::gPoll, 5);
         // Does not block, and stops after 20 dispatches so that a busy socket cannot starve the
         // client's loop.
         for (int j = 0; j < 20 && g_main_context_iteration(NULL, FALSE); j++) {
         }
      }
      return pred();
   }

   bool Recorded(const std::string &prefix) {
      // The record is read afresh on each call, because another process is adding to it.
      for (const std::string &l : Records()) {
         if (l.compare(0, prefix.size(), prefix) == 0) {
            return true;
         }
      }
      return false;
   }

   /* Whether this process still holds a descriptor on `path`. */
   static bool HeldOpen(const std::string &path) {
      DIR *d = opendir("/proc/self/fd");
      bool held = false;
      for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
         char target[4096];
         std::string link = std::string("/proc/self/fd/") + e->d_name;
         // The link text has no terminator, hence the explicit length below. Entries that are not
         // links, such as "..", fail here and are passed over.
         ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
         if (n > 0 && std::string(target, (size_t)n) == path) {
            held = true;
         }
      }
      if (d != nullptr) {
         closedir(d);
      }
      return held;
   }

   std::string mIso, mFloppy;
};

TEST_F(RemoteDeviceEnd, TheMachineReadsTheImagesThroughTheRemoteDeviceService)
{
   HostPublisher pub(HostArgs());
   MakeClient();
   char cnx[VMDB_PATH_SIZE];
   ASSERT_EQ(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", cnx), 0);
   ASSERT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0);

   std::vector<uint8_t> iso = ReadFileBytes(mIso);
   std::vector<uint8_t> floppy = ReadFileBytes(mFloppy);
   struct Case {
      const char *name;
      std::string desc;
      // Expected reply length with the block itself included: 2352 for the CD image, 624 for the
      // floppy. The data is the second block of each image, 2048 or 512 bytes.
      size_t length;
      std::vector<uint8_t> data;
   } cases[] = {
      {"ide1:0", "type=cdromImage; path=" + mIso, 304 + 2048,
       std::vector<uint8_t>(iso.begin() + 2048, iso.begin() + 4096)},
      {"floppy0", "type=floppy; fileType=file; drive=0; path=" + mFloppy, 112 + 512,
       std::vector<uint8_t>(floppy.begin() + 512, floppy.begin() + 1024)},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Both traces start empty for each device, or the first one's disconnect would satisfy the
      // waits of the second.
      unlink(mRecord.c_str());
      gLog.clear();
      char *err = nullptr;
      ASSERT_EQ(VMClient_OpenRemoteDevice(mClient, "/vm/#a1/", c.name, c.desc.c_str(), &err), 0)
         << (err != nullptr ? err : "");
      ASSERT_TRUE(RunBoth([&] { return gLog.find("RemoteDeviceDisconnect") != std::string::npos; }))
         << gLog;
      // The machine closed the session once it had its reply.
      EXPECT_NE(gLog.find("RemoteDeviceDisconnect 1:0\n"), std::string::npos) << gLog;
      // The host writes its record in its own process, so the client's log line does not prove
      // that this one is there yet.
      ASSERT_TRUE(RunBoth([&] { return Recorded("remoteDevice closed"); }));
      std::string reply = "remoteDevice reply type=3 length=" + std::to_string(c.length) +
                          " data=" + Hex(c.data);
      EXPECT_TRUE(Recorded(reply)) << vmctest::ReadFile(mRecord).substr(0, 400);
      EXPECT_TRUE(Recorded(std::string("remoteDevice open ") + c.name));
   }

   // A description naming no usable device: refused, nothing left open.
   char *err = nullptr;
   EXPECT_EQ(VMClient_OpenRemoteDevice(mClient, "/vm/#a1/", "floppy1",
                                       "type=floppy; fileType=Image; path=/nonexistent", &err),
             VMDB_E_INVALID_ARG);
   ASSERT_NE(err, nullptr);
   EXPECT_STREQ(VMClient_GetLastError(mClient), err);
   free(err);
}

TEST_F(RemoteDeviceEnd, AHostThatDiesEndsTheSessionAndFreesTheDevice)
{
   HostPublisher pub(HostArgs());
   MakeClient();
   char cnx[VMDB_PATH_SIZE];
   ASSERT_EQ(VMClient_ConnectHost(mClient, pub.Address().c_str(), "root", "secret", cnx), 0);
   ASSERT_EQ(VMClient_MountHost(mClient, cnx, "/host2/#1/"), 0);
   ASSERT_EQ(VMClient_OpenRemoteVM(mClient, cnx, "/vm/#a1/"), 0);
   unlink(mRecord.c_str());

   char *err = nullptr;
   std::string desc = "type=floppy; fileType=file; path=" + mFloppy;
   ASSERT_EQ(VMClient_OpenRemoteDevice(mClient, "/vm/#a1/", "hold0", desc.c_str(), &err), 0)
      << (err != nullptr ? err : "");
   // The host must have taken the session before it is killed, or the test would cover a failed
   // opening instead.
   ASSERT_TRUE(RunBoth([&] { return Recorded("remoteDevice open hold0"); }));
   // Shows that HeldOpen can see the image, which gives the opposite check at the end its meaning.
   EXPECT_TRUE(HeldOpen(mFloppy));

   pub.Kill();
   ASSERT_TRUE(RunBoth([&] { return gLog.find("RemoteDeviceDisconnect") != std::string::npos; }))
      << gLog;
   // A lost host is logged with 2, where the machine's own close gives 1:0. What follows the colon
   // is left open.
   EXPECT_NE(gLog.find("RemoteDeviceDisconnect 2:"), std::string::npos) << gLog;
   // Checked without another turn of the loops: the image must be closed by the time the
   // disconnect is seen.
   EXPECT_FALSE(HeldOpen(mFloppy));
}

} // namespace
