/*
 * Node proxies and child iteration on a real database: what assignment
 * writes, textual comparison, conversions, and walking arrays.
 */

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "testDb.h"

namespace {

using Proxy = VmdbxxDbTest;

// Each write is read back through Committed, which asks the fixture's own base context rather than
// the proxy, so a value that stayed inside the proxy would not pass.
TEST_F(Proxy, AssignmentWritesText)
{
   root["/t/s"] = 5;
   EXPECT_EQ("5", Committed("/t/s"));
   root["/t/s"] = true;
   EXPECT_EQ("1", Committed("/t/s"));
   // The cast comes before the shift because a 32-bit int cannot be shifted by 40. The result, 2
   // to the 40th, also needs more than 32 bits, so a narrowed write would show.
   root["/t/s"] = vmdb::int64(1) << 40;
   EXPECT_EQ("1099511627776", Committed("/t/s"));
   root["/t/s"] = std::string("text");
   root["/t/s2"] = "other";
   root["/t/s2"] = root["/t/s"];   // copies the value, does not rebind
   EXPECT_EQ("text", Committed("/t/s2"));
   EXPECT_EQ("text", Committed("/t/s"));
}

TEST_F(Proxy, ComparisonIsTextual)
{
   root["/t/s"] = "1";
   EXPECT_TRUE(root["/t/s"] == true);
   EXPECT_TRUE(root["/t/s"] == 1);
   EXPECT_TRUE(root["/t/s"] == "1");
   EXPECT_TRUE(root["/t/s"] == std::string("1"));
   // As numbers "01" and "1" are equal, so this fails if the comparison ever converts its
   // operands.
   EXPECT_FALSE(root["/t/s"] == "01");
   EXPECT_TRUE(root["/t/s"] != "01");
   EXPECT_TRUE(root["/t/s"] != false);
   EXPECT_TRUE(root["/t/s2"] == "");   // no value equals the empty text
}

TEST_F(Proxy, ConversionsReadTheNode)
{
   root["/t/s"] = "/vm/";
   EXPECT_EQ("/vm/name/", root["/t/s"] + "name/");
   EXPECT_EQ("/vm/name/", root["/t/s"] + std::string("name/"));
   std::string s = root["/t/s"];
   EXPECT_EQ("/vm/", s);

   root["/t/i"] = -3;
   int i = root["/t/i"];
   vmdb::int64 wide = root["/t/i"];
   EXPECT_EQ(-3, i);
   EXPECT_EQ(-3, wide);
   // Wrapping round would give 4294967293 here; the unsigned reading has to refuse the minus sign
   // instead.
   EXPECT_THROW((void)(unsigned int)root["/t/i"], vmdb::Error);

   root["/t/b"] = false;
   EXPECT_FALSE(bool(root["/t/b"]));
   EXPECT_TRUE(!root["/t/b"]);
   // Caught by hand because both the message and the code are checked. The message names operator
   // int() since the bool reading goes through the int one.
   try {
      (void)bool(root["/t/s2"]);   // unset: the empty text is no number
      ADD_FAILURE() << "an unset node read as a bool";
   } catch (const vmdb::Error &e) {
      EXPECT_STREQ("Value::operator int(): unable to convert value '' to int", e.what());
      EXPECT_EQ(-1, e.GetCode());
   }
}

TEST_F(Proxy, KeepsItsContextAlive)
{
   VmdbCtx *raw = nullptr;
   // An optional lets the proxy be made inside the block and outlive it. Once temp is gone, the
   // write below works only if the proxy holds its own reference to the context.
   std::optional<vmdb::ProxyContext> held;
   {
      vmdb::Ref<vmdb::Context> temp = root->NewChild(9);
      raw = temp.GetVmdbCtx();
      held.emplace(temp["/t/s"]);
   }
   *held = "through a proxy";
   EXPECT_EQ("through a proxy", Committed("/t/s"));
   EXPECT_NE(nullptr, raw);
   held.reset();
}

TEST_F(Proxy, OtherOperationsForwardWithTheProxyPath)
{
   root->SetCurrentPath("/t");
   EXPECT_EQ("/t/sub/x/", root["sub/x"].GetAbsPath());
   EXPECT_EQ("sub/x", root["/t/sub/x"].GetRelPath());
   EXPECT_EQ("sub/", root["sub/x"].GetParent());   // relative, like the path given
   EXPECT_FALSE(root["sub/x"].IsSet());
   root["sub/x"] = "v";
   EXPECT_TRUE(root["sub/x"].IsSet());
   EXPECT_GE(root["sub/x"].Unset(), 0);
   EXPECT_FALSE(root["sub/x"].IsSet());
   // The returned path ends in a slash, so a child's name can be appended to it directly.
   std::string elem = root["arr/#"].NewArrayIndex();
   root[elem + "name"] = "n";
   EXPECT_TRUE(root["arr/#"].Children());
   EXPECT_GE(root[elem].Unset(), 0);
   EXPECT_FALSE(root["arr/#"].Children());
}

TEST_F(Proxy, ChildrenWalkEachElementOnce)
{
   root->SetCurrentPath("/t");
   EXPECT_FALSE(root["arr/#"].Children());   // empty array: false at once

   std::set<std::string> made;
   for (const char *name : {"a", "b", "c"}) {
      std::string elem = root["arr/#"].NewArrayIndex();
      root[elem + "name"] = name;
      // GetRelPath gives the path in the form the iterator yields, which lets the two sets be
      // compared as text.
      made.insert(root[elem].GetRelPath());
   }
   // The array may be named with or without the closing slash, and both walks must give the same
   // elements.
   for (const char *pattern : {"arr/#", "arr/#/"}) {
      std::set<std::string> seen;
      std::string names;
      for (vmdb::ChildIter it = root[pattern].Children(); it; ++it) {
         std::string child = *it;
         ASSERT_EQ('/', child.back()) << child;
         EXPECT_TRUE(seen.insert(child).second) << child;
         names += std::string(root[child + "name/"]);
      }
      // The set shows that no element is missing or extra, and the joined names show the order:
      // "abc" is the order of creation.
      EXPECT_EQ(made, seen) << pattern;
      EXPECT_EQ("abc", names) << pattern;
   }
}

} // namespace
