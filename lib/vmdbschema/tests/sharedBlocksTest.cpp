/*
 * The shared blocks and the creation inputs where their callers run them:
 * the request block over a state node (the copy, its template read, `new`),
 * the command status in a command area, messages, the creation inputs with
 * their secret password, and the statistics shapes.
 */

#include "schemaTestSupport.h"

namespace {

const char kFile[] = "tests/blocks.cpp";

class BlocksTest : public SchemaTest {};

/* A state node whose committed value holds a read-only, a hidden and a
 * newer node, followed by its request block, then a value added too late. */
const VmdbSchemaDeclStep kStateWithReq[] = {
   SD_NODE("state"), SD_ENTER,
      SD_NODE("val"), SD_ENTER,
         SD_STR("x"),
         SD_INT("n", "4"),
         SD_BEGIN_VERSION(1, 3),
            SD_BOOL("newer", "0"),
         SD_END_VERSION,
         SD_NODE("list"), SD_ENTER,
            SD_NODE("#"), SD_ENTER,
               SD_STR("item"),
            SD_LEAVE,
         SD_LEAVE,
      SD_LEAVE,
      SD_BLOCK(VmdbSchemaDeclReq),
      SD_STR("besideReq"),               // the block's level protection 7 reaches it
      SD_NODE("val"), SD_ENTER,
         SD_STR("late"),                 // after the block: no copy
      SD_LEAVE,
   SD_LEAVE,
};

TEST_F(BlocksTest, RequestBlockMirrorsValAtSevenAndReadsTheCommittedValue)
{
   Container("/s/", 1);
   StartAt("/s/", 1);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kStateWithReq);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   EXPECT_STREQ("/s/", decl.path);
   EXPECT_EQ(0, decl.depth);

   /* Every node of `val` present at the block has its counterpart at 7,
    * with its own version, type and default. */
   size_t copied = 0;
   for (const std::string &src : SchemaPaths("/s/state/val/")) {
      std::string rel = src.substr(strlen("/s/state/val/"));
      if (rel == "late/") {
         continue;
      }
      SchemaNode s = Node(src);
      SchemaNode c = Node("/s/state/req/#/val/" + rel);
      ASSERT_TRUE(c.found) << rel;
      EXPECT_EQ(1u, s.protection) << rel;
      EXPECT_EQ(7u, c.protection) << rel;
      EXPECT_EQ(s.type, c.type) << rel;
      EXPECT_EQ(s.def, c.def) << rel;
      EXPECT_EQ(s.major, c.major) << rel;
      EXPECT_EQ(s.minor, c.minor) << rel;
      copied++;
   }
   EXPECT_EQ(7u, copied);   // val, x, n, newer, list, list/#, list/#/item
   EXPECT_EQ(1u, Node("/s/state/req/#/val/newer/").major);
   EXPECT_EQ(3u, Node("/s/state/req/#/val/newer/").minor);
   EXPECT_FALSE(Node("/s/state/req/#/val/late/").found);
   EXPECT_EQ(7u, Node("/s/state/besideReq/").protection);

   /* `new` is the submission point: a cross-reference to a request element. */
   SchemaNode nw = Node("/s/state/new/");
   EXPECT_EQ(VMDB_TYPE_XREF, nw.type);
   EXPECT_EQ(7u, nw.protection);
   char target[VMDB_PATH_SIZE];
   ASSERT_NE(nullptr, VmdbPath_Join("/s/state/new/", nw.xref.c_str(), target));
   EXPECT_STREQ("/s/state/req/#/", target);

