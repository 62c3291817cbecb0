/*
 * The database through its contexts: types, declarations, transactions and
 * stale data, cross references, one-of nodes, templates, traversal, and a
 * randomized run against a plain map.
 */

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtimeHooks.h"
#include "vmdbInt.h"

namespace {

// Warning text collected by CaptureWarning, appended message after message. SetUp empties it for
// each test, and a test that compares the whole string clears it again just before the call under
// test, since earlier refusals would otherwise be part of it.
std::string gWarnings;

// Installed as the warningV hook in SetUp. A message longer than 2047 characters is cut by
// vsnprintf, so an expected text must fit that size to be found in gWarnings.
void
CaptureWarning(const char *fmt, va_list args)
{
   char buf[2048];
   vsnprintf(buf, sizeof buf, fmt, args);
   gWarnings += buf;
}

// The array itself serves as a node type: SetUp passes its address, cast to uintptr_t, in place of
// a VMDB_TYPE constant. The nullptr ends the list of accepted values, so "green" is taken and
// "blue" is refused.
const char *const kColors[] = {"red", "green", nullptr};

// Gives each test a fresh database with one schema and one context. The tests share these
// declarations, so changing a type, default or target here shifts the results expected in several
// of them.
class VmdbTest : public ::testing::Test {
protected:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;

   void SetUp() override
   {
      // The hooks go in before the database is allocated, so warnings from the allocation and the
      // declarations already land in gWarnings. The empty initializer leaves the other hooks null.
      RuntimeHooks hooks = {};
      hooks.warningV = CaptureWarning;
      RuntimeHooks_Install(&hooks);
      gWarnings.clear();
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocDb(&db));
      // `p` is the cursor of the declarations: VmdbSchema_Enter goes one name down and
      // VmdbSchema_Leave one name up. `decl` captures it by reference, so the same call declares
      // below whatever node was entered last. Each Enter needs its Leave, or the later names end
      // up under the wrong parent.
      char p[VMDB_PATH_SIZE] = "/";
      auto decl = [&](const char *name, uintptr_t type, const char *def = nullptr) {
         ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, name, 7, 0, 0, type, def)) << name;
      };
      decl("t", VMDB_TYPE_NONE);
      VmdbSchema_Enter(p, "t");
      decl("n", VMDB_TYPE_NONE);
      decl("s", VMDB_TYPE_STR);
      decl("s2", VMDB_TYPE_STR);
      decl("i", VMDB_TYPE_INT, "0");
      decl("b", VMDB_TYPE_BOOL);
      decl("e", (uintptr_t)kColors);
      // The target is a pattern, so a reference may name an element such as "/arr/#1/" but not
      // "/t/". The array itself is declared further down; the target need not exist yet when the
      // reference is declared.
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareXref(db, p, "x", 7, 0, 0, "/arr/#/"));
      // The value of a one-of node names the child that is selected, here "a" or "b". Nodes below
      // the other child are refused with VMDB_E_ONE_OF until the value changes.
      decl("o", VMDB_TYPE_ONEOF);
      VmdbSchema_Enter(p, "o");
      decl("a", VMDB_TYPE_NONE);
      decl("b", VMDB_TYPE_NONE);
      decl("a/v", VMDB_TYPE_STR);
      decl("b/w", VMDB_TYPE_STR, "wdef");
      VmdbSchema_Leave(p);
      decl("bin", VMDB_TYPE_BINARY);
      VmdbSchema_Leave(p);
      // "#" declares the pattern that every element of the array follows. Parents come before
      // children throughout, because a declaration under an unknown parent fails with
      // VMDB_E_NOT_FOUND.
      decl("arr", VMDB_TYPE_NONE);
      decl("arr/#", VMDB_TYPE_NONE);
      decl("arr/#/v", VMDB_TYPE_STR);
      decl("arr/#/w", VMDB_TYPE_INT);
      decl("st", VMDB_TYPE_NONE);
      decl("st/val", VMDB_TYPE_NONE);
      decl("st/val/k", VMDB_TYPE_STR, "dflt");
      decl("st/val/list", VMDB_TYPE_NONE);
      decl("st/val/list/#", VMDB_TYPE_STR);
      decl("st/val/o", VMDB_TYPE_ONEOF);
      decl("st/val/o/a", VMDB_TYPE_NONE);
      decl("st/val/o/a/v", VMDB_TYPE_STR);
      decl("st/val/o/b", VMDB_TYPE_NONE);
      decl("st/val/o/b/w", VMDB_TYPE_STR);
      decl("st/req", VMDB_TYPE_NONE);
      decl("st/req/#", VMDB_TYPE_NONE);
      decl("st/req/#/val", VMDB_TYPE_NONE);
      // Makes "val" of each request a template copy. The path is relative to the copy itself: from
      // "/st/req/#/val/" three steps up lead to "/st/", so the template is "/st/val/". Its
      // children need no declarations of their own under the request.
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareDefault(db, "/st/req/#/", "val", "../../../val"));
      // "xa" and "xb" refer to each other and neither is given a value by a test; the declared
      // targets alone form the loop that CrossReferences runs into.
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareXref(db, "/", "xa", 7, 0, 0, "../xb"));
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareXref(db, "/", "xb", 7, 0, 0, "../xa"));
      ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &ctx));
   }

   void TearDown() override
   {
      // The context belongs to the database and goes first. The hooks are reset last, so that
      // warnings raised while both are torn down still reach CaptureWarning, and none of them
      // stays installed for a later test.
      Vmdb_FreeCtx(ctx);
      VmdbDb_Release(db);
      RuntimeHooks_Reset();
   }

   std::string Get(const char *path, VmdbResult expect = VMDB_S_OK, VmdbCtx *c = nullptr)
   {
      char buf[VMDB_PATH_SIZE] = "<none>";
      EXPECT_EQ(expect, Vmdb_Get(c ? c : ctx, path, buf, sizeof buf)) << path;
      return buf;
   }

   /* The stored node as committed, or nullptr. */
   VmdbValueNode *Node(const char *path)
   {
      // Looks in the committed store, past any open transaction and without following references
      // or templates. An unset leaf may still have a node here, with `set` at 0, so a null result
      // and an unset marker are different states.
      return VmdbDbFindValue(db, path);
   }
};

