/*
 * Commands sent by real peers over a pipe: the host services run in a
 * publishing process of their own (acting as an unprivileged user when the
 * test runs as root), the test subscribes to the host's file area and the
 * test area and writes its commands there.
 */

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <string>

#include "diskLibDevice.h"
#include "sfdiskImage.h"
#include "vmdbCnx.h"
#include "vmdbPubProcess.h"
#include "vmhsTestArea.h"
#include "vmhsTestDisks.h"
#include "vmhsTestEnv.h"

namespace {

using vmhstest::Args;
using vmhstest::Get;
using vmhstest::Outcome;

const char kUtilFile[] = "/host2/#_client/util/file/";
const char kLocalFile[] = "/rmt/#1/file/";
const char kLocalTest[] = "/rmt/#1/test/";
const char kUtilAccess[] = "/host2/#_client/util/access/";
const char kLocalAccess[] = "/rmt/#1/access/";
const char kUtilDisk[] = "/host2/#_client/util/disk/";
const char kLocalDisk[] = "/rmt/#1/disk/";
const uid_t kNobody = 65534;

/* A worker command that lasts until the connection that sent it is gone,
 * then notes the result of its status write in "/test/finished". */
VmdbResult
UntilPeerGone(VmdbCtx *ctx, const char *cmdPath)
{
   VMHSCmd_Progress(ctx, cmdPath, 0);
   /* "##<connection>_<n>": the publisher drops the connection's node once
    * the peer is gone. */
   const char *id = strstr(cmdPath, "/##") + 3;
   std::string node = "/db/connection/#" + std::string(id, strcspn(id, "_")) + "/";
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(vmhstest::kWaitMs);
   while (Vmdb_PathExists(ctx, node.c_str()) == VMDB_S_OK &&
          std::chrono::steady_clock::now() < deadline) {
      sched_yield();
   }
   VmdbResult res = VMHSCmd_Done(ctx, cmdPath);
   Vmdb_Set(ctx, "/test/finished", std::to_string(res).c_str());
   return res;
}

class VMHSPeerTest : public ::testing::Test {
protected:
   vmhstest::TempDir home;
   pubproc::Publisher pub;
   pubproc::Subscriber sub;

   /* The host services on the publisher's database, as a user of their own. */
   pubproc::Publisher::BuildFn Build()
   {
      std::string dir = home.path;
      return [dir](VmdbDb *db, VmdbCtx *, VmdbPoll *poll) {
         setenv("HOME", dir.c_str(), 1);
         if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            return false;
         }
         VMHSState *hs = nullptr;
         if (!DiskLib_Init() || vmhstest::DeclareTestArea(db) < 0 ||
             VMHS_Init(db, poll, nullptr, VMHS_SINGLE_USER, &hs) < 0) {
            return false;
         }
         /* Image files stand in for host devices, through the simple I/O
          * manager (set once the host's own options were read). */
         DiskLib_Options()->bufferedAioMgr = "Simple";
         DiskLib_Options()->unbufferedAioMgr = "Simple";
         Device_SetOps(&Device_FileOps);
         VMHSCmdRegistry *reg = VMHSGetCmdRegistry(hs);
         return VMHSCmd_SetCurrentPath(reg, VMHS_TEST_AREA "cmd/##/op") >= 0 &&
                VMHSCmd_RegisterHandler(reg, "whoami", vmhstest::WhoAmI, true, false) >= 0 &&
                VMHSCmd_RegisterHandler(reg, "slow", UntilPeerGone, true, true) >= 0;
      };
   }

