/*
 * vmdbCnxForwardTest.cpp --
 *
 *    A database in a memory map, shared by processes, one of which serves a
 *    connection to a publisher in a third process: the others' commits on
 *    the mounted tree travel to the serving process and across the link,
 *    with the publisher's answers coming back; a serving process that dies
 *    leaves its connection answering -14 instead of a requester waiting for
 *    ever; a private database refuses a forked copy's requests with -49.
 */

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbMemMap.h"
#include "vmdbPoll.h"
#include "vmdbCnxInt.h"
#include "childProcess.h"
#include "vmdbCnxTestUtil.h"
#include "vmdbMapAttachment.h"
#include "vmdbPubProcess.h"

namespace {

using pubproc::kWaitMs;
using pubproc::RunUntil;
using cnxtest::gPoll;
using cnxtest::RunLoopStep;

bool
BuildHost(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *)
{
   return VmdbSchema_DeclareNode(db, "/", "host2", 7, 0, 0, VMDB_TYPE_NONE, NULL) >= 0 &&
          VmdbSchema_DeclareNode(db, "/host2/", "in", 7, 0, 0, VMDB_TYPE_STR, NULL) >= 0 &&
          VmdbSchema_DeclareNode(db, "/host2/", "counter", 7, 0, 0, VMDB_TYPE_INT, "0") >= 0 &&
          Vmdb_Set(ctx, "/host2/counter", "0") >= 0;
}

/* Runs `poll` until the child has exited; its exit status, or -1. */
int
ServeUntilExit(VmdbPoll *poll, pid_t pid)
{
   int status = 0;
   bool done = RunUntil(poll, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
   if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* One attachment of the shared database; its waits can run a loop. */
struct Attachment : VmdbMapAttachment {
   /* Waits of the context (a mount's) run `loop`. */
   bool WaitOn(VmdbPoll *loop)
   {
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)RunLoopStep);
      return Vmdb_PollRegister(ctx, loop) == VMDB_S_OK;
   }
};

class CnxForwardTest : public ::testing::Test {
protected:
   std::string dir;
   std::string file;
   pubproc::Publisher pub;
   Attachment mine;
   std::string node;
   VmdbPipe *pipe = nullptr;

   void SetUp() override
   {
      dir = cnxtest::TestTimeoutsAndTempDir("vmdbfwd");
      ASSERT_FALSE(dir.empty());
      file = dir + "/db.map";
      gPoll = VmdbPollPlain_Alloc();
   }

   void TearDown() override
   {
      if (mine.db != nullptr) {
         Vmdb_Disconnect(mine.db, nullptr);
      }
      mine.Close();
      if (pipe != nullptr) {
         VmdbPipe_Release(pipe);
      }
      pub.Stop();
      VmdbPoll_Release(gPoll);
      RuntimeHooks_Reset();
      std::string cmd = "rm -rf " + dir;
      (void)!system(cmd.c_str());
   }

   /* This process makes the shared database and its /mnt root. */
   void CreateShared()
   {
      ASSERT_EQ(mine.Open(file, 4 << 20), VMDB_S_OK);
      VmdbDb_SetCommitFlags(mine.db, 3);
      ASSERT_GE(VmdbSchema_DeclareNode(mine.db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, NULL), 0);
      ASSERT_TRUE(mine.WaitOn(gPoll));
   }

   /* Subscribes `a` to the publisher and mounts its /host2/ at /mnt/h2/. */
   VmdbResult MountHost(Attachment &a, int fd)
   {
      pipe = pubproc::PipeOnFd(fd);
      char buf[VMDB_PATH_SIZE];
      VmdbResult r = Vmdb_ConnectSimple(a.db, VMDB_CNX_SUB, pipe, gPoll, buf);
      if (r < 0) {
         return r;
      }
      node = buf;
      return VmdbMnt_Mount(a.ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs);
   }