TEST_F(VmdbTest, EachTypeAcceptsAndRefuses)
{
   Vmdb_Set(ctx, "/t/o", "a");
   // The rows run in order on one database, so each accepted value replaces the one before. The
   // largest signed 64-bit number comes just before the two malformed ones, which lets the check
   // after the loop show that a refusal leaves the stored value alone.
   const struct {
      const char *path;
      const char *value;
      VmdbResult expect;
   } cases[] = {
      {"/t/n", "x", VMDB_E_TYPE_MISMATCH},
      {"/t/n", nullptr, VMDB_S_OK},
      {"/t/s", "any text / at all", VMDB_S_OK},
      {"/t/i", "-5", VMDB_S_OK},
      {"/t/i", "9223372036854775807", VMDB_S_OK},
      {"/t/i", "abc", VMDB_E_TYPE_MISMATCH},
      {"/t/i", "12abc", VMDB_E_TYPE_MISMATCH},
      {"/t/b", "1", VMDB_S_OK},
      {"/t/b", "0", VMDB_S_OK},
      {"/t/b", "2", VMDB_E_TYPE_MISMATCH},
      {"/t/e", "green", VMDB_S_OK},
      {"/t/e", "blue", VMDB_E_TYPE_MISMATCH},
      {"/t/x", "/arr/#1/", VMDB_S_OK},
      {"/t/x", "/t/", VMDB_E_TYPE_MISMATCH},
      {"/t/o", "b", VMDB_S_OK},
      {"/t/o", "zz", VMDB_E_TYPE_MISMATCH},
      {"/t/o", "a/v", VMDB_E_TYPE_MISMATCH},
      {"/t/bin", "aGVsbG8=", VMDB_S_OK},
      {"/t/bin", "not base64!", VMDB_E_TYPE_MISMATCH},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.expect, Vmdb_Set(ctx, c.path, c.value))
         << c.path << " = " << (c.value ? c.value : "(null)");
   }
   EXPECT_EQ("9223372036854775807", Get("/t/i")) << "refused values leave the last good one";
   // The logged path is the normalized one: "/t/b" was passed in, "/t/b/" is reported. A search is
   // used instead of a comparison because the other refused rows have logged too.
   EXPECT_NE(std::string::npos, gWarnings.find("VmdbDbCheckDataType failed for path=/t/b/ and value=2: (-11) Type mismatch"));
}

TEST_F(VmdbTest, Redeclaration)
{
   // Declaring a node again with the same attributes is harmless and reports VMDB_S_FALSE. A
   // different default or a different type is a conflict and leaves the first declaration in
   // force.
   EXPECT_EQ(VMDB_S_FALSE, VmdbSchema_DeclareNode(db, "/t/", "i", 7, 0, 0, VMDB_TYPE_INT, "0"));
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH,
             VmdbSchema_DeclareNode(db, "/t/", "i", 7, 0, 0, VMDB_TYPE_INT, "1"));
   EXPECT_EQ(VMDB_E_SCHEMA_MISMATCH,
             VmdbSchema_DeclareNode(db, "/t/", "i", 7, 0, 0, VMDB_TYPE_STR, "0"));
   EXPECT_EQ(VMDB_E_NOT_FOUND,
             VmdbSchema_DeclareNode(db, "/nope/", "x", 7, 0, 0, VMDB_TYPE_STR, nullptr));
   // The default has to satisfy the node's own type at declaration time; "abc" is no integer, so
   // the node is not created at all.
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH,
             VmdbSchema_DeclareNode(db, "/t/", "bad", 7, 0, 0, VMDB_TYPE_INT, "abc"));
   gWarnings.clear();
   // VmdbSchema_Check hands back the code it was given and logs the place of the declaration, so
   // it can wrap a declaring call without changing its result.
   EXPECT_EQ(VMDB_E_NOT_FOUND, VmdbSchema_Check("decl.c", 42, VMDB_E_NOT_FOUND));
   EXPECT_EQ("decl.c:42: Schema declaration error: -2, Schema path not found\n", gWarnings);
   /* Nothing of the failed declarations was kept. */
   EXPECT_FALSE(VmdbDb_IsSchemaPath(db, "/t/bad/"));

   char p[VMDB_PATH_SIZE] = "/";
   ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, "a", 1, 0, 0, VMDB_TYPE_NONE, nullptr));
   VmdbSchema_Enter(p, "a");
   ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, "b", 1, 0, 0, VMDB_TYPE_STR, nullptr));
   VmdbSchema_Leave(p);
   EXPECT_STREQ("/", p);
   EXPECT_TRUE(VmdbDb_IsSchemaPath(db, "/a/b/"));
}

