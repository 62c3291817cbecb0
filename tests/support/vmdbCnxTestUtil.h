/*
 * vmdbCnxTestUtil.h --
 *
 *    The test side of connection tests: a database with a context on a
 *    plain poll loop, the stand-in database peer (tamric-vmdbpeer) started
 *    in its own process over socket pairs with a fixture file, bounded waits
 *    on the loop, and a pipe that traces what crosses it.
 *
 *    The program's path comes from VMDB_PEER_PROGRAM (set by the tests'
 *    build).  Every wait is bounded by kWaitMs; the peer's own waits are
 *    shortened through its --timeout-ms.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

namespace cnxtest {

inline const char kFixture[] =
   "; the host tree the peer publishes\n"
   "node /host2/ NONE 7\n"
   "node /host2/name/ STR 3\n"
   "node /host2/ro/ STR 1\n"
   "node /host2/in/ STR 7\n"
   "node /host2/out/ STR 1\n"
   "node /host2/counter/ INT 7 0\n"
   "node /host2/new13/ STR 7 - 1.3\n"
   "node /host2/cmd/ NONE 7\n"
   "node /host2/cmd/##/ NONE 7\n"
   "node /host2/cmd/##/arg/ STR 7\n"
   "node /host2/cmdSeen/ STR 1\n"
   "value /host2/name host2.example\n"
   "value /host2/ro fixed\n"
   "value /host2/new13 only-for-1.3\n"
   "echo /host2/in/ /host2/out/\n"
   "cmdseen /host2/cmd/##/ /host2/cmdSeen\n";

inline const int kWaitMs = 60000;   // bound of every wait for the peer

/* The connection's time limit: far beyond what a loaded machine takes,
 * so that it decides only where a test shortens it for a peer that never
 * answers. */
inline const int32_t kCnxTimeoutMs = 60000;
inline int32_t gCnxTimeoutMs = kCnxTimeoutMs;

inline int32_t
TestPrefs(int32_t def, const char *name)
{
   if (strcmp(name, "vmdb.cnx.timeout") == 0) {
      return gCnxTimeoutMs;
   }
   return def;
}

inline VmdbPoll *gPoll;

/* The tests' connection time limit for this process, and a new private
 * directory (0700) named after `prefix`; empty when it cannot be made. */
inline std::string
TestTimeoutsAndTempDir(const char *prefix)
{
   gCnxTimeoutMs = kCnxTimeoutMs;
   RuntimeHooks h;
   memset(&h, 0, sizeof h);
   h.prefGetLong = TestPrefs;
   RuntimeHooks_Install(&h);
   std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
   return mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

inline void
RunLoopStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gPoll, 20);
}

struct Peer {
   pid_t pid = -1;
   std::string errFile;
};

/* The test side of a connection: a database with a context on a plain loop. */
class CnxTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   std::vector<Peer> peers;
   std::vector<VmdbPipe *> pipes;
   std::string dir;

   /* The peer's fixture file (vmdbPeer.h gives its statements). */
   virtual std::string Fixture() const { return kFixture; }

   void SetUp() override
   {
      /* As the programs have it (their signal module ignores it): a peer
       * that has gone makes a write fail, not end this process. */
      signal(SIGPIPE, SIG_IGN);
      dir = TestTimeoutsAndTempDir("vmdbcnx");
      ASSERT_FALSE(dir.empty());
      std::ofstream(dir + "/host2.fix") << Fixture();
      gPoll = VmdbPollPlain_Alloc();
      ASSERT_EQ(Vmdb_AllocDb(&db), VMDB_S_OK);
      VmdbDb_SetCommitFlags(db, 3);
      ASSERT_GE(VmdbSchema_DeclareNode(db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, NULL), 0);
      ASSERT_GE(VmdbSchema_DeclareNode(db, "/", "escape", 7, 0, 0, VMDB_TYPE_STR, NULL), 0);
      ASSERT_EQ(Vmdb_AllocCtx(db, &ctx), VMDB_S_OK);
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)RunLoopStep);
      ASSERT_EQ(Vmdb_PollRegister(ctx, gPoll), VMDB_S_OK);
   }

   void TearDown() override
   {
      Vmdb_Disconnect(db, NULL);
      for (VmdbPipe *p : pipes) {
         VmdbPipe_Release(p);
      }
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      for (Peer &p : peers) {
         if (p.pid > 0) {
            kill(p.pid, SIGKILL);
            waitpid(p.pid, NULL, 0);
         }
      }
      VmdbPoll_Release(gPoll);
      RuntimeHooks_Reset();
      std::string cmd = "rm -rf " + dir;
      (void)!system(cmd.c_str());
   }

   /* Starts the peer with `nfds` socket pairs; returns our ends. */
   std::vector<int> StartPeer(std::vector<std::string> extra, int nfds = 1)
   {
      std::vector<int> ours, theirs;
      for (int i = 0; i < nfds; i++) {
         int sv[2];
         EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
         fcntl(sv[0], F_SETFD, FD_CLOEXEC);
         ours.push_back(sv[0]);
         theirs.push_back(sv[1]);
      }
      Peer peer;
      peer.errFile = dir + "/peer" + std::to_string(peers.size()) + ".err";
      std::vector<std::string> args = {VMDB_PEER_PROGRAM, "--fixture", dir + "/host2.fix",
                                       "--timeout-ms", std::to_string(kCnxTimeoutMs)};
      for (int i = 0; i < nfds; i++) {
         args.push_back("--fd");
         args.push_back(std::to_string(10 + i));
      }
      args.insert(args.end(), extra.begin(), extra.end());
      peer.pid = fork();
      if (peer.pid == 0) {
         prctl(PR_SET_PDEATHSIG, SIGKILL);
         for (int i = 0; i < nfds; i++) {
            dup2(theirs[i], 10 + i);
         }
         /* Only the numbered copies stay, so that the peer's close ends the stream. */
         for (int fd : theirs) {
            if (fd < 10 || fd >= 10 + nfds) {
               close(fd);
            }
         }
         int err = open(peer.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         dup2(err, 2);
         std::vector<char *> argv;
         for (auto &a : args) {
            argv.push_back((char *)a.c_str());
         }
         argv.push_back(nullptr);
         execv(argv[0], argv.data());
         _exit(127);
      }
      for (int fd : theirs) {
         close(fd);
      }
      peers.push_back(peer);
      return ours;
   }

   VmdbPipe *PipeOn(int fd)
   {
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      VmdbPipe *p = VmdbPipe_AllocOnFd(fd);
      VmdbPipe_AddRef(p);
      pipes.push_back(p);
      return p;
   }

   std::string Connect(VmdbPipe *pipe, VmdbResult expect = VMDB_S_OK)
   {
      char node[VMDB_PATH_SIZE];
      EXPECT_EQ(Vmdb_ConnectSimple(db, VMDB_CNX_SUB, pipe, gPoll, node), expect);
      return node;
   }

   std::string Get(const char *path)
   {
      char buf[256] = "";
      VmdbResult r = Vmdb_Get(ctx, path, buf, sizeof buf);
      return r < 0 ? "<" + std::to_string(r) + ">" : buf;
   }

   /* Runs the loop until `path` reads `want`. */
   bool WaitFor(const char *path, const std::string &want)
   {
      for (int i = 0; i < kWaitMs / 20; i++) {
         if (Get(path) == want) {
            return true;
         }
         VmdbPollPlain_RunOnce(gPoll, 20);
      }
      return Get(path) == want;
   }

   /* Children of `path` that are real nodes (an empty array lists only its pattern). */
   int Children(const char *path)
   {
      int n = 0;
      char child[VMDB_PATH_SIZE];
      for (VmdbResult r = Vmdb_GetFirstChild(ctx, path, child); r == VMDB_S_OK;
           r = Vmdb_GetNextSibling(ctx, child, child)) {
         n += VmdbPath_HasNoPattern(child) ? 1 : 0;
      }
      return n;
   }

   std::string PeerLog(size_t i = 0)
   {
      std::ifstream f(peers[i].errFile);
      std::stringstream ss;
      ss << f.rdbuf();
      return ss.str();
   }
};