   /* Subscribes over `fd` and mounts the file area and the test area. */
   static void Attach(pubproc::Subscriber &s, int fd)
   {
      ASSERT_TRUE(s.Init());
      /* Where the publisher's subtrees land: "/rmt/#1/". */
      for (const char *node : {"rmt", "rmt/#"}) {
         ASSERT_LE(0, VmdbSchema_DeclareNode(s.db, "/", node, 7, 0, 0, VMDB_TYPE_NONE, nullptr));
      }
      ASSERT_EQ(VMDB_S_OK, s.Connect(fd));
      ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(s.ctx, s.node.c_str(), kUtilFile, kLocalFile,
                                         pubproc::kWaitMs));
      ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(s.ctx, s.node.c_str(), VMHS_TEST_AREA, kLocalTest,
                                         pubproc::kWaitMs));
      ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(s.ctx, s.node.c_str(), kUtilAccess, kLocalAccess,
                                         pubproc::kWaitMs));
      ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(s.ctx, s.node.c_str(), kUtilDisk, kLocalDisk,
                                         pubproc::kWaitMs));
   }

   void Start(const char *subject, int connections = 1)
   {
      pubproc::Options opts;
      opts.subject = subject;
      opts.connections = connections;
      int fd = pub.Start(Build(), opts);
      ASSERT_GE(fd, 0);
      Attach(sub, fd);
   }

   std::string Run(const std::string &area, const std::string &op, const Args &in,
                   std::string *inst = nullptr, const Args &element = {})
   {
      std::string path = vmhstest::IssueCmd(sub.ctx, area, op, in, element);
      if (inst != nullptr) {
         *inst = path;
      }
      if (path.empty()) {
         return "<not issued>";
      }
      pubproc::RunUntil(sub.poll, [&] {
         std::string s = Get(sub.ctx, path + "status");
         return s == "done" || s == "error";
      });
      return Outcome(sub.ctx, path);
   }
};

TEST_F(VMHSPeerTest, FileCommandsFromAPeerWithTheirErrors)
{
   std::string ro = home / "ro";
   mkdir(ro.c_str(), 0755);
   std::ofstream(home / "a.ruk") << "x";
   std::ofstream(ro + "/b.ruk") << "x";
   chmod((home / "a.ruk").c_str(), 0666);
   chmod(ro.c_str(), 0555);   // the serving user may read it, not change it
   Start("alice");

   const struct {
      const char *op;
      Args in;
      std::string outcome;
   } cases[] = {
      {"mkdir", {{"in/dir", home / "new/sub"}}, "done"},
      {"mv", {{"in/src", home / "a.ruk"}, {"in/dst", home / "new/a.ruk"}}, "done"},
      {"mv", {{"in/src", ro + "/b.ruk"}, {"in/dst", home / "b.ruk"}},
       "error -37 No permission to perform this operation"},
      {"mkdir", {{"in/dir", ro + "/x"}}, "error -37 No permission to perform this operation"},
      {"stat", {{"in/path", home / "a.ruk"}}, "error -16 Invalid path"},
      {"stat", {{"in/path", home / "new/a.ruk"}}, "done"},
      {"parse", {{"in/filename", home / "new/a.ruk"}}, "done"},
      {"getWritablePath", {{"in/path/", ro + "/deeper/c.ruk"}}, "done"},
      {"ls", {{"in/dir", home / "new"}, {"in/filter", "*.ruk"}}, "done"},
   };
   std::string inst;
   for (const auto &c : cases) {
      EXPECT_EQ(c.outcome, Run(kLocalFile, c.op, c.in, &inst)) << c.op << " " << c.in[0].second;
   }
   /* Answers travel back together with their status. */
   Run(kLocalFile, "getWritablePath", {{"in/path/", ro + "/deeper/c.ruk"}}, &inst);
   EXPECT_EQ(ro, Get(sub.ctx, inst + "op/getWritablePath/out/existingPath/"));
   EXPECT_EQ("deeper/c.ruk", Get(sub.ctx, inst + "op/getWritablePath/out/remainingPath/"));
   EXPECT_EQ("0", Get(sub.ctx, inst + "op/getWritablePath/out/writable/"));
   Run(kLocalFile, "ls", {{"in/dir", home / "new"}, {"in/filter", "*.ruk"}}, &inst);
   EXPECT_EQ("a.ruk", Get(sub.ctx, inst + "op/ls/out/item/#80000000/path"));
   EXPECT_EQ("file", Get(sub.ctx, inst + "op/ls/out/item/#80000000/type"));
   Run(kLocalFile, "parse", {{"in/filename", "/x/y/disk.tar.gz"}}, &inst);
   EXPECT_EQ("disk.tar", Get(sub.ctx, inst + "op/parse/out/basename"));
}