/* Many more records than lookups are remembered, declared in a shuffled
 * order: every lookup finds its own record, and one that found nothing
 * finds the record declared after it. */
TEST_F(VmdbTest, EveryLookupFindsItsOwnRecordAmongMany)
{
   ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/", "many", 7, 0, 0, VMDB_TYPE_NONE, nullptr));
   std::vector<int> order;
   for (int i = 0; i < 300; i++) {
      order.push_back(i);
   }
   std::mt19937 rng(97);
   std::shuffle(order.begin(), order.end(), rng);
   auto pathOf = [](int i) { return "/many/n" + std::to_string(i) + "/"; };
   for (int i : order) {
      // Asking before the declaration makes a lookup that finds nothing. If that miss were
      // remembered past the declaration, the same question two statements later would still be
      // answered with no.
      EXPECT_FALSE(VmdbDb_IsSchemaPath(db, pathOf(i).c_str())) << i;
      std::string name = "n" + std::to_string(i);
      // Each record's default is its own number, so a lookup that returned a neighbour's record
      // would show up as a wrong default in the rounds below.
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, "/many/", name.c_str(), 7, 0, 0,
                                                  VMDB_TYPE_INT, std::to_string(i).c_str()));
      EXPECT_TRUE(VmdbDb_IsSchemaPath(db, pathOf(i).c_str())) << i;
   }
   // Both rounds visit all 300 records, each in a new order, so hits on remembered lookups and
   // misses mix differently. The fixed seed keeps a failure repeatable.
   for (int round = 0; round < 2; round++) {
      std::shuffle(order.begin(), order.end(), rng);
      for (int i : order) {
         VmdbSchemaInfo info;
         ASSERT_EQ(VMDB_S_OK, Vmdb_GetSchema(db, pathOf(i).c_str(), &info)) << i;
         EXPECT_STREQ(std::to_string(i).c_str(), info.defaultValue) << i;
         VmdbDb_FreeSchemaInfo(db, &info);
      }
   }
}

