/*
 * The host's file, disk and access commands on remote hosts: the stand-in
 * host's daemon over TLS for real answers (its data directory's files, its
 * per-user policy, its death under a listing), and the fixture publisher
 * for the answers a real host cannot be made to give (a chosen free space,
 * an answer without its outputs, a host error or cancel, a disk description
 * the model does not know).
 */

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "consoleHostFixture.h"
#include "cui/tipMgr.h"
#include "vmdbLayout/rpcMgr.h"
#include "recordingDlgMgr.h"
#include "remoteHostFixture.h"

namespace {

using hostfixture::Failure;
using remotehost::PublisherHostTest;
using remotehost::StandinHostMgrTest;
typedef std::vector<std::pair<std::string, std::string>> Inputs;

const char kHost[] = "/host2/#1/";
const vmdb::int64 kGB = 1ll << 30;

/* The fixture publisher with answers of the test's own, written beside the
 * test as a fixture (cmdset reactions: outputs first, the status last). */
class PublisherCmdsTest : public PublisherHostTest {
protected:
   cui::Host *OpenWith(const std::string &base, const std::string &answers)
   {
      const std::string file = home / ("answers" + std::to_string(fixtures++) + ".fixture");
      std::ofstream(file) << answers;
      return Open(base, {"--fixture", file});
   }

   /* A file command's answer: `outputs` of op `op`, then "done". */
   static std::string Done(const std::string &area, const std::string &op, const Inputs &outputs)
   {
      std::string text;
      const std::string array = std::string(kHost) + area + "cmd/##/";
      for (const auto &o : outputs) {
         text += "cmdset " + array + " op/" + op + "/out/" + o.first + " " + o.second + "\n";
      }
      return text + "cmdset " + array + " status done\n";
   }
   static std::string Fails(const std::string &area, int code, const std::string &text)
   {
      const std::string array = std::string(kHost) + area + "cmd/##/";
      return "cmdset " + array + " status error\n" + "cmdset " + array +
             " status/error/errCode " + std::to_string(code) + "\n" + "cmdset " + array +
             " status/error/errMsg " + text + "\n";
   }

