/*
 * The declaration engine on tiny tables: attribute inheritance and its
 * plain and scoped changes, repeated declarations, the first failure and
 * what it stops, links and the cross-references they copy, and the fatal
 * leave below the start level.
 */

#include "childProcess.h"
#include "schemaTestSupport.h"

namespace {

// Each test fills a fresh database with a few containers, points the shared context `decl` at a
// start path and runs one or more constant step tables through VMDB_SCHEMA_DECL_RUN. It then
// compares the schema records, the context's own fields and the captured warning text with what
// the table should have left. A context is often kept for a second run, because its status, path
// and depth carry over from one table to the next. kFile is handed to every run, and the expected
// log lines are built from it and the `line` member of a step.
const char kFile[] = "tests/tiny.cpp";
// The nullptr ends the list; the three names before it must come back in this order.
const char *const kColors[] = {"red", "green", "blue", nullptr};

class EngineTest : public SchemaTest {};

// Protection 7 is set at level 0, so "a" is declared with it and level 1 starts from a copy. The 0
// set inside "a" changes level 1 and what is entered from there, while level 0 still holds 7 when
// "afterLeave" is declared. The version pair and the last protection pair are scoped, so their
// ends bring back 0.0 and 7.
const VmdbSchemaDeclStep kLevels[] = {
   SD_PROTECTION(7),
   SD_BEGIN_VERSION(1, 3),
      SD_NODE("a"), SD_ENTER,
         SD_STR("inherits"),           // 7, 1.3 copied from the level below
         SD_PROTECTION(0),
         SD_STR("plain"),              // 0 from here on at this level
         SD_NODE("deeper"), SD_ENTER,
            SD_STR("x"),               // 0 again: copied on entering
         SD_LEAVE,
         SD_STR("stillPlain"),
      SD_LEAVE,
   SD_END_VERSION,
   SD_STR("afterLeave"),               // 7 (plain change at this level), 0.0 again
   SD_BEGIN_PROTECTION(1),
      SD_ENUM("scoped", kColors, "green"),
   SD_END_PROTECTION,
   SD_STR("restored"),                 // 7
};

TEST_F(EngineTest, LevelsCopyPlainChangesLastScopedChangesComeBack)
{
   Container("/t/", 1);
   StartAt("/t/", 1);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kLevels);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;
   EXPECT_STREQ("/t/", decl.path);
   EXPECT_EQ(0, decl.depth);

   struct Case {
      const char *path;
      uint32_t protection;
      uint32_t major, minor;
   } cases[] = {
      {"/t/a/", 7, 1, 3},
      {"/t/a/inherits/", 7, 1, 3},
      {"/t/a/plain/", 0, 1, 3},
      {"/t/a/deeper/", 0, 1, 3},
      {"/t/a/deeper/x/", 0, 1, 3},
      {"/t/a/stillPlain/", 0, 1, 3},
      {"/t/afterLeave/", 7, 0, 0},
      {"/t/scoped/", 1, 0, 0},
      {"/t/restored/", 7, 0, 0},
   };
   for (const Case &c : cases) {
      SchemaNode n = Node(c.path);
      ASSERT_TRUE(n.found) << c.path;
      EXPECT_EQ(c.protection, n.protection) << c.path;
      EXPECT_EQ(c.major, n.major) << c.path;
      EXPECT_EQ(c.minor, n.minor) << c.path;
   }
   /* The plain change at the start level outlasts the table. */
   EXPECT_EQ(7u, decl.protection[0]);
   // The version was changed only by the scoped pair, so unlike the protection it is back at its
   // start value.
   EXPECT_EQ(0u, decl.version[0].major);
   EXPECT_EQ((std::vector<std::string>{"red", "green", "blue"}), Node("/t/scoped/").values);
}

const VmdbSchemaDeclStep kFirst[] = {
   SD_STR("dup"),
   SD_INT("num", "5"),
};
// "dup" has the same type and lack of default as in kFirst but stands at 7 and 1.3 instead of 1
// and 0.0. A difference in those attributes alone is no mismatch, and it does not update the
// record either.
const VmdbSchemaDeclStep kAgain[] = {
   SD_BEGIN_PROTECTION(7),
   SD_BEGIN_VERSION(1, 3),
      SD_STR("dup"),
   SD_END_VERSION,
   SD_END_PROTECTION,
};

TEST_F(EngineTest, IdenticalRedeclarationReturnsOneAndKeepsTheFirstRecord)
{
   Container("/t/", 1);
   StartAt("/t/", 1);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kFirst);
   ASSERT_EQ(0, decl.status);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kAgain);
   // A positive status is a success that found the node already there, so only a negative one
   // means failure.
   EXPECT_EQ(1, decl.status);
   SchemaNode n = Node("/t/dup/");
   EXPECT_EQ(1u, n.protection);
   EXPECT_EQ(0u, n.major);
   EXPECT_EQ(0u, n.minor);
   EXPECT_EQ(std::string::npos, gSchemaWarnings.find("Schema declaration error"));
}