// Checks the nodes a new database brings with it: SetUp declares nothing below "/db/" or
// "/rmtDb/". Schema lookups accept concrete elements such as "#3" that have never been created,
// since they match the "#" pattern. Every successful Vmdb_GetSchema is paired with
// VmdbDb_FreeSchemaInfo before `info` is used again.
TEST_F(VmdbTest, OwnSchema)
{
   VmdbSchemaInfo info;
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetSchema(db, "/db/connection/#3/type/sub/mountState/new/", &info));
   EXPECT_EQ(VMDB_TYPE_XREF, info.type);
   EXPECT_STREQ("../req/#", info.xrefTarget);
   EXPECT_EQ(1u, info.protection);
   VmdbDb_FreeSchemaInfo(db, &info);
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetSchema(db, "/rmtDb/#/info/cmdEnabled/", &info));
   EXPECT_EQ(VMDB_TYPE_BOOL, info.type);
   EXPECT_STREQ("0", info.defaultValue);
   VmdbDb_FreeSchemaInfo(db, &info);
   EXPECT_TRUE(VmdbDb_IsSchemaPath(db, "/db/connection/#1/type/pub/mountState/req/#2/val/path/#3/local/"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Vmdb_Set(ctx, "/db/connection/#1/type", "xyz"));
   // "type" is a one-of node whose branches include "sub". It has to be chosen before anything
   // below "type/sub/" can be written, so this line must precede the mount path set next.
   EXPECT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/db/connection/#1/type", "sub"));
   /* A request reads the current mount list through its template copy. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/db/connection/#1/type/sub/mountState/val/path/#4/local", "/here"));
   EXPECT_EQ("/here", Get("/db/connection/#1/type/sub/mountState/req/#9/val/path/#4/local", VMDB_S_FALSE));
}

TEST_F(VmdbTest, StaleDataIsRefusedAndLogged)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/s", "zero"));
   VmdbCtx *other;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &other));
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(other));
   // Both transactions read "zero" before either writes. The commit through `ctx` then makes what
   // `other` saw out of date. The later set in `other` still succeeds, because the comparison with
   // the committed state is made when the transaction ends.
   Get("/t/s", VMDB_S_OK, ctx);
   Get("/t/s", VMDB_S_OK, other);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/s", "one"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(other, "/t/s", "two"));
   gWarnings.clear();
   EXPECT_EQ(VMDB_E_STALE, Vmdb_EndTransaction(other, true));
   EXPECT_EQ("[Vmdb_Set] Stale data for path: /t/s/ (current value 'one' -> new value 'two') [2->2]\n",
             gWarnings);
   EXPECT_EQ("one", Get("/t/s"));

   /* A transaction that only read is never refused. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(other));
   Get("/t/s", VMDB_S_OK, other);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/s", "three"));
   EXPECT_EQ(VMDB_S_OK, Vmdb_EndTransaction(other, true));

   /* An unset leaves a marker; a context that saw the node absent cannot
    * create it anew over the marker. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(other));
   // Vmdb_IsSet answers with result codes, not a boolean: 1 is VMDB_S_FALSE and means not set, 0
   // is VMDB_S_OK and means set. The same reading applies to the other comparisons with 0 and 1 in
   // these tests.
   EXPECT_EQ(1, Vmdb_IsSet(other, "/t/s2"));
   Get("/t/s2", VMDB_S_FALSE, other);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/s2", "x"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "/t/s2"));
   ASSERT_NE(nullptr, Node("/t/s2/"));
   EXPECT_EQ(0u, Node("/t/s2/")->set);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(other, "/t/s2", "y"));
   EXPECT_EQ(VMDB_E_STALE, Vmdb_EndTransaction(other, true));
   Vmdb_FreeCtx(other);
}

TEST_F(VmdbTest, TransactionEdges)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   EXPECT_EQ(VMDB_E_IN_TRANSACTION, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/s", "inside"));
   EXPECT_EQ("inside", Get("/t/s"));
   EXPECT_EQ(nullptr, Node("/t/s/")) << "nothing committed before the end";
   EXPECT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, false));
   EXPECT_EQ(nullptr, Node("/t/s/")) << "discarded";
   // Committing without an open transaction is an error, while discarding without one reports only
   // VMDB_S_FALSE. Code that cleans up can therefore discard without first asking whether a
   // transaction is open.
   EXPECT_EQ(VMDB_E_NOT_IN_TRANSACTION, Vmdb_EndTransaction(ctx, true));
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_EndTransaction(ctx, false));
}

TEST_F(VmdbTest, GetBuffersDefaultsAndNumbers)
{
   // Nothing has set "/t/i" yet, so the declared default is returned with VMDB_S_FALSE. A buffer
   // size of 0 asks for that result code alone and leaves the buffer untouched, which is why "abc"
   // survives the next call.
   EXPECT_EQ("0", Get("/t/i", VMDB_S_FALSE));
   char small[4] = "abc";
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_Get(ctx, "/t/i", small, 0));
   EXPECT_STREQ("abc", small);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/s", "abcd"));
   // "abcd" needs five bytes with its terminating NUL, one more than the buffer has. The size
   // passed after that, (size_t)-1, is rejected as an argument rather than taken as a huge buffer.
   EXPECT_EQ(VMDB_E_BUFFER, Vmdb_Get(ctx, "/t/s", small, 4));
   EXPECT_EQ(VMDB_E_INVALID_ARG, Vmdb_Get(ctx, "/t/s", small, (size_t)-1));

   int32_t v;
   // "/t/s" is a string node, so the number is judged only when Vmdb_GetInt reads it. Unsigned
   // 32-bit values are accepted and keep their bits: 4294967295 has all 32 set and reads as -1.
   // One more, 4294967296, no longer fits and is a type mismatch.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/s", "4294967295"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetInt(ctx, "/t/s", &v));
   EXPECT_EQ(-1, v);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/s", "4294967296"));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, Vmdb_GetInt(ctx, "/t/s", &v));
   // 0 means equal and 1 means different. "/t/s2" is unset and has no default, and such a node
   // compares equal to the empty string.
   EXPECT_EQ(0, Vmdb_TestEqual(ctx, "/t/s2", ""));
   EXPECT_EQ(1, Vmdb_TestEqual(ctx, "/t/s2", "x"));

   const uint8_t bytes[] = {0, 1, 2, 0xff, 0x80};
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetBinary(ctx, "/t/bin", bytes, sizeof bytes));
   uint8_t out[8];
   // `size` goes in as the capacity and comes out as the length of the data. With room for 2 of
   // the 5 bytes the call fails but still reports 5, so a caller can allocate and ask again; it
   // must be reset to the real capacity before each call.
   size_t size = 2;
   EXPECT_EQ(VMDB_E_BUFFER, Vmdb_GetBinary(ctx, "/t/bin", out, &size));
   EXPECT_EQ(sizeof bytes, size);
   size = sizeof out;
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetBinary(ctx, "/t/bin", out, &size));
   ASSERT_EQ(sizeof bytes, size);
   EXPECT_EQ(0, memcmp(bytes, out, size));
   // An empty value needs no buffer (UBSan catches a copy through NULL).
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetBinary(ctx, "/t/bin", bytes, 0));
   size = 0;
   EXPECT_EQ(VMDB_S_OK, Vmdb_GetBinary(ctx, "/t/bin", NULL, &size));
   EXPECT_EQ(0u, size);

   char enc[5];
   // Three bytes encode to four characters plus a NUL, so a buffer of 4 is refused and 5 is just
   // enough. The returned length leaves out the NUL.
   EXPECT_EQ(-1, VmdbBase64_Encode(bytes, 3, enc, 4));
   EXPECT_EQ(4, VmdbBase64_Encode(bytes, 3, enc, 5));
}

TEST_F(VmdbTest, CrossReferences)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/arr/#1/v", "hello"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/x", "/arr/#1/"));
   ASSERT_NE(nullptr, Node("/t/x/"));
   // The stored form counts from the node itself: from "/t/x/" two steps up reach the root, then
   // "arr/#1/" follows. Vmdb_Get turns it back into an absolute path.
   EXPECT_STREQ("../../arr/#1/", VmdbStr(db, Node("/t/x/")->value)) << "stored relative";
   EXPECT_EQ("/arr/#1/", Get("/t/x")) << "returned absolute";
   EXPECT_EQ("hello", Get("/t/x/v"));
   char abs[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetAbsPath(ctx, "/t/x/v", abs));
   EXPECT_STREQ("/arr/#1/v/", abs);
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/x/v", "through"));
   EXPECT_EQ("through", Get("/arr/#1/v"));

   // A path that ends at the reference acts on the reference itself, while one that goes on, like
   // "/t/x/v", is resolved to the target. This unset therefore drops the link and not the element,
   // and what lies beyond it can no longer be resolved.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "/t/x"));
   EXPECT_EQ(VMDB_E_NULL_XREF, Vmdb_Get(ctx, "/t/x/v", abs, sizeof abs));
   EXPECT_EQ(VMDB_E_CIRCULAR_XREF, Vmdb_Get(ctx, "/xa/any", abs, sizeof abs));
}

TEST_F(VmdbTest, OneOfSwitchingUnsetsTheOtherBranch)
{
   // No branch has been chosen yet, so neither one is open for writing; a write does not select
   // its branch implicitly.
   EXPECT_EQ(VMDB_E_ONE_OF, Vmdb_Set(ctx, "/t/o/a/v", "early"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o", "a"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o/a/v", "1"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o", "a"));
   EXPECT_EQ("1", Get("/t/o/a/v")) << "same branch again keeps its data";
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o", "b"));
   // The leaf left behind is committed as an unset marker, not removed. Its value is gone for
   // good, so selecting "a" again at the end finds it unset.
   ASSERT_NE(nullptr, Node("/t/o/a/v/"));
   EXPECT_EQ(0u, Node("/t/o/a/v/")->set);
   char buf[16];
   EXPECT_EQ(VMDB_E_ONE_OF, Vmdb_Get(ctx, "/t/o/a/v", buf, sizeof buf));
   EXPECT_EQ("wdef", Get("/t/o/b/w", VMDB_S_FALSE));
   EXPECT_EQ(VMDB_E_ONE_OF, Vmdb_Set(ctx, "/t/o/a/v", "2"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o", "a"));
   EXPECT_EQ(1, Vmdb_IsSet(ctx, "/t/o/a/v")) << "the switch away unset it";
}

/*
 * A path below a parent checked a moment ago is checked against what the
 * one-of nodes above it select now: after a switch in the same
 * transaction, after the transaction that chose the branch was dropped, and
 * after another context committed a switch of a branch this transaction
 * only read.
 */
TEST_F(VmdbTest, APathBelowAParentCheckedBeforeSeesTheBranchSelectedNow)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o", "a"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o/a/v", "1"));
   // The write two lines up has just passed the check for the parent "/t/o/a/". The same parent
   // must fail now, so an earlier positive check may not outlive a change of the selection.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o", "b"));
   EXPECT_EQ(VMDB_E_ONE_OF, Vmdb_Set(ctx, "/t/o/a/v", "2")) << "switched in this transaction";
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o", "a"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o/a/v", "3"));
   ASSERT_GE(Vmdb_EndTransaction(ctx, false), 0);

   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   // With the discard the pending choice of "a" is gone, and no selection was ever committed in
   // this test, so no branch is open.
   EXPECT_EQ(VMDB_E_ONE_OF, Vmdb_Set(ctx, "/t/o/a/v", "4")) << "the choosing transaction was dropped";
   ASSERT_GE(Vmdb_EndTransaction(ctx, false), 0);

   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/t/o", "a"));
   VmdbCtx *other = nullptr;
   ASSERT_EQ(VMDB_S_OK, Vmdb_AllocCtx(db, &other));
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   // This read checks the path while "a" is selected but enters no choice of its own in the
   // transaction. The selection therefore still comes from the committed state, and the commit by
   // `other` below has to take effect inside this open transaction.
   EXPECT_EQ("", Get("/t/o/a/v", VMDB_S_FALSE));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(other, "/t/o", "b"));
   EXPECT_EQ(VMDB_E_ONE_OF, Vmdb_Set(ctx, "/t/o/a/v", "5")) << "another context switched it";
   ASSERT_GE(Vmdb_EndTransaction(ctx, false), 0);
   Vmdb_FreeCtx(other);
}