   int fixtures = 0;
};

/*
 * The space check of a preallocated disk on a host that answers 1 GB free:
 * a disk of exactly that size is created; one of 2 GB is refused with the
 * sizes in the text, and its "createDisk" never reaches the host.
 */
TEST_F(PublisherCmdsTest, ThePreallocatedDiskSpaceCheck)
{
   cui::Host *host =
      OpenWith("linuxHost.fixture", Done("util/file/", "ls", {{"bytesFree", "1073741824"}}) +
                                       Done("util/disk/", "createDisk", {}));
   ASSERT_NE(nullptr, host);
   const struct {
      vmdb::int64 size;
      bool created;
      const char *text;
   } cases[] = {
      {kGB, true, ""},
      {2 * kGB, false,
       "Not enough free disk space. 2.0 GB are needed, but only 1.0 GB are available"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.size);
      cuitest::CmdRecorder rec(appCtx());
      Failure fail;
      int done = 0;
      host->CreateVirtualDisk("/vms/a/a.rkdk", cui::Host::DISK_BUS_IDE, 0, c.size, true, true, 7,
                              [&] { done++; }, fail.Slot(), nullptr);
      ASSERT_TRUE(RunUntil([&] { return done > 0 || fail.calls > 0; }));
      Drain();
      EXPECT_EQ(c.created ? 1 : 0, done);
      EXPECT_EQ(c.created ? 0 : 1, fail.calls);
      EXPECT_EQ(c.text, fail.text);
      std::vector<std::string> ops;
      for (const auto &r : rec.recorded) {
         ops.push_back(r.op);
      }
      std::sort(ops.begin(), ops.end(), std::greater<std::string>());
      const std::vector<std::string> sent =
         c.created ? std::vector<std::string>{"ls", "createDisk"} : std::vector<std::string>{"ls"};
      EXPECT_EQ(sent, ops);
   }
   mgr.ReleaseHost(host);
}

/*
 * What a host answers wrongly ends at the completion slot exactly once and
 * never at the result slot: a host error with its code and text, -48 and
 * -57 as cancelled, an answer without its outputs (never a half-filled
 * record), and a disk description of a kind the model does not know.
 */
TEST_F(PublisherCmdsTest, BadAnswersEndAtTheCompletionSlot)
{
   typedef std::function<void(cui::Host *, const cui::CompletionSlot &, int *)> Run;
   const Run stat = [](cui::Host *h, const cui::CompletionSlot &err, int *results) {
      h->StatPath("/vms/a.ruk", [=](const cui::Host::FileStat &) { (*results)++; }, err);
   };
   const Run freeSpace = [](cui::Host *h, const cui::CompletionSlot &err, int *results) {
      h->GetFreeSpace("/vms", err, [=](vmdb::int64, bool) { (*results)++; });
   };
   const Run describe = [](cui::Host *h, const cui::CompletionSlot &err, int *results) {
      h->GetDiskInfo("/vms/a.rkdk", err, [=](const cui::Host::DiskInfo &) { (*results)++; });
   };
   const struct {
      const char *what;
      std::string answers;
      Run run;
      bool cancelled;
      int code;   // 0: any
      const char *text;
   } cases[] = {
      {"a host error", Fails("util/file/", -1, "No such file"), stat, false, -1, "No such file"},
      {"cancelled on the host", Fails("util/file/", -48, "cancelled"), stat, true, -48, ""},
      {"already shown by the host", Fails("util/file/", -57, "shown"), freeSpace, true, -57, ""},
      {"stat without outputs", Done("util/file/", "stat", {}), stat, false, 0, ""},
      {"free space without outputs", Done("util/file/", "ls", {}), freeSpace, false, 0, ""},
      {"a description of another kind",
       Done("util/disk/", "getDiskInfo", {{"hostif", "other"}, {"ctlrType", "ide"}}), describe,
       false, 0, "Unsupported disk type \"other\""},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      cui::Host *host = OpenWith("linuxHost.fixture", c.answers);
      ASSERT_NE(nullptr, host);
      Failure fail;
      int results = 0;
      c.run(host, fail.Slot(), &results);
      ASSERT_TRUE(RunUntil([&] { return fail.calls > 0 || results > 0; }));
      Drain();
      EXPECT_EQ(0, results);
      EXPECT_EQ(1, fail.calls);
      EXPECT_EQ(c.cancelled, fail.cancelled);
      if (c.code != 0) {
         EXPECT_EQ(c.code, fail.code);
      }
      EXPECT_NE(std::string::npos, fail.text.find(c.text)) << fail.text;
      mgr.ReleaseHost(host);
   }
}

/* A description's bus and legacy flag: "hwVersion/" 3 makes a legacy disk
 * even with "legacy/" false, and a controller the model does not name is
 * bus 2. */
TEST_F(PublisherCmdsTest, TheLegacyRuleAndAnUnnamedController)
{
   cui::Host *host = OpenWith(
      "linuxHost.fixture",
      Done("util/disk/", "getDiskInfo",
           {{"hostif", "file"}, {"hostif/file/flat", "1"}, {"hostif/file/mono", "0"},
            {"ctlrType", "other"}, {"legacy", "0"}, {"hwVersion", "3"},
            {"capacity", "1048576"}, {"toolsVersion", "5"}}));
   ASSERT_NE(nullptr, host);
   Failure fail;
   bool described = false;
   host->GetDiskInfo("/vms/old.rkdk", fail.Slot(), [&](const cui::Host::DiskInfo &info) {
      described = true;
      EXPECT_EQ(cui::Host::DISK_BUS_OTHER, info.bus);
      EXPECT_EQ(2, info.bus);
      EXPECT_TRUE(info.legacy);
      EXPECT_EQ(1048576, info.capacity);
      EXPECT_EQ(5, info.toolsVersion);
      ASSERT_EQ(cui::Host::DISK_IN_FILES, info.kind);
      EXPECT_TRUE(static_cast<const cui::Host::FileDiskInfo &>(info).flat);
   });
   ASSERT_TRUE(RunUntil([&] { return described || fail.calls > 0; }));
   EXPECT_EQ(0, fail.calls) << fail.text;
   mgr.ReleaseHost(host);
}

/* On a Windows host the path is normalised in the host's own syntax before
 * the host is asked, and the answer's kind comes back. */
TEST_F(PublisherCmdsTest, ValidateExistenceOnAWindowsHost)
{
   cui::Host *host = OpenWith("win32Host.fixture",
                              Done("util/file/", "stat", {{"size", "0"}, {"isDir", "1"}}));
   ASSERT_NE(nullptr, host);
   cuitest::CmdRecorder rec(appCtx());
   Failure fail;
   int answer = -1;
   host->ValidateExistence("sub\\..\\vms", "C:\\data", [&](cui::Host::PathExistence e) {
      answer = e;
   }, fail.Slot());
   ASSERT_TRUE(RunUntil([&] { return answer >= 0 || fail.calls > 0; })) << fail.text;
   EXPECT_EQ(cui::Host::PATH_DIRECTORY, answer);
   EXPECT_EQ((std::vector<cuitest::Recorded>{
                {"cmd", std::string(kHost) + "util/file/", "stat", {{"path", "C:\\data\\vms"}}}}),
             rec.recorded);
   mgr.ReleaseHost(host);
}

/* A host that cannot give a tip: its error is shown in an error dialog
 * with an empty title, and no tip dialog opens; an answer without the
 * tip's number is such an error too; a cancel shows nothing. */
TEST_F(PublisherCmdsTest, TheTipOfTheDayFails)
{
   const struct {
      const char *what;
      std::string answers;
      const char *text;   // null: no dialog at all
   } cases[] = {
      {"a host error", Fails("util/tip/", -1, "No tips on this host"),
       "Error retrieving the Tip of the Day: No tips on this host."},
      {"cancelled", Fails("util/tip/", -48, "cancelled"), nullptr},
      {"no number", Done("util/tip/", "getNextTip", {{"text", "a tip"}}),
       "Error retrieving the Tip of the Day: The host's answer has no \"index/\" output."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      cui::Host *host = OpenWith("linuxHost.fixture", c.answers);
      ASSERT_NE(nullptr, host);
      cuitest::RecordingDlgMgr dlgs;
      {
         cui::TipMgr tips(appCtx(), &dlgs, host, "");
         cuitest::CmdRecorder rec(appCtx());
         tips.ShowTip(true);
         ASSERT_TRUE(RunUntil([&] { return !rec.recorded.empty(); }));
         /*
          * Until the command has ended: the console removes its element as
          * it takes the host's answer, whatever the answer.  The answer's
          * status itself is no event to wait for: it may come and go
          * between two looks (a cancel shows nothing else).
          */
         const std::string commands = rec.recorded[0].area + "cmd/";
         ASSERT_TRUE(RunUntil([&] { return vmhstest::Elements(ctx, commands).empty(); }));
         Drain();
      }
      if (c.text == nullptr) {
         EXPECT_TRUE(dlgs.created.empty());
      } else {
         ASSERT_EQ(1u, dlgs.created.size());
         EXPECT_EQ("error", dlgs.created[0].kind);
         EXPECT_EQ(c.text, dlgs.created[0].text);
         EXPECT_EQ("", dlgs.created[0].title);
      }
      mgr.ReleaseHost(host);
   }
}

/*
 * A tip asked of a host that never answers, whose connection then ends:
 * released by its last holder, the request ends as cancelled and shows
 * nothing; a host that dies fails it with an error dialog.  Either way the
 * request manager no longer lists the command.
 */
TEST_F(PublisherCmdsTest, ATipWhoseConnectionEnds)
{
   const struct {
      const char *what;
      bool killed;   // else released
      const char *text;   // null: no dialog at all
   } cases[] = {
      {"released", false, nullptr},
      {"killed", true,
       "Error retrieving the Tip of the Day: The connection to the host ended before the "
       "command did."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      cui::Host *host = OpenWith("linuxHost.fixture", "");
      ASSERT_NE(nullptr, host);
      bool gone = false;
      host->destroyed.connect([&] { gone = true; });
      cuitest::RecordingDlgMgr dlgs;
      cui::TipMgr tips(appCtx(), &dlgs, host, "");
      cuitest::CmdRecorder rec(appCtx());
      tips.ShowTip(true);
      ASSERT_TRUE(RunUntil([&] { return !rec.recorded.empty(); }));
      ASSERT_EQ(1u, cui::GetRpcMgr()->GetPendingCmdCount());
      if (c.killed) {
         publishers.back()->Kill(SIGKILL);
         ASSERT_TRUE(RunUntil([&] { return gone; }));
      } else {
         mgr.ReleaseHost(host);
         EXPECT_TRUE(gone);
      }
      Drain();
      EXPECT_EQ(0u, cui::GetRpcMgr()->GetPendingCmdCount());
      if (c.text == nullptr) {
         EXPECT_TRUE(dlgs.created.empty());
      } else {
         ASSERT_EQ(1u, dlgs.created.size());
         EXPECT_EQ("error", dlgs.created[0].kind);
         EXPECT_EQ(c.text, dlgs.created[0].text);
      }
   }
}

/* The stand-in host with its daemon: the machine folder it was given. */
class StandinCmdsTest : public StandinHostMgrTest {
protected:
   cui::Host *host = nullptr;
   std::string folder;

   void SetUp() override
   {
      StandinHostMgrTest::SetUp();
      remotehost::Outcome out;
      ASSERT_TRUE(ConnectStandin(&out));
      ASSERT_NE(nullptr, out.host) << out.text;
      host = out.host;
      folder = standin.Path("vms/first");
   }
   void TearDown() override
   {
      if (host != nullptr) {
         mgr.ReleaseHost(host);
      }
      StandinHostMgrTest::TearDown();
   }
};

/* Each file command once on the remote host, at the recorder under the
 * host's own path, answered from the daemon's real files. */
TEST_F(StandinCmdsTest, FileCommandsOnTheRemoteHost)
{
   const std::string area = host->GetVmdbPath() + "util/file/";
   cuitest::CmdRecorder rec(appCtx());
   Failure fail;
   std::vector<std::string> names;
   int results = 0;
   host->ListDirectory(folder, "", [&](const cui::Host::DirList &l) {
      for (const auto &e : l) {
         names.push_back((e.type == cui::Host::DirEntry::TYPE_DIR ? "d:" : "f:") + e.path);
      }
      results++;
   }, fail.Slot());
   ASSERT_TRUE(RunUntil([&] { return results == 1 || fail.calls > 0; })) << fail.text;
   EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "f:first.ruk"));

   host->StatPath(machine, [&](const cui::Host::FileStat &s) {
      EXPECT_TRUE(s.isReg);
      struct stat st;
      EXPECT_EQ(0, stat(machine.c_str(), &st));
      EXPECT_EQ(st.st_size, s.size);
      results++;
   }, fail.Slot());
   ASSERT_TRUE(RunUntil([&] { return results == 2 || fail.calls > 0; })) << fail.text;

   host->MakeDirectory(folder + "/made", [&] { results++; }, fail.Slot());
   ASSERT_TRUE(RunUntil([&] { return results == 3 || fail.calls > 0; })) << fail.text;
   struct stat st;
   EXPECT_EQ(0, stat((folder + "/made").c_str(), &st));

   std::string found;
   host->FindAvailableDirectory(folder, "made", "made-%d",
                                [&](const std::string &n) { found = n; }, fail.Slot(), 0);
   ASSERT_TRUE(RunUntil([&] { return !found.empty() || fail.calls > 0; })) << fail.text;
   EXPECT_EQ("made-0", found);

   host->GetFreeSpace(folder, fail.Slot(), [&](vmdb::int64 bytesFree, bool) {
      EXPECT_GT(bytesFree, 0);
      results++;
   });
   ASSERT_TRUE(RunUntil([&] { return results == 4 || fail.calls > 0; })) << fail.text;
   EXPECT_EQ(0, fail.calls);

   const std::vector<cuitest::Recorded> expected = {
      {"cmd", area, "ls", {{"dir", folder}, {"filter", ""}}},
      {"cmd", area, "stat", {{"path", machine}}},
      {"cmd", area, "mkdir", {{"dir", folder + "/made"}}},
      {"cmd", area, "ls", {{"dir", folder}, {"filter", ""}}},
      {"cmd", area, "ls", {{"dir", folder}}},
   };
   EXPECT_EQ(expected, rec.recorded);
}

/* The daemon is dead when a listing is asked of it (the console has not
 * noticed yet): the host goes with its connection, and the listing's
 * failure is still reported, once, never as cancelled. */
TEST_F(StandinCmdsTest, AListingWhoseDaemonIsKilled)
{
   Failure fail;
   int results = 0;
   bool gone = false;
   host->destroyed.connect([&] { gone = true; });
   standin.daemon.Kill(SIGKILL);
   host->ListDirectory(folder, "", [&](const cui::Host::DirList &) { results++; }, fail.Slot());
   ASSERT_TRUE(RunUntil([&] { return gone && (fail.calls > 0 || results > 0); }));
   host = nullptr;
   Drain();
   EXPECT_EQ(0, results);
   EXPECT_EQ(1, fail.calls);
   EXPECT_FALSE(fail.cancelled);
   EXPECT_NE("", fail.text);
}

/* The host's last holder lets it go while a listing runs: the listing can
 * no longer be answered, and its caller hears it as cancelled, at once. */
TEST_F(StandinCmdsTest, TheHostReleasedWhileAListingRuns)
{
   Failure fail;
   int results = 0;
   host->ListDirectory(folder, "", [&](const cui::Host::DirList &) { results++; }, fail.Slot());
   mgr.ReleaseHost(host);
   host = nullptr;
   EXPECT_EQ(1, fail.calls);
   EXPECT_TRUE(fail.cancelled);
   Drain();
   EXPECT_EQ(0, results);
   EXPECT_EQ(1, fail.calls);
}

/* A machine made private by alice, under the daemon's per-user policy,
 * reads back private, then public again. */
TEST_F(StandinCmdsTest, PrivateAccessSetThenGet)
{
   for (bool isPrivate : {true, false}) {
      SCOPED_TRACE(isPrivate);
      Failure fail;
      bool set = false;
      host->SetVmAccess(machine, isPrivate, fail.Slot(), [&] { set = true; });
      ASSERT_TRUE(RunUntil([&] { return set || fail.calls > 0; }));
      ASSERT_TRUE(set) << fail.text;
      int answer = -1;
      host->GetVmAccess(machine, fail.Slot(), [&](bool p) { answer = p; });
      ASSERT_TRUE(RunUntil([&] { return answer >= 0 || fail.calls > 0; }));
      EXPECT_EQ(0, fail.calls) << fail.text;
      EXPECT_EQ(isPrivate ? 1 : 0, answer);
   }
}

} // namespace
