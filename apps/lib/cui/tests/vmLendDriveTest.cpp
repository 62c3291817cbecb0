/*
 * A client CD-ROM drive of this machine lent to a running machine, once
 * the process has done the toggle's request:
 *   - of the fixture publisher, which plays the machine's side of the
 *     remote-device service behind a login of its own: the connection's
 *     host, port, user and password reach the service;
 *   - of the console's own host services, on the local host: the local
 *     authentication service (the stand-in, which records what it is
 *     asked) is started without a login, and asked for the machine's
 *     service by its configuration, with no host, port, user or password.
 * The drive is a loop block device below /dev, set up for the test (it
 * needs root); a loop device is no CD-ROM drive, so the service is reached
 * and the drive refused by the CD-ROM library, which the console reports.
 */

#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "cnx.h"
#include "cui/vm.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"
#include "standinControl.h"
#include "vmPeerDump.h"
#include "vmRunningFixture.h"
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

/* A small file of `dir` behind a free loop device, while it lives. */
struct LoopDrive {
   std::string device;   // empty when none could be set up

   explicit LoopDrive(const std::string &dir)
   {
      const std::string backing = dir + "/drive.img";
      std::ofstream(backing, std::ios::binary) << std::string(64 * 2048, '\x5a');
      device = FirstLine("losetup --find --show '" + backing + "' 2>/dev/null");
      struct stat st;
      if (device.compare(0, 5, "/dev/") != 0 || stat(device.c_str(), &st) != 0 ||
          !S_ISBLK(st.st_mode)) {
         device.clear();
      }
   }
   ~LoopDrive()
   {
      if (!device.empty()) {
         FirstLine("losetup -d '" + device + "'");
      }
   }
};

const char kNoLoop[] = "no loop block device can be set up here (it needs root and losetup)";

/* The text the console shows when the service was reached with a drive
 * that is no CD-ROM drive. */
const char kRefused[] = "Error toggling removable device: Cannot open the device ide1:0.";

class VMLendDriveTest : public remotehost::PublisherHostTest {
protected:
   cuitest::RecordingDlgMgr dlgs;
   cui::Host *host = nullptr;
   std::unique_ptr<cui::VM> vm;
   std::unique_ptr<LoopDrive> drive;
   std::string record, loop;

   void SetUp() override
   {
      PublisherHostTest::SetUp();
      drive = std::make_unique<LoopDrive>(home.path);
      loop = drive->device;
      if (loop.empty()) {
         GTEST_SKIP() << kNoLoop;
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
      drive.reset();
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
      EXPECT_EQ(kRefused, dlgs.created.back().text);
   }
}

/* A running machine of the console's own host services: the local host,
 * whose authentication service the stand-in plays. */
class VMLendDriveLocalTest : public vmtest::RunningVMTest {
protected:
   std::unique_ptr<LoopDrive> drive;
   std::string authdRecord;

   void SetUp() override
   {
      RunningVMTest::SetUp();
      drive = std::make_unique<LoopDrive>(home.path);
      if (drive->device.empty()) {
         GTEST_SKIP() << kNoLoop;
      }
      authdRecord = home / "authd-record";
      setenv("AUTHD_STANDIN_RECORD", authdRecord.c_str(), 1);
      Cnx_SetAuthdPath(AUTHD_STANDIN);
   }
   void TearDown() override
   {
      Cnx_SetAuthdPath(nullptr);
      unsetenv("AUTHD_STANDIN_RECORD");
      RunningVMTest::TearDown();
      drive.reset();
   }
};

/* On the local host the drive goes to the local authentication service,
 * started without a login, which is asked for the machine's remote-device
 * service by its configuration: no host, port, user or password anywhere.
 * Nothing is started before the process has done the request. */
TEST_F(VMLendDriveLocalTest, AClientDriveIsLentThroughTheLocalServiceWithoutALogin)
{
   ASSERT_TRUE(PowerOn());
   const std::string dev = "ruk/cfgState/val/dev/#d1/";
   const std::string cdrom = dev + "class/ideDev/subclass/cdrom/";
   for (const auto &v : std::vector<std::pair<std::string, std::string>>{
           {dev + "present", "1"},
           {dev + "key", "ide1:0"},
           {dev + "class", "ideDev"},
           {dev + "class/ideDev/subclass", "cdrom"},
           {cdrom + "hostif", "device"},
           {cdrom + "hostif/device/clientDevice", "1"},
           {cdrom + "hostif/device/hostdev", drive->device},
           {"ruk/remDev/#r1/key", "ide1:0"},
           {"ruk/remDev/#r1/connectState/val", "disconnected"},
        }) {
      ASSERT_TRUE(Write(v.first, v.second)) << v.first;
   }

   const std::string reqs = "ruk/remDev/#r1/connectState/req/";
   vmtest::ArrayWatch written(appCtx(), root + reqs);
   vm->ToggleRemovableDevice("ide1:0");
   ASSERT_TRUE(RunUntil([&] { return !written.seen.empty(); }));
   ASSERT_EQ(1u, written.seen.size());
   EXPECT_EQ("connected", written.seen.begin()->second["val"]);
   ASSERT_TRUE(Settle());
   EXPECT_EQ("", ReadFile(authdRecord)) << "no service before the request is done";
   EXPECT_TRUE(dlgs.created.empty());

   ASSERT_TRUE(Write(reqs + written.seen.begin()->first + "status", "done"));
   ASSERT_TRUE(RunUntil([&] { return !dlgs.created.empty(); }));
   EXPECT_EQ(kRefused, dlgs.created.back().text);
   const std::string asked = "CONNECT " + Get(root + "cfgPath") + " remoteDevice\n";
   ASSERT_TRUE(RunUntil([&] { return ReadFile(authdRecord).find(asked) != std::string::npos; }))
      << ReadFile(authdRecord);
   EXPECT_EQ("ARGS: tamric-authd -n -p\n" + asked, ReadFile(authdRecord));
}

} // namespace
