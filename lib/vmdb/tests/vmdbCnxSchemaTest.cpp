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
 * subtree to unset (with a node peers may not read) and one holding a node
 * peers may not unset, and schema the publisher declares only once the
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
   "node /host2/tree/ops/ NONE 7\n"
   "node /host2/tree/ops/##/ NONE 7\n"
   "node /host2/tree/ops/##/arg/ STR 7\n"
   "node /host2/tree2/ NONE 7\n"
   "node /host2/tree2/kept/ STR 3\n"
   "node /host2/tree2/x/ STR 7\n"
   "value /host2/tree2/kept K\n"
   "value /host2/tree2/x X\n"
   "node /host2/trigger/ STR 7\n"
   "later /host2/trigger/ node /host2/late/ NONE 7\n"
   "later /host2/trigger/ node /host2/late/v/ STR 7\n"
   "later /host2/trigger/ node /host2/late/v13/ STR 7 - 1.3\n"
   "later /host2/trigger/ node /host2/cmd/##/late/ STR 7\n"
   "later /host2/trigger/ value /host2/late/v arrived\n";

/* A peer that speaks 1.3, and one that refuses it and is served 1.2. */
struct VersionCase {
   const char *name;
   std::vector<std::string> args;
   bool newer;   // the peer speaks 1.3
};
const VersionCase kVersionCases[] = {
   {"peer speaks 1.3", {}, true},
   {"peer refuses 1.3", {"--refuse-1.3"}, false},
};

class CnxSchemaTest : public CnxTest {
protected:
   std::string Fixture() const override { return std::string(kFixture) + kMoreFixture; }

   bool IsSchema(const std::string &path) { return VmdbDb_IsSchemaPath(db, path.c_str()); }
};

