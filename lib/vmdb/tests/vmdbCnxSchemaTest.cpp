/*
 * vmdbCnxSchemaTest.cpp --
 *
 *    What a publisher sends of its schema over time, to peers of either
 *    protocol version, and how its rules and subtree unsets come back across
 *    the link: the stand-in peer runs in its own process over socket pairs.
 */

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbCnxTestUtil.h"

namespace {

using namespace cnxtest;

/*
 * Besides the host tree: a command status only the publisher writes, a
 * subtree introduced in 1.3 whose leaf carries no version of its own, a
 * subtree to unset, and schema the publisher declares only once the
 * subscriber sets "trigger".
 */
const char kMoreFixture[] =
   "node /host2/cmd/##/status/ STR 1\n"
   "cmdset /host2/cmd/##/ status done\n"
   "node /host2/new13dir/ NONE 7 - 1.3\n"
   "node /host2/new13dir/leaf/ STR 7\n"
   "value /host2/new13dir/leaf under-1.3\n"
   "node /host2/tree/ NONE 7\n"
   "node /host2/tree/a/ STR 7\n"
   "node /host2/tree/b/ STR 7\n"
   "node /host2/tree/hidden/ STR 6\n"
   "node /host2/tree/sub/ NONE 7\n"
   "node /host2/tree/sub/c/ STR 7\n"
   "node /host2/tree/list/ NONE 7\n"
   "node /host2/tree/list/#/ NONE 7\n"
   "node /host2/tree/list/#/x/ STR 7\n"
   "value /host2/tree/a A\n"
   "value /host2/tree/b B\n"
   "value /host2/tree/hidden H\n"
   "value /host2/tree/sub/c C\n"
   "value /host2/tree/list/#1/x X1\n"
   "value /host2/tree/list/#2/x X2\n"
   "node /host2/trigger/ STR 7\n"
   "later /host2/trigger/ node /host2/late/ NONE 7\n"
   "later /host2/trigger/ node /host2/late/v/ STR 7\n"
   "later /host2/trigger/ node /host2/late/v13/ STR 7 - 1.3\n"
   "later /host2/trigger/ node /host2/cmd/##/late/ STR 7\n"
   "later /host2/trigger/ value /host2/late/v arrived\n";

class CnxSchemaTest : public CnxTest {
protected:
   std::string Fixture() const override { return std::string(kFixture) + kMoreFixture; }

   bool IsSchema(const std::string &path) { return VmdbDb_IsSchemaPath(db, path.c_str()); }
};

TEST_F(CnxSchemaTest, SchemaDeclaredAfterPublishingReachesEverySubscriber)
{
   struct Case {
      const char *name;
      std::vector<std::string> args;
      bool newer;   // the peer speaks 1.3
   } cases[] = {
      {"peer speaks 1.3", {}, true},
      {"peer refuses 1.3", {"--refuse-1.3"}, false},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      // Two subscribers of one publisher; the second also mounts a subtree.
      std::vector<int> fds = StartPeer(c.args, 2);
      std::string a = Connect(PipeOn(fds[0]));
      std::string b = Connect(PipeOn(fds[1]));
      std::string la = "/mnt/a" + std::to_string(n) + "/";
      std::string lb = "/mnt/b" + std::to_string(n) + "/";
      std::string lc = "/mnt/c" + std::to_string(n++) + "/";
      ASSERT_EQ(VmdbMnt_Mount(ctx, a.c_str(), "/host2/", la.c_str(), kWaitMs), VMDB_S_OK);
      ASSERT_EQ(VmdbMnt_Mount(ctx, b.c_str(), "/host2/", lb.c_str(), kWaitMs), VMDB_S_OK);
      ASSERT_EQ(VmdbMnt_Mount(ctx, b.c_str(), "/host2/cmd/", lc.c_str(), kWaitMs), VMDB_S_OK);
      ASSERT_FALSE(IsSchema(la + "late/"));

      ASSERT_EQ(Vmdb_Set(ctx, (la + "trigger").c_str(), "go"), VMDB_S_OK);
      ASSERT_TRUE(WaitFor((la + "late/v").c_str(), "arrived"));
      ASSERT_TRUE(WaitFor((lb + "late/v").c_str(), "arrived"));
      for (const std::string &l : {la, lb}) {
         EXPECT_TRUE(IsSchema(l + "late/v/")) << l;
         EXPECT_EQ(IsSchema(l + "late/v13/"), c.newer) << l;
         EXPECT_TRUE(IsSchema(l + "cmd/##/late/")) << l;
      }
      // A later schema record under a second published path reaches that mount too.
      for (int i = 0; i < kWaitMs / 20 && !IsSchema(lc + "##/late/"); i++) {
         VmdbPollPlain_RunOnce(gPoll, 20);
      }
      EXPECT_TRUE(IsSchema(lc + "##/late/"));

      // The connections went on: the new node takes a set through the link.
      ASSERT_EQ(Vmdb_Set(ctx, (lb + "late/v").c_str(), "back"), VMDB_S_OK);
      EXPECT_TRUE(WaitFor((la + "late/v").c_str(), "back"));
      Vmdb_Disconnect(db, a.c_str());
      Vmdb_Disconnect(db, b.c_str());
   }
}

TEST_F(CnxSchemaTest, OlderPeerGetsNoSchemaOfNewerNodes)
{
   struct Case {
      const char *name;
      std::vector<std::string> args;
      bool newer;
   } cases[] = {
      {"peer speaks 1.3", {}, true},
      {"peer refuses 1.3", {"--refuse-1.3"}, false},
   };
   int n = 0;
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string local = "/mnt/v" + std::to_string(n++) + "/";
      std::string node = Connect(PipeOn(StartPeer(c.args)[0]));
      ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", local.c_str(), kWaitMs),
                VMDB_S_OK);
      EXPECT_TRUE(IsSchema(local + "name/"));
      EXPECT_EQ(IsSchema(local + "new13/"), c.newer);
      // Below a newer node nothing is sent, whatever its own version.
      EXPECT_EQ(IsSchema(local + "new13dir/"), c.newer);
      EXPECT_EQ(IsSchema(local + "new13dir/leaf/"), c.newer);
      EXPECT_EQ(Get((local + "new13dir/leaf").c_str()),
                c.newer ? "under-1.3" : "<" + std::to_string(VMDB_E_NOT_FOUND) + ">");
      EXPECT_EQ(Get((node + "lastError").c_str()), "0");
   }
}

