/*
 * Walks, copies and comparisons of subtrees; the path pattern test; the
 * value and schema dumps' value texts; command origins.
 */

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "vmdbInt.h"

namespace {

// Gives a test a fresh database with one context on it, both released afterwards. The schema
// declares /a/ and /c/ with the same shape, so a subtree set under one can be copied to the other
// and compared. /o/ is a one-of with two children, and /k/cmd/ holds command elements with a user.
// Tests fill values through the context, then check what walks, copies and queries report.
class VmdbWalkTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   void SetUp() override
   {
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      struct {
         const char *path;
         uintptr_t type;
         const char *def;
      } decls[] = {
         {"a", VMDB_TYPE_NONE, nullptr},     {"a/#", VMDB_TYPE_NONE, nullptr},
         {"a/#/v", VMDB_TYPE_STR, nullptr},  {"a/#/n", VMDB_TYPE_INT, "0"},
         {"c", VMDB_TYPE_NONE, nullptr},     {"c/#", VMDB_TYPE_NONE, nullptr},
         {"c/#/v", VMDB_TYPE_STR, nullptr},  {"c/#/n", VMDB_TYPE_INT, "0"},
         {"o", VMDB_TYPE_ONEOF, nullptr},    {"o/x", VMDB_TYPE_NONE, nullptr},
         {"o/x/s", VMDB_TYPE_STR, nullptr},  {"o/y", VMDB_TYPE_NONE, nullptr},
         {"o/y/s", VMDB_TYPE_STR, nullptr},  {"b", VMDB_TYPE_BOOL, nullptr},
         {"k", VMDB_TYPE_NONE, nullptr},     {"k/cmd", VMDB_TYPE_NONE, nullptr},
         {"k/cmd/##", VMDB_TYPE_NONE, nullptr}, {"k/cmd/##/user", VMDB_TYPE_STR, nullptr},
      };
      // Paths are declared relative to "/", so "a/#/v" is later reached as /a/#1/v/. The list
      // names a parent before its children; keep that order when adding nodes.
      for (const auto &d : decls) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/", d.path, 7, 0, 0, d.type, d.def))
            << d.path;
      }
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));
   }

   // The context was allocated on the database, so it goes first.
   void TearDown() override
   {
      Vmdb_FreeCtx(ctx);
      VmdbDb_Free(db);
   }

   // Returns the absolute paths in the order visited. A failed walk is reported with EXPECT,
   // because gtest's ASSERT cannot be used in a function that returns a value; the paths seen so
   // far still come back.
   std::vector<std::string> Walk(const char *path, int order)
   {
      std::vector<std::string> seen;
      // The lambda captures nothing so that it can be passed as a plain function pointer; the
      // vector travels through the data argument instead.
      auto visit = [](VmdbCtx *, const char *abs, void *data) -> VmdbResult {
         static_cast<std::vector<std::string> *>(data)->push_back(abs);
         return VMDB_S_OK;
      };
      EXPECT_EQ(VMDB_S_OK, Vmdb_WalkTree(ctx, path, visit, &seen, order));
      return seen;
   }
};

