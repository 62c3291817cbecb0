/*
 * The file commands written on the database by the process itself, in a
 * single-user instance: results, error results, and the listing rules.
 */

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "vmhsTestEnv.h"

namespace {

using vmhstest::Args;
using vmhstest::Get;

// Runs the file commands under the host root's "util/file/" and checks both their outcome text and
// their output fields. Run leaves the path of its command instance in inst, and Out and Items read
// below that path, so they always describe the latest Run. The tests work on real files in the
// fixture's home directory, and their order of commands matters where one case builds on another.
class VMHSUtilFileTest : public vmhstest::HomeTest {
protected:
   vmhstest::Host host;
   std::string area;
   std::string inst;

   void SetUp() override
   {
      HomeTest::SetUp();
      ASSERT_EQ(VMDB_S_OK, host.Start(VMHS_SINGLE_USER));
      area = host.Root() + "util/file/";
   }

   std::string Run(const std::string &op, const Args &in) { return host.Run(area, op, in, &inst); }
   std::string Out(const std::string &op, const std::string &name)
   {
      return Get(host.ctx, inst + "op/" + op + "/out/" + name);
   }

   void Touch(const std::string &name) { std::ofstream(home / name) << "x"; }

   /* "dir:name" or "file:name" per listed item, checking that directories
    * take the low indices and files the high ones. */
   std::set<std::string> Items()
   {
      std::set<std::string> items;
      char saved[VMDB_PATH_SIZE];
      char child[VMDB_PATH_SIZE];
      // The walk below uses names relative to the current path, so the shared context is moved to
      // the item list and put back before returning.
      Vmdb_GetCurrentPath(host.ctx, saved);
      Vmdb_SetCurrentPath(host.ctx, (inst + "op/ls/out/item/").c_str());
      /* The pattern "#" comes first; the elements follow it. */
      for (VmdbResult r = Vmdb_GetNextSibling(host.ctx, "#", child); r == VMDB_S_OK;
           r = Vmdb_GetNextSibling(host.ctx, child, child)) {
         std::string type = Get(host.ctx, std::string(child) + "type");
         // The first character after '#' decides: "#0..." is low, while '8' and what follows it in
         // ASCII, letters included, is high.
         bool high = child[1] >= '8';
         EXPECT_EQ(type == "file", high) << child;
         items.insert(type + ":" + Get(host.ctx, std::string(child) + "path"));
      }
      Vmdb_SetCurrentPath(host.ctx, saved);
      return items;
   }
};

TEST_F(VMHSUtilFileTest, ParseSplitsDirectorySuffixAndBase)
{
   // Only the last dot splits off a suffix, which keeps its dot: "disk.tar.gz" gives "disk.tar"
   // and ".gz". A name without a slash has an empty directory.
   const struct {
      const char *name;
      const char *dir, *suffix, *base;
   } cases[] = {
      {"/x/y/disk.tar.gz", "/x/y", ".gz", "disk.tar"},
      {"/x/noext", "/x", "", "noext"},
      {"plain.ruk", "", ".ruk", "plain"},
   };
   for (const auto &c : cases) {
      // Stops at a failed command, since the outputs read next would mean nothing.
      ASSERT_EQ("done", Run("parse", {{"in/filename", c.name}})) << c.name;
      EXPECT_EQ(c.dir, Out("parse", "dirname")) << c.name;
      EXPECT_EQ(c.suffix, Out("parse", "suffix")) << c.name;
      EXPECT_EQ(c.base, Out("parse", "basename")) << c.name;
   }
   EXPECT_EQ("error -6 Invalid argument", Run("parse", {}));
}

TEST_F(VMHSUtilFileTest, GetWritablePathFindsTheNearestExistingAncestor)
{
   // Neither "new" nor "new/dir" exists, so the walk up ends at the home directory and the rest is
   // returned relative to it.
   ASSERT_EQ("done", Run("getWritablePath", {{"in/path/", home / "new/dir"}}));
   EXPECT_EQ(home.path, Out("getWritablePath", "existingPath/"));
   EXPECT_EQ("new/dir", Out("getWritablePath", "remainingPath/"));
   EXPECT_EQ("1", Out("getWritablePath", "writable/"));

   Touch("file");
   ASSERT_EQ("done", Run("getWritablePath", {{"in/path/", home / "file"}}));
   EXPECT_EQ(home / "file", Out("getWritablePath", "existingPath/"));
   EXPECT_EQ("", Out("getWritablePath", "remainingPath/"));
   EXPECT_EQ("0", Out("getWritablePath", "writable/"));   // not a directory

   // With no existing ancestor but the root, the remainder loses its leading slash. Writability is
   // not checked, as it depends on the user running the test.
   ASSERT_EQ("done", Run("getWritablePath", {{"in/path/", "/nonexistent-top/x"}}));
   EXPECT_EQ("/", Out("getWritablePath", "existingPath/"));
   EXPECT_EQ("nonexistent-top/x", Out("getWritablePath", "remainingPath/"));
}

TEST_F(VMHSUtilFileTest, MkdirMvAndStatWithTheirErrors)
{
   Touch("f");
   // The rows share one home and depend on their order. The file "f" blocks "f/b/c"; the first
   // mkdir makes the "a" that the first mv moves "f" into; after that move "f" is gone, so the
   // second mv fails.
   const struct {
      const char *op;
      Args in;
      std::string outcome;
   } cases[] = {
      {"mkdir", {{"in/dir", home / "a/b/c"}}, "done"},
      {"mkdir", {{"in/dir", home / "a/b/c"}}, "done"},   // already there
      {"mkdir", {{"in/dir", home / "f/b/c"}}, "error -5 File or directory already exists"},
      {"mkdir", {}, "done"},
      {"mv", {{"in/src", home / "f"}, {"in/dst", home / "a/g.ruk"}}, "done"},
      {"mv", {{"in/src", home / "f"}, {"in/dst", home / "h"}}, "error -16 Invalid path"},
      {"mv", {{"in/src", home / "a/g.ruk"}}, "done"},   // nothing to do without dst
      {"stat", {{"in/path", home / "missing"}}, "error -16 Invalid path"},
      {"stat", {}, "error -6 Invalid argument"},
   };
   for (const auto &c : cases) {
      // Two rows have no arguments, so the message must not touch in[0] for them.
      EXPECT_EQ(c.outcome, Run(c.op, c.in)) << c.op << " " << (c.in.empty() ? "" : c.in[0].second);
   }
   EXPECT_TRUE(File_IsDirectory((home / "a/b/c").c_str()));
   EXPECT_TRUE(File_IsFile((home / "a/g.ruk").c_str()));

   ASSERT_EQ("done", Run("stat", {{"in/path", home / "a/g.ruk"}}));
   // Touch wrote the single character "x".
   EXPECT_EQ("1", Out("stat", "size"));
   EXPECT_EQ("1", Out("stat", "isReg"));
   EXPECT_EQ("0", Out("stat", "isDir"));
   // The access time is compared with the reported mtime, and ctime with the file's modification
   // time.
   EXPECT_EQ(Out("stat", "mtime"), Out("stat", "atime"));
   EXPECT_EQ(std::to_string(File_GetModTime((home / "a/g.ruk").c_str())), Out("stat", "ctime"));
   ASSERT_EQ("done", Run("stat", {{"in/path", home / "a"}}));
   EXPECT_EQ("1", Out("stat", "isDir"));
}

TEST_F(VMHSUtilFileTest, LsMatchesTheFilterAnywhereInANameAndListsDirectoriesFirst)
{
   std::string dir = home / "list";
   mkdir(dir.c_str(), 0755);
   // "a?b" and "axb" differ only where a wildcard would match both, and "a.ruk.bak" has the
   // filter's text in its middle.
   for (const char *f : {"a.ruk", "a.ruk.bak", "b.rkdk", "a?b", "axb"}) {
      Touch(std::string("list/") + f);
   }
   mkdir((dir + "/d.ruk").c_str(), 0755);
   // '?' stands for itself, so "a?b" does not list "axb". "*" brings in "." and ".." among the
   // directories, and with both kinds switched off the command still succeeds with an empty list.
   const struct {
      const char *filter;
      const char *dirs, *files;
      std::set<std::string> items;
   } cases[] = {
      {"*.ruk", "1", "1", {"dir:d.ruk", "file:a.ruk", "file:a.ruk.bak"}},
      {"*.ruk", "0", "1", {"file:a.ruk", "file:a.ruk.bak"}},
      {"a?b", "1", "1", {"file:a?b"}},
      {"*", "1", "0", {"dir:.", "dir:..", "dir:d.ruk"}},
      {"*", "0", "0", {}},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.filter) + " dirs " + c.dirs + " files " + c.files);
      ASSERT_EQ("done", Run("ls", {{"in/dir", dir}, {"in/filter", c.filter},
                                   {"in/listDirs", c.dirs}, {"in/listFiles", c.files}}));
      EXPECT_EQ(c.items, Items());
      EXPECT_NE("0", Out("ls", "bytesFree"));
      EXPECT_EQ("1", Out("ls", "supportsLargeFiles"));
   }
   EXPECT_EQ("error -55 No such file or directory", Run("ls", {{"in/dir", home / "none"}}));
   // The directory exists and "*" alone was accepted above; 4095 of them are refused.
   EXPECT_EQ("error -6 Invalid argument",
             Run("ls", {{"in/dir", dir}, {"in/filter", std::string(4095, '*')}}));
}

}  // namespace