TEST_F(VmdbTest, TemplateCopyReadsTheCommittedState)
{
   char elem[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(ctx, "/st/req/#", elem));
   // New element paths come back relative to the context's current path, here the root, and end in
   // a slash: "st/req/#1/". The leading slash is added by hand to get an absolute path.
   std::string req = std::string("/") + elem;
   EXPECT_EQ("dflt", Get((req + "val/k").c_str(), VMDB_S_FALSE));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/st/val/k", "current"));
   // The element was created before the template changed and still shows the new value, so nothing
   // was copied at creation. VMDB_S_FALSE marks the value as inherited; after the request's own
   // write the same read returns VMDB_S_OK.
   EXPECT_EQ("current", Get((req + "val/k").c_str(), VMDB_S_FALSE));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (req + "val/k").c_str(), "requested"));
   EXPECT_EQ("requested", Get((req + "val/k").c_str()));
   EXPECT_EQ("current", Get("/st/val/k"));

   /* Elements of the template show in the copy's array too. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/st/val/list/#5", "five"));
   char sib[VMDB_PATH_SIZE];
   // Starting from the "#" pattern, the next sibling is the first actual element. The expected
   // path drops the first character of `req` because results are relative to the root here.
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetNextSibling(ctx, (req + "val/list/#").c_str(), sib));
   EXPECT_EQ(req.substr(1) + "val/list/#5/", sib);
   EXPECT_EQ("five", Get((req + "val/list/#5").c_str(), VMDB_S_FALSE));
}

/* A request copy selects the branch committed in its template until the
 * request chooses another one itself. */
