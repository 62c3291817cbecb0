/*
 * The machine tree published by another process and mounted by the test:
 * what a peer may set, read and create is decided by the publisher on the
 * transactions it reads from the pipe, and a peer that speaks only 1.2 is
 * sent none of the 1.3 nodes; the display cookie a client hands in reaches
 * the publisher and no other client.
 */

#include <gtest/gtest.h>

#include <string>

#include "vmSchema.h"
#include "vmdbCb.h"
#include "vmdbPath.h"
#include "vmdbPubProcess.h"
#include "vmdbSchemaDecl.h"

namespace {

const char kMount[] = "/mnt/vm/";

/* The machine root at "/" (with the host array its cross-reference names)
 * and one machine that is busy, has a key cached and a 1.3 flag set. */
bool
BuildMachine(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *)
{
   if (VmdbSchema_DeclareNode(db, "/", "host2", 1, 0, 0, VMDB_TYPE_NONE, nullptr) < 0 ||
       VmdbSchema_DeclareNode(db, "/host2/", "#", 1, 0, 0, VMDB_TYPE_NONE, nullptr) < 0) {
      return false;
   }
   VmdbSchemaDeclCtx decl;
   if (VmdbSchemaDecl_InitCtx(&decl, db, "/") != VMDB_S_OK) {
      return false;
   }
   decl.protection[0] = 1;
   decl.version[0] = {0, 0};
   VmdbSchemaDeclVMRoot(&decl);
   if (decl.status != 0 || Vmdb_BeginTransaction(ctx) < 0) {
      return false;
   }
   const char *const kValues[][2] = {
      {"/vm/#1/cfgPath", "/vms/a/a.cfg"},
      {"/vm/#1/status", "busy"},
      {"/vm/#1/status/busy/text", "saving"},
      {"/vm/#1/status/busy/progress", "40"},
      {"/vm/#1/rukMounted", "1"},
      {"/vm/#1/keyLocatorCache", "secret-key-locator"},
   };
   for (const auto &v : kValues) {
      if (Vmdb_Set(ctx, v[0], v[1]) < 0) {
         return false;
      }
   }
   return Vmdb_EndTransaction(ctx, true) >= 0;
}

class VmTreePeerPipeTest : public ::testing::Test {
protected:
   pubproc::Publisher pub;
   pubproc::Subscriber sub;

   void Mount(pubproc::Options opts = {})
   {
      int fd = pub.Start(BuildMachine, opts);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(sub.Init());
      ASSERT_GE(VmdbSchema_DeclareNode(sub.db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, nullptr), 0);
      ASSERT_EQ(VMDB_S_OK, sub.Connect(fd));
      ASSERT_EQ(VMDB_S_OK,
                VmdbMnt_Mount(sub.ctx, sub.node.c_str(), "/vm/", kMount, pubproc::kWaitMs));
      ASSERT_EQ("/vms/a/a.cfg", sub.Get(std::string(kMount) + "#1/cfgPath"));
   }

   /* One set committed through the mount: the publisher's verdict. */
   VmdbResult SetRemote(const std::string &rel, const char *value)
   {
      return Vmdb_Set(sub.ctx, (kMount + rel).c_str(), value);
   }
};

TEST_F(VmTreePeerPipeTest, PublisherHoldsThePeerToTheProtectionWords)
{
   Mount();
   const struct {
      const char *path;   // below the machine element
      const char *value;
      VmdbResult result;
   } kSets[] = {
      {"#1/status/busy/cancel", "1", VMDB_S_OK},
      {"#1/status/busy/progress", "90", VMDB_E_ACCESS},
      {"#1/status/busy/text", "done", VMDB_E_ACCESS},
      {"#1/cmd/##1/op", "powerOn", VMDB_S_OK},
      {"#1/cmd/##1/status", "done", VMDB_E_ACCESS},
   };
   for (const auto &c : kSets) {
      EXPECT_EQ(c.result, SetRemote(c.path, c.value)) << c.path << " = " << c.value;
   }
   /* The publisher's values stand where it refused, and it went on serving. */
   EXPECT_EQ("1", sub.Get(std::string(kMount) + "#1/status/busy/cancel"));
   EXPECT_EQ("40", sub.Get(std::string(kMount) + "#1/status/busy/progress"));
   EXPECT_EQ("powerOn", sub.Get(std::string(kMount) + "#1/cmd/##1/op"));
   EXPECT_NE("done", sub.Get(std::string(kMount) + "#1/cmd/##1/status"));
   EXPECT_EQ(VMDB_S_OK, SetRemote("#1/status/busy/cancel", "0"));

   /* The key cache never crosses the pipe. */
   EXPECT_NE("secret-key-locator", sub.Get(std::string(kMount) + "#1/keyLocatorCache"));
   EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(sub.ctx, (std::string(kMount) + "#1/keyLocatorCache").c_str()));
}

