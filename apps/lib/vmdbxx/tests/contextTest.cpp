/*
 * Contexts on a real database: reads of unset and binary nodes, failures
 * carried as the database's codes, transactions, clones and their current
 * paths.
 */

#include <gtest/gtest.h>

#include <functional>

#include "testDb.h"

namespace {

using Ctx = VmdbxxDbTest;

int
CodeOf(const std::function<void()> &op)
{
   try {
      op();
   } catch (const vmdb::Error &e) {
      return e.GetCode();
   }
   return 0;
}

TEST_F(Ctx, GetSetAndTheQuestions)
{
   EXPECT_EQ("", std::string(root->Get("/t/s")));   // declared, never set
   EXPECT_FALSE(root->IsSet("/t/s"));
   EXPECT_TRUE(root->TestEqual("/t/s", ""));
   EXPECT_TRUE(root->Exists("/t/s"));
   EXPECT_FALSE(root->Exists("/t/arr/#5/name"));

   root->Set("/t/s", "hello");
   root->Set("/t/i", 42);
   EXPECT_EQ("hello", Committed("/t/s"));
   EXPECT_EQ(42, int(root->Get("/t/i")));
   EXPECT_TRUE(root->IsSet("/t/s"));
   EXPECT_TRUE(root->TestEqual("/t/s", "hello"));
   EXPECT_FALSE(root->TestEqual("/t/s", "hell"));

   EXPECT_GE(root->Unset("/t/s"), 0);
   EXPECT_FALSE(root->IsSet("/t/s"));
}

TEST_F(Ctx, DatabaseFailuresBecomeErrorsWithTheirCodes)
{
   EXPECT_EQ(VMDB_E_INVALID_PATH, CodeOf([&] { root->Get("/" + std::string(300, 'a')); }));
   EXPECT_EQ(VMDB_E_NOT_FOUND, CodeOf([&] { root->Get("/t/nosuch"); }));
   EXPECT_EQ(VMDB_E_TYPE_MISMATCH, CodeOf([&] { root->Set("/t/i", "abc"); }));
   EXPECT_EQ("", Committed("/t/i"));   // nothing half-written
   EXPECT_GT(0, CodeOf([&] { root->SetCurrentPath("/nosuch"); }));
   EXPECT_EQ("/", root->GetCurrentPath());
   EXPECT_GT(0, CodeOf([&] { root->Set("/nosuch", "x"); }));
   try {
      root->Get("/t/nosuch");
   } catch (const vmdb::Error &e) {
      EXPECT_STREQ("Schema path not found", e.what());
   }
}

TEST_F(Ctx, BinaryValuesKeepEveryByte)
{
   const std::string cases[] = {
      std::string("a\0b\0\xff", 5),
      std::string(1, '\0'),
      std::string(1000, '\x7f') + std::string(3, '\0'),
      std::string(),
   };
   for (const auto &bytes : cases) {
      ASSERT_EQ(VMDB_S_OK, Vmdb_SetBinary(base, "/t/bin", bytes.data(), bytes.size()));
      EXPECT_EQ(bytes, root->GetBinary("/t/bin")) << bytes.size() << " bytes";
   }
   ASSERT_EQ(VMDB_S_OK, Vmdb_Unset(base, "/t/bin"));
   EXPECT_EQ("", root->GetBinary("/t/bin"));
   EXPECT_EQ(VMDB_E_NOT_FOUND, CodeOf([&] { root->GetBinary("/t/nosuch"); }));
}

TEST_F(Ctx, Transactions)
{
   EXPECT_EQ(VMDB_S_OK, root->BeginTransaction());
   EXPECT_EQ(VMDB_E_IN_TRANSACTION, CodeOf([&] { root->BeginTransaction(); }));
   root->Set("/t/s", "pending");
   EXPECT_EQ("", Committed("/t/s"));
   EXPECT_GE(root->EndTransaction(true), 0);
   EXPECT_EQ("pending", Committed("/t/s"));

   EXPECT_EQ(VMDB_E_NOT_IN_TRANSACTION, CodeOf([&] { root->EndTransaction(true); }));
   EXPECT_EQ(1, root->EndTransaction(false));

   root->BeginTransaction();
   root->Set("/t/s", "dropped");
   EXPECT_GE(root->EndTransaction(false), 0);
   EXPECT_EQ("pending", Committed("/t/s"));
}

TEST_F(Ctx, ChildrenStartAtTheRootOrInheritThePath)
{
   root->SetCurrentPath("/t/sub");
   EXPECT_EQ("/t/sub/", root->GetCurrentPath());
   const struct {
      int flags;
      const char *path;
   } cases[] = {{9, "/"}, {5, "/t/sub/"}, {15, "/t/sub/"}, {0, "/"}};
   for (const auto &c : cases) {
      vmdb::Ref<vmdb::Context> child = root->NewChild(c.flags);
      EXPECT_EQ(c.path, child->GetCurrentPath()) << c.flags;
      EXPECT_NE(root->GetVmdbCtx(), child.GetVmdbCtx());
      EXPECT_EQ(1, child->GetRefCount());
   }
   // The parent is untouched by its children's deaths.
   root->Set("x", "still here");
   EXPECT_EQ("still here", Committed("/t/sub/x"));

   vmdb::Ref<vmdb::Context> fromBase(base, 4);
   EXPECT_EQ("/", fromBase->GetCurrentPath());
}

TEST_F(Ctx, PathsRelativeToTheCurrentPath)
{
   EXPECT_EQ(0, root->SetCurrentPath("/t/sub/deep"));
   root->Set("y", "1");
   root->Set("../x", "2");
   EXPECT_EQ("1", Committed("/t/sub/deep/y"));
   EXPECT_EQ("2", Committed("/t/sub/x"));
   EXPECT_EQ("/t/sub/x/", root->GetAbsPath("../x"));
   EXPECT_EQ("/t/sub/deep/", root->GetAbsPath(""));
   EXPECT_EQ("y", root->GetRelPath("/t/sub/deep/y"));
   EXPECT_EQ(VMDB_E_INVALID_PATH, CodeOf([&] { root->GetAbsPath("../../../../x"); }));
}

TEST_F(Ctx, ArrayElementsAndSiblings)
{
   root->SetCurrentPath("/t/arr");
   std::string first = root->NewArrayIndex("#");
   root->Set(first + "name", "a");
   std::string second = root->NewArrayIndex("#");
   root->Set(second + "name", "b");
   EXPECT_NE(first, second);
   EXPECT_EQ('#', first[0]) << first;   // relative to the current path
   EXPECT_EQ("b", std::string(root->Get(second + "name")));

   std::string a = root->GetNextSibling("#");
   ASSERT_FALSE(a.empty());
   std::string b = root->GetNextSibling(a);
   ASSERT_FALSE(b.empty());
   EXPECT_EQ("", root->GetNextSibling(b));   // the last one: empty, no throw

   EXPECT_GE(root->Unset(a), 0);
   EXPECT_EQ(b, root->GetNextSibling("#"));
}

} // namespace
