/*
 * Path arithmetic and result-code texts.
 */

#include <gtest/gtest.h>

#include <string>

#include "rbtStr.h"
#include "vmdb.h"

namespace {

struct JoinCase {
   const char *base;
   const char *path;
   const char *expect;   // nullptr: the join fails
};

// A path with a leading slash replaces the base, any other is appended, and the result gets a
// closing slash if it lacks one. Each ".." removes a component, and going above the root fails
// instead of stopping there: "../../../x" from "/a/b/" has only two to remove.
TEST(VmdbPath, Join)
{
   const JoinCase cases[] = {
      {"/a/b/", "../../../x", nullptr},
      {"/a/b/", "..", "/a/"},
      {"/a/b/", "../c", "/a/c/"},
      {"/a", "b", "/a/b/"},
      {"/a/b/", "/c", "/c/"},
      {"/a/b/", "/c/", "/c/"},
      {"/a/b", nullptr, "/a/b/"},
      {"/", "..", nullptr},
      {"/a/", "./x", "/a/./x/"},   // a single dot means nothing special
   };
   for (const JoinCase &c : cases) {
      char out[VMDB_PATH_SIZE];
      char *r = VmdbPath_Join(c.base, c.path, out);
      if (c.expect == nullptr) {
         EXPECT_EQ(nullptr, r) << c.base << " + " << (c.path ? c.path : "(null)");
      } else {
         ASSERT_NE(nullptr, r) << c.base << " + " << c.path;
         EXPECT_STREQ(c.expect, r) << c.base << " + " << (c.path ? c.path : "(null)");
      }
   }
}

TEST(VmdbPath, LengthLimit)
{
   /* "/" + 251 letters + "/" = 253 characters fit; one more does not. */
   std::string name(251, 'x');
   char out[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_S_OK, VmdbPath_GetAbsPath("/", name.c_str(), out));
   EXPECT_EQ(253u, strlen(out));
   // The closing slash that the function adds counts towards the limit: 252 letters make 254
   // characters, and 251 letters below "/a/" make 255.
   EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_GetAbsPath("/", (name + "y").c_str(), out));
   EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_GetAbsPath("/a/", name.c_str(), out));
}

struct RelCase {
   const char *path;
   const char *base;
   // Matters when path and base are the same: true gives "../b/", which still names the last
   // component, and false gives an empty string.
   bool keepLast;
   const char *expect;
};

// The common leading components are dropped, each one left in the base becomes "..", and the rest
// of the path follows. "/db/connection/#/rmtDb/" shares nothing with "/rmtDb/#/", hence four steps
// up. A path that is already relative comes back unchanged.
TEST(VmdbPath, MakeRelative)
{
   const RelCase cases[] = {
      {"/vm/#1/cfg/a/", "/vm/#1/ui/", false, "../cfg/a/"},
      {"/a/b/", "/a/b/", true, "../b/"},
      {"/a/b/", "/a/b/", false, ""},
      {"/a/b/c/", "/a/", false, "b/c/"},
      {"/rmtDb/#/", "/db/connection/#/rmtDb/", true, "../../../../rmtDb/#/"},
      {"rel/x/", "/a/", false, "rel/x/"},
   };
   for (const RelCase &c : cases) {
      char out[VMDB_PATH_SIZE];
      ASSERT_EQ(VMDB_S_OK, VmdbPath_MakeRelative(c.path, c.base, out, c.keepLast)) << c.path;
      EXPECT_STREQ(c.expect, out) << c.path << " against " << c.base;
   }
}

