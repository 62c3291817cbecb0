/*
 * A machine's remote screen session against the fixture publisher: the
 * publisher answers the display service with its greeting, the stand-in
 * remote-display program (started by the console as the real one would
 * be) publishes the machine's "duz/" subtree and takes control statements,
 * and its recorded arguments show each separate connection.
 */

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <memory>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "cui/duz.h"
#include "cui/localHost.h"
#include "cui/vm.h"
#include "recordingDlgMgr.h"
#include "remoteDisplayFixture.h"
#include "remoteHostFixture.h"
#include "standinControl.h"
#include "vmFixture.h"
#include "vmdbLayout/cnx.h"

namespace {

const char kRoot[] = "/vm/#dz/";

class DuzTest : public remotehost::DisplayHostTest {
protected:
   std::string controlDir;
   cuitest::RecordingDlgMgr dlgs;
   cui::Host *host = nullptr;
   std::unique_ptr<cui::VM> vm;
   std::unique_ptr<cui::DUZ> duz;
   int display = -1;   // the display program's control channel
   /* Heard by requests that may end with the test's connections. */
   vmtest::Heard grab;
   int scaled = 0;

   void BeforeStart() override
   {
      char tmpl[] = "/tmp/cuiDuzXXXXXX";
      controlDir = mkdtemp(tmpl);
      setenv("TAMRIC_RUK_STANDIN_CONTROL", controlDir.c_str(), 1);
      DisplayHostTest::BeforeStart();
   }
   void TearDown() override
   {
      if (display >= 0) {
         close(display);
      }
      if (duz) {
         duz->Disconnect();
         RunUntil([&] { return !duz->IsBusy(); });
      }
      duz.reset();
      vm.reset();
      DisplayHostTest::TearDown();
      unsetenv("TAMRIC_RUK_STANDIN_CONTROL");
      File_DeleteDirectoryTree(controlDir.c_str());
   }

