/*
 * vmdbCnxTest.cpp --
 *
 *    Connections, mounts and remote transactions against the stand-in
 *    database peer running in its own process over a socket pair, and a
 *    hostile publisher played by the test over the other end of one.
 */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbMsg.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

#include "vmdbCnxTestUtil.h"

namespace {

using namespace cnxtest;

TEST_F(CnxTest, VersionNegotiatedAndNewerNodesHeldBackFromOlderPeer)
{
   struct Case {
      const char *name;
      std::vector<std::string> args;
      uint32_t minor;
      bool newerNodeSent;
   } cases[] = {
      {"peer speaks 1.3", {}, 3, true},
      {"peer refuses 1.3", {"--refuse-1.3"}, 2, false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string local = std::string("/mnt/") + (c.newerNodeSent ? "a" : "b") + "/";
      std::string node = Connect(PipeOn(StartPeer(c.args)[0]));
      ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", local.c_str(), kWaitMs),
                VMDB_S_OK);
      VmdbSchemaInfo info;
      ASSERT_EQ(Vmdb_GetSchema(db, (local + "name/").c_str(), &info), VMDB_S_OK);
      EXPECT_EQ(info.versionMajor, 1u);
      EXPECT_EQ(info.versionMinor, c.minor);
      VmdbDb_FreeSchemaInfo(db, &info);
      EXPECT_EQ(Get((local + "name").c_str()), "host2.example");
      // An older peer is sent neither the value nor the schema of a newer node.
      EXPECT_EQ(Get((local + "new13").c_str()),
                c.newerNodeSent ? "only-for-1.3" : "<" + std::to_string(VMDB_E_NOT_FOUND) + ">");
   }
}

TEST_F(CnxTest, SilentPeerTimesOutAndLeavesNoNode)
{
   gCnxTimeoutMs = 1500;   // the peer never answers: only the wait's length is at stake
   Connect(PipeOn(StartPeer({"--silent"})[0]), VMDB_E_TIMEOUT);
   EXPECT_EQ(Children("/db/connection/"), 0);
}

TEST_F(CnxTest, PeerClosingMidMessageFailsTheConnect)
{
   char node[VMDB_PATH_SIZE];
   VmdbResult r = Vmdb_ConnectSimple(db, VMDB_CNX_SUB, PipeOn(StartPeer({"--close-mid"})[0]),
                                     gPoll, node);
   EXPECT_LT(r, 0);
   EXPECT_EQ(Children("/db/connection/"), 0);
}

/* Runs the loop until peer `i` has exited (bounded); its exit status, or -1. */
int
WaitPeerExit(CnxTest *t, Peer &peer)
{
   (void)t;
   for (int i = 0; i < kWaitMs / 20; i++) {
      int status;
      if (waitpid(peer.pid, &status, WNOHANG) == peer.pid) {
         peer.pid = -1;
         return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      VmdbPollPlain_RunOnce(gPoll, 20);
   }
   return -1;
}

/* A client whose first message is bad is dropped; the stand-in serves the others. */
TEST_F(CnxTest, StandInSurvivesABadFirstMessage)
{
   std::vector<int> fds = StartPeer({"--refuse-1.3"}, 2);
   static const char bad[] = "zz";   // with its NUL: a whole message of no string
   ASSERT_EQ(write(fds[0], bad, sizeof bad), (ssize_t)sizeof bad);
   std::string node = Connect(PipeOn(fds[1]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);
   EXPECT_EQ(Get("/mnt/h2/name"), "host2.example");
   char byte;
   EXPECT_EQ(read(fds[0], &byte, 1), 0) << "the bad client's socket stayed open";
   close(fds[0]);
}

/*
 * The stand-in closes the socket of each connection that ends, and exits
 * once the last one has gone; its fixture's reactions see only real
 * command elements, never the "##" pattern that a listing starts with.
 */
TEST_F(CnxTest, StandInClosesEndedConnectionsAndExitsAfterTheLast)
{
   std::vector<int> fds = StartPeer({}, 2);
   std::string first = Connect(PipeOn(fds[0]));
   std::string second = Connect(PipeOn(fds[1]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, second.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);
   EXPECT_EQ(Get("/mnt/h2/cmdSeen"), "") << "a pattern entry taken for a command";

   shutdown(fds[0], SHUT_WR);
   EXPECT_TRUE(WaitFor((first + "lastError").c_str(), "-32")) << "no end of stream";
   EXPECT_NE(Get((second + "lastError").c_str()), "-32");
   EXPECT_EQ(peers[0].pid > 0 ? waitpid(peers[0].pid, NULL, WNOHANG) : -1, 0)
      << "one connection is still up";

   shutdown(fds[1], SHUT_WR);
   EXPECT_TRUE(WaitFor((second + "lastError").c_str(), "-32"));
   EXPECT_EQ(WaitPeerExit(this, peers[0]), 0) << PeerLog();
}

TEST_F(CnxTest, MountedTreeFollowsPublisherAndCarriesSetsBack)
{
   std::string node = Connect(PipeOn(StartPeer({})[0]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);
   EXPECT_EQ(Get("/mnt/h2/name"), "host2.example");
   EXPECT_EQ(VmdbDb_IsSchemaPath(db, "/mnt/h2/cmd/##/arg/"), true);
   char owner[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_FindMountForPath(db, "/mnt/h2/name/", owner), VMDB_S_OK);
   EXPECT_EQ(node, owner);
   EXPECT_EQ(Vmdb_FindMountForPath(db, "/mnt/other/", owner), VMDB_S_FALSE);
   EXPECT_STREQ(owner, "");

   // Remounting is refused before any request is made.
   EXPECT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/again/", kWaitMs), VMDB_E_FAIL);
   EXPECT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/cmd/", "/mnt/h2/", kWaitMs), VMDB_E_FAIL);

   Seen seen;
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (uintptr_t)CountCall);
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)&seen);
   ASSERT_EQ(Vmdb_RegisterCallback(ctx, "/mnt/h2/out/", 0, 0), VMDB_S_OK);

   // The set goes to the publisher, whose echo comes back as a change.
   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/h2/in", "hello"), VMDB_S_OK);
   EXPECT_EQ(Get("/mnt/h2/in"), "hello");
   ASSERT_TRUE(WaitFor("/mnt/h2/out", "hello"));
   for (int i = 0; i < 50 && seen.calls == 0; i++) {
      VmdbPollPlain_RunOnce(gPoll, 20);
   }
   EXPECT_GE(seen.calls, 1);
}

/* A mount point that held local data: a node the publisher never had is
 * written through the mount as a new one, not as stale. */
TEST_F(CnxTest, WritesThroughAMountOverOldLocalDataAreNotStale)
{
   ASSERT_GE(VmdbSchema_DeclareNode(db, "/mnt/", "h2", 7, 0, 0, VMDB_TYPE_NONE, NULL), 0);
   ASSERT_GE(VmdbSchema_DeclareNode(db, "/mnt/h2/", "in", 7, 0, 0, VMDB_TYPE_STR, NULL), 0);
   for (const char *v : {"old", "older"}) {
      ASSERT_EQ(Vmdb_Set(ctx, "/mnt/h2/in", v), VMDB_S_OK);
   }
   ASSERT_EQ(Vmdb_Unset(ctx, "/mnt/h2/in"), VMDB_S_OK);
   std::string node = Connect(PipeOn(StartPeer({})[0]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);
   EXPECT_EQ(Vmdb_Set(ctx, "/mnt/h2/in", "hello"), VMDB_S_OK);
   EXPECT_TRUE(WaitFor("/mnt/h2/out", "hello"));
}

TEST_F(CnxTest, PublisherRulesComeBackAcrossTheLink)
{
   std::string node = Connect(PipeOn(StartPeer({})[0]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);

   // Two writers saw the same generation: the second is stale at the publisher.
   VmdbCtx *other;
   ASSERT_EQ(Vmdb_AllocCtx(db, &other), VMDB_S_OK);
   ASSERT_EQ(Vmdb_BeginTransaction(ctx), VMDB_S_OK);
   ASSERT_EQ(Vmdb_BeginTransaction(other), VMDB_S_OK);
   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/h2/counter", "1"), VMDB_S_OK);
   ASSERT_EQ(Vmdb_Set(other, "/mnt/h2/counter", "2"), VMDB_S_OK);
   EXPECT_EQ(Vmdb_EndTransaction(ctx, true), VMDB_S_OK);
   EXPECT_EQ(Vmdb_EndTransaction(other, true), VMDB_E_STALE);
   Vmdb_FreeCtx(other);
   EXPECT_EQ(Get("/mnt/h2/counter"), "1");

   // A node peers may only read.
   EXPECT_EQ(Vmdb_Set(ctx, "/mnt/h2/ro", "changed"), VMDB_E_ACCESS);
   EXPECT_EQ(Get("/mnt/h2/ro"), "fixed");
   EXPECT_NE(PeerLog().find("Attempt to violate field protection bit: /host2/ro/"),
             std::string::npos)
      << PeerLog();
   // The connection survived both refusals.
   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/h2/in", "still"), VMDB_S_OK);
   EXPECT_TRUE(WaitFor("/mnt/h2/out", "still"));
}

TEST_F(CnxTest, CommandElementsBelongToTheirSubscriber)
{
   std::vector<int> fds = StartPeer({}, 2);
   std::string a = Connect(PipeOn(fds[0]));
   std::string b = Connect(PipeOn(fds[1]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, a.c_str(), "/host2/", "/mnt/a/", kWaitMs), VMDB_S_OK);
   ASSERT_EQ(VmdbMnt_Mount(ctx, b.c_str(), "/host2/", "/mnt/b/", kWaitMs), VMDB_S_OK);

   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/a/cmd/##5/arg", "x"), VMDB_S_OK);
   // The peer's first connection has the node #1, so its prefix is 1_.
   ASSERT_TRUE(WaitFor("/mnt/a/cmdSeen", "##1_5"));
   ASSERT_TRUE(WaitFor("/mnt/b/cmdSeen", "##1_5"));
   EXPECT_EQ(Get("/mnt/a/cmd/##5/arg"), "x");
   EXPECT_EQ(Children("/mnt/a/cmd/"), 1);
   EXPECT_EQ(Children("/mnt/b/cmd/"), 0);
}

TEST_F(CnxTest, UnmountAndPeerLoss)
{
   std::string node = Connect(PipeOn(StartPeer({})[0]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/cmd/", "/mnt/c/", kWaitMs), VMDB_S_OK);
   ASSERT_EQ(Get("/mnt/h2/name"), "host2.example");

   ASSERT_EQ(VmdbMnt_Unmount(ctx, node.c_str(), "/mnt/h2/", true), VMDB_S_OK);
   EXPECT_EQ(Vmdb_IsSet(ctx, "/mnt/h2/name"), VMDB_S_FALSE);
   char owner[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_FindMountForPath(db, "/mnt/h2/name/", owner), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_FindMountForPath(db, "/mnt/c/", owner), VMDB_S_OK);

   kill(peers[0].pid, SIGKILL);
   waitpid(peers[0].pid, NULL, 0);
   peers[0].pid = -1;
   ASSERT_TRUE(WaitFor((node + "lastError").c_str(), "-32"));
   EXPECT_EQ(Vmdb_Set(ctx, "/mnt/c/##1/arg", "late"), VMDB_E_PIPE);

   Vmdb_Disconnect(db, node.c_str());
   EXPECT_EQ(Vmdb_PathExists(ctx, node.c_str()), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_FindMountForPath(db, "/mnt/c/", owner), VMDB_S_FALSE);
}

TEST_F(CnxTest, UnmountWithoutAPathDropsEveryMount)
{
   std::string node = Connect(PipeOn(StartPeer({})[0]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/name/", "/mnt/n/", kWaitMs), VMDB_S_OK);
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/cmd/", "/mnt/c/", kWaitMs), VMDB_S_OK);
   ASSERT_EQ(Get("/mnt/n"), "host2.example");

   ASSERT_EQ(VmdbMnt_Unmount(ctx, node.c_str(), NULL, true), VMDB_S_OK);
   char owner[VMDB_PATH_SIZE];
   EXPECT_EQ(Vmdb_FindMountForPath(db, "/mnt/n/", owner), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_FindMountForPath(db, "/mnt/c/", owner), VMDB_S_FALSE);
   EXPECT_EQ(Vmdb_IsSet(ctx, "/mnt/n"), VMDB_S_FALSE);
   EXPECT_EQ(Children((node + "type/sub/mountState/val/path/").c_str()), 0);
   EXPECT_EQ(Children((node + "type/sub/mountState/req/").c_str()), 0) << "request removed";
}

TEST_F(CnxTest, AsyncCommitsOnOnePathGoOneAtATime)
{
   TracePipe tp;
   tp.base.ops = &TracePipe::kOps;
   tp.inner = PipeOn(StartPeer({})[0]);
   std::string node = Connect(&tp.base);
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);

   Seen seen;
   Vmdb_SetCtxParam(ctx, VMDB_P_COMPLETION_FN, (uintptr_t)CountCompletion);
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)&seen);
   ASSERT_EQ(VmdbRegisterCallbackInt(ctx, "/mnt/h2/counter/", VMDB_CB_CHANGES, 0, true),
             VMDB_S_OK);
   int first = 1, second = 2;
   tp.trace.clear();
   for (int *owner : {&first, &second}) {
      ASSERT_EQ(Vmdb_BeginTransaction(ctx), VMDB_S_OK);
      ASSERT_EQ(Vmdb_Set(ctx, "/mnt/h2/counter", owner == &first ? "5" : "6"), VMDB_S_OK);
      ASSERT_EQ(Vmdb_EndTransactionEx(ctx, true, owner), VMDB_S_OK);
   }
   EXPECT_EQ(tp.trace, "T");   // the second waits for the first one's answer
   auto lastIsSecond = [&] {
      return !seen.completions.empty() && seen.completions.back().first == &second;
   };
   for (int i = 0; i < kWaitMs / 20 && !lastIsSecond(); i++) {
      VmdbPollPlain_RunOnce(gPoll, 20);
   }
   EXPECT_EQ(tp.trace, "TSTS");
   // Both succeed: the second carried the first one's generation + 1.  (Changes
   // of one path are delivered merged, so the first may be folded into it.)
   ASSERT_TRUE(lastIsSecond());
   for (const auto &c : seen.completions) {
      EXPECT_EQ(c.second, VMDB_S_OK);
   }
   EXPECT_EQ(Get("/mnt/h2/counter"), "6");
   Vmdb_Disconnect(db, node.c_str());   // before the pipe on this stack goes
}

/* One message of the given strings, written by hand and sent (bounded). */
void
SendMessage(VmdbPipe *pipe, const std::vector<std::string> &strs)
{
   for (const auto &s : strs) {
      ASSERT_GE(VmdbPipe_WriteStr(pipe, s.c_str()), 0);
   }
   ASSERT_GE(VmdbPipe_Send(pipe, 0), 0);
   ASSERT_GE(VmdbPipe_WaitTimeout(pipe, VMDB_PIPE_WAIT_WRITABLE, kWaitMs), 0);
}

/* The test plays the publisher: every byte it sends is written by hand. */
class HostilePublisherTest : public CnxTest {
protected:
   int raw = -1;
   VmdbPipe *rawPipe = nullptr;

   void Send(const std::vector<std::string> &strs) { SendMessage(rawPipe, strs); }

   /* Connects to the publisher played over `raw`, its version answered. */
   void ConnectRaw(std::string *node)
   {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      VmdbPipe *ours = PipeOn(sv[0]);
      raw = sv[1];
      rawPipe = PipeOn(sv[1]);
      Send({"VERSION", "\n", "1", "3", "\n", "\n", "STATUS", "0", "\n", "\n"});
      *node = Connect(ours);
   }

   /* Reads what the subscriber sends up to the string `want` (bounded). */
   void ReadUntil(const char *want)
   {
      char str[256] = "";
      while (strcmp(str, want) != 0) {
         ASSERT_GE(VmdbPipe_WaitTimeout(rawPipe, VMDB_PIPE_WAIT_READABLE, kWaitMs), 0);
         ASSERT_GE(VmdbPipe_ReadStr(rawPipe, str, sizeof str), 0);
      }
   }

   /* Once the subscription arrives: "/host2/" with "name" "ok" published. */
   void AnswerSubscription()
   {
      ReadUntil("SUBSCRIBE");   // the version offer comes first
      Send({"SCHEMA", "/host2/", "\n", "0", "0", "", "7", "0", "", "", "", "", "0", "\n",
            "0", "0", "name/", "7", "1", "", "", "", "", "0", "\n", "\n",
            "TUPLES", "/host2/", "\n", "1", "0", "name/", "1", "ok", "\n", "\n",
            "PUBLISH", "\n", "\n"});
   }
};

TEST_F(HostilePublisherTest, RecordPathsStayUnderTheMountPoint)
{
   struct Case {
      const char *name;
      std::string count, rest;
   } cases[] = {
      {"dot-dot climbs out", "0", "../../escape/"},
      {"absolute path", "0", "/escape/"},
      {"dot-dot after a shared part", "0", "name/../../../escape/"},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string node;
      ConnectRaw(&node);
      // Once the subscription arrives: its answer, then the hostile update.
      std::thread publisher([&] {
         AnswerSubscription();
         Send({"TUPLES", "/host2/", "\n", "1", c.count, c.rest, "1", "owned", "\n", "\n"});
      });
      std::string local = "/mnt/x" + std::to_string(n++) + "/";
      // The hostile update may land before the mount reports: either way it
      // closes the connection, and nothing outside the mount point changes.
      VmdbResult mounted = VmdbMnt_Mount(ctx, node.c_str(), "/host2/", local.c_str(), kWaitMs);
      EXPECT_TRUE(mounted == VMDB_S_OK || mounted == VMDB_E_INVALID_PATH) << mounted;
      publisher.join();
      ASSERT_TRUE(WaitFor((node + "lastError").c_str(), std::to_string(VMDB_E_INVALID_PATH)));
      EXPECT_EQ(Vmdb_IsSet(ctx, "/escape"), VMDB_S_FALSE);
   }
}


/* A publisher that answers a commit and goes away at once: the commit was
 * made, and only the connection reports the loss. */
TEST_F(HostilePublisherTest, CommitAnsweredJustBeforeThePeerLeavesIsMade)
{
   std::string node;
   ConnectRaw(&node);
   std::thread publisher([&] {
      AnswerSubscription();
      ReadUntil("changed");
      Send({"STATUS", "0", "\n", "\n"});
      shutdown(raw, SHUT_RDWR);
   });
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);
   EXPECT_EQ(Vmdb_Set(ctx, "/mnt/h2/name", "changed"), VMDB_S_OK);
   publisher.join();
   EXPECT_TRUE(WaitFor((node + "lastError").c_str(), std::to_string(VMDB_E_PIPE_READ_FAILED)));
}


std::string gLog;

void
KeepLog(const char *fmt, va_list args)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLog += buf;
}

/* Our database publishes; the subscriber is played by hand over a raw pipe. */
class HandSubscriberTest : public CnxTest {
protected:
   VmdbPipe *raw = nullptr;
   char node[VMDB_PATH_SIZE] = "";

   void SetUp() override
   {
      CnxTest::SetUp();
      RuntimeHooks h;
      memset(&h, 0, sizeof h);
      h.warningV = KeepLog;
      RuntimeHooks_Install(&h);
      gLog.clear();
      for (const char *n : {"pubd", "pubd2"}) {
         ASSERT_GE(VmdbSchema_DeclareNode(db, "/", n, 7, 0, 0, VMDB_TYPE_NONE, NULL), 0);
         std::string parent = std::string("/") + n + "/";
         ASSERT_GE(VmdbSchema_DeclareNode(db, parent.c_str(), "a", 7, 0, 0, VMDB_TYPE_STR,
                                          NULL), 0);
      }
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      VmdbPipe *ours = PipeOn(sv[0]);
      raw = PipeOn(sv[1]);
      ASSERT_EQ(Vmdb_ConnectSimple(db, VMDB_CNX_PUB, ours, gPoll, node), VMDB_S_OK);
   }

   void Send(const std::vector<std::string> &strs) { SendMessage(raw, strs); }

   /* Runs the loop and collects what the publisher sends until `done` holds
    * (bounded by kWaitMs). */
   template <typename P> std::vector<std::string> Receive(P done)
   {
      std::vector<std::string> got;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      while (!done(got) && std::chrono::steady_clock::now() < deadline) {
         VmdbPollPlain_RunOnce(gPoll, 20);
         while (VmdbPipe_Pump(raw) >= 0 && (VmdbPipe_GetState(raw) & VMDB_PIPE_READABLE)) {
            char str[1024];
            if (VmdbPipe_ReadStr(raw, str, sizeof str) < 0) {
               break;
            }
            got.push_back(str);
         }
      }
      return got;
   }

   bool Open() { return Vmdb_PathExists(ctx, node) == VMDB_S_OK; }
};

auto
Has(const std::string &s)
{
   return [s](const std::vector<std::string> &got) {
      return std::find(got.begin(), got.end(), s) != got.end();
   };
}

/* A TUPLES section that fails part-way is the end of its message and of the connection. */
TEST_F(HandSubscriberTest, FailedSectionEndsTheMessage)
{
   Send({"VERSION", "\n", "1", "3", "\n", "\n"});
   Receive(Has("STATUS"));
   Send({"SUBSCRIBE", "\n", "/pubd/", "\n", "\n"});
   Receive(Has("PUBLISH"));
   ASSERT_TRUE(Open());

   /* A record with a bad action, then a valid SUBSCRIBE in the same message. */
   Send({"TUPLES", "/pubd/", "\n", "7", "0", "a/", "0", "x", "\n", "\n",
         "SUBSCRIBE", "\n", "/pubd2/", "\n", "\n"});
   std::vector<std::string> got = Receive([&](const std::vector<std::string> &) {
      return !Open();
   });
   EXPECT_FALSE(Open()) << "the connection stayed open";
   std::vector<std::string> status = {"STATUS", std::to_string(VMDB_E_PIPE_BAD_TOKEN)};
   EXPECT_NE(got.end(), std::search(got.begin(), got.end(), status.begin(), status.end()));
   EXPECT_EQ(got.end(), std::find(got.begin(), got.end(), "/pubd2/")) << "SUBSCRIBE was served";
   EXPECT_NE(std::string::npos, gLog.find("VmdbCnxRecvTuples failed: (-29)")) << gLog;
}

/*
 * Our database publishes to a subscriber played by hand that reads the raw
 * socket on a timer of its own, at half the stall period.  The stall period
 * is short and the socket buffers small, so the subtree takes many periods
 * to go through.
 */
const int32_t kStallUs = 40000;

int32_t
StallPrefs(int32_t def, const char *name)
{
   if (strcmp(name, "vmdb.cnx.stallPeriod") == 0) {
      return kStallUs;
   }
   if (strcmp(name, "vmdb.cnx.timeout") == 0) {
      return kWaitMs;
   }
   return def;
}

struct SlowReader {
   int fd = -1;
   bool reading = true;
   size_t total = 0;
   bool drained = false;   // the last read found the socket empty
   bool eof = false;
   int ticks = 0;
};

void
SlowReaderTick(void *data)
{
   SlowReader *r = (SlowReader *)data;
   r->ticks++;
   if (!r->reading || r->eof) {
      return;
   }
   char buf[16384];
   ssize_t n = read(r->fd, buf, sizeof buf);
   if (n > 0) {
      r->total += (size_t)n;
      r->drained = false;
   } else if (n == 0) {
      r->eof = true;
   } else {
      r->drained = errno == EAGAIN || errno == EWOULDBLOCK;
   }
}

class StallTest : public CnxTest {
protected:
   static const int kNodes = 256;
   static const size_t kValueLen = 2000;

   void SetUp() override
   {
      CnxTest::SetUp();
      RuntimeHooks h;
      memset(&h, 0, sizeof h);
      h.prefGetLong = StallPrefs;
      RuntimeHooks_Install(&h);
      ASSERT_GE(VmdbSchema_DeclareNode(db, "/", "big", 7, 0, 0, VMDB_TYPE_NONE, NULL), 0);
      for (int i = 0; i < kNodes; i++) {
         std::string name = "n" + std::to_string(i);
         ASSERT_GE(VmdbSchema_DeclareNode(db, "/big/", name.c_str(), 7, 0, 0, VMDB_TYPE_STR,
                                          NULL),
                   0);
         std::string value(kValueLen, (char)('a' + i % 26));
         ASSERT_EQ(Vmdb_Set(ctx, ("/big/" + name).c_str(), value.c_str()), VMDB_S_OK);
      }
   }
};

TEST_F(StallTest, StallCountStartsOverWhenOutputMoves)
{
   struct Case {
      const char *name;
      bool reading;
   } cases[] = {
      {"a subscriber that keeps reading slowly stays", true},
      {"a subscriber that stops reading is closed", false},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      int small = 8192;
      setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      VmdbPipe *ours = PipeOn(sv[0]);
      VmdbPipe *raw = PipeOn(sv[1]);
      for (const auto &msg : std::vector<std::vector<const char *>>{
              {"VERSION", "\n", "1", "3", "\n", "\n"},
              {"SUBSCRIBE", "\n", "/big/", "\n", "\n"}}) {
         for (const char *s : msg) {
            ASSERT_GE(VmdbPipe_WriteStr(raw, s), 0);
         }
         ASSERT_GE(VmdbPipe_Send(raw, 0), 0);
         ASSERT_GE(VmdbPipe_WaitTimeout(raw, VMDB_PIPE_WAIT_WRITABLE, kWaitMs), 0);
      }

      SlowReader reader;
      reader.fd = sv[1];
      reader.reading = c.reading;
      ASSERT_EQ(VmdbPoll_AddTimer(gPoll, SlowReaderTick, &reader, kStallUs / 2), VMDB_S_OK);
      char nodeBuf[VMDB_PATH_SIZE];
      ASSERT_EQ(Vmdb_ConnectSimple(db, VMDB_CNX_PUB, ours, gPoll, nodeBuf), VMDB_S_OK);
      // A closed publisher takes its node (and the "lastError" in it) away.
      auto open = [&] { return Vmdb_PathExists(ctx, nodeBuf) == VMDB_S_OK; };
      const size_t payload = kNodes * kValueLen;

      // Bounded: the loop runs until the outcome shows or kWaitMs passes.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
      auto settled = [&] {
         return c.reading ? reader.eof || (reader.total >= payload && reader.drained)
                          : !open();
      };
      while (!settled() && std::chrono::steady_clock::now() < deadline) {
         VmdbPollPlain_RunOnce(gPoll, 20);
      }
      if (c.reading) {
         EXPECT_FALSE(reader.eof);
         EXPECT_GE(reader.total, payload);
         // The transfer outlasted the three stall ticks that close a stalled
         // publisher, so only the restarted count kept it open.
         EXPECT_GT(reader.ticks, 6);
         EXPECT_TRUE(open());
         EXPECT_EQ(Get((std::string(nodeBuf) + "type").c_str()), "pub");
      } else {
         EXPECT_FALSE(open());
         EXPECT_LT(reader.total, payload);
      }
      VmdbPoll_RemoveTimer(gPoll, SlowReaderTick, &reader);
      Vmdb_Disconnect(db, nodeBuf);
   }
}

}  // namespace

namespace {

/* A node peers may write but never read (a password), and its echo. */
class CnxSecretTest : public cnxtest::CnxTest {
protected:
   std::string Fixture() const override
   {
      return std::string(cnxtest::kFixture) +
             "node /host2/secret/ STR 6\n"
             "node /host2/seenSecret/ STR 1\n"
             "echo /host2/secret/ /host2/seenSecret/\n";
   }
};

/*
 * A subscriber's write of a node that peers may set but not read reaches
 * the publisher (which is what such an input is for); a node peers may
 * only read is still refused there.
 */
TEST_F(CnxSecretTest, SecretInputReachesThePublisher)
{
   std::vector<int> fds = StartPeer({});
   std::string node = Connect(PipeOn(fds[0]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", cnxtest::kWaitMs),
             VMDB_S_OK);
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/mnt/h2/secret", "hunter2"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   EXPECT_TRUE(WaitFor("/mnt/h2/seenSecret", "hunter2")) << Get("/mnt/h2/seenSecret");

   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/mnt/h2/ro", "changed"));
   EXPECT_LT(Vmdb_EndTransaction(ctx, true), 0);
}

} // namespace