TEST_F(VmTreePeerPipeTest, OlderPeerGetsNoNewerNodes)
{
   const struct {
      const char *name;
      pubproc::Options opts;
      const char *rukMounted;   // a 1.3 node the publisher set
   } cases[] = {
      {"peer speaks 1.3", {false}, "1"},
      {"peer speaks 1.2", {true}, "<-2>"},   // neither value nor schema sent
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      pubproc::Publisher p;
      pubproc::Subscriber s;
      int fd = p.Start(BuildMachine, c.opts);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(s.Init());
      ASSERT_GE(VmdbSchema_DeclareNode(s.db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, nullptr), 0);
      ASSERT_EQ(VMDB_S_OK, s.Connect(fd));
      ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(s.ctx, s.node.c_str(), "/vm/", kMount, pubproc::kWaitMs));
      std::string m = kMount;
      EXPECT_EQ("saving", s.Get(m + "#1/status/busy/text"));   // a 1.0 node either way
      EXPECT_EQ(c.rukMounted, s.Get(m + "#1/rukMounted"));
   }
}

/* The side serving the display: it counts the authority entries whose data
 * it holds in its own tree and publishes the count as "hotKeyPrefix", a node
 * every client reads ("cookies N"). */
const char kAuth[] = "/vm/#1/duz/view/auth/";

void
CountCookies(uintptr_t ctxData, uintptr_t, VmdbTuple *)
{
   VmdbCtx *ctx = (VmdbCtx *)ctxData;
   int n = 0;
   char el[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, kAuth, el); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, el, el)) {
      char data[256] = "";
      if (VmdbPath_HasNoPattern(el) &&
          Vmdb_Get(ctx, (std::string(el) + "data").c_str(), data, sizeof data) >= 0 &&
          data[0] != '\0') {
         n++;
      }
   }
   Vmdb_Set(ctx, "/vm/#1/duz/hotKeyPrefix", ("cookies " + std::to_string(n)).c_str());
}

bool
BuildDisplay(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *poll)
{
   VmdbCtx *watch;
   return BuildMachine(db, ctx, poll) && Vmdb_AllocCtx(db, &watch) >= 0 &&
          Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)CountCookies) >=
             0 &&
          Vmdb_SetCtxParam(watch, VMDB_P_CALLBACK_CTX, (uintptr_t)watch) >= 0 &&
          Vmdb_PollRegister(watch, poll) >= 0 &&
          Vmdb_RegisterCallback(watch, kAuth, VMDB_CB_RECURSIVE, 0) >= 0;
}

/*
 * The console writes the cookie into the display subtree it mounts; the
 * publisher reads it in its own tree, while a client that mounted the same
 * subtree before, and one that mounts it after, see the entry's type and
 * never its data.  The console's unset of the entries takes them all at the
 * publisher, one holding data alone too.
 */
TEST(VmTreePeerCookieTest, TheCookieReachesThePublisherAndNoOtherClient)
{
   pubproc::Options opts;
   opts.connections = 3;
   pubproc::Publisher pub;
   ASSERT_GE(pub.Start(BuildDisplay, opts), 0);
   pubproc::Subscriber console, other, later;
   ASSERT_TRUE(console.Init());
   ASSERT_TRUE(other.Init(console.poll));
   const std::string m = kMount;
   auto mount = [&](pubproc::Subscriber &s, int fd) {
      ASSERT_GE(VmdbSchema_DeclareNode(s.db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, nullptr), 0);
      ASSERT_EQ(VMDB_S_OK, s.Connect(fd));
      ASSERT_EQ(VMDB_S_OK, VmdbMnt_Mount(s.ctx, s.node.c_str(), "/vm/", kMount, pubproc::kWaitMs));
   };
   mount(console, pub.Fds()[0]);
   mount(other, pub.Fds()[1]);

   const std::string auth = m + "#1/duz/view/auth/";
   const char kCookie[] = "q83vASNFZ4mrze8BI0VniQ==";   // 16 bytes
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(console.ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(console.ctx, (auth + "#1/type").c_str(), "MIT-MAGIC-COOKIE-1"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(console.ctx, (auth + "#1/data").c_str(), kCookie));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(console.ctx, true));
   /* The publisher answers with its count after it has passed the entry on. */
   ASSERT_TRUE(other.WaitFor(m + "#1/duz/hotKeyPrefix", "cookies 1"));
   EXPECT_EQ("MIT-MAGIC-COOKIE-1", other.Get(auth + "#1/type"));
   EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(other.ctx, (auth + "#1/data").c_str()));
   EXPECT_NE(kCookie, other.Get(auth + "#1/data"));

   ASSERT_TRUE(later.Init(console.poll));
   mount(later, pub.Fds()[2]);
   EXPECT_EQ("cookies 1", later.Get(m + "#1/duz/hotKeyPrefix"));
   EXPECT_EQ("MIT-MAGIC-COOKIE-1", later.Get(auth + "#1/type"));
   EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(later.ctx, (auth + "#1/data").c_str()));

   /* Data alone in an entry: still only the publisher has it; then the
    * console's unset of the entries takes both there. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(console.ctx, (auth + "#2/data").c_str(), kCookie));
   ASSERT_TRUE(other.WaitFor(m + "#1/duz/hotKeyPrefix", "cookies 2"));
   EXPECT_NE(VMDB_S_OK, Vmdb_IsSet(other.ctx, (auth + "#2/data").c_str()));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(console.ctx, auth.c_str()));
   EXPECT_TRUE(other.WaitFor(m + "#1/duz/hotKeyPrefix", "cookies 0"));
}

}  // namespace