   /* An unset request value reads the committed one; a set one its own. */
   ASSERT_GE(Set("/s/state/val/x", "committed"), 0);
   ASSERT_GE(Set("/s/state/req/#1/status", "progress"), 0);
   EXPECT_EQ("committed", Get("/s/state/req/#1/val/x"));
   EXPECT_EQ("4", Get("/s/state/req/#1/val/n"));
   ASSERT_GE(Set("/s/state/req/#1/val/x", "wanted"), 0);
   EXPECT_EQ("wanted", Get("/s/state/req/#1/val/x"));
   EXPECT_EQ("committed", Get("/s/state/val/x"));
   ASSERT_GE(Set("/s/state/new", "/s/state/req/#1"), 0);
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Set("/s/state/new", "/s/state/val"));

   /* The request status stands at 7 in every request element. */
   for (const std::string &p : SchemaPaths("/s/state/req/#/status/")) {
      EXPECT_EQ(7u, Node(p).protection) << p;
   }
   EXPECT_EQ("0", Get("/s/state/req/#1/status/progress"));
   EXPECT_EQ("0", Get("/s/state/req/#1/cancel"));
   EXPECT_EQ("0", Get("/s/state/req/#1/allowCancel"));
}

/* A command area as the machine and host routines write one. */
void
CmdArea(VmdbSchemaDeclCtx *ctx)
{
   static const VmdbSchemaDeclStep steps[] = {
      SD_NODE("cmd"), SD_ENTER,
         SD_PROTECTION(7),
         SD_NODE("##"), SD_ENTER,
            SD_ONEOF("op"), SD_ENTER,
               SD_NODE("go"),
            SD_LEAVE,
            SD_BLOCK(VmdbSchemaDeclCmdStatus),
            SD_STR("afterStatus"),
         SD_LEAVE,
      SD_LEAVE,
      SD_NODE("msg"), SD_ENTER,
         SD_BLOCK(VmdbSchemaDeclMsgEvents),
      SD_LEAVE,
   };
   VMDB_SCHEMA_DECL_RUN(ctx, kFile, steps);
}

TEST_F(BlocksTest, CommandStatusAndMessagesGivePeersOnlyTheirPart)
{
   Container("/m/", 1);
   StartAt("/m/", 1);
   CmdArea(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   EXPECT_EQ(1u, decl.protection[0]);   // the area's 7 and the message's 7 stay inside

   struct Case {
      const char *path;
      uint32_t protection;
   } cases[] = {
      {"/m/cmd/", 1},
      {"/m/cmd/##/cancel/", 7},
      {"/m/cmd/##/user/", 7},
      {"/m/cmd/##/allowCancel/", 1},
      {"/m/cmd/##/status/", 1},
      {"/m/cmd/##/status/inProgress/percentDone/", 1},
      {"/m/cmd/##/status/error/errCode/", 1},
      {"/m/cmd/##/status/error/errMsg/", 1},
      {"/m/cmd/##/afterStatus/", 1},
      {"/m/msg/event/#/id/", 1},
      {"/m/msg/event/#/choiceType/custom/choice/#/id/", 1},
      {"/m/msg/event/#/cancelChoice/", 1},
      {"/m/msg/event/#/input/", 7},
      {"/m/msg/event/#/input/choice/", 7},
      {"/m/msg/event/#/input/password/", 7},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.protection, Node(c.path).protection) << c.path;
   }

   /* Values under a one-of child read once that child is chosen. */
   struct Value {
      const char *path;
      const char *expected;
   } defaults[] = {
      {"/m/cmd/##1/cancel", "0"},
      {"/m/cmd/##1/allowCancel", "0"},
      {"/m/msg/event/#1/type", "info"},
      {"/m/msg/event/#1/seq", "0"},
      {"/m/msg/event/#1/prompt", "1"},
      {"/m/msg/event/#1/defaultChoice", "0"},
      {"/m/msg/event/#1/cancelChoice", "-1"},
   };
   ASSERT_GE(Set("/m/cmd/##1/op", "go"), 0);
   ASSERT_GE(Set("/m/msg/event/#1/id", "msg.test"), 0);
   for (const Value &v : defaults) {
      EXPECT_EQ(v.expected, Get(v.path)) << v.path;
   }
   ASSERT_GE(Set("/m/cmd/##1/status", "inProgress"), 0);
   EXPECT_EQ("-1", Get("/m/cmd/##1/status/inProgress/percentDone"));
   ASSERT_GE(Set("/m/cmd/##1/status", "error"), 0);
   EXPECT_EQ("-1", Get("/m/cmd/##1/status/error/errCode"));

   struct Refusal {
      const char *path;
      const char *value;
      bool accepted;
   } values[] = {
      {"/m/cmd/##1/status", "done", true},
      {"/m/cmd/##1/status", "inProgress", true},
      {"/m/cmd/##1/status", "error", true},
      {"/m/cmd/##1/status", "progress", false},
      {"/m/cmd/##1/status", "canceled", false},
      {"/m/msg/event/#1/type", "hintQuestion", true},
      {"/m/msg/event/#1/type", "notice", false},
      {"/m/msg/event/#1/choiceType", "retryAbort", true},
      {"/m/msg/event/#1/choiceType", "yes", false},
   };
   for (const Refusal &r : values) {
      VmdbResult res = Set(r.path, r.value);
      EXPECT_EQ(r.accepted, res >= 0) << r.path << " = " << r.value << ": " << res;
   }
}