TEST(VmdbPath, ParentSplitNameSchema)
{
   char out[VMDB_PATH_SIZE];
   char name[VMDB_PATH_SIZE];
   EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_GetParent("/", out));
   EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_GetParent("", out));
   ASSERT_EQ(VMDB_S_OK, VmdbPath_GetParent("/a/", out));
   EXPECT_STREQ("/", out);
   ASSERT_EQ(VMDB_S_OK, VmdbPath_Split("/a/b/c", out, name));
   EXPECT_STREQ("/a/b/", out);
   EXPECT_STREQ("c", name);
   EXPECT_NE(VMDB_S_OK, VmdbPath_Split("/", out, name));
   EXPECT_EQ(VMDB_E_INVALID_PATH, VmdbPath_GetName("/", name));

   // Indexes are cut off but the marks stay, so "#1a" becomes "#" and "##3_7" becomes "##". A path
   // without either passes through unchanged.
   ASSERT_EQ(VMDB_S_OK, VmdbPath_ToSchemaPath("/vm/#1a/dev/##3_7/op/", out));
   EXPECT_STREQ("/vm/#/dev/##/op/", out);
   ASSERT_EQ(VMDB_S_OK, VmdbPath_GetSchemaPath("/plain/path/", out));
   EXPECT_STREQ("/plain/path/", out);

   // The result is the part of the actual path that the pattern covers, with its real index, not
   // the pattern itself.
   ASSERT_EQ(VMDB_S_OK, VmdbPath_MatchPrefix("/vm/#1a/cfgState/x/", "/vm/#/", out));
   EXPECT_STREQ("/vm/#1a/", out);
   EXPECT_EQ(VMDB_E_INVALID_ARG, VmdbPath_MatchPrefix("/vm/#1a/", "/host/", out));
   bool exact;
   // True means that the path begins with the pattern; `exact` then tells whether it also ends
   // there. A bare "#" matches "#1" but not the plain name "x".
   EXPECT_TRUE(VmdbPath_MatchPattern("/vm/#1/cfg/", "/vm/#/", &exact));
   EXPECT_FALSE(exact);
   EXPECT_TRUE(VmdbPath_MatchPattern("/vm/#1/", "/vm/#/", &exact));
   EXPECT_TRUE(exact);
   EXPECT_FALSE(VmdbPath_MatchPattern("/vm/x/", "/vm/#/", &exact));
}

TEST(VmdbPath, Predicates)
{
   EXPECT_TRUE(VmdbPath_IsArrayElement("/a/#1"));
   EXPECT_TRUE(VmdbPath_IsArrayElement("/a/#1/"));
   EXPECT_FALSE(VmdbPath_IsArrayElement("/a/#1/b/"));
   EXPECT_TRUE(VmdbPath_IsCmdInstance("/a/##2/"));
   EXPECT_FALSE(VmdbPath_IsCmdInstance("/a/#2/"));
   // The result points just past the "##" and runs on to the end of the path, so it includes
   // whatever follows the instance.
   EXPECT_STREQ("3_1a/x/", VmdbPath_FindCmdInstance("/a/##3_1a/x/"));
   EXPECT_EQ(nullptr, VmdbPath_FindCmdInstance("/a/#3/"));
   EXPECT_TRUE(VmdbPath_HasNoElement(""));
   EXPECT_FALSE(VmdbPath_HasNoElement("/a/#1/"));
   // A bare "#" makes a path a pattern, while "#1" names one element and does not.
   EXPECT_FALSE(VmdbPath_HasNoPattern("/a/#/b/"));
   EXPECT_TRUE(VmdbPath_HasNoPattern("/a/#1/b/"));
   // The closing slash of the prefix need not be matched, so "/a/b/" counts as a prefix of
   // "/a/bc/". A true result therefore does not prove that the second path lies below the first.
   EXPECT_TRUE(VmdbPath_IsPrefix("/a/b/", "/a/bc/"));
   EXPECT_TRUE(VmdbPath_IsPrefix("/a/", "/a/b/"));
   EXPECT_FALSE(VmdbPath_IsPrefix("/a/c/", "/a/b/"));
   EXPECT_FALSE(VmdbPath_IsPrefix(nullptr, "/a/"));
   EXPECT_TRUE(VmdbPath_Equal("/a/b", "/a/b/"));
   EXPECT_FALSE(VmdbPath_Equal("/a/b", "/a/bc"));
   char end[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK, VmdbPath_SubtreeEnd("/a/", end));
   // '0' is the character right after '/', so "/a0" sorts after every string that begins with
   // "/a/" and can serve as the upper end of a range over that subtree.
   EXPECT_STREQ("/a0", end);
}

TEST(VmdbPath, IndexFormatting)
{
   const struct {
      uint64_t value;
      const char *text;
   } cases[] = {{1, "1"}, {9, "9"}, {10, "a"}, {0x2f, "2f"}, {UINT64_MAX, "ffffffffffffffff"}};
   for (const auto &c : cases) {
      char out[VMDB_INDEX_SIZE];
      VmdbPath_FormatIndex(out, c.value);
      EXPECT_STREQ(c.text, out);
      EXPECT_EQ(c.value, VmdbPath_ParseIndex(c.text));
   }
}