/* Change callbacks of a test context, counted per registration. */
struct Seen {
   int calls = 0;
   std::vector<std::pair<void *, VmdbResult>> completions;
};

inline void
CountCall(uintptr_t data, uintptr_t, VmdbTuple *)
{
   ((Seen *)data)->calls++;
}

inline void
CountCompletion(uintptr_t data, uintptr_t, void *owner, VmdbResult result)
{
   ((Seen *)data)->completions.push_back({owner, result});
}

/* A pipe that forwards to another and notes each TUPLES sent and STATUS read;
 * `written` keeps every string sent through it. */
struct TracePipe {
   VmdbPipe base;
   VmdbPipe *inner;
   std::string trace;
   std::vector<std::string> written;

   static TracePipe *Of(VmdbPipe *p) { return reinterpret_cast<TracePipe *>(p); }
   static VmdbPipe *AddRef(VmdbPipe *p) { return p; }
   static void Release(VmdbPipe *) {}
   static VmdbResult WriteStr(VmdbPipe *p, const char *s)
   {
      if (strcmp(s, "TUPLES") == 0) {
         Of(p)->trace += 'T';
      }
      Of(p)->written.push_back(s);
      return VmdbPipe_WriteStr(Of(p)->inner, s);
   }
   static VmdbResult Send(VmdbPipe *p, int m) { return VmdbPipe_Send(Of(p)->inner, m); }
   static VmdbResult Wait(VmdbPipe *p, int w) { return VmdbPipe_Wait(Of(p)->inner, w); }
   static VmdbResult WaitTimeout(VmdbPipe *p, int w, uint32_t t)
   {
      return VmdbPipe_WaitTimeout(Of(p)->inner, w, t);
   }
   static uint32_t GetState(VmdbPipe *p) { return VmdbPipe_GetState(Of(p)->inner); }
   static VmdbResult ReadStr(VmdbPipe *p, char *d, size_t n)
   {
      VmdbResult r = VmdbPipe_ReadStr(Of(p)->inner, d, n);
      if (r >= 0 && strcmp(d, "STATUS") == 0) {
         Of(p)->trace += 'S';
      }
      return r;
   }
   static VmdbResult AllocReadStr(VmdbPipe *p, MemAllocator *a, char **o)
   {
      return VmdbPipe_AllocReadStr(Of(p)->inner, a, o);
   }
   static int GetFd(VmdbPipe *p, bool w) { return VmdbPipe_GetFd(Of(p)->inner, w); }
   static VmdbResult Pump(VmdbPipe *p) { return VmdbPipe_Pump(Of(p)->inner); }
   static constexpr VmdbPipeOps kOps = {AddRef,      Release,      WriteStr, Send,
                                        Wait,        WaitTimeout,  GetState, ReadStr,
                                        AllocReadStr, GetFd,       Pump};
};

}  // namespace cnxtest