TEST_F(BlocksTest, RunningABlockTwiceChangesNothingAndAClashFailsOnce)
{
   Container("/m/", 1);
   StartAt("/m/", 1);
   CmdArea(&decl);
   ASSERT_EQ(0, decl.status);
   std::vector<std::string> before = SchemaPaths("/m/");
   StartAt("/m/", 7);   // another protection: the first records stay
   CmdArea(&decl);
   EXPECT_EQ(0, decl.status) << gSchemaWarnings;
   EXPECT_EQ(std::string::npos, gSchemaWarnings.find("Schema declaration error"));
   EXPECT_EQ(before, SchemaPaths("/m/"));
   EXPECT_EQ(1u, Node("/m/cmd/").protection);
   EXPECT_EQ(7u, Node("/m/cmd/##/cancel/").protection);

   /* One node of the block already stands with another type. */
   Container("/c/##/", 7);
   ASSERT_GE(VmdbSchema_DeclareNode(db, "/c/##/", "user", 7, 0, 0, VMDB_TYPE_INT, "0"), 0);
   gSchemaWarnings.clear();
   StartAt("/c/##/", 7);
   VmdbSchemaDeclCmdStatus(&decl);
   VmdbSchemaDeclReqStatus(&decl);
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, decl.status);
   EXPECT_EQ(1u, CountOccurrences(gSchemaWarnings, "Schema declaration error"));
   EXPECT_NE(std::string::npos,
             gSchemaWarnings.find("lib/vmdbschema/vmdbSchema.cpp:"));
   EXPECT_NE(std::string::npos, gSchemaWarnings.find(": Schema declaration error: -13, "
                                                     "Schema mismatch\n"));
   EXPECT_FALSE(Node("/c/##/allowCancel/").found);
   EXPECT_FALSE(Node("/c/##/answer/").found);
}

