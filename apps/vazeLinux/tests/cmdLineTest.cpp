/*
 * The console's command line as the application object gets it: the
 * options file's words, a whole command line read from an options file,
 * the pairs taken out before the options, and the password blanked in the
 * argument vector.
 */

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cmdLine.h"

namespace {

// Feeds option text and argument vectors to ui::CmdLine and compares what comes back. The first
// two tests call the static splitter directly and need no files. The CmdLineFile tests write
// options files into a temporary directory or build a vector, then go through Parse. Parse changes
// the count and the pointer array it is given, so each call gets an Argv of its own, and the tests
// look at that vector afterwards as well as at the CmdLine object.
TEST(CmdLine, OptionsLineWords)
{
   const struct {
      const char *name;
      const char *line;
      std::vector<std::string> words;
   } cases[] = {
      {"empty line", "\n", {}},
      {"nothing at all", "", {}},
      {"blanks and tabs", "  -x\t\t-q  \n", {"-x", "-q"}},
      {"quoted blank", "\"my machine.ruk\" -x\n", {"my machine.ruk", "-x"}},
      {"backslash inside quotes is literal", "\"a\\b c\"\n", {"a\\b c"}},
      {"backslash before a blank", "my\\ machine.ruk\n", {"my machine.ruk"}},
      {"backslash before a tab", "a\\\tb\n", {"a\tb"}},
      {"doubled backslash", "a\\\\b\n", {"a\\b"}},
      {"backslash at the very end", "end\\", {"end"}},
      {"backslash before the line feed", "end\\\nmore\n", {"end"}},
      {"unterminated quote runs to the end", "\"open word\n", {"open word"}},
      {"quote inside a word", "mid\"quote x\n", {"mid\"quote", "x"}},
      {"empty quoted word", "\"\" x\n", {"", "x"}},
      {"quoted word ends at its quote", "\"a b\"c\n", {"a b", "c"}},
      {"only the first line", "-x\n-q\n", {"-x"}},
   };
   for (const auto &c : cases) {
      std::vector<std::string> words;
      EXPECT_TRUE(ui::CmdLine::SplitOptionsLine(c.line, words)) << c.name;
      EXPECT_EQ(c.words, words) << c.name;
   }
}

TEST(CmdLine, OptionsLineTakesAtMost98Words)
{
   std::string line;
   // Writes w0 to w97, each with a blank after it. The blank before the line feed must not count
   // as a 99th word; adding w98 below is what crosses the limit.
   for (int i = 0; i < ui::CmdLine::MAX_OPTIONS_WORDS; i++) {
      line += "w" + std::to_string(i) + " ";
   }
   std::vector<std::string> words;
   EXPECT_TRUE(ui::CmdLine::SplitOptionsLine((line + "\n").c_str(), words));
   EXPECT_EQ(98u, words.size());
   words.clear();
   EXPECT_FALSE(ui::CmdLine::SplitOptionsLine((line + "w98\n").c_str(), words));
}

class CmdLineFile : public testing::Test {
protected:
   std::string dir;

   void SetUp() override
   {
      // mkdtemp writes the final name over the X's, so the template has to be a writable array.
      char tmpl[] = "/tmp/cmdline-XXXXXX";
      ASSERT_NE(nullptr, mkdtemp(tmpl));
      dir = tmpl;
   }
   void TearDown() override
   {
      // rmdir takes only an empty directory, so the files go first.
      for (const std::string &f : files) {
         unlink(f.c_str());
      }
      rmdir(dir.c_str());
   }

   std::string Write(const std::string &name, const std::string &text)
   {
      std::string path = dir + "/" + name;
      // The temporary stream closes at the end of this statement, so the text is in the file
      // before the path is handed to Parse.
      std::ofstream(path) << text;
      files.push_back(path);
      return path;
   }