   /* The machine of the publisher, its subtrees mounted, and its session. */
   void OpenRemote()
   {
      ASSERT_NO_FATAL_FAILURE(OpenDisplayHost(kRoot, &host));
      vm = std::make_unique<cui::VM>(appCtx(), kRoot, &dlgs, host);
      duz = std::make_unique<cui::DUZ>(client, vm.get());
   }
   bool Attach(bool on)
   {
      duz->SetAttached(on);
      return RunUntil([&] { return !duz->IsBusy(); }) && duz->IsAttached() == on;
   }
   /* The display program this process started, by its executable. */
   pid_t DisplayProgram()
   {
      char real[PATH_MAX];
      if (realpath(CUI_DUZ_STANDIN, real) == nullptr) {
         return 0;
      }
      for (pid_t pid : ChildPids()) {
         char exe[PATH_MAX];
         std::string link = "/proc/" + std::to_string(pid) + "/exe";
         ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
         if (n > 0 && std::string(exe, n) == real) {
            return pid;
         }
      }
      return 0;
   }
   static std::vector<pid_t> ChildPids()
   {
      std::vector<pid_t> out;
      std::ifstream in("/proc/self/task/" + std::to_string(getpid()) + "/children");
      pid_t pid;
      while (in >> pid) {
         out.push_back(pid);
      }
      return out;
   }
   /* A value the display program writes, once the console has it. */
   bool Show(const std::string &node, const std::string &value)
   {
      if (display < 0 && !RunUntil([&] {
             return (display = standintest::ConnectControl(controlDir, "dz")) >= 0;
          })) {
         return false;
      }
      std::string answer =
         standintest::ControlStatement(display, "value " + std::string(kRoot) + node + " " + value);
      EXPECT_EQ("ok\n", answer) << node;
      return RunUntil([&] { return Get(kRoot + node) == value; });
   }
};

TEST_F(DuzTest, RemoteHostAttachesThroughADisplayProgramAndDetaches)
{
   ASSERT_NO_FATAL_FAILURE(OpenRemote());
   unsigned int w = 0, h = 0;
   duz->GetWindowSize(&w, &h);
   EXPECT_EQ(640u, w);
   EXPECT_EQ(480u, h);
   ASSERT_TRUE(Attach(true)) << (dlgs.created.empty() ? "" : dlgs.created.back().text);
   EXPECT_EQ("1", Get(std::string(kRoot) + "duz/present"));
   std::string args = ReadFile(record);
   EXPECT_NE(std::string::npos, args.find("greeting=duz /vms/display.ruk")) << args;
   EXPECT_NE(std::string::npos, args.find("vm=dz")) << args;

   int sized = 0;
   duz->windowSizeChanged.connect([&] { sized++; });
   ASSERT_TRUE(Show("duz/windowSize/width", "800"));
   EXPECT_TRUE(RunUntil([&] { return sized > 0; }));
   duz->GetWindowSize(&w, &h);
   EXPECT_EQ(800u, w);
   EXPECT_EQ(480u, h);

   ASSERT_TRUE(Attach(false));
   EXPECT_NE("1", Get(std::string(kRoot) + "duz/present")) << "the copy goes with the connection";
   EXPECT_TRUE(dlgs.created.empty());
}

/* What the console committed in the display subtree, in order. */
std::vector<cuitest::Recorded>
InDisplay(cuitest::CmdRecorder &rec)
{
   std::vector<cuitest::Recorded> out;
   for (const auto &r : rec.recorded) {
      if (r.area.compare(0, strlen(kRoot) + 4, std::string(kRoot) + "duz/") == 0) {
         out.push_back(r);
      }
   }
   rec.recorded.clear();
   return out;
}

TEST_F(DuzTest, SizesKeysGrabScaleAndWatermark)
{
   ASSERT_NO_FATAL_FAILURE(OpenRemote());
   duz->SetHookedKeys("ctrl+alt+F11");
   ASSERT_TRUE(Attach(true));
   EXPECT_EQ("ctrl+alt+F11", Get(std::string(kRoot) + "duz/uiHookedKeys/keylist"))
      << "keys given while detached are written once attached";

   int screens = 0, grabs = 0;
   std::vector<std::string> keys;
   duz->virtualScreenChanged.connect([&] { screens++; });
   duz->grabStateChanged.connect([&] { grabs++; });
   duz->hookedKeyPressed.connect([&](std::string k) { keys.push_back(k); });
   ASSERT_TRUE(Show("duz/virtualScreen/width", "1024"));
   ASSERT_TRUE(RunUntil([&] { return screens == 1; }));
   ASSERT_TRUE(Show("duz/virtualScreen/height", "480"));   // the size it had
   ASSERT_TRUE(Show("duz/virtualScreen/width", "1280"));
   ASSERT_TRUE(RunUntil([&] { return screens == 2; }));
   EXPECT_EQ(2, screens) << "a notification that changes nothing emits nothing";
   unsigned int w = 0, h = 0;
   duz->GetVirtualScreenSize(&w, &h);
   EXPECT_EQ(1280u, w);
   EXPECT_EQ(480u, h);

   ASSERT_TRUE(Show("duz/grabState/val", "grabbedMotion"));
   ASSERT_TRUE(RunUntil([&] { return grabs > 0; }));
   EXPECT_EQ(cui::DUZ::GrabbedMotion, duz->GetGrabState());
   ASSERT_TRUE(Show("duz/uiHookedKeys/pressed", "F11"));
   ASSERT_TRUE(RunUntil([&] { return !keys.empty(); }));
   EXPECT_EQ((std::vector<std::string>{"F11"}), keys);

   cuitest::CmdRecorder rec(appCtx());
   duz->StartWatermark(5);
   int connectedSignals = 0;
   duz->connectedChanged.connect([&] { connectedSignals++; });
   duz->SetConnectedFlag(true);
   duz->SetConnectedFlag(true);
   EXPECT_EQ(1, connectedSignals);
   duz->StartWatermark(7);
   duz->SetScaleFactor(1.0, [&] { scaled++; });
   duz->SetScaleFactor(1.25, [&] { scaled++; });
   duz->SetTargetWidth(1024, [&] { scaled++; });
   duz->SetTargetHeight(768, [&] { scaled++; });
   duz->SetGrabState(cui::DUZ::Grabbed, grab.Error(), grab.Done());
   const std::string area = std::string(kRoot) + "duz/";
   ASSERT_TRUE(RunUntil([&] { return rec.recorded.size() >= 6; }));
   EXPECT_EQ((std::vector<cuitest::Recorded>{
                {"cmd", area, "startWatermark", {{"delay", "7"}}},
                {"cmd", area, "setScale", {{"mode", "scaleFactor"}, {"mode/scaleFactor/value", "1"}}},
                {"cmd", area, "setScale",
                 {{"mode", "scaleFactor"}, {"mode/scaleFactor/value", "1.25"}}},
                {"cmd", area, "setScale",
                 {{"mode", "targetWidth"}, {"mode/targetWidth/value", "1024"}}},
                {"cmd", area, "setScale",
                 {{"mode", "targetHeight"}, {"mode/targetHeight/value", "768"}}},
                {"req", area + "grabState/", "", {{"val", "grabbed"}}},
             }),
             InDisplay(rec))
      << "the watermark only while connected";
}

/* What fails is shown with its own text: an attach that cannot start the
 * display program, and a scale the display program refuses. */
TEST_F(DuzTest, AttachAndScaleFailuresAreShown)
{
   ASSERT_NO_FATAL_FAILURE(OpenRemote());
   /* No local host to name the display program: nothing to start. */
   cui::SetLocalHost(nullptr);
   EXPECT_FALSE(Attach(true));
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("Unable to connect to the DUZ: the console's own host is unknown.",
             dlgs.created[0].text);
   EXPECT_EQ("", ReadFile(record)) << "no display program started";

   /* This display program refuses every command. */
   setenv("TAMRIC_STANDIN_FIXTURE",
          CUI_FIXTURE_DIR "/duzDisplay.fixture:" CUI_FIXTURE_DIR "/duzScaleFails.fixture", 1);
   cui::SetLocalHost(consoleHost.get());
   ASSERT_TRUE(Attach(true)) << dlgs.created.back().text;
   duz->SetScaleFactor(2.0, [&] { scaled++; });
   ASSERT_TRUE(RunUntil([&] { return dlgs.created.size() == 2; }));
   EXPECT_EQ("Unable to scale the virtual screen: the window is too small.",
             dlgs.created[1].text);
   EXPECT_EQ(0, scaled);
}

TEST_F(DuzTest, QueuedAttachesPowerOnAndTheScreenGoing)
{
   ASSERT_NO_FATAL_FAILURE(OpenRemote());
   auto programs = [&] {
      std::string text = ReadFile(record);
      int n = 0;
      for (size_t at = 0; (at = text.find("argc ", at)) != std::string::npos; at++) {
         n++;
      }
      return n;
   };
   duz->SetAttached(true);
   EXPECT_TRUE(duz->IsBusy());
   duz->SetAttached(true);   // waits, then finds the session attached
   ASSERT_TRUE(RunUntil([&] { return !duz->IsBusy(); }));
   EXPECT_TRUE(duz->IsAttached());
   EXPECT_EQ(1, programs());

   /* A power-on detaches and attaches again: a new display program. */
   ASSERT_EQ("ok\n", standintest::ControlStatement(
                        controls.back(), "value " + std::string(kRoot) + "ruk/execState/val poweredOn"));
   ASSERT_TRUE(RunUntil([&] { return vm->GetExecState() == cui::VM::PoweredOn; }))
      << Get(std::string(kRoot) + "ruk/execState/val");
   ASSERT_TRUE(RunUntil([&] { return programs() == 2 && !duz->IsBusy(); }))
      << programs() << " " << duz->IsBusy() << " " << duz->IsAttached();
   EXPECT_TRUE(duz->IsAttached());

   /* The machine's screen goes away. */
   ASSERT_TRUE(Show("duz/present", "0"));
   ASSERT_TRUE(RunUntil([&] { return !duz->IsAttached() && !duz->IsBusy(); }));
   EXPECT_TRUE(dlgs.created.empty());
}

/* The display program dies: its connection goes and the session detaches,
 * with nothing left to show. */
TEST_F(DuzTest, ALostConnectionDetaches)
{
   ASSERT_NO_FATAL_FAILURE(OpenRemote());
   ASSERT_TRUE(Attach(true));
   pid_t program = 0;
   ASSERT_TRUE(RunUntil([&] { return (program = DisplayProgram()) > 0; }));
   ASSERT_EQ(0, kill(program, SIGKILL));
   ASSERT_TRUE(RunUntil([&] { return !duz->IsAttached() && !duz->IsBusy(); }));
   waitpid(program, nullptr, 0);
   EXPECT_TRUE(dlgs.created.empty());
   ASSERT_TRUE(Attach(true)) << "a later attach starts afresh";
}

/*
 * The same publisher as a host of this computer: its connection is not a
 * remote one (the connectors only give the loopback address where the
 * local service would be found), so the session claims the machine's
 * local screen.
 */
class LocalHostDuzTest : public DuzTest {
protected:
   vmdbLayout::Cnx *cnx = nullptr;
   cui::Host *localHost = nullptr;