TEST_F(VmdbWalkTest, ElementsInByteOrderAndTransactionView)
{
   // Set out of order, so the sorted result below cannot come from insertion order.
   for (const char *e : {"/a/#2/v/", "/a/#10/v/", "/a/#1/v/"}) {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, e, "x"));
   }
   /* Named children in schema (byte) order, elements as #1, #10, #2. */
   std::vector<std::string> pre = {"/a/", "/a/#1/", "/a/#1/n/", "/a/#1/v/", "/a/#10/",
                                   "/a/#10/n/", "/a/#10/v/", "/a/#2/", "/a/#2/n/", "/a/#2/v/"};
   EXPECT_EQ(pre, Walk("/a/", VMDB_WALK_PREORDER));
   std::vector<std::string> post = Walk("/a/", VMDB_WALK_POSTORDER);
   ASSERT_FALSE(post.empty());
   EXPECT_EQ("/a/", post.back()) << "the start comes last and no sibling of it";
   EXPECT_EQ("/a/#1/n/", post.front()) << "children before their parent";

   uint32_t count = 0;
   ASSERT_EQ(VMDB_S_OK, Vmdb_CountArrayElements(ctx, "/a/#/", &count));
   EXPECT_EQ(3u, count);
   bool last = false;
   ASSERT_EQ(VMDB_S_OK, Vmdb_IsLastElement(ctx, "/a/#2/", &last));
   EXPECT_TRUE(last);
   // #10 has the highest number but is not last: in byte order '1' sorts before '2', so #2 follows
   // it.
   ASSERT_EQ(VMDB_S_OK, Vmdb_IsLastElement(ctx, "/a/#10/", &last));
   EXPECT_FALSE(last);
   // The path must name an element itself; a node below one is refused.
   EXPECT_EQ(VMDB_E_INVALID_ARG, Vmdb_IsLastElement(ctx, "/a/#1/v/", &last));

   /* An open transaction hides the element it unsets and shows one it sets. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "/a/#10/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/#3/v/", "new"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_CountArrayElements(ctx, "/a/#/", &count));
   // Three elements, less #10, plus #3, is three again, so the count alone proves little; the
   // paths collected below show which ones are visible.
   EXPECT_EQ(3u, count);
   std::vector<std::string> elems;
   for (const std::string &p : Walk("/a/", VMDB_WALK_PREORDER)) {
      // An element path has exactly three slashes: /a/#1/ is kept, while /a/ has two and /a/#1/v/
      // has four.
      if (std::count(p.begin(), p.end(), '/') == 3) {
         elems.push_back(p);
      }
   }
   EXPECT_EQ((std::vector<std::string>{"/a/#1/", "/a/#2/", "/a/#3/"}), elems);
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, false));
}

TEST_F(VmdbWalkTest, OneOfWalksOnlyTheSelectedChild)
{
   // The value of a one-of node is the name of its selected child. The walk then skips /o/x/ and
   // lists /o/y/s/ although no value was set there.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/o/", "y"));
   EXPECT_EQ((std::vector<std::string>{"/o/", "/o/y/", "/o/y/s/"}),
             Walk("/o/", VMDB_WALK_PREORDER));
}

TEST_F(VmdbWalkTest, VisitorErrorStopsTheWalk)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/#1/v/", "x"));
   int calls = 0;
   auto stop = [](VmdbCtx *, const char *, void *data) -> VmdbResult {
      // The first visit, /a/, succeeds and the second, /a/#1/, returns the error. The children of
      // #1 are still to come, so a count of 2 shows that the walk stopped at once and passed the
      // visitor's code on.
      return ++*static_cast<int *>(data) == 2 ? VMDB_E_CANCELLED : VMDB_S_OK;
   };
   EXPECT_EQ(VMDB_E_CANCELLED, Vmdb_WalkTree(ctx, "/a/", stop, &calls, VMDB_WALK_PREORDER));
   EXPECT_EQ(2, calls);
   EXPECT_EQ(VMDB_E_INVALID_ARG, Vmdb_WalkTree(ctx, "/a/", nullptr, nullptr, 0));
}

TEST_F(VmdbWalkTest, CopyCompareAndIdenticalCopyCommitsNothing)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/#1/v/", "one"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetInt(ctx, "/a/#1/n/", 5));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/#2/v/", "two"));
   // A difference is reported as VMDB_S_FALSE and equality as VMDB_S_OK, so callers must compare
   // the exact code.
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_CompareTrees(ctx, ctx, "/a/", "/c/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_CopyTree(ctx, ctx, "/a/", "/c/"));
   char buf[64];
   ASSERT_EQ(VMDB_S_OK, Vmdb_Get(ctx, "/c/#2/v/", buf, sizeof buf));
   EXPECT_STREQ("two", buf);
   EXPECT_EQ(VMDB_S_OK, Vmdb_CompareTrees(ctx, ctx, "/a/", "/c/"));

   VmdbValueNode *v = VmdbDbFindValue(db, "/c/#1/v/");
   ASSERT_NE(nullptr, v);
   // Only the number is kept, and the node is looked up again after the copy, so the check does
   // not depend on the old node pointer staying valid.
   uint64_t gen = v->generation;
   ASSERT_EQ(VMDB_S_OK, Vmdb_CopyTree(ctx, ctx, "/a/", "/c/"));
   EXPECT_EQ(gen, VmdbDbFindValue(db, "/c/#1/v/")->generation) << "nothing committed again";

   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/c/#1/v/", "changed"));
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_CompareTrees(ctx, ctx, "/a/", "/c/"));
}

TEST_F(VmdbWalkTest, BulkCopiesIntoATransactionAndDirect)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/#1/v/", "one"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   // The copy joins the transaction already open on the context, so it is committed together with
   // the /b/ set that follows.
   ASSERT_EQ(VMDB_S_OK, Vmdb_CopyValuesIntoTransaction(ctx, ctx, "/a/", "/c/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/b/", "1"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   char buf[64];
   ASSERT_EQ(VMDB_S_OK, Vmdb_Get(ctx, "/c/#1/v/", buf, sizeof buf));
   EXPECT_STREQ("one", buf);

   // The source must differ from what /c/ already holds, or the read after the direct copy would
   // prove nothing.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/a/#1/v/", "uno"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_CopySubtreeDirect(ctx, "/a/", "/c/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Get(ctx, "/c/#1/v/", buf, sizeof buf));
   EXPECT_STREQ("uno", buf);
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   EXPECT_EQ(VMDB_E_IN_TRANSACTION, Vmdb_CopySubtreeDirect(ctx, "/a/", "/c/"));
   Vmdb_EndTransaction(ctx, false);
}

TEST(VmdbPathIsWithin, PatternCases)
{
   // The pattern must cover the whole path, closing slash included, not just a prefix. A bare #
   // stands for one element such as #3, and ## for a command element such as ##4_2, but # does not
   // match ##4. The last row shows that a concrete #3 in the pattern does not match even the
   // identical path.
   struct Case {
      const char *path;
      const char *pattern;
      bool within;
   } cases[] = {
      {"/vm/#3/", "/vm/#/", true},
      {"/vm/#3", "/vm/#/", false},
      {"/vm/#3/x/", "/vm/#/", false},
      {"/vm/", "/vm/#/", false},
      {"/h/#1/cmd/##4_2/op/", "/h/#/cmd/##/op/", true},
      {"/h/#1/cmd/##4/op/", "/h/#/cmd/#/op/", false},
      {"/vm/#3/", "/vm/#", false},
      {"/vm/#3/", "/vm/#3/", false},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(c.within, Vmdb_PathIsWithin(nullptr, c.path, c.pattern))
         << c.path << " in " << c.pattern;
   }
}

TEST_F(VmdbWalkTest, PathIsWithinResolvesAgainstTheContext)
{
   // With this current path, "" resolves to /a/#1/ and "v/" to /a/#1/v/. Without a context there
   // is nothing to resolve against, so "" matches nothing.
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(ctx, "/a/#1/"));
   EXPECT_TRUE(Vmdb_PathIsWithin(ctx, "", "/a/#/"));
   EXPECT_TRUE(Vmdb_PathIsWithin(ctx, "v/", "/a/#/v/"));
   EXPECT_FALSE(Vmdb_PathIsWithin(nullptr, "", "/a/#/"));
}

// Global because the log hook receives only a format and its arguments, with no pointer to a
// test's own data.
std::string gLogged;

// Appends, so several messages accumulate until the test clears them; text beyond 1023 characters
// of one message is cut off.
void
CaptureLog(const char *fmt, va_list args)
{
   char buf[1024];
   vsnprintf(buf, sizeof buf, fmt, args);
   gLogged += buf;
}

TEST_F(VmdbWalkTest, CommandWithoutAConnection)
{
   RuntimeHooks hooks = {};
   hooks.logV = CaptureLog;
   RuntimeHooks_Install(&hooks);
   gLogged.clear();
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/k/cmd/##3/user/", "bob"));
   VmdbCmdAuthInfo info;
   // The result is VMDB_S_NOT_FOUND for want of a connection, yet info is still filled in: cnxUser
   // is null and cmdUser comes from the user node of the same command, ##3.
   EXPECT_EQ(VMDB_S_NOT_FOUND, Vmdb_GetCmdAuthInfo(ctx, nullptr, "/k/cmd/##3/op/", &info));
   EXPECT_NE(std::string::npos, gLogged.find("[Vmdb_GetCmdAuthInfo] No connection\n"));
   EXPECT_EQ(nullptr, info.cnxUser);
   ASSERT_NE(nullptr, info.cmdUser);
   EXPECT_STREQ("bob", info.cmdUser);
   // The caller owns cmdUser, and the next call overwrites the pointer, so it is freed first.
   free(info.cmdUser);
   EXPECT_EQ(VMDB_S_NOT_FOUND, Vmdb_GetCmdAuthInfo(ctx, nullptr, "/k/cmd/##3_9/op/", &info))
      << "no such connection";
   free(info.cmdUser);
   EXPECT_EQ(VMDB_E_INVALID_ARG, Vmdb_GetCmdAuthInfo(ctx, nullptr, "/k/cmd/", &info));
   EXPECT_EQ(VMDB_E_NOT_FOUND, Vmdb_SetCmdAuthInfo(ctx, "/k/cmd/##3/op/", "eve"));
   char tag[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_E_NOT_FOUND, Vmdb_GetCmdTag(ctx, "/k/cmd/##3/op/", tag));
   // Takes the hook out again so that later tests do not log into gLogged.
   hooks.logV = nullptr;
   RuntimeHooks_Install(&hooks);
}

TEST(VmdbCmdOrigin, LocalOrThroughAConnection)
{
   // The result has three outcomes, not two: ##3 is local, the underscore form ##2_7 came through
   // a connection, and a path with no command element is an error. Do not test it as a plain
   // boolean.
   EXPECT_EQ(1, VmdbCmdIsLocal("/db/info/cmd/##3/op/"));
   EXPECT_EQ(0, VmdbCmdIsLocal("/db/info/cmd/##2_7/op/"));
   EXPECT_EQ(VMDB_E_INVALID_ARG, VmdbCmdIsLocal("/db/info/cmd/"));
}

TEST(VmdbDebugLog, FileNameIsPrefixPlusThreadId)
{
   char name[256];
   // No separator is inserted: "/var/tmp" and thread 42 give "/var/tmpvmdb-42.log". A caller who
   // wants the file inside a directory must end the prefix with a slash.
   VmdbDebug_LogFileName("/var/tmp", 42, name, sizeof name);
   EXPECT_STREQ("/var/tmpvmdb-42.log", name);
}

TEST_F(VmdbWalkTest, DumpTextsOfValues)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetBool(ctx, "/b/", true));
   testing::internal::CaptureStdout();
   VmdbDebug_DumpTree(ctx, "/b/", false);
   std::string values = testing::internal::GetCapturedStdout();
   EXPECT_NE(std::string::npos, values.find("[b, BOOL, true]")) << values;
   // Reading the captured output ended the first capture, so the schema dump needs its own.
   testing::internal::CaptureStdout();
   // The last argument selects the schema dump, which takes the # pattern path and needs no
   // element to exist under /a/.
   VmdbDebug_DumpTree(ctx, "/a/#/n/", true);
   std::string schema = testing::internal::GetCapturedStdout();
   EXPECT_NE(std::string::npos, schema.find("[n, INT]")) << schema;
}

} // namespace