const VmdbSchemaDeclStep kLater[] = {
   SD_STR("later"),
   SD_PROTECTION(0),                   // attribute changes are made whatever the status
};

const VmdbSchemaDeclStep kBreaks[] = {
   SD_NODE("box"), SD_ENTER,
      SD_STR("fine"),
      SD_INT("num", "6"),              // the standing record says "5": -13
      SD_STR("skipped"),
   SD_LEAVE,
   SD_STR("alsoSkipped"),
   SD_BLOCK(VmdbSchemaDeclReqStatus),  // the block finds the status negative
};

TEST_F(EngineTest, FirstErrorLogsOnceAndStopsEveryLaterStep)
{
   Container("/t/", 1);
   Container("/t/box/", 1);
   // The standing record has the same name and type as the step in kBreaks, and only the default
   // differs, "5" against "6".
   ASSERT_GE(VmdbSchema_DeclareNode(db, "/t/box/", "num", 1, 0, 0, VMDB_TYPE_INT, "5"), 0);
   // Cleared here so that the counts below cover the table run alone.
   gSchemaWarnings.clear();

   StartAt("/t/", 1);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kBreaks);
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, decl.status);
   /* No unwinding: the context tells the owner where it broke off. */
   EXPECT_STREQ("/t/box/", decl.path);
   EXPECT_EQ(1, decl.depth);
   // The context keeps the name of the step that failed, not that of the last step in the table.
   EXPECT_STREQ("num", decl.name);

   char line[128];
   // Index 3 is the SD_INT step, after SD_NODE, SD_ENTER and SD_STR. A step inserted before it
   // moves the index, which must then be changed here.
   snprintf(line, sizeof line, "%s:%d: Schema declaration error: -13, Schema mismatch\n", kFile,
            kBreaks[3].line);
   EXPECT_EQ(1u, CountOccurrences(gSchemaWarnings, "Schema declaration error")) << gSchemaWarnings;
   EXPECT_NE(std::string::npos, gSchemaWarnings.find(line)) << gSchemaWarnings;
   EXPECT_NE(std::string::npos, gSchemaWarnings.find("VmdbAddSchema failed: path: /t/box/num/"));
   // What was declared before the failure stays; nothing is rolled back.
   EXPECT_TRUE(Node("/t/box/fine/").found);
   EXPECT_FALSE(Node("/t/box/skipped/").found);
   EXPECT_FALSE(Node("/t/alsoSkipped/").found);
   // The context still stands in /t/box/, so a block that ran after all would declare there; /t/
   // is checked as well, in case the leave had been carried out.
   EXPECT_FALSE(Node("/t/box/allowCancel/").found);
   EXPECT_FALSE(Node("/t/allowCancel/").found);

   /* A routine started on the failed context declares nothing, keeps the
    * first code and logs nothing more; only its plain change is made. */
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kLater);
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, decl.status);
   EXPECT_FALSE(Node("/t/box/later/").found);
   // Depth is still 1, so the change lands in level 1, which had copied 1 from the start level on
   // entering.
   EXPECT_EQ(0u, decl.protection[1]);
   EXPECT_EQ(1u, CountOccurrences(gSchemaWarnings, "Schema declaration error"));
}

const VmdbSchemaDeclStep kScopedAcrossFailure[] = {
   SD_BEGIN_VERSION(1, 3),
      SD_NODE("grp"), SD_ENTER,
         SD_INT("num", "6"),           // fails below the scoped level
      SD_LEAVE,
   SD_END_VERSION,
};

// The failure skips SD_LEAVE, so SD_END_VERSION is reached at depth 1 although its begin was at
// depth 0. Restoring at the current depth would leave 1.3 in version[0]; the zeros checked at the
// end show that the level of the begin is used.
TEST_F(EngineTest, ScopedChangeIsPutBackAtItsOwnLevelAfterAFailure)
{
   Container("/t/grp/", 1);
   ASSERT_GE(VmdbSchema_DeclareNode(db, "/t/grp/", "num", 1, 0, 0, VMDB_TYPE_INT, "5"), 0);
   StartAt("/t/", 1);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kScopedAcrossFailure);
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH, decl.status);
   EXPECT_EQ(1, decl.depth);
   EXPECT_EQ(0u, decl.version[0].major);
   EXPECT_EQ(0u, decl.version[0].minor);
}

// The root has no parent, so this step has nowhere to go and the path must stay "/".
const VmdbSchemaDeclStep kUp[] = {
   SD_CHANGE_PATH("../"),
};

TEST_F(EngineTest, PathChangesAboveTheRootOrPastTheLimitFail)
{
   StartAt("/", 1);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kUp);
   EXPECT_EQ(VMDB_E_INVALID_PATH, decl.status);
   EXPECT_STREQ("/", decl.path);
   EXPECT_NE(std::string::npos, gSchemaWarnings.find("Schema declaration error: -16, Invalid path"));

   // With its two slashes the path is 262 characters long, more than a context accepts.
   std::string longPath = "/" + std::string(260, 'x') + "/";
   EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbSchemaDecl_InitCtx(&decl, db, longPath.c_str()));
   EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbSchemaDecl_InitCtx(&decl, db, "relative/"));
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kFirst);   // a failed start declares nothing
   // Looked up at the root, where the node would appear if the refused context had fallen back to
   // "/".
   EXPECT_FALSE(Node("/dup/").found);
}