   void TearDown() override
   {
      if (duz) {
         duz->Disconnect();
         RunUntil([&] { return !duz->IsBusy(); });
      }
      duz.reset();
      vm.reset();
      delete cnx;   // its host goes with it
      DuzTest::TearDown();
   }

   void OpenLocal(const std::vector<std::string> &more = {})
   {
      std::vector<std::string> args = {"--fixture",
                                       std::string(CUI_FIXTURE_DIR "/duzMachine.fixture")};
      args.insert(args.end(), more.begin(), more.end());
      const std::string address = StartPublisher("linuxHost.fixture", true, args);
      const int port = atoi(address.substr(address.rfind(':') + 1).c_str());
      cnx = new vmdbLayout::Cnx(cui::GetRpcMgr(), cui::NewVmdbCtx());
      cnx->SetConnector([address](VmdbCtx *c, VmdbPoll *p, const char *, const char *,
                                  const char *, char *path, bool *ssl, char **err) {
         return VMClient_ConnectVmdb(c, p, address.c_str(), "alice", "any", path, ssl, err);
      });
      cnx->SetDuzConnector([port](const char *, int, const char *cfg, const char *, const char *,
                                  const char *program, const char *vmPath, char *path, bool m,
                                  VmdbCtx *c, VmdbPoll *p, char **err) {
         return VMClient_ConnectDUZProcess("127.0.0.1", port, cfg, "alice", "any", program,
                                           vmPath, path, nullptr, nullptr, nullptr, m, c, p, err);
      });
      bool done = false, failed = false;
      cnx->Connect([&] { done = true; }, [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return done || failed; }));
      ASSERT_TRUE(done);
      ASSERT_FALSE(cnx->IsRemote());
      done = false;
      cnx->MountHost("/host2/#1/", [&] { done = true; }, [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return done || failed; }));
      ASSERT_TRUE(done);
      localHost = new cui::Host(cnx, cui::NewVmdbCtx(), "/host2/#1/");
      done = false;
      cnx->MountVMPaths(kRoot, [&] { done = true; }, [&](const vmdb::Error &) { failed = true; });
      ASSERT_TRUE(RunUntil([&] { return done || failed; }));
      ASSERT_TRUE(done);
      vm = std::make_unique<cui::VM>(appCtx(), kRoot, &dlgs, localHost);
      duz = std::make_unique<cui::DUZ>(client, vm.get());
   }
   std::string Owner() { return Get(std::string(kRoot) + "ruk/localDuzOwner"); }
};