TEST_F(VmdbTest, TemplateCopyInheritsTheOneOfSelection)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/st/val/o", "a"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/st/val/o/a/v", "current"));
   char elem[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(ctx, "/st/req/#", elem));
   const std::string req = std::string("/") + elem + "val/";
   const std::string v = req + "o/a/v", w = req + "o/b/w";

   EXPECT_EQ("current", Get(v.c_str(), VMDB_S_FALSE));
   // The inherited choice counts like the request's own: the template has "a" selected, so branch
   // "b" of the request is closed until the request selects it, as the last part of this test
   // does.
   EXPECT_EQ(VMDB_E_ONE_OF, Vmdb_Set(ctx, w.c_str(), "other branch"));

   /* What the host services do with a whole requested configuration. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_CopyTree(ctx, ctx, "/st/val/", req.c_str()));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, v.c_str(), "requested"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   EXPECT_EQ("requested", Get(v.c_str()));
   EXPECT_EQ("current", Get("/st/val/o/a/v"));

   /* Choosing the other branch in the request leaves the template alone. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, (req + "o").c_str(), "b"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, w.c_str(), "chosen"));
   char buf[32];
   EXPECT_EQ(VMDB_E_ONE_OF, Vmdb_Get(ctx, v.c_str(), buf, sizeof buf));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   EXPECT_EQ("chosen", Get(w.c_str()));
   EXPECT_EQ("a", Get("/st/val/o"));
   EXPECT_EQ("current", Get("/st/val/o/a/v"));
}

/*
 * Choosing another branch of a one-of node unsets whatever the branch left
 * holds in the transaction's view, wherever it comes from, and enters
 * nothing for the branches' declared nodes that hold nothing.  The branches
 * here hold arrays, and a request copy shows its template's elements.
 */