// The first leave closes the enter; the second would take the depth from 0 to -1.
const VmdbSchemaDeclStep kTooManyLeaves[] = {
   SD_NODE("a"), SD_ENTER,
   SD_LEAVE,
   SD_LEAVE,
};

TEST_F(EngineTest, LeavingBelowTheStartLevelStopsTheProcess)
{
   Container("/t/", 1);
   // The second leave is expected to end the process, so the table runs in a child and the test
   // survives to examine the outcome.
   ChildResult r = RunInChild([&] {
      StartAt("/t/", 1);
      VMDB_SCHEMA_DECL_RUN(&decl, kFile, kTooManyLeaves);
   });
   // A signal and a nonzero exit code both count as stopped; only a normal exit with 0 fails the
   // test.
   EXPECT_FALSE(r.exited && r.status == 0);
   char line[64];
   snprintf(line, sizeof line, "ASSERT %s:%d", kFile, kTooManyLeaves[3].line);
   EXPECT_NE(std::string::npos, r.err.find(line)) << r.err;
}

// "val" is complete before the link is declared, since the link copies what stands at that moment.
// The link's target is resolved from the link node itself: from /t/st/copy/val/, "../../val" leads
// to /t/st/val/.
const VmdbSchemaDeclStep kState[] = {
   SD_NODE("st"), SD_ENTER,
      SD_NODE("val"), SD_ENTER,
         SD_STR("plain"),
         SD_XREF("pick", "/t/things/#"),
         SD_XREF("near", "../plain"),
         SD_BEGIN_PROTECTION(0),
            SD_STR("secret"),
            SD_NODE("vault"), SD_ENTER,
               SD_BEGIN_PROTECTION(1),
                  SD_STR("label"),      // readable below a hidden parent
               SD_END_PROTECTION,
            SD_LEAVE,
         SD_END_PROTECTION,
      SD_LEAVE,
      SD_NODE("copy"), SD_ENTER,
         SD_LINK("val", "../../val", 7),
      SD_LEAVE,
   SD_LEAVE,
};

TEST_F(EngineTest, LinkCopiesRecordsKeepsTargetsAndNeverOpensHiddenNodes)
{
   // Declares the target of "pick", and /t/ on the way to it.
   Container("/t/things/#/", 1);
   StartAt("/t/", 1);
   VMDB_SCHEMA_DECL_RUN(&decl, kFile, kState);
   ASSERT_EQ(0, decl.status) << gSchemaWarnings;

   /* The source node's record is the link node's. */
   SchemaNode root = Node("/t/st/copy/val/");
   ASSERT_TRUE(root.found);
   EXPECT_EQ(VMDB_TYPE_NONE, root.type);
   EXPECT_EQ(7u, root.protection);
   EXPECT_EQ(1u, Node("/t/st/val/").protection);

   /* Copied cross-references point where their sources point. */
   struct Xref {
      const char *source, *copy;
   } xrefs[] = {
      {"/t/st/val/pick/", "/t/st/copy/val/pick/"},
      {"/t/st/val/near/", "/t/st/copy/val/near/"},
   };
   // The resolved paths are compared, not the stored texts, because a relative reference needs a
   // different text at the copy's place.
   for (const Xref &x : xrefs) {
      char a[VMDB_PATH_SIZE], b[VMDB_PATH_SIZE];
      ASSERT_NE(nullptr, VmdbPath_Join(x.source, Node(x.source).xref.c_str(), a));
      ASSERT_NE(nullptr, VmdbPath_Join(x.copy, Node(x.copy).xref.c_str(), b));
      EXPECT_STREQ(a, b) << x.copy;
   }
   // The loop shows only that both sides agree, so this pins the place itself. Left as "../plain",
   // the copied reference would lead to /t/st/copy/val/plain/ instead.
   char near[VMDB_PATH_SIZE];
   VmdbPath_Join("/t/st/copy/val/near/", Node("/t/st/copy/val/near/").xref.c_str(), near);
   EXPECT_STREQ("/t/st/val/plain/", near);

   struct Prot {
      const char *path;
      uint32_t protection;
   } prots[] = {
      {"/t/st/copy/val/plain/", 7},
      {"/t/st/copy/val/pick/", 7},
      {"/t/st/copy/val/secret/", 0},
      {"/t/st/copy/val/vault/", 0},
      {"/t/st/copy/val/vault/label/", 7},
      {"/t/st/val/plain/", 1},
      {"/t/st/val/secret/", 0},
      {"/t/st/val/vault/label/", 1},
   };
   // Copies of nodes at 1 take the link's 7, while those at 0 stay at 0. "label" becomes 7 even
   // below the hidden "vault", so each node is judged by its own protection, and the sources keep
   // theirs.
   for (const Prot &p : prots) {
      EXPECT_EQ(p.protection, Node(p.path).protection) << p.path;
   }
}

}  // namespace