TEST_F(BlocksTest, CreationInputsAreSettableAndThePasswordIsNeverReadable)
{
   Container("/in/", 7);
   Container("/fork/", 7);
   StartAt("/in/", 7);
   VmdbSchemaDeclVMCreateParams(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   StartAt("/fork/", 7, 1, 3);
   VmdbSchemaDeclClones(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;

   SchemaNode pw = Node("/in/password/");
   EXPECT_EQ(VMDB_TYPE_STR, pw.type);
   EXPECT_EQ(uint32_t(VMDB_PROT_SET | VMDB_PROT_UNSET), pw.protection);
   EXPECT_EQ(7u, Node("/in/runAsUser/").protection);

   /* Everything else at 7 but the configuration's fixed nodes; versions
    * from the start level except the disks' scoped group. */
   for (const std::string &p : SchemaPaths("/in/")) {
      if (p == "/in/password/" || p.find("/in/cfgVal/") == 0) {
         continue;
      }
      SchemaNode n = Node(p);
      EXPECT_EQ(7u, n.protection) << p;
      bool newer = p == "/in/disks/#/vmPath/" || p == "/in/disks/#/hwVersion/";
      EXPECT_EQ(newer ? 1u : 0u, n.major) << p;
   }
   EXPECT_EQ(299u, SchemaPaths("/in/cfgVal/").size() - 1);
   EXPECT_EQ(0u, Node("/in/cfgVal/ancillaryFilesKey/").protection);
   EXPECT_EQ(7u, Node("/in/cfgVal/name/").protection);
   for (const std::string &p : SchemaPaths("/fork/")) {
      if (p != "/fork/") {
         EXPECT_EQ(1u, Node(p).major) << p;
         EXPECT_EQ(3u, Node(p).minor) << p;
      }
   }

   ASSERT_GE(Set("/in/disks/#1/file", "/vm/a.dsk"), 0);
   struct Case {
      const char *path;
      const char *value;   // nullptr: read the default
      const char *expected;
   } cases[] = {
      {"/in/createDir", nullptr, "0"},
      {"/in/access/private", nullptr, "1"},
      {"/in/disks/#1/createDir", nullptr, "1"},
      {"/in/disks/#1/ctlrType", nullptr, "ide"},
      {"/in/disks/#1/scsiAdapterType", nullptr, "buslogic"},
      {"/in/disks/#1/hwVersion", nullptr, "0"},
      {"/in/disks/#1/hostif", "file", "ok"},
      {"/in/disks/#1/hostif/file/size", nullptr, "0"},
      {"/in/disks/#1/ctlrType", "scsi", "ok"},
      {"/in/disks/#1/ctlrType", "sata", "refused"},
      {"/in/disks/#1/scsiAdapterType", "lsilogic", "ok"},
      {"/in/disks/#1/scsiAdapterType", "pvscsi", "refused"},
      {"/in/disks/#1/hostif", "device", "ok"},
      {"/in/disks/#1/hostif", "raw", "refused"},
      {"/in/disks/#1/hostif/device/accessType", "wholeDisk", "ok"},
      {"/in/disks/#1/hostif/device/accessType", "disk", "refused"},
   };
   for (const Case &c : cases) {
      if (c.value == nullptr) {
         EXPECT_EQ(c.expected, Get(c.path)) << c.path;
      } else {
         VmdbResult r = Set(c.path, c.value);
         EXPECT_EQ(std::string(c.expected), r >= 0 ? "ok" : "refused") << c.path << "=" << c.value;
      }
   }
}

TEST_F(BlocksTest, StatisticsShareTheirCommonNodesAndReadMinusOne)
{
   Container("/stats/", 1);
   StartAt("/stats/", 1, 1, 3);
   VmdbSchemaDeclVMStats(&decl);
   ASSERT_EQ(0, decl.status);
   size_t machineOnly = SchemaPaths("/stats/").size() - 1;
   EXPECT_EQ(28u, machineOnly);
   VmdbSchemaDeclGuestStats(&decl);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;   // the shared names come back identical
   EXPECT_STREQ("/stats/", decl.path);
   /* 28 + 34 rows, of which cpu, cpu/#, cpu/#/msUsage, memory, kbGranted,
    * kbActive, kbShared and the 12 disk and network rows are common. */
   EXPECT_EQ(28u + 34u - 19u, SchemaPaths("/stats/").size() - 1);

   ASSERT_GE(Set("/stats/cpu/#1/msUsage", "5"), 0);
   ASSERT_GE(Set("/stats/disk/#1/kbRead", "5"), 0);
   for (const char *p : {"/stats/cpu/#1/msSystem", "/stats/memory/kbHeapFree",
                         "/stats/memory/kbBallastTgt", "/stats/disk/#1/numWrites",
                         "/stats/misc/secUptime", "/stats/guest/secHeartbeat"}) {
      EXPECT_EQ("-1", Get(p)) << p;
   }
   for (const std::string &p : SchemaPaths("/stats/")) {
      if (p == "/stats/") {
         continue;
      }
      SchemaNode n = Node(p);
      EXPECT_EQ(1u, n.protection) << p;
      EXPECT_EQ(1u, n.major) << p;
      if (n.type != VMDB_TYPE_NONE) {
         EXPECT_EQ(VMDB_TYPE_INT, n.type) << p;
         EXPECT_EQ("-1", n.def) << p;
      }
   }
}

}  // namespace