TEST_F(VmdbTest, OneOfSwitchUnsetsWhatTheOldBranchHolds)
{
   char p[VMDB_PATH_SIZE] = "/";
   auto decl = [&](const char *name, uintptr_t type) {
      ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareNode(db, p, name, 7, 0, 0, type, nullptr)) << name;
   };
   decl("u", VMDB_TYPE_NONE);
   decl("u/val", VMDB_TYPE_NONE);
   decl("u/val/o", VMDB_TYPE_ONEOF);
   for (const char *branch : {"a", "b", "c"}) {
      const std::string b = std::string("u/val/o/") + branch;
      decl(b.c_str(), VMDB_TYPE_NONE);
      decl((b + "/v").c_str(), VMDB_TYPE_STR);
      decl((b + "/deep").c_str(), VMDB_TYPE_NONE);
      decl((b + "/deep/list").c_str(), VMDB_TYPE_NONE);
      decl((b + "/deep/list/#").c_str(), VMDB_TYPE_NONE);
      decl((b + "/deep/list/#/w").c_str(), VMDB_TYPE_STR);
   }
   decl("u/req", VMDB_TYPE_NONE);
   decl("u/req/#", VMDB_TYPE_NONE);
   decl("u/req/#/val", VMDB_TYPE_NONE);
   ASSERT_EQ(VMDB_S_OK, VmdbSchema_DeclareDefault(db, "/u/req/#/", "val", "../../../val"));

   /* The entries the open transaction holds below `under`, as "path action". */
   auto entries = [&](const std::string &under) {
      std::string out;
      RbtStr *tx = &ctx->state->tx;
      for (RbtStrNode *n = RbtStr_LowerBound(tx, under.c_str());
           n != nullptr && strncmp(RbtStr_Key(tx, n), under.c_str(), under.size()) == 0;
           n = RbtStr_Next(tx, n)) {
         const VmdbTxEntry *e = (const VmdbTxEntry *)VmdbPtr(db, (MemOffset)n->value);
         out += std::string(RbtStr_Key(tx, n)) + (e->action == VMDB_ACTION_SET ? " set " : " unset ");
      }
      return out;
   };

   /* An empty name on the way is a bad path, as the check climbs past it. */
   EXPECT_EQ(VMDB_E_INVALID_PATH, Vmdb_Set(ctx, "/u//val/o", "a"));
   EXPECT_EQ(VMDB_E_INVALID_PATH, Vmdb_Set(ctx, "/u/val//o/a/v", "a"));

   /* Set in this very transaction only. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o", "a"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o/a/deep/list/#7/w", "pending"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o", "b"));
   // The pending leaf and its element both turn into unset entries. The declared but empty nodes,
   // such as "a/v/" or all of branch "b", get no entry.
   EXPECT_EQ("/u/val/o/ set /u/val/o/a/deep/list/#7/ unset /u/val/o/a/deep/list/#7/w/ unset ",
             entries("/u/val/o/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o", "a"));
   EXPECT_EQ(1, Vmdb_IsSet(ctx, "/u/val/o/a/deep/list/#7/w"));
   // Commits with "a" selected, although its pending data was unset on the way. The next block
   // relies on that choice: it writes below "a" without selecting it again.
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   EXPECT_EQ(nullptr, Node("/u/val/o/a/deep/list/#7/w/"));

   /* Committed, deep in the branch. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o/a/deep/list/#3/w", "three"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o", "c"));
   EXPECT_EQ("/u/val/o/ set /u/val/o/a/deep/list/#3/ unset /u/val/o/a/deep/list/#3/w/ unset ",
             entries("/u/val/o/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   // Unsetting a whole element removes its nodes from the store, so not even markers remain to be
   // counted, unlike a single leaf that is unset by a switch.
   EXPECT_EQ(0u, VmdbDb_CountRange(db, "/u/val/o/a/", false));

   /* Shown from the template: the copy's choice hides the template's element. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o", "a"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o/a/deep/list/#5/w", "five"));
   char elem[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(ctx, "/u/req/#", elem));
   const std::string req = std::string("/") + elem + "val/o/";
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, req.c_str(), "b"));
   // The request holds no nodes of its own under "a"; the element it shows comes from the
   // template. One unset entry for "#5" is enough to hide it together with its leaf, and the
   // template's data stays as it was.
   EXPECT_EQ(req + " set " + req + "a/deep/list/#5/ unset ", entries(req));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, false));
   EXPECT_EQ("five", Get("/u/val/o/a/deep/list/#5/w"));

   /* Nothing held in any branch: only the choice itself is entered. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "/u/val/o/a/deep/list/#5"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o", "b"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/u/val/o", "c"));
   EXPECT_EQ("/u/val/o/ set ", entries("/u/val/o/"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, false));
}

TEST_F(VmdbTest, ArrayIndicesAndTraversal)
{
   char a[VMDB_PATH_SIZE], b[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(ctx, "/arr/#", a));
   ASSERT_EQ(VMDB_S_OK, Vmdb_NewArrayIndex(ctx, "/arr/#", b));
   EXPECT_STREQ("arr/#1/", a);
   EXPECT_STREQ("arr/#2/", b);

   for (const char *e : {"/arr/#1/v", "/arr/#10/v", "/arr/#2/v"}) {
      ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, e, "x"));
   }
   char out[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetCurrentPath(ctx, "/arr"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_GetFirstChild(ctx, "/arr", out));
   // With "/arr" as the current path, results are relative to it. The first child is the schema's
   // "#" pattern, which the loop uses as its starting point and does not count as an element.
   EXPECT_STREQ("#/", out);
   std::string seen;
   std::string cur = out;
   while (Vmdb_GetNextSibling(ctx, cur.c_str(), out) == VMDB_S_OK) {
      seen += out;
      seen += " ";
      cur = out;
   }
   // Siblings follow the byte order of their full paths, not their numbers. "#1/" precedes "#10/"
   // because "/" sorts before "0", and "#10/" precedes "#2/" because "1" sorts before "2".
   EXPECT_EQ("#1/ #10/ #2/ ", seen);
   EXPECT_EQ(VMDB_S_OK, Vmdb_GetFirstChild(ctx, "#1", out));
   EXPECT_STREQ("#1/v/", out);
   EXPECT_EQ(VMDB_S_OK, Vmdb_GetNextSibling(ctx, "#1/v", out));
   // "w" has no value in "#1" and is returned all the same: below an element the declared children
   // are walked, set or not.
   EXPECT_STREQ("#1/w/", out);
   EXPECT_EQ(VMDB_S_FALSE, Vmdb_GetNextSibling(ctx, "#1/w", out));

   /* The open transaction's view: unset elements hide, new ones show. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "#10"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "#3/v", "new"));
   seen.clear();
   cur = "#";
   while (Vmdb_GetNextSibling(ctx, cur.c_str(), out) == VMDB_S_OK) {
      seen += out;
      seen += " ";
      cur = out;
   }
   EXPECT_EQ("#1/ #2/ #3/ ", seen);
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   EXPECT_EQ(1, Vmdb_IsSet(ctx, "#10"));
   EXPECT_EQ(0, Vmdb_IsSet(ctx, "#3"));
   EXPECT_EQ(0u, VmdbDb_CountRange(db, "/arr/#10/", false)) << "element unset removes its nodes";
}

/*
 * One commit that drops an element and then writes beneath it again: the
 * nodes the element held are freed before the set is applied, so the set
 * must make its node anew rather than use one found before the commit.
 */
TEST_F(VmdbTest, CommitRewritesBeneathAnElementItDrops)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/arr/#1/v", "old"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_SetInt(ctx, "/arr/#1/w", 5));
   ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
   // Both entries go into one transaction, the dropped element and a leaf beneath it. The commit
   // has to apply the drop first, or the new value would vanish with the old nodes.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(ctx, "/arr/#1"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/arr/#1/v", "new"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, true));
   EXPECT_EQ("new", Get("/arr/#1/v"));
   ASSERT_NE(nullptr, Node("/arr/#1/v/"));
   EXPECT_EQ(nullptr, Node("/arr/#1/w/")) << "the dropped element's other node stays gone";
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/arr/#1/v", "again")) << "its generation is current";
   EXPECT_EQ("again", Get("/arr/#1/v"));
}

// Existence does not depend on holding a value: "#4/w" and "/t/s" exist though they are unset. An
// element has to be present, however, so "#5/v" does not exist even though the schema has a
// matching pattern.
TEST_F(VmdbTest, PathExistsAndIsUnset)
{
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/arr/#4/v", "x"));
   const struct {
      const char *path;
      VmdbResult exists;
   } cases[] = {
      {"/arr/#4/v", 0}, {"/arr/#4/w", 0}, {"/arr/#4", 0}, {"/arr/#5/v", 1},
      {"/t/s", 0}, {"/nope", 1}, {"/arr/", 0},
   };
   for (const auto &c : cases) {
      EXPECT_EQ(c.exists, Vmdb_PathExists(ctx, c.path)) << c.path;
   }
   EXPECT_EQ(VMDB_E_INVALID_PATH, Vmdb_PathExists(ctx, "../.."));
   EXPECT_EQ(0, Vmdb_IsUnset(ctx, "/arr/#4/v")) << "holds a value";
   EXPECT_EQ(1, Vmdb_IsUnset(ctx, "/arr/#4/w")) << "holds none";
   EXPECT_EQ(VMDB_E_NOT_FOUND, Vmdb_IsUnset(ctx, "/nope"));
}