/* A sparse disk of 1 MiB and its child, readable by the serving user. */
void
MakeDiskAndChild(const std::string &base, const std::string &child)
{
   ASSERT_TRUE(DiskLib_Init());
   EXPECT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeSparseDisk(base, DISK_ADAPTER_LSILOGIC));
   EXPECT_EQ(DISKLIBERR_SUCCESS, vmhstest::MakeChildDisk(base, child));
   DiskLib_Exit();
   for (const std::string &f : {base, child}) {
      chmod(f.c_str(), 0644);
   }
}

TEST_F(VMHSPeerTest, DiskCommandsFromAPeerWithTheirErrors)
{
   const std::string base = home / "base.rkdk";
   const std::string child = home / "child.rkdk";
   MakeDiskAndChild(base, child);
   const bool sfdiskHere = sfdisk::Available();
   const std::string image = home / "device.img";
   if (sfdiskHere) {
      ASSERT_TRUE(sfdisk::Make(image, 8 << 20, "start=2048, size=4096, type=83\n"
                                                "start=6144, size=2048, type=7\n"));
      chmod(image.c_str(), 0644);
   }
   Start("alice");

   const Args newDisk = {{"in/file", home / "new.rkdk"},
                         {"in/ctlrType", "ide"},
                         {"in/hostif", "file"},
                         {"in/hostif/file/size", std::to_string(4 << 20)},
                         {"in/hostif/file/mono", "1"},
                         {"in/hostif/file/flat", "1"},
                         {"in/progress", "1"}};
   Args cancelled = newDisk;
   cancelled[0].second = home / "cancelled.rkdk";
   const std::string invalid = "error -6 Invalid argument";
   using Check = std::function<void(const std::string &inst, const std::string &out)>;
   const Check none = [](const std::string &, const std::string &) {};
   const struct {
      const char *name;
      const char *op;
      Args in;
      Args element;       // written on the command's element with it
      std::string outcome;
      Check check;
      bool needsSfdisk;
   } cases[] = {
      {"a base disk", "getDiskInfo", {{"in/file", base}}, {}, "done",
       [&](const std::string &, const std::string &out) {
          EXPECT_EQ("1048576", Get(sub.ctx, out + "capacity"));
          EXPECT_EQ("scsi", Get(sub.ctx, out + "ctlrType"));
       }, false},
      {"a child disk", "getDiskInfo", {{"in/file", child}}, {}, invalid, none, false},
      {"no file", "getDiskInfo", {}, {}, invalid, none, false},
      {"a partitioned image", "getDiskPartitions", {{"in/hostdev", image}}, {}, "done",
       [&](const std::string &, const std::string &out) {
          std::vector<std::string> seen;
          for (const std::string &e : vmhstest::Elements(sub.ctx, out + "partition/")) {
             seen.push_back(Get(sub.ctx, e + "start") + "+" + Get(sub.ctx, e + "size"));
          }
          EXPECT_EQ((std::vector<std::string>{"2048+" + std::to_string(4096 * 512),
                                              "6144+" + std::to_string(2048 * 512)}),
                    seen);
       }, true},
      {"no device", "getDiskPartitions", {}, {}, invalid, none, false},
      {"a new disk with progress", "createDisk", newDisk, {}, "done",
       [&](const std::string &inst, const std::string &) {
          EXPECT_EQ("1", Get(sub.ctx, inst + "allowCancel"));
          EXPECT_EQ("100", Get(sub.ctx, inst + "status/inProgress/percentDone"));
          EXPECT_TRUE(File_Exists((home / "new.rkdk").c_str()));
       }, false},
      {"a creation cancelled before it starts", "createDisk", cancelled, {{"cancel", "1"}},
       "error -48", none, false},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.needsSfdisk && !sfdiskHere) {
         continue;
      }
      std::string inst;
      std::string outcome = Run(kLocalDisk, c.op, c.in, &inst, c.element);
      EXPECT_EQ(c.outcome, outcome.substr(0, c.outcome.size())) << outcome;
      c.check(inst, inst + "op/" + c.op + "/out/");
   }
}

