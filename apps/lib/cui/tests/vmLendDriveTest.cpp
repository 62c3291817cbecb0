/*
 * A client CD-ROM drive of this machine lent to a running machine of the
 * fixture publisher, which plays the machine's side of the remote-device
 * service behind a login of its own: the toggle's request, then, once the
 * process has done it, the connection's login on the service.  The drive
 * is a loop block device below /dev, set up for the test (it needs root);
 * a loop device is no CD-ROM drive, so the service is reached and the
 * drive refused by the CD-ROM library, which the console reports.
 */

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "cui/vm.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"
#include "standinControl.h"
#include "vmPeerDump.h"
#include "vmdbLayout/cnx.h"

namespace {

const char kRoot[] = "/vm/#ld/";
const char kSecret[] = "lend-secret";

std::string gLog;

void
RecordLog(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

/* The first line `command` prints, without its line end ("" on failure). */
std::string
FirstLine(const std::string &command)
{
   FILE *f = popen(command.c_str(), "r");
   if (f == nullptr) {
      return "";
   }
   char buf[256] = "";
   if (fgets(buf, sizeof buf, f) == nullptr) {
      buf[0] = '\0';
   }
   int rc = pclose(f);
   std::string line = buf;
   while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.pop_back();
   }
   return rc == 0 ? line : "";
}

class VMLendDriveTest : public remotehost::PublisherHostTest {
protected:
   cuitest::RecordingDlgMgr dlgs;
   cui::Host *host = nullptr;
   std::unique_ptr<cui::VM> vm;
   std::string record, loop;

   void SetUp() override
   {
      PublisherHostTest::SetUp();
      /* A small file behind a free loop device. */
      const std::string backing = home / "drive.img";
      std::ofstream(backing, std::ios::binary) << std::string(64 * 2048, '\x5a');
      loop = FirstLine("losetup --find --show '" + backing + "' 2>/dev/null");
      struct stat st;
      if (loop.compare(0, 5, "/dev/") != 0 || stat(loop.c_str(), &st) != 0 ||
          !S_ISBLK(st.st_mode)) {
         loop.clear();
         GTEST_SKIP() << "no loop block device can be set up here (it needs root and "
                         "losetup)";
      }
      record = home / "lend-record";
      setenv("TAMRIC_STANDIN_RECORD", record.c_str(), 1);
      remotehost::Outcome out;
      const std::string address = StartPublisher(
         "linuxHost.fixture", true,
         {"--fixture", std::string(CUI_FIXTURE_DIR "/lendMachine.fixture"), "--user",
          standintest::kUser, "--password", kSecret});
      ASSERT_TRUE(Connect(address, kSecret, &out));
      host = out.host;
      ASSERT_NE(nullptr, host) << out.text;
      bool mounted = false, failed = false;
      host->GetConnection()->MountVMPaths(kRoot, [&] { mounted = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return mounted || failed; }));
      ASSERT_TRUE(mounted);
      ASSERT_TRUE(Set("ruk/cfgState/val/dev/#d1/class/ideDev/subclass/cdrom/hostif/device/hostdev",
                      loop));
      vm = std::make_unique<cui::VM>(appCtx(), kRoot, &dlgs, host);
      RuntimeHooks hooks = *RuntimeHooks_Get();
      hooks.logV = RecordLog;
      Hook(hooks);
      gLog.clear();
   }
   void TearDown() override
   {
      vm.reset();
      PublisherHostTest::TearDown();
      unsetenv("TAMRIC_STANDIN_RECORD");
      if (!loop.empty()) {
         FirstLine("losetup -d '" + loop + "'");
      }
   }

   /* A value of the machine, written on the publisher, once the console has it. */
   bool Set(const std::string &node, const std::string &value)
   {
      const std::string full = kRoot + node;
      if (standintest::ControlStatement(controls.back(), "value " + full + " " + value) !=
          "ok\n") {
         return false;
      }
      return RunUntil([&] { return Get(full) == value; });
   }
   bool Recorded(const std::string &line)
   {
      std::ifstream in(record);
      for (std::string l; std::getline(in, l);) {
         if (l == line) {
            return true;
         }
      }
      return false;
   }
};

/* The drive goes to the machine's host with the connection's login only
 * after the process has done the request; its access type follows
 * "raw/" and "exclusive/". */
TEST_F(VMLendDriveTest, AClientDriveIsLentToTheHostOfTheConnection)
{
   const std::string drive = "ruk/cfgState/val/dev/#d1/class/ideDev/subclass/cdrom/hostif/device/";
   const struct {
      const char *raw, *exclusive;
      int type;
   } cases[] = {
      {"0", "1", 0},
      {"1", "0", 2},
      {"1", "1", 3},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string("raw ") + c.raw + ", exclusive " + c.exclusive);
      ASSERT_TRUE(Set(drive + "raw", c.raw));
      ASSERT_TRUE(Set(drive + "exclusive", c.exclusive));
      unlink(record.c_str());
      gLog.clear();
      const size_t shown = dlgs.created.size();

      const std::string reqs = std::string(kRoot) + "ruk/remDev/#r1/connectState/req/";
      vmtest::ArrayWatch written(appCtx(), reqs);
      vm->ToggleRemovableDevice("ide1:0");
      ASSERT_TRUE(RunUntil([&] { return !written.seen.empty(); }));
      ASSERT_EQ(1u, written.seen.size());
      EXPECT_EQ("connected", written.seen.begin()->second["val"]);
      /* Nothing is lent before the process has connected its side. */
      EXPECT_EQ(std::string::npos, gLog.find("VM: lending")) << gLog;
      EXPECT_EQ(shown, dlgs.created.size());

      /* The process's side: done, and the state free for the next request. */
      ASSERT_TRUE(Set("ruk/remDev/#r1/connectState/req/" + written.seen.begin()->first + "status",
                      "done"));
      ASSERT_EQ("ok\n", standintest::ControlStatement(
                            controls.back(), std::string("unset ") + kRoot +
                                                "ruk/remDev/#r1/connectState/new"));
      ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() > shown; }));
      EXPECT_NE(std::string::npos,
                gLog.find("VM: lending ide1:0 as \"type=" + std::to_string(c.type) +
                          "; path=" + loop + "\"\n"))
         << gLog;
      /* The publisher let the login in and handed over its remote-device
       * service, which the console closed when the drive could not be
       * served: a loop device is no CD-ROM drive. */
      ASSERT_TRUE(RunUntil([&] { return Recorded("remoteDevice closed "); }));
      EXPECT_EQ("Error toggling removable device: Cannot open the device ide1:0.",
                dlgs.created.back().text);
   }
}

} // namespace