   /* A vector the way main hands it over. */
   struct Argv {
      // Owns the characters that ptrs points into. A copied Argv would still point into the
      // strings of the one it came from.
      std::vector<std::string> store;
      std::vector<char *> ptrs;
      int argc;
      char **argv;
      explicit Argv(std::vector<std::string> words)
         : store(std::move(words))
      {
         for (std::string &w : store) {
            ptrs.push_back(&w[0]);
         }
         ptrs.push_back(nullptr);
         argc = (int)store.size();
         // Taken after the last push_back, since a growing vector may move its array.
         argv = ptrs.data();
      }
   };

private:
   std::vector<std::string> files;
};

TEST_F(CmdLineFile, AnOptionsFileIsTheWholeCommandLine)
{
   const std::string opts = Write(
      "opts",
      "-geometry 640x480 -s a=1 -E e1 -s b=2 \"my machine.ruk\" other\\ one.ruk\n-x\n");
   Argv a({"tamric-server-console", "-o", opts});
   ui::CmdLine cmd;
   cmd.Parse(a.argc, a.argv);
   // The first line gives ten words; with the program name that is 11, and 11 - 2 = 9.
   EXPECT_EQ(9, a.argc);   // the pair "-geometry 640x480" left the vector
   EXPECT_STREQ("tamric-server-console", a.argv[0]);
   EXPECT_EQ(640u, cmd.width);
   EXPECT_EQ(480u, cmd.height);
   EXPECT_EQ((std::vector<std::string>{"-s", "a=1", "-E", "e1", "-s", "b=2"}), cmd.rukArgs);
   const char *const *ruk = cmd.RukArgs();
   EXPECT_STREQ("b=2", ruk[5]);
   EXPECT_EQ(nullptr, ruk[6]);
   ASSERT_EQ(2u, cmd.configFiles.size());
   EXPECT_STREQ("my machine.ruk", cmd.configFiles[0]);
   EXPECT_STREQ("other one.ruk", cmd.configFiles[1]);
   EXPECT_FALSE(cmd.powerOn) << "only the first line counts";

   // An empty first line: a start with no options.
   const std::string empty = Write("empty", "\n");
   Argv b({"tamric-server-console", "-o", empty});
   ui::CmdLine none;
   none.Parse(b.argc, b.argv);
   EXPECT_EQ(1, b.argc);
   EXPECT_TRUE(none.configFiles.empty());
   EXPECT_TRUE(none.rukArgs.empty());
   EXPECT_EQ(0, none.geometryMask);
}

TEST_F(CmdLineFile, OfTwoDisplaysTheLastWinsAndThePairsLeave)
{
   Argv a({"tamric-server-console", "-display", ":7", "-geometry", "300x200", "-display", ":8",
           "--wm-name", "alice's console", "a.ruk"});
   ui::CmdLine cmd;
   cmd.Parse(a.argc, a.argv);
   EXPECT_STREQ(":8", getenv("DISPLAY"));
   EXPECT_EQ("alice's console", cmd.wmName);
   EXPECT_EQ(300u, cmd.width);
   // Ten entries went in; four pairs, eight entries, came out.
   ASSERT_EQ(2, a.argc);
   EXPECT_STREQ("a.ruk", a.argv[1]);
   EXPECT_EQ(nullptr, a.argv[2]);
   ASSERT_EQ(1u, cmd.configFiles.size());
   EXPECT_STREQ("a.ruk", cmd.configFiles[0]);
}

TEST_F(CmdLineFile, ThePasswordIsBlankedInTheVector)
{
   Argv a({"tamric-server-console", "-u", "alice", "-w", "s3cret", "-ws3cret2"});
   // Both pointers are taken before Parse, which may drop entries from the vector; they still
   // reach the same characters afterwards.
   char *separate = a.argv[4];
   char *joined = a.argv[5];
   ui::CmdLine cmd;
   cmd.Parse(a.argc, a.argv);
   EXPECT_TRUE(cmd.passwordGiven);
   EXPECT_EQ("s3cret2", cmd.password);   // the last one given
   // Blanking keeps the length: six blanks for "s3cret", and seven after the untouched "-w" for
   // "s3cret2".
   EXPECT_STREQ("      ", separate);
   EXPECT_STREQ("-w       ", joined);
}

} // namespace
