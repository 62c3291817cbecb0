/*
 * A policy on the far side of a real connection: a publisher in its own
 * process, with the standard policy installed, serves its tree to a peer
 * over a socket pair and judges the peer as the connection's user (also
 * after that user is replaced); and secrets kept in the tree never reach a
 * log line or a dump.
 */

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "runtimeHooks.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbDebug.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"
#include "vmdbSecure.h"
#include "vmdbWalk.h"

namespace {

const int kWaitMs = 60000;   // bound of every wait for the other process; generous for loaded machines

const char kPolicyFile[] =
   "admins = \"alice\"\n"
   "admins = \"/t/a/\"\n"
   "admins = \"/access/\"\n"
   "users = \"bob\"\n"
   "users = \"/t/b/\"\n"
   "allow = \"users admins N\"\n"
   "allow = \"admins,users,W\"\n";

/* The tree both sides declare: /t/{a,b,c}/v. */
bool
DeclareTree(VmdbDb *db)
{
   char p[VMDB_PATH_SIZE] = "/";
   for (const char *n : {"t", "t/a", "t/b", "t/c", "mnt"}) {
      if (VmdbSchema_DeclareNode(db, p, n, 7, 0, 0, VMDB_TYPE_NONE, nullptr) < 0) {
         return false;
      }
   }
   for (const char *n : {"t/a/v", "t/b/v", "t/c/v"}) {
      if (VmdbSchema_DeclareNode(db, p, n, 7, 0, 0, VMDB_TYPE_STR, nullptr) < 0) {
         return false;
      }
   }
   return true;
}

/*
 * The publisher process: a database under the standard policy, one
 * connection on `fd` for `subject`, replaced by `switchTo` when given, then
 * served until the peer goes or the bound runs out.  Exit status 0 when
 * everything was set up.
 */
[[noreturn]] void
RunPublisher(int fd, const char *subject, const char *switchTo, int ready)
{
   prctl(PR_SET_PDEATHSIG, SIGKILL);
   alarm(kWaitMs / 1000 + 5);
   VmdbDb *db = nullptr;
   VmdbCtx *host = nullptr;
   if (Vmdb_AllocDb(&db) < 0 || !DeclareTree(db) || Vmdb_AllocCtx(db, &host) < 0) {
      _exit(2);
   }
   VmdbSchemaDeclCtx decl;
   if (VmdbSchemaDecl_InitCtx(&decl, db, "/") < 0) {
      _exit(2);
   }
   decl.protection[0] = 7;
   VmdbSchemaDeclVMRoot(&decl);
   for (const char *n : {"/t/a/v", "/t/b/v", "/t/c/v"}) {
      if (Vmdb_Set(host, n, n) < 0) {
         _exit(2);
      }
   }
   VmdbSecPolicy *policy = VmdbStdSecPolicy_Create(db, 0);
   if (policy == nullptr || VmdbStdSecPolicy_AddSubPolicy(policy, "/access/") < 0 ||
       VmdbStdSecPolicy_AddPathMap(policy, "/access/", "/", "/") < 0) {
      _exit(3);
   }
   VmdbDb_SetSecPolicy(db, policy);
   FILE *f = fmemopen((void *)kPolicyFile, sizeof kPolicyFile - 1, "r");
   if (f == nullptr || Vmdb_BeginTransaction(host) < 0 ||
       VmdbStdSecPolicyFile_ParseSecPolicyFile(host, f, "/access/") < 0 ||
       Vmdb_EndTransaction(host, true) < 0) {
      _exit(3);
   }
   fclose(f);
   VmdbSecPolicy_FireCallbacks(policy);

   VmdbPoll *poll = VmdbPollPlain_Alloc();
   VmdbPipe *pipe = VmdbPipe_AllocOnFd(fd);
   char node[VMDB_PATH_SIZE];
   if (Vmdb_Connect(db, VMDB_CNX_PUB, pipe, poll, subject, node) < 0) {
      _exit(4);
   }
   if (switchTo != nullptr) {
      /* A command element of this connection names it: "/##<index>_<n>/". */
      const char *hash = strrchr(node, '#');
      std::string cmd = "/t/##" + std::string(hash + 1, strlen(hash + 1) - 1) + "_1/";
      if (Vmdb_SetCmdAuthInfo(host, cmd.c_str(), switchTo) < 0) {
         _exit(5);
      }
   }
   /* Only now may the peer subscribe: it is to be judged as the final user. */
   (void)!write(ready, "r", 1);
   std::string lastError = std::string(node) + "lastError";
   for (;;) {
      VmdbPollPlain_RunOnce(poll, 20);
      char err[32] = "";
      if (Vmdb_Get(host, lastError.c_str(), err, sizeof err) >= 0 && err[0] != '\0' &&
          strcmp(err, "0") != 0) {
         _exit(0);   // the peer went
      }
   }
}

VmdbPoll *gPoll;

void
RunLoopStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gPoll, 20);
}

