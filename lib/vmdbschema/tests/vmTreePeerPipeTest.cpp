/*
 * The machine tree published by another process and mounted by the test:
 * what a peer may set, read and create is decided by the publisher on the
 * transactions it reads from the pipe, and a peer that speaks only 1.2 is
 * sent none of the 1.3 nodes.
 */

#include <gtest/gtest.h>

#include <string>

#include "vmSchema.h"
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

}  // namespace