   std::string Get(VmdbCtx *ctx, const char *path)
   {
      char buf[256] = "";
      VmdbResult r = Vmdb_Get(ctx, path, buf, sizeof buf);
      return r < 0 ? "<" + std::to_string(r) + ">" : buf;
   }
};

/* The other process: attaches to the map and reports its results as exit codes. */
int
CommitFromAnotherProcess(const std::string &file)
{
   Attachment a;
   if (a.Open(file, 0) < 0) {
      return 10;
   }
   // A plain set goes through the serving loop to the publisher and back.
   if (Vmdb_Set(a.ctx, "/mnt/h2/in", "from another process") != VMDB_S_OK) {
      return 11;
   }
   // Two writers that read one generation: the publisher finds the second stale.
   VmdbCtx *other;
   if (Vmdb_AllocCtx(a.db, &other) < 0 || Vmdb_BeginTransaction(a.ctx) < 0 ||
       Vmdb_BeginTransaction(other) < 0 || Vmdb_Set(a.ctx, "/mnt/h2/counter", "1") < 0 ||
       Vmdb_Set(other, "/mnt/h2/counter", "2") < 0) {
      return 12;
   }
   if (Vmdb_EndTransaction(a.ctx, true) != VMDB_S_OK) {
      return 13;
   }
   if (Vmdb_EndTransaction(other, true) != VMDB_E_STALE) {
      return 14;
   }
   Vmdb_FreeCtx(other);
   // An asynchronous commit is queued by the serving process; ours returns at once.
   static int owner;
   if (Vmdb_BeginTransaction(a.ctx) < 0 || Vmdb_Set(a.ctx, "/mnt/h2/in", "queued") < 0 ||
       Vmdb_EndTransactionEx(a.ctx, true, &owner) != VMDB_S_OK) {
      return 15;
   }
   a.Close();
   return 0;
}

TEST_F(CnxForwardTest, AnotherProcessCommitsThroughTheServingLoop)
{
   CreateShared();
   int fd = pub.Start(BuildHost);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(MountHost(mine, fd), VMDB_S_OK);
   ASSERT_EQ(Get(mine.ctx, "/mnt/h2/counter"), "0");

   std::string f = file;
   pid_t child = StartChild([f] { return CommitFromAnotherProcess(f); });
   ASSERT_GT(child, 0);
   EXPECT_EQ(ServeUntilExit(gPoll, child), 0);

   EXPECT_EQ(Get(mine.ctx, "/mnt/h2/counter"), "1") << "the accepted write, not the stale one";
   EXPECT_TRUE(RunUntil(gPoll, [&] { return Get(mine.ctx, "/mnt/h2/in") == "queued"; }))
      << Get(mine.ctx, "/mnt/h2/in");
   EXPECT_EQ(Vmdb_IsSet(mine.ctx, (node + "lastError").c_str()), VMDB_S_FALSE);

   // Commits of our own still work after the other process has gone.
   EXPECT_EQ(Vmdb_Set(mine.ctx, "/mnt/h2/in", "mine again"), VMDB_S_OK);

   // Another process disconnects it: the shutdown runs here, the record goes there.
   std::string n = node;
   child = StartChild([f, n] {
      Attachment a;
      if (a.Open(f, 0) < 0 || Vmdb_Disconnect(a.db, n.c_str()) != VMDB_S_OK) {
         return 30;
      }
      a.Close();
      return 0;
   });
   EXPECT_EQ(ServeUntilExit(gPoll, child), 0);
   EXPECT_EQ(Vmdb_PathExists(mine.ctx, node.c_str()), VMDB_S_FALSE);
   char owner[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_FindMountForPath(mine.db, "/mnt/h2/in/", owner), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_IsSet(mine.ctx, "/mnt/h2/in"), VMDB_S_FALSE) << "unmounted with its data";
}

TEST_F(CnxForwardTest, ServerThatDiedAnswersPipeBroken)
{
   CreateShared();
   int fd = pub.Start(BuildHost);
   ASSERT_GE(fd, 0);
   int ready[2];
   ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);