/* No test here waits for the connection's time limit: it stays far beyond
 * what a loaded machine takes. */
int32_t
TestPrefs(int32_t def, const char *name)
{
   return strcmp(name, "vmdb.cnx.timeout") == 0 ? 60000 : def;
}

/* The subscriber: this process, with the mount of the publisher's /t/. */
class CnxPolicyTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPipe *pipe = nullptr;
   pid_t child = -1;

   void SetUp() override
   {
      RuntimeHooks h = {};
      h.prefGetLong = TestPrefs;
      RuntimeHooks_Install(&h);
      gPoll = VmdbPollPlain_Alloc();
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      VmdbDb_SetCommitFlags(db, 3);
      ASSERT_TRUE(DeclareTree(db));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)RunLoopStep);
      ASSERT_EQ(VMDB_S_OK, Vmdb_PollRegister(ctx, gPoll));
   }

   void TearDown() override
   {
      Vmdb_Disconnect(db, NULL);
      if (pipe != nullptr) {
         VmdbPipe_Release(pipe);
         pipe = nullptr;
      }
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      if (child > 0) {
         kill(child, SIGKILL);
         waitpid(child, NULL, 0);
         child = -1;
      }
      VmdbPoll_Release(gPoll);
      RuntimeHooks_Reset();
   }

   /* Starts the publisher and mounts its /t/ at /mnt/. */
   void Mount(const char *subject, const char *switchTo)
   {
      int sv[2];
      int ready[2];
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
      ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
      child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
         close(sv[0]);
         close(ready[0]);
         fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
         RunPublisher(sv[1], subject, switchTo, ready[1]);
      }
      close(sv[1]);
      close(ready[1]);
      fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK);
      pipe = VmdbPipe_AllocOnFd(sv[0]);
      VmdbPipe_AddRef(pipe);
      char node[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, Vmdb_ConnectSimple(db, VMDB_CNX_SUB, pipe, gPoll, node))
         << ChildStatus();
      struct pollfd p = {ready[0], POLLIN, 0};
      char c = 0;
      bool switched = poll(&p, 1, kWaitMs) == 1 && read(ready[0], &c, 1) == 1;
      close(ready[0]);
      ASSERT_TRUE(switched) << ChildStatus();
      ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(ctx, node, "/t/", "/mnt/", kWaitMs)) << ChildStatus();
   }

   /* Why the publisher stopped, when it did. */
   std::string ChildStatus()
   {
      int status;
      if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
         child = -1;
         return "publisher ended with status " + std::to_string(status);
      }
      return "publisher running";
   }

   std::string Get(const char *path)
   {
      char buf[64] = "";
      VmdbResult r = Vmdb_Get(ctx, path, buf, sizeof buf);
      return r < 0 || Vmdb_IsSet(ctx, path) != VMDB_S_OK ? "-" : buf;
   }
};

TEST_F(CnxPolicyTest, PublisherJudgesItsPeerAsTheConnectionsUser)
{
   struct Case {
      const char *name;
      const char *subject;
      const char *switchTo;
      const char *a, *b, *c;                 // what arrives under /mnt/{a,b,c}/v
      VmdbResult setA, setB, setC;           // the peer's sets there
   } cases[] = {
      // bob may not read alice's paths, writes only his own.
      {"bob", "bob", nullptr, "-", "/t/b/v", "/t/c/v", VMDB_E_ACCESS, VMDB_S_OK, VMDB_E_ACCESS},
      // The connection's user replaced after connecting: judged as the new one.
      {"bob then alice", "bob", "alice", "/t/a/v", "/t/b/v", "/t/c/v", VMDB_S_OK, VMDB_S_OK,
       VMDB_E_ACCESS},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();   // each case against a fresh publisher and mount
      SetUp();
      Mount(c.subject, c.switchTo);
      if (HasFatalFailure()) {
         return;
      }
      EXPECT_EQ(c.a, Get("/mnt/a/v"));
      EXPECT_EQ(c.b, Get("/mnt/b/v"));
      EXPECT_EQ(c.c, Get("/mnt/c/v"));
      EXPECT_EQ(c.setA, Vmdb_Set(ctx, "/mnt/a/v", "peer"));
      EXPECT_EQ(c.setB, Vmdb_Set(ctx, "/mnt/b/v", "peer"));
      EXPECT_EQ(c.setC, Vmdb_Set(ctx, "/mnt/c/v", "peer"));
      // A refused set leaves the mounted copy as the publisher has it.
      EXPECT_EQ(c.c, Get("/mnt/c/v"));
   }
}