TEST_F(LocalHostDuzTest, AttachClaimsTheLocalScreenAndDetachGivesItBack)
{
   ASSERT_NO_FATAL_FAILURE(OpenLocal());
   ASSERT_EQ("", Owner());
   ASSERT_TRUE(Attach(true)) << (dlgs.created.empty() ? "" : dlgs.created.back().text);
   EXPECT_EQ(duz->GetOwnerId(), Owner());
   EXPECT_EQ("1", Get(std::string(kRoot) + "duz/present")) << "mounted over the host's connection";
   EXPECT_EQ("", ReadFile(record)) << "no display program of our own";
   ASSERT_TRUE(Attach(false));
   EXPECT_TRUE(RunUntil([&] { return Owner().empty(); }));
   EXPECT_NE("1", Get(std::string(kRoot) + "duz/present"));
   EXPECT_TRUE(dlgs.created.empty());
}

/* Another session holds the local screen, or a claim was left behind:
 * this session goes through a connection of its own and leaves the claim. */
TEST_F(LocalHostDuzTest, AClaimedScreenGoesThroughASeparateConnection)
{
   ASSERT_NO_FATAL_FAILURE(OpenLocal());
   ASSERT_EQ("ok\n", standintest::ControlStatement(
                        controls.back(), "value " + std::string(kRoot) + "ruk/localDuzOwner 1f2e.7"));
   ASSERT_TRUE(RunUntil([&] { return Owner() == "1f2e.7"; }));
   ASSERT_TRUE(Attach(true)) << (dlgs.created.empty() ? "" : dlgs.created.back().text);
   std::string args = ReadFile(record);
   EXPECT_NE(std::string::npos, args.find("greeting=duz /vms/display.ruk")) << args;
   EXPECT_EQ("1f2e.7", Owner());
   ASSERT_TRUE(Attach(false));
   EXPECT_EQ("1f2e.7", Owner());
   EXPECT_TRUE(dlgs.created.empty());
}