TEST_F(CnxSchemaTest, SchemaDeclaredAfterPublishingReachesEverySubscriber)
{
   int n = 0;
   for (const VersionCase &c : kVersionCases) {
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
   int n = 0;
   for (const VersionCase &c : kVersionCases) {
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

/* The version a mount's peer speaks, which decides what of a change
 * reaches it; a path no mount covers is the local database's own. */
TEST_F(CnxSchemaTest, PeerVersionOfAMountedPath)
{
   int n = 0;
   for (const VersionCase &c : kVersionCases) {
      SCOPED_TRACE(c.name);
      std::string local = "/mnt/p" + std::to_string(n++) + "/";
      std::string node = Connect(PipeOn(StartPeer(c.args)[0]));
      ASSERT_EQ(VmdbMnt_Mount(ctx, node.c_str(), "/host2/", local.c_str(), kWaitMs),
                VMDB_S_OK);
      const std::string covered[] = {local, local + "name", local + "cmd/#4/status/",
                                     local + "not/declared/"};
      for (const std::string &path : covered) {
         uint32_t major = 99, minor = 99;
         EXPECT_EQ(VMDB_S_OK, Vmdb_GetPeerVersion(db, path.c_str(), &major, &minor)) << path;
         EXPECT_EQ(1u, major) << path;
         EXPECT_EQ(c.newer ? 3u : 2u, minor) << path;
      }
      const std::string uncovered[] = {"/mnt/", "/mnt/p", "/host2/name", "/"};
      for (const std::string &path : uncovered) {
         uint32_t major = 99, minor = 99;
         EXPECT_EQ(VMDB_S_FALSE, Vmdb_GetPeerVersion(db, path.c_str(), &major, &minor)) << path;
         EXPECT_EQ(0u, major) << path;
         EXPECT_EQ(0u, minor) << path;
      }
      Vmdb_Disconnect(db, node.c_str());
      uint32_t major = 99, minor = 99;
      EXPECT_EQ(VMDB_S_FALSE, Vmdb_GetPeerVersion(db, local.c_str(), &major, &minor));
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

/* The tuple records of every TUPLES section in `strs` (strings as sent):
 * "<root> <action> <path>" each, paths rebuilt from their shared counts. */
std::vector<std::string>
TupleRecords(const std::vector<std::string> &strs)
{
   std::vector<std::string> out;
   for (size_t i = 0; i < strs.size(); i++) {
      if (strs[i] != "TUPLES" || i + 2 >= strs.size()) {
         continue;
      }
      std::string root = strs[i + 1];
      std::string prev;
      size_t k = i + 3;   // past the root and its LF
      while (k + 5 < strs.size() && strs[k] != "\n") {
         std::string path = prev.substr(0, std::stoul(strs[k + 1])) + strs[k + 2];
         out.push_back(root + " " + strs[k] + " " + path);
         prev = path;
         k += 6;   // action, count, rest, sequence, value, LF
      }
      i = k;
   }
   return out;
}

TEST_F(CnxSchemaTest, UnsetOfAMountedSubtreeGoesAsOneTuple)
{
   std::vector<int> fds = StartPeer({}, 2);
   TracePipe tp;
   tp.base.ops = &TracePipe::kOps;
   tp.inner = PipeOn(fds[0]);
   std::string a = Connect(&tp.base);
   struct Gone {   // the connection goes before the pipe on this stack
      VmdbDb *db;
      std::string node;
      ~Gone() { Vmdb_Disconnect(db, node.c_str()); }
   } disconnect{db, a};
   std::string b = Connect(PipeOn(fds[1]));   // watches the publisher's tree
   ASSERT_EQ(VmdbMnt_Mount(ctx, a.c_str(), "/host2/", "/mnt/a/", kWaitMs), VMDB_S_OK);
   ASSERT_EQ(VmdbMnt_Mount(ctx, b.c_str(), "/host2/", "/mnt/b/", kWaitMs), VMDB_S_OK);
   // Command elements below the subtree: this subscriber's and the other's.
   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/a/tree/ops/##7/arg", "mine"), VMDB_S_OK);
   ASSERT_EQ(Vmdb_Set(ctx, "/mnt/b/tree/ops/##8/arg", "theirs"), VMDB_S_OK);
   ASSERT_EQ(Get("/mnt/a/tree/sub/c"), "C");
   ASSERT_EQ(Children("/mnt/a/tree/list/"), 2);

   auto gone = [&](const std::string &m, const char *leaf) {
      for (int i = 0; i < kWaitMs / 20 && Vmdb_IsSet(ctx, (m + leaf).c_str()) == 0; i++) {
         VmdbPollPlain_RunOnce(gPoll, 20);
      }
      return Vmdb_IsSet(ctx, (m + leaf).c_str()) == VMDB_S_FALSE;
   };
   const char *rounds[] = {"/mnt/a/tree", "/mnt/a/tree/"};
   for (const char *path : rounds) {
      SCOPED_TRACE(path);
      tp.written.clear();
      ASSERT_EQ(Vmdb_Unset(ctx, path), VMDB_S_OK);
      EXPECT_EQ(TupleRecords(tp.written), std::vector<std::string>{"/host2/ 2 tree/"});

      // Here once the answer came, at the publisher (seen through the other
      // subscriber) once its change came: nothing left below.
      for (const char *m : {"/mnt/a/", "/mnt/b/"}) {
         SCOPED_TRACE(m);
         for (const char *leaf : {"tree/a", "tree/b", "tree/sub/c"}) {
            EXPECT_TRUE(gone(m, leaf)) << leaf;
         }
         for (int i = 0;
              i < kWaitMs / 20 && Children((std::string(m) + "tree/list/").c_str()) != 0; i++) {
            VmdbPollPlain_RunOnce(gPoll, 20);
         }
         EXPECT_EQ(Children((std::string(m) + "tree/list/").c_str()), 0);
      }
      EXPECT_EQ(Vmdb_IsSet(ctx, "/mnt/a/tree/ops/##7/arg"), VMDB_S_FALSE);
      // The other subscriber's command element was not this one's to unset.
      EXPECT_EQ(Get("/mnt/b/tree/ops/##8/arg"), "theirs");

      // The generations kept here are the publisher's: later sets are not stale.
      ASSERT_EQ(Vmdb_Set(ctx, "/mnt/a/tree/a", "again"), VMDB_S_OK);
      ASSERT_EQ(Vmdb_Set(ctx, "/mnt/a/tree/list/#1/x", "new"), VMDB_S_OK);
      EXPECT_TRUE(WaitFor("/mnt/b/tree/a", "again"));
      EXPECT_TRUE(WaitFor("/mnt/b/tree/list/#1/x", "new"));
   }
   EXPECT_EQ(PeerLog().find("Stale data"), std::string::npos) << PeerLog();

   // A subtree holding a node peers may not unset: refused whole, nothing moves.
   tp.written.clear();
   EXPECT_EQ(Vmdb_Unset(ctx, "/mnt/a/tree2"), VMDB_E_ACCESS);
   EXPECT_EQ(TupleRecords(tp.written), std::vector<std::string>{"/host2/ 2 tree2/"});
   EXPECT_EQ(Get("/mnt/a/tree2/x"), "X");
   EXPECT_EQ(Get("/mnt/a/tree2/kept"), "K");
   EXPECT_NE(PeerLog().find("Attempt to violate field protection bit: /host2/tree2/kept/"),
             std::string::npos)
      << PeerLog();
}

}  // namespace