   // Another process serves the connection; this one only uses the mount.
   std::string f = file;
   pid_t server = StartChild([&, f] {
      close(ready[0]);
      gPoll = VmdbPollPlain_Alloc();   // a loop of this process's own
      Attachment a;
      if (a.Open(f, 0) < 0 || !a.WaitOn(gPoll) || MountHost(a, fd) != VMDB_S_OK) {
         return 20;
      }
      (void)!write(ready[1], "r", 1);
      RunUntil(gPoll, [] { return false; }, 60000);
      return 0;
   });
   ASSERT_GT(server, 0);
   close(ready[1]);
   close(fd);
   struct pollfd p = {ready[0], POLLIN, 0};
   ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
   char c;
   ASSERT_EQ(read(ready[0], &c, 1), 1) << "the serving process did not mount";
   close(ready[0]);

   EXPECT_EQ(Get(mine.ctx, "/mnt/h2/counter"), "0") << "the mirror is in the shared memory";
   EXPECT_EQ(Vmdb_Set(mine.ctx, "/mnt/h2/in", "through the server"), VMDB_S_OK);
   EXPECT_EQ(Get(mine.ctx, "/mnt/h2/in"), "through the server");

   kill(server, SIGKILL);
   waitpid(server, nullptr, 0);
   EXPECT_EQ(Vmdb_Set(mine.ctx, "/mnt/h2/in", "too late"), VMDB_E_PIPE);
   EXPECT_EQ(Get(mine.ctx, "/mnt/h2/in"), "through the server");
}

/* The serving process dies while a request waits in its hands: the wait ends
 * with -14 at its next check, not never. */
TEST_F(CnxForwardTest, ServerThatDiesDuringARequestAnswersPipeBroken)
{
   CreateShared();
   int fd = pub.Start(BuildHost);
   ASSERT_GE(fd, 0);
   int ready[2];
   ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
   std::string f = file;
   pid_t server = StartChild([&, f] {
      close(ready[0]);
      gPoll = VmdbPollPlain_Alloc();
      Attachment a;
      if (a.Open(f, 0) < 0 || !a.WaitOn(gPoll) || MountHost(a, fd) != VMDB_S_OK) {
         return 20;
      }
      (void)!write(ready[1], "r", 1);
      RunUntil(gPoll, [] { return false; }, 60000);
      return 0;
   });
   ASSERT_GT(server, 0);
   close(ready[1]);
   close(fd);
   struct pollfd p = {ready[0], POLLIN, 0};
   ASSERT_EQ(poll(&p, 1, kWaitMs), 1);
   char c;
   ASSERT_EQ(read(ready[0], &c, 1), 1) << "the serving process did not mount";
   close(ready[0]);
   VmdbDb_Lock(mine.db);
   RbtStrNode *n = RbtStr_First(&mine.db->cnxs);
   VmdbCnxShared *sh = n != nullptr ? VmdbCnxOfValue(mine.db, n->value) : nullptr;
   VmdbDb_Unlock(mine.db);
   ASSERT_NE(sh, nullptr);

   // Stopped, the server leaves the request posted until it is killed.  It
   // is stopped outside the database lock (held here until it has stopped):
   // a holder that dies leaves the database refused to everyone.
   VmdbDb_Lock(mine.db);
   kill(server, SIGSTOP);
   int stopped = 0;
   pid_t seen = waitpid(server, &stopped, WUNTRACED);
   VmdbDb_Unlock(mine.db);
   ASSERT_EQ(seen, server);
   ASSERT_TRUE(WIFSTOPPED(stopped));
   VmdbResult res = VMDB_S_OK;
   std::thread requester([&] { res = Vmdb_Set(mine.ctx, "/mnt/h2/in", "never served"); });
   bool posted = false;
   for (int i = 0; i < kWaitMs / 5 && !posted; i++) {
      posted = __atomic_load_n(&sh->requestState, __ATOMIC_SEQ_CST) == VMDB_CNX_FWD_POSTED &&
               Sync_IdentityPid(__atomic_load_n(&sh->queue, __ATOMIC_SEQ_CST)) == getpid();
      if (!posted) {
         poll(NULL, 0, 5);
      }
   }
   kill(server, SIGKILL);
   waitpid(server, nullptr, 0);
   requester.join();
   EXPECT_TRUE(posted) << "the request was never seen posted";
   EXPECT_EQ(res, VMDB_E_PIPE);
}