// Six steps up from the nine-component path leave "/c/#1/ms/", to which "val/" is added. Three
// steps up leave "/c/#1/ms/req/#5/val/", and what lies below that, "path/#3/present/", is then
// appended to the first result.
TEST(VmdbPath, MapToTemplate)
{
   char out[VMDB_PATH_SIZE];
   ASSERT_EQ(VMDB_S_OK,
             VmdbPath_MapToTemplate("../../../../../../val/", "../../../",
                                    "/c/#1/ms/req/#5/val/path/#3/present/", out));
   EXPECT_STREQ("/c/#1/ms/val/path/#3/present/", out);
}

// Positive and negative codes have separate entries, though 2 and -2 share a text. Codes past
// either end (4 and -59) and the gap at -25 get the text for unknown codes.
TEST(VmdbResultText, Table)
{
   const struct {
      VmdbResult code;
      const char *text;
   } cases[] = {
      {0, "OK"}, {1, "False"}, {2, "Schema path not found"},
      {3, "The master of a snapshot has changed"}, {-1, "VMDB failure"},
      {-2, "Schema path not found"}, {-16, "Invalid path"}, {-20, "Stale data"},
      {-24, "Not in transaction"}, {-25, "Unrecognized VMDB error code"},
      {-26, "Pipe: Would block"}, {-57, "Message has already been displayed"},
      {-58, "RUK file is corrupt"}, {-59, "Unrecognized VMDB error code"},
      {4, "Unrecognized VMDB error code"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(c.text, Vmdb_GetErrorText(c.code)) << c.code;
   }
}

TEST(RbtPath, Compare)
{
   // A key with a closing slash equals every path below it, which lets Find reach "/vm/#1/" from
   // "/vm/#1/cfg/name". The slash is compared too, so "/vm/#10/" is not taken for it. Keys that
   // lie below one another would compare equal, so one tree cannot tell them apart.
   EXPECT_EQ(0, RbtPath_Compare("/a/", "/a/b/c"));
   EXPECT_LT(RbtPath_Compare("/a", "/a/b"), 0);
   EXPECT_LT(RbtPath_Compare("/a/b", "/a/c"), 0);
   EXPECT_LT(RbtPath_Compare("", "/x"), 0);
   EXPECT_EQ(0, RbtPath_Compare("/", "/x"));

   RbtPath *t = RbtPath_Create();
   RbtPath_Insert(t, "/vm/#1/", 7);
   RbtPathNode *n = RbtPath_Find(t, "/vm/#1/cfg/name");
   ASSERT_NE(nullptr, n);
   EXPECT_EQ(7u, (uintptr_t)n->value);
   EXPECT_EQ(nullptr, RbtPath_Find(t, "/vm/#10/"));
   RbtPath_Destroy(t);
}

TEST(RbtStr, OrderAndNoLeak)
{
   size_t blocks0, bytes0;
   MemAlloc_HeapUsage(&blocks0, &bytes0);
   RbtStr *t = RbtStr_Create();
   RbtStr_Insert(t, "b", 1);
   RbtStr_Insert(t, "B", 2);
   RbtStr_Insert(t, "a", 3);
   std::string order;
   for (RbtStrNode *n = RbtStr_First(t); n != nullptr; n = RbtStr_Next(t, n)) {
      order += RbtStr_Key(t, n);
   }
   // The order is by byte value, so upper case comes before lower case.
   EXPECT_EQ("Bab", order);
   // Adding and removing the same key a thousand times must leave neither entries nor, after
   // Destroy, heap blocks behind.
   for (int i = 0; i < 1000; i++) {
      RbtStr_Remove(t, RbtStr_Insert(t, "/same/key/", 0));
   }
   EXPECT_EQ(3u, RbtStr_Count(t));
   RbtStr_Destroy(t);
   size_t blocks1, bytes1;
   MemAlloc_HeapUsage(&blocks1, &bytes1);
   EXPECT_EQ(blocks0, blocks1);
}

}  // namespace