/* ------------------------------------------------------------------ */

std::string gLogged;

void
Record(const char *fmt, va_list args)
{
   char buf[4096];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLogged += buf;
}

const char kSecret[] = "s3cr3t-Pw";

class RedactionTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   void SetUp() override
   {
      RuntimeHooks h = {};
      h.logV = Record;
      h.warningV = Record;
      RuntimeHooks_Install(&h);
      gLogged.clear();
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      char p[VMDB_PATH_SIZE] = "/";
      for (const char *n : {"op", "op/createSession", "op/createSession/in", "x"}) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, n, 7, 0, 0, VMDB_TYPE_NONE, nullptr));
      }
      struct Node {
         const char *name;
         uint32_t prot;
         int type;
      } nodes[] = {
         {"op/createSession/in/passwd", 7, VMDB_TYPE_STR},
         {"x/Password", 7, VMDB_TYPE_STR},
         {"x/key", 6, VMDB_TYPE_STR},   // set and unset, never read
         {"x/pin", 6, VMDB_TYPE_INT},
         {"x/passwd", 7, VMDB_TYPE_INT},
         {"x/plain", 7, VMDB_TYPE_STR},
      };
      for (const Node &n : nodes) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, n.name, n.prot, 0, 0, n.type, nullptr))
            << n.name;
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));
      Vmdb_SetCtxParam(ctx, VMDB_P_TRUSTED, 1);
      for (const char *path : {"/op/createSession/in/passwd", "/x/Password", "/x/key"}) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, path, kSecret)) << path;
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/x/plain", "visible"));
   }

   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      RuntimeHooks_Reset();
   }
};

TEST_F(RedactionTest, DumpsShowAMarkerForSecrets)
{
   char *buf = nullptr;
   size_t len = 0;
   FILE *out = open_memstream(&buf, &len);
   ASSERT_NE(nullptr, out);
   VmdbDebug_DumpValues(out, db, "/");
   fclose(out);
   std::string dump(buf, len);
   free(buf);
   EXPECT_EQ(std::string::npos, dump.find(kSecret)) << dump;
   EXPECT_NE(std::string::npos, dump.find("/op/createSession/in/passwd/ = <hidden>")) << dump;
   EXPECT_NE(std::string::npos, dump.find("/x/key/ = <hidden>")) << dump;
   EXPECT_NE(std::string::npos, dump.find("visible")) << dump;   // the rest is still shown

   gLogged.clear();
   ASSERT_EQ(VMDB_S_OK, VmdbDebug_LogSubtree(ctx, "/"));
   EXPECT_EQ(std::string::npos, gLogged.find(kSecret)) << gLogged;
   EXPECT_NE(std::string::npos, gLogged.find("SET(/x/Password/, <hidden>)")) << gLogged;
   EXPECT_NE(std::string::npos, gLogged.find("visible")) << gLogged;
}

TEST_F(RedactionTest, FailedSetsDoNotPrintTheSecret)
{
   struct Case {
      const char *path;
      const char *value;
      const char *shown;   // must appear; `value` must not
   } cases[] = {
      {"/x/pin", "12ab-not-a-number", "value=<hidden>"},   // write-only: type check
      {"/x/passwd", "k3y-not-a-number", "value=<hidden>"}, // by its name
   };
   for (const Case &c : cases) {
      gLogged.clear();
      EXPECT_LT(Vmdb_Set(ctx, c.path, c.value), 0) << c.path;
      EXPECT_EQ(std::string::npos, gLogged.find(c.value)) << c.path << ": " << gLogged;
      EXPECT_NE(std::string::npos, gLogged.find(c.shown)) << c.path << ": " << gLogged;
      EXPECT_NE(std::string::npos, gLogged.find("to <hidden>")) << c.path << ": " << gLogged;
   }
   // An ordinary value is still printed when its set fails.
   gLogged.clear();
   EXPECT_LT(Vmdb_Set(ctx, "/x/nothere", "plainly"), 0);
   EXPECT_NE(std::string::npos, gLogged.find("plainly")) << gLogged;
}

}  // namespace