TEST_F(CnxSchemaTest, OverwritingACommandStatusIsRefusedByProtection)
{
   std::string node = Connect(PipeOn(StartPeer({})[0]));
   ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", "/mnt/h2/", kWaitMs), VMDB_S_OK);

   // The peer may create the element and set its argument, never its status,
   // whatever generation of the status it holds: the answer is the
   // protection's, not stale data.
   struct Case {
      const char *name;
      const char *elem;
      bool withArg;      // the argument is set in the same transaction
      bool dropLocal;    // the mirror lost the element (no generation here)
   } cases[] = {
      {"status alone", "##5/", false, false},
      {"status with the argument", "##5/", true, false},
      {"status the mirror no longer holds", "##6/", false, true},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      std::string elem = std::string("/mnt/h2/cmd/") + c.elem;
      std::string status = elem + "status";
      if (Get(status.c_str()) != "done") {
         ASSERT_EQ(Vmdb_Set(ctx, (elem + "arg").c_str(), "x"), VMDB_S_OK);
         ASSERT_TRUE(WaitFor(status.c_str(), "done"));
      }
      if (c.dropLocal) {
         ASSERT_EQ(Vmdb_LocalArrayUnset(ctx, elem.c_str(), true), VMDB_S_OK);
         ASSERT_EQ(Vmdb_IsSet(ctx, status.c_str()), VMDB_S_FALSE);
      }
      ASSERT_EQ(Vmdb_BeginTransaction(ctx), VMDB_S_OK);
      if (c.withArg) {
         ASSERT_EQ(Vmdb_Set(ctx, (elem + "arg").c_str(), "y"), VMDB_S_OK);
      }
      ASSERT_EQ(Vmdb_Set(ctx, status.c_str(), "mine"), VMDB_S_OK);
      EXPECT_EQ(Vmdb_EndTransaction(ctx, true), VMDB_E_ACCESS);
      if (!c.dropLocal) {
         EXPECT_EQ(Get(status.c_str()), "done");
         EXPECT_EQ(Get((elem + "arg").c_str()), "x");
      }
   }
   EXPECT_NE(PeerLog().find("Attempt to violate field protection bit: /host2/cmd/##1_5/status/"),
             std::string::npos)
      << PeerLog();
   EXPECT_NE(PeerLog().find("Attempt to violate field protection bit: /host2/cmd/##1_6/status/"),
             std::string::npos)
      << PeerLog();
   EXPECT_EQ(PeerLog().find("Stale data"), std::string::npos) << PeerLog();
   // The connection goes on serving.
   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/h2/in", "after"), VMDB_S_OK);
   EXPECT_TRUE(WaitFor("/mnt/h2/out", "after"));
}

}  // namespace
