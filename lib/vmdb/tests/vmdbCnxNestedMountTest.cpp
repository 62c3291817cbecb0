/*
 * vmdbCnxNestedMountTest.cpp --
 *
 *    A subtree that is itself mounted, served on to a further subscriber:
 *    the console mounts a machine's tree from the host daemon, which
 *    mounts it from the machine's own process.  Here the stand-in peer
 *    plays the machine's process, a forked child the daemon (its own
 *    database mounts the peer's "/host2/" at "/mnt/h2/" and publishes),
 *    and the fixture's database the console (it mounts the daemon's
 *    "/mnt/h2/", a mount point itself, at "/mnt/far/").  Values, schema,
 *    sets and change callbacks must cross both links.
 */

#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

#include "vmdbCnxTestUtil.h"

namespace {

using namespace cnxtest;

/*
 * The daemon's side, in the forked child: subscribe to the peer on
 * `peerFd`, mount its tree, publish on `pubFd` and serve until the
 * subscriber goes (bounded).  Exit status 0 when it served.
 */
[[noreturn]] void
ServeAsDaemon(int peerFd, int pubFd)
{
   prctl(PR_SET_PDEATHSIG, SIGKILL);
   VmdbPoll *poll = VmdbPollPlain_Alloc();
   gPoll = poll;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   char subNode[VMDB_PATH_SIZE];
   char pubNode[VMDB_PATH_SIZE];
   auto pipeOn = [](int fd) {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      return VmdbPipe_AllocOnFd(fd);
   };
   if (Vmdb_AllocDb(&db) != VMDB_S_OK ||
       VmdbSchema_DeclareNode(db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, NULL) < 0 ||
       Vmdb_AllocCtx(db, &ctx) != VMDB_S_OK) {
      _exit(2);
   }
   VmdbDb_SetCommitFlags(db, 3);
   Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)RunLoopStep);
   if (Vmdb_PollRegister(ctx, poll) != VMDB_S_OK ||
       Vmdb_ConnectSimple(db, VMDB_CNX_SUB, pipeOn(peerFd), poll, subNode) != VMDB_S_OK ||
       VmdbMnt_Mount(ctx, subNode, "/host2/", "/mnt/h2/", kWaitMs) != VMDB_S_OK) {
      _exit(3);
   }
   if (Vmdb_ConnectSimple(db, VMDB_CNX_PUB, pipeOn(pubFd), poll, pubNode) != VMDB_S_OK) {
      _exit(4);
   }
   /* As the host services do when a machine's process is lost: the
    * connection is dropped, and its mount with it. */
   std::string lastError = std::string(subNode) + "lastError";
   bool subscribed = true;
   for (int i = 0; i < 4 * kWaitMs / 20 && Vmdb_PathExists(ctx, pubNode) == VMDB_S_OK; i++) {
      VmdbPollPlain_RunOnce(poll, 20);
      char err[32] = "";
      if (subscribed && Vmdb_Get(ctx, lastError.c_str(), err, sizeof err) >= 0 &&
          strcmp(err, "-32") == 0) {
         Vmdb_Disconnect(db, subNode);
         subscribed = false;
      }
   }
   _exit(0);
}

class NestedMountTest : public CnxTest {
protected:
   pid_t daemon = -1;

   void TearDown() override
   {
      if (daemon > 0) {
         kill(daemon, SIGKILL);
         waitpid(daemon, NULL, 0);
      }
      CnxTest::TearDown();
   }

   /* The daemon mounts the peer; this database mounts the daemon's mount. */
   void MountThroughDaemon()
   {
      int peerFd = StartPeer({})[0];
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      daemon = fork();
      ASSERT_GE(daemon, 0);
      if (daemon == 0) {
         close(sv[0]);
         ServeAsDaemon(peerFd, sv[1]);
      }
      close(peerFd);
      close(sv[1]);
      std::string node = Connect(PipeOn(sv[0]));
      ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/mnt/h2/", "/mnt/far/", kWaitMs), VMDB_S_OK);
   }
};

TEST_F(NestedMountTest, MountedSubtreeServesAFurtherSubscriber)
{
   MountThroughDaemon();
   EXPECT_EQ(Get("/mnt/far/name"), "host2.example");
   EXPECT_EQ(Get("/mnt/far/ro"), "fixed");
   EXPECT_TRUE(VmdbDb_IsSchemaPath(db, "/mnt/far/cmd/##/arg/"));

   Seen seen;
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (uintptr_t)CountCall);
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)&seen);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/mnt/far/out/", 0, 0), VMDB_S_OK);

   // A set travels to the peer through the daemon; the peer's echo comes
   // back through both links as a change.
   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/far/in", "hello"), VMDB_S_OK);
   ASSERT_TRUE(WaitFor("/mnt/far/out", "hello")) << PeerLog();
   for (int i = 0; i < kWaitMs / 20 && seen.calls == 0; i++) {
      VmdbPollPlain_RunOnce(gPoll, 20);
   }
   EXPECT_GE(seen.calls, 1);
   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/far/in", "again"), VMDB_S_OK);
   EXPECT_TRUE(WaitFor("/mnt/far/out", "again"));
}

/* The machine's process lost and dropped by the daemon: its subtree goes
 * from the far end too, and the far link stays up. */
TEST_F(NestedMountTest, LossOfTheInnerPublisherReachesTheFarEnd)
{
   MountThroughDaemon();
   ASSERT_EQ(Get("/mnt/far/name"), "host2.example");
   kill(peers[0].pid, SIGKILL);
   waitpid(peers[0].pid, NULL, 0);
   peers[0].pid = -1;
   // As at the daemon itself, the dropped mount leaves its values unset.
   for (int i = 0; i < kWaitMs / 20 && Vmdb_IsSet(ctx, "/mnt/far/name") == VMDB_S_OK; i++) {
      VmdbPollPlain_RunOnce(gPoll, 20);
   }
   EXPECT_EQ(Vmdb_IsSet(ctx, "/mnt/far/name"), VMDB_S_FALSE) << Get("/mnt/far/name");
   char owner[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_FindMountForPath(db, "/mnt/far/", owner), VMDB_S_OK);
   EXPECT_NE(Get((std::string(owner) + "lastError").c_str()), "-32");
}

}  // namespace