TEST_F(VMHSPeerTest, ImpersonatingCommandLearnsThePeersUser)
{
   Start("alice");
   std::string inst;
   ASSERT_EQ("done", Run(kLocalTest, "whoami", {}, &inst));
   EXPECT_EQ("alice", Get(sub.ctx, inst + "op/whoami/out/user"));
   /* The command's own claim of a user does not count without a policy
    * that makes the sender privileged. */
   std::string claim = vmhstest::IssueCmd(sub.ctx, kLocalTest, "whoami", {});
   ASSERT_FALSE(claim.empty());
   Vmdb_Set(sub.ctx, (claim + "user").c_str(), "root");
   ASSERT_TRUE(pubproc::RunUntil(sub.poll, [&] { return Get(sub.ctx, claim + "status") == "done"; }));
   EXPECT_EQ("alice", Get(sub.ctx, claim + "op/whoami/out/user"));
}

/* Administrator rights are those of the serving process: an ordinary
 * user's session answers false (the publisher runs as an unprivileged user
 * whenever the test runs as root). */
TEST_F(VMHSPeerTest, AnOrdinarySessionHasNoAdministratorRights)
{
   Start("alice");
   std::string inst;
   ASSERT_EQ("done", Run(kLocalAccess, "hasAdminPriv", {}, &inst));
   EXPECT_EQ("0", Get(sub.ctx, inst + "op/hasAdminPriv/out/admin"));
}

TEST_F(VMHSPeerTest, ImpersonatingCommandFromAPeerWithoutAUserIsRefused)
{
   Start(nullptr);
   EXPECT_EQ("error -6 Invalid argument", Run(kLocalTest, "whoami", {}));
   /* The connection goes on serving what needs no user. */
   EXPECT_EQ("done", Run(kLocalFile, "parse", {{"in/filename", "/x/a.ruk"}}));
}

TEST_F(VMHSPeerTest, APeerKilledWhileItsCommandRunsLeavesTheNextPeerServed)
{
   pubproc::Options opts;
   opts.subject = "alice";
   opts.connections = 2;
   ASSERT_GE(pub.Start(Build(), opts), 0);
   int signal[2];
   ASSERT_EQ(0, pipe(signal));
   pid_t peer = fork();
   ASSERT_GE(peer, 0);
   if (peer == 0) {
      /* The doomed peer: sends a worker command, says so, and waits. */
      close(signal[0]);
      pubproc::Subscriber doomed;
      Attach(doomed, pub.Fds()[1]);
      std::string inst = vmhstest::IssueCmd(doomed.ctx, kLocalTest, "slow", {});
      bool running = !inst.empty() && doomed.WaitFor(inst + "status", "inProgress");
      if (write(signal[1], running ? "r" : "x", 1) != 1) {
         _exit(1);
      }
      for (;;) {
         VmdbPollPlain_RunOnce(doomed.poll, 1000);
      }
   }
   close(signal[1]);
   close(pub.Fds()[1]);   // the doomed peer's end is its own alone
   struct pollfd p = {signal[0], POLLIN, 0};
   char running = 0;
   ASSERT_EQ(1, poll(&p, 1, vmhstest::kWaitMs));
   ASSERT_EQ(1, read(signal[0], &running, 1));
   close(signal[0]);
   kill(peer, SIGKILL);
   waitpid(peer, nullptr, 0);
   ASSERT_EQ('r', running);

   Attach(sub, pub.Fds()[0]);
   std::string finished = std::string(kLocalTest) + "finished";
   ASSERT_TRUE(pubproc::RunUntil(sub.poll, [&] { return !Get(sub.ctx, finished).empty(); }))
      << "the worker never ended";
   /* Its status write answered (the element may outlive its peer) and
    * stopped nothing: the next peer is served. */
   EXPECT_EQ("done", Run(kLocalFile, "parse", {{"in/filename", "/x/a.ruk"}}));
   EXPECT_EQ("done", Run(kLocalTest, "whoami", {}));
}

}  // namespace