/*
 * Random sets, unsets and transactions (committed or discarded) against a
 * map of what must be stored: a value, or an unset marker (nullopt).
 */
TEST_F(VmdbTest, RandomSequenceMatchesMapModel)
{
   std::map<std::string, std::optional<std::string>> model;
   std::mt19937 rng(12345);
   // Several names are prefixes of others ("#1" of "#10", "#100" and "#1a"), which tests that
   // unsetting one element spares its neighbours and that iteration keeps byte order.
   const char *elems[] = {"#1", "#10", "#2", "#1a", "#a", "#100", "#3"};
   auto leafPath = [&](int e, int leaf) {
      return std::string("/arr/") + elems[e] + (leaf ? "/w/" : "/v/");
   };
   // Mirrors the three operations. Kind 0 stores a value. Kind 1 unsets a leaf, leaving a marker
   // if it had an entry and nothing otherwise. Kind 2 drops an element with all its leaves; the
   // trailing slash in `elem` keeps "/arr/#1/" from matching "/arr/#10/".
   auto apply = [&](std::map<std::string, std::optional<std::string>> &m, int kind, int e,
                    int leaf, const std::string &val) {
      std::string elem = std::string("/arr/") + elems[e] + "/";
      if (kind == 0) {
         m[leafPath(e, leaf)] = val;
      } else if (kind == 1) {
         auto it = m.find(leafPath(e, leaf));
         if (it != m.end()) {
            it->second.reset();
         }
      } else {
         for (auto it = m.lower_bound(elem); it != m.end() && it->first.rfind(elem, 0) == 0;) {
            it = m.erase(it);
         }
      }
   };
   for (int step = 0; step < 600; step++) {
      bool tx = rng() % 4 == 0;
      bool commit = rng() % 3 != 0;
      int ops = tx ? 1 + rng() % 5 : 1;
      // Operations are played on a copy, which replaces the model when the step took effect.
      // Outside a transaction each call commits at once, so `commit` matters only when `tx` holds.
      auto next = model;
      if (tx) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_BeginTransaction(ctx));
      }
      for (int i = 0; i < ops; i++) {
         // Four draws in six set a leaf; the rest are split between unsetting a leaf and unsetting
         // an element. Values are plain digits because "w" accepts only integers.
         int kind = rng() % 6 < 4 ? 0 : (rng() % 2 ? 1 : 2);
         int e = rng() % 7;
         int leaf = rng() % 2;
         std::string val = std::to_string(rng() % 1000);
         std::string path = kind == 2 ? std::string("/arr/") + elems[e] : leafPath(e, leaf);
         VmdbResult r = kind == 0 ? Vmdb_Set(ctx, path.c_str(), val.c_str())
                                  : Vmdb_Unset(ctx, path.c_str());
         ASSERT_GE(r, 0) << "step " << step << " " << path;
         apply(next, kind, e, leaf, val);
      }
      if (tx) {
         ASSERT_EQ(VMDB_S_OK, Vmdb_EndTransaction(ctx, commit));
      }
      if (!tx || commit) {
         model = next;
      }

      /* Stored nodes equal the model, in the same order. */
      std::string stored, expected;
      RbtStr *values = &db->values;
      for (RbtStrNode *n = RbtStr_LowerBound(values, "/arr/");
           n != nullptr && strncmp(RbtStr_Key(values, n), "/arr/", 5) == 0;
           n = RbtStr_Next(values, n)) {
         VmdbValueNode *v = (VmdbValueNode *)VmdbPtr(db, (MemOffset)n->value);
         stored += std::string(RbtStr_Key(values, n)) + "=" +
                   (v->set ? VmdbStr(db, v->value) : "<unset>") + ";";
      }
      std::set<std::string> elemsInModel;
      for (const auto &[k, v] : model) {
         expected += k + "=" + (v ? *v : "<unset>") + ";";
         // "/arr/" is five characters long, so the search from index 5 finds the slash that ends
         // the element name: "/arr/#10/v/" becomes "/arr/#10/". Elements whose leaves are all
         // unset markers are included and must be iterated too.
         elemsInModel.insert(k.substr(0, k.find('/', 5) + 1));
      }
      ASSERT_EQ(expected, stored) << "step " << step;

      /* Element iteration follows byte order of the full paths. */
      std::string iter, want;
      for (const std::string &e : elemsInModel) {
         want += e + " ";
      }
      char out[VMDB_PATH_SIZE];
      std::string cur = "/arr/#/";
      while (Vmdb_GetNextSibling(ctx, cur.c_str(), out) == VMDB_S_OK) {
         // Results lack the leading slash because the current path is the root. It is put back so
         // that the path can be passed in again and compared with the model's keys.
         cur = std::string("/") + out;
         iter += cur + " ";
      }
      ASSERT_EQ(want, iter) << "step " << step;
   }
}

}  // namespace