/* A process that hands the serving one a set on the mount and waits for it. */
pid_t
StartBlockedRequester(const std::string &file, const char *value)
{
   std::string f = file;
   std::string v = value;
   return StartChild([f, v] {
      Attachment a;
      if (a.Open(f, 0) < 0) {
         return 10;
      }
      return Vmdb_Set(a.ctx, "/mnt/h2/in", v.c_str()) == VMDB_S_OK ? 0 : 11;
   });
}

TEST_F(CnxForwardTest, RequesterThatDiedDoesNotHoldTheQueue)
{
   CreateShared();
   int fd = pub.Start(BuildHost);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(MountHost(mine, fd), VMDB_S_OK);
   VmdbDb_Lock(mine.db);
   RbtStrNode *n = RbtStr_Find(&mine.db->cnxs, node.c_str());
   VmdbCnxShared *sh = n != nullptr ? VmdbCnxOfValue(mine.db, n->value) : nullptr;
   VmdbDb_Unlock(mine.db);
   ASSERT_NE(sh, nullptr);

   /* The requester has posted (this loop is not running to serve it) and dies. */
   auto postAndDie = [&](const char *value) {
      pid_t pid = StartBlockedRequester(file, value);
      bool posted = false;
      for (int i = 0; i < kWaitMs / 5; i++) {
         posted = __atomic_load_n(&sh->requestState, __ATOMIC_SEQ_CST) == VMDB_CNX_FWD_POSTED &&
                  Sync_IdentityPid(__atomic_load_n(&sh->queue, __ATOMIC_SEQ_CST)) == pid;
         if (posted) {
            break;
         }
         poll(NULL, 0, 5);
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return posted;
   };

   // Another process's request finds the holder gone and goes through.
   ASSERT_TRUE(postAndDie("from a requester that died"));
   pid_t next = StartChild([f = file] {
      Attachment a;
      if (a.Open(f, 0) < 0) {
         return 10;
      }
      // Another node: the dead one's set may still be served first.
      return Vmdb_Set(a.ctx, "/mnt/h2/counter", "3") == VMDB_S_OK ? 0 : 11;
   });
   EXPECT_EQ(ServeUntilExit(gPoll, next), 0);
   EXPECT_EQ(Get(mine.ctx, "/mnt/h2/counter"), "3");

   // So does the serving process's own, from the thread that runs its loop:
   // the request it finds posted is served first.
   ASSERT_TRUE(postAndDie("posted before it died"));
   EXPECT_EQ(Vmdb_Set(mine.ctx, "/mnt/h2/counter", "5"), VMDB_S_OK);
   EXPECT_EQ(Get(mine.ctx, "/mnt/h2/counter"), "5");
   EXPECT_EQ(Get(mine.ctx, "/mnt/h2/in"), "posted before it died");
}

TEST_F(CnxForwardTest, PrivateDatabaseRefusesAForkedCopy)
{
   VmdbDb *db;
   VmdbCtx *ctx;
   ASSERT_EQ(Vmdb_AllocDb(&db), VMDB_S_OK);
   VmdbDb_SetCommitFlags(db, 3);
   ASSERT_GE(VmdbSchema_DeclareNode(db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, NULL), 0);
   ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), VMDB_S_OK);
   Attachment a;
   a.db = db;
   a.ctx = ctx;
   ASSERT_TRUE(a.WaitOn(gPoll));
   int fd = pub.Start(BuildHost);
   ASSERT_GE(fd, 0);
   ASSERT_EQ(MountHost(a, fd), VMDB_S_OK);

   pid_t child = StartChild([ctx] {
      return Vmdb_Set(ctx, "/mnt/h2/in", "from a copy") == VMDB_E_WRONG_PROCESS ? 0 : 1;
   });
   EXPECT_EQ(ServeUntilExit(gPoll, child), 0);

   Vmdb_Disconnect(db, nullptr);
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}

}  // namespace