std::string gLog;

void
RecordLog(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

/* Another session claims the screen after this one read the owner node
 * free and before its claim reached the host: the claim's commit meets
 * stale data, and this session goes through a connection of its own,
 * leaving the other's claim. */
TEST_F(LocalHostDuzTest, AClaimThatLosesTheRaceGoesThroughASeparateConnection)
{
   ASSERT_NO_FATAL_FAILURE(OpenLocal());
   ASSERT_EQ("", Owner());
   RuntimeHooks hooks = *RuntimeHooks_Get();
   hooks.logV = RecordLog;
   Hook(hooks);
   gLog.clear();
   /* The host has the other claim; the console has not heard of it. */
   const std::string line = "value " + std::string(kRoot) + "ruk/localDuzOwner 3c4d.2\n";
   ASSERT_EQ((ssize_t)line.size(), write(controls.back(), line.data(), line.size()));
   std::string answer;
   while (answer.find('\n') == std::string::npos) {
      struct pollfd p = {controls.back(), POLLIN, 0};
      char buf[64];
      ssize_t n;
      ASSERT_EQ(1, ::poll(&p, 1, cuitest::kWaitMs));
      ASSERT_GT(n = read(controls.back(), buf, sizeof buf), 0);
      answer.append(buf, n);
   }
   ASSERT_EQ("ok\n", answer);
   ASSERT_EQ("", Owner());

   ASSERT_TRUE(Attach(true)) << (dlgs.created.empty() ? "" : dlgs.created.back().text);
   EXPECT_NE(std::string::npos, gLog.find("was claimed meanwhile")) << gLog;
   std::string args = ReadFile(record);
   EXPECT_NE(std::string::npos, args.find("greeting=duz /vms/display.ruk")) << args;
   EXPECT_EQ("3c4d.2", Owner());
   ASSERT_TRUE(Attach(false));
   EXPECT_EQ("3c4d.2", Owner()) << "the other session's claim is not released";
   EXPECT_TRUE(dlgs.created.empty());
}

/* A machine the console's own host services keep: its screen is theirs,
 * reached through the VM client. */
class LocalDuzTest : public vmtest::VMTest {
protected:
   bool Started() override { return false; }
};

TEST_F(LocalDuzTest, TheVMClientKindAttachesAndDetaches)
{
   std::unique_ptr<cui::VM> vm = NewVM();
   cui::DUZ duz(client, vm.get());
   duz.SetAttached(true);
   EXPECT_TRUE(duz.IsAttached());
   EXPECT_FALSE(duz.IsBusy());
   duz.SetHookedKeys("F11");
   EXPECT_EQ("F11", Get(root + "duz/uiHookedKeys/keylist"));
   duz.Disconnect();
   EXPECT_FALSE(duz.IsAttached());
   EXPECT_FALSE(duz.IsBusy());
   EXPECT_TRUE(dlgs.created.empty());
   EXPECT_NE(std::string::npos, duz.GetOwnerId().find('.'));
   EXPECT_EQ(0u, duz.GetOwnerId().find(cui::Format("%x.", (unsigned int)getpid())));
}

} // namespace
