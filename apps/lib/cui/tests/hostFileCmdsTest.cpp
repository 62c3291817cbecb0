/*
 * The host's file commands on the console's own host services: real
 * directories in the test's scratch home, each command checked at the
 * recorder and by what the host answered.
 */

#include <sys/types.h>
#include <unistd.h>

#include "cmdRecorder.h"
#include "consoleHostFixture.h"

namespace {

using hostfixture::Failure;
// The alias lends the shared fixture this suite's name. `dir`, `home`, `host`, `kPath`, `Touch`
// and the wait helpers used below are not declared here but come from the fixture.
typedef hostfixture::ConsoleHostFixture HostFileCmdsTest;

TEST_F(HostFileCmdsTest, EachOperationAtTheRecorderAndItsOutputs)
{
   // The stat step below expects a size of 1, so it relies on Touch leaving a single byte in the
   // file.
   Touch("a.ruk");
   MakeDir("sub");
   const std::string area = kPath + "util/file/";
   // The recorder has to exist before the first host call, because the list compared at the end
   // starts with that call.
   cuitest::CmdRecorder rec(appCtx());
   Failure fail;
   // Counts answers over the whole test. Each wait names the next total, so one operation is
   // finished before the next is sent and the recorded order is fixed.
   int results = 0;

   // Neither "new" nor "deeper" exists, so the answer splits the path at the deepest directory
   // that does: `dir` is the existing part and the remainder holds "new".
   host->GetWritablePath(dir + "/new/deeper", fail.Slot(),
                         [&](bool writable, const std::string &existing, const std::string &rest) {
      EXPECT_TRUE(writable);
      EXPECT_EQ(dir, existing);
      EXPECT_NE(std::string::npos, rest.find("new")) << rest;
      results++;
   });
   // A failure also ends this wait and satisfies the assertion. It is the check for zero failure
   // calls after the last operation that turns it into a test failure.
   ASSERT_TRUE(RunUntil([&] { return results == 1 || fail.calls > 0; })) << fail.text;

   // List does not touch `results`, so the next wait is for 2. The names are sorted because a
   // directory listing has no guaranteed order.
   std::vector<std::string> names = List(dir, &fail);
   std::sort(names.begin(), names.end());
   /* The host lists a directory's own entries as well. */
   EXPECT_EQ((std::vector<std::string>{"d:.", "d:..", "d:sub", "f:a.ruk"}), names);

   host->MakeDirectory(dir + "/made", [&] { results++; }, fail.Slot());
   ASSERT_TRUE(RunUntil([&] { return results == 2 || fail.calls > 0; })) << fail.text;
   struct stat st;
   // Asks the file system directly, so the test does not depend on the host's own word that the
   // directory was made.
   EXPECT_EQ(0, stat((dir + "/made").c_str(), &st));

   host->StatPath(dir + "/a.ruk", [&](const cui::Host::FileStat &s) {
      EXPECT_EQ(1, s.size);
      EXPECT_TRUE(s.isReg);
      EXPECT_FALSE(s.isDir);
      EXPECT_GT(s.mtime, 0);
      results++;
   }, fail.Slot());
   ASSERT_TRUE(RunUntil([&] { return results == 3 || fail.calls > 0; })) << fail.text;

   // No such file was created, yet the path parses. The split is at the last dot: "disk.part.rkdk"
   // gives base "disk.part" and suffix ".rkdk", which keeps its dot.
   host->ParsePath(dir + "/disk.part.rkdk",
                   [&](const std::string &d, const std::string &base, const std::string &suffix) {
      EXPECT_EQ(dir, d);
      EXPECT_EQ("disk.part", base);
      EXPECT_EQ(".rkdk", suffix);
      results++;
   }, fail.Slot());
   ASSERT_TRUE(RunUntil([&] { return results == 4 || fail.calls > 0; })) << fail.text;

   // Free space is fetched with an "ls" command too. In the expected list it differs from the real
   // listing by having no filter argument.
   host->GetFreeSpace(dir, fail.Slot(), [&](vmdb::int64 bytesFree, bool) {
      EXPECT_GT(bytesFree, 0);
      results++;
   });
   ASSERT_TRUE(RunUntil([&] { return results == 5 || fail.calls > 0; })) << fail.text;
   EXPECT_EQ(0, fail.calls);

   const std::vector<cuitest::Recorded> expected = {
      {"cmd", area, "getWritablePath", {{"path", dir + "/new/deeper"}}},
      {"cmd", area, "ls", {{"dir", dir}, {"filter", ""}}},
      {"cmd", area, "mkdir", {{"dir", dir + "/made"}}},
      {"cmd", area, "stat", {{"path", dir + "/a.ruk"}}},
      {"cmd", area, "parse", {{"filename", dir + "/disk.part.rkdk"}}},
      {"cmd", area, "ls", {{"dir", dir}}},
   };
   EXPECT_EQ(expected, rec.recorded);
}

/* Host errors reach the completion slot once, with the host's code and
 * text, and never the result slot. */
TEST_F(HostFileCmdsTest, HostErrorsReachTheCompletionSlot)
{
   // A regular file, so that creating a directory beneath it must fail.
   Touch("plain");
   const struct {
      const char *what;
      std::function<void(const cui::CompletionSlot &, int *)> run;
   } cases[] = {
      {"stat of a missing path",
       [&](const cui::CompletionSlot &err, int *results) {
          // The inner slot copies the `results` pointer. It runs after `run` has returned, when a
          // reference to that parameter would dangle; the counter it points to lives until the end
          // of the loop pass.
          host->StatPath(dir + "/missing", [=](const cui::Host::FileStat &) { (*results)++; }, err);
       }},
      {"listing of a missing directory",
       [&](const cui::CompletionSlot &err, int *results) {
          host->ListDirectory(dir + "/missing", "", [=](const cui::Host::DirList &) { (*results)++; },
                              err);
       }},
      {"free space of a missing directory",
       [&](const cui::CompletionSlot &err, int *results) {
          host->GetFreeSpace(dir + "/missing", err, [=](vmdb::int64, bool) { (*results)++; });
       }},
      {"mkdir below a file",
       [&](const cui::CompletionSlot &err, int *results) {
          host->MakeDirectory(dir + "/plain/sub", [=] { (*results)++; }, err);
       }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      Failure fail;
      int results = 0;
      c.run(fail.Slot(), &results);
      ASSERT_TRUE(RunUntil([&] { return fail.calls > 0 || results > 0; }));
      // The wait stops at the first call of either slot. Draining gives a second, wrong call the
      // chance to arrive before the counts are checked.
      Drain();
      EXPECT_EQ(0, results);
      EXPECT_EQ(1, fail.calls);
      EXPECT_FALSE(fail.cancelled);
      EXPECT_LT(fail.code, 0);
      EXPECT_NE("", fail.text);
   }
}

TEST_F(HostFileCmdsTest, FindAvailableDirectoryFromRealListings)
{
   // With "a" taken, numbering begins at `start`: from 0, a-0 and a-1 are taken and a-2 is found.
   // In the fourth row, a directory holds "a" and a file holds "a-2", so a start of 2 yields
   // "a-3".
   const struct {
      std::vector<std::string> files, dirs;
      const char *name;
      unsigned int start;
      const char *expected;
   } cases[] = {
      {{}, {"a-0", "a-1"}, "a", 0, "a"},             // the name itself when it is free
      {{"a"}, {"a-0", "a-1"}, "a", 0, "a-2"},
      {{"a"}, {"a-0", "a-1"}, "a", 2, "a-2"},
      {{"a-2"}, {"a"}, "a", 2, "a-3"},               // files and directories both taken
      {{}, {}, "a", 0, "a"},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(n);
      // Each case gets its own directory, so entries of earlier cases cannot take a name. The
      // increment comes after the trace, which therefore shows the number in the directory's name.
      const std::string d = (home / ("find" + std::to_string(n++)));
      ASSERT_EQ(0, mkdir(d.c_str(), 0755));
      for (const auto &f : c.files) {
         // The temporary stream is closed at the end of the statement, so the file is on disk
         // before the host lists the directory.
         std::ofstream(d + "/" + f) << "x";
      }
      for (const auto &s : c.dirs) {
         ASSERT_EQ(0, mkdir((d + "/" + s).c_str(), 0755));
      }
      Failure fail;
      std::string found;
      host->FindAvailableDirectory(d, c.name, std::string(c.name) + "-%d",
                                   [&](const std::string &name) { found = name; }, fail.Slot(),
                                   c.start);
      ASSERT_TRUE(RunUntil([&] { return !found.empty() || fail.calls > 0; })) << fail.text;
      EXPECT_EQ(c.expected, found);
   }

   /* Past the last candidate: the exhaustion text, never a wrapped count. */
   Touch("a");
   Failure fail;
   int results = 0;
   // "a" was created first because a free name would be returned at once, without reaching the
   // numbers. The start value is the largest a 32-bit signed int holds.
   host->FindAvailableDirectory(dir, "a", "a-%d", [&](const std::string &) { results++; },
                                fail.Slot(), 2147483647u);
   ASSERT_TRUE(RunUntil([&] { return fail.calls > 0 || results > 0; }));
   EXPECT_EQ(0, results);
   EXPECT_FALSE(fail.cancelled);
   EXPECT_EQ("Unable to find available directory; giving up after trying 2147483647 times.",
             fail.text);

   /* A failing listing ends at the completion slot. */
   Failure missing;
   // This search needs its own Failure: `fail` has already been called, so a wait on it would end
   // immediately.
   host->FindAvailableDirectory(dir + "/missing", "a", "a-%d",
                                [&](const std::string &) { results++; }, missing.Slot(), 0);
   ASSERT_TRUE(RunUntil([&] { return missing.calls > 0 || results > 0; }));
   EXPECT_EQ(0, results);
   EXPECT_LT(missing.code, 0);
}

/* A directory of 10,000 entries whose first 9,999 candidates are taken
 * still costs one listing. */
TEST_F(HostFileCmdsTest, FindAvailableDirectorySendsOneCommand)
{
   Touch("a");
   // Takes a-0 to a-9998, which together with "a" makes 10,000 entries and leaves a-9999 as the
   // first free name.
   for (int i = 0; i < 9999; i++) {
      Touch("a-" + std::to_string(i));
   }
   cuitest::CmdRecorder rec(appCtx());
   Failure fail;
   std::string found;
   host->FindAvailableDirectory(dir, "a", "a-%d", [&](const std::string &n) { found = n; },
                                fail.Slot(), 0);
   ASSERT_TRUE(RunUntil([&] { return !found.empty() || fail.calls > 0; })) << fail.text;
   EXPECT_EQ("a-9999", found);
   EXPECT_EQ(1u, rec.recorded.size());
}

TEST_F(HostFileCmdsTest, CheckDirectoryForVMFiles)
{
   // The suffix must match in full, so "a.rukx" does no harm, and directories count as well as
   // files.
   const struct {
      const char *what;
      std::vector<std::string> files, dirs;
      bool usable;
      const char *reason;
   } cases[] = {
      {"empty", {}, {}, true, ""},
      {"other files", {"notes.txt", "a.rukx"}, {"sub"}, true, ""},
      {"a machine file", {"m.ruk"}, {}, false, "Existing .ruk files were found"},
      {"a disk file", {"d.rkdk"}, {}, false, "Existing .rkdk files were found"},
      {"a directory named like a disk", {}, {"d.rkdk"}, false, "Existing .rkdk files were found"},
   };
   int n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string d = (home / ("check" + std::to_string(n++)));
      ASSERT_EQ(0, mkdir(d.c_str(), 0755));
      for (const auto &f : c.files) {
         std::ofstream(d + "/" + f) << "x";
      }
      for (const auto &s : c.dirs) {
         ASSERT_EQ(0, mkdir((d + "/" + s).c_str(), 0755));
      }
      int calls = 0;
      bool usable = false;
      // A placeholder no case expects, so an empty reason must have come from the callback.
      std::string reason = "<none>";
      host->CheckDirectoryForVMFiles(d, [&](bool u, const std::string &r) {
         calls++;
         usable = u;
         reason = r;
      });
      ASSERT_TRUE(RunUntil([&] { return calls > 0; }));
      EXPECT_EQ(c.usable, usable);
      EXPECT_EQ(c.reason, reason);
   }

   /* A directory not made yet counts as usable. */
   int calls = 0;
   bool usable = false;
   // There is no separate error slot here; a missing directory is answered through the same
   // callback.
   host->CheckDirectoryForVMFiles(dir + "/notYet", [&](bool u, const std::string &) {
      calls++;
      usable = u;
   });
   ASSERT_TRUE(RunUntil([&] { return calls > 0; }));
   EXPECT_TRUE(usable);
}

/* The host object gone while a listing runs: a success is not reported, a
 * failure still is. */
TEST_F(HostFileCmdsTest, TheHostReleasedWhileAListingRuns)
{
   cuitest::CmdRecorder rec(appCtx());
   Failure fail;
   int results = 0;
   host->ListDirectory(dir, "", [&](const cui::Host::DirList &) { results++; }, fail.Slot());
   host->ListDirectory(dir + "/missing", "", [&](const cui::Host::DirList &) { results++; },
                       fail.Slot());
   // The loop has not been turned since the two requests, so both are still outstanding when the
   // host object goes.
   host.reset();
   ASSERT_TRUE(RunUntil([&] { return fail.calls > 0; }));
   // The successful listing is expected to stay silent and cannot be waited for, so the test
   // drains to let a wrong report show up.
   Drain();
   EXPECT_EQ(0, results);
   EXPECT_EQ(1, fail.calls);
   EXPECT_EQ(2u, rec.recorded.size());
}

/* The path is made absolute and normalised before the host is asked; the
 * answer is the kind of file, and only other kinds are errors. */
TEST_F(HostFileCmdsTest, ValidateExistence)
{
   Touch("a.ruk");
   MakeDir("sub");
   // A named pipe is neither a file nor a directory, which provokes the unknown-type error.
   ASSERT_EQ(0, mkfifo((dir + "/pipe").c_str(), 0600));
   ASSERT_EQ(0, symlink((dir + "/a.ruk").c_str(), (dir + "/link").c_str()));
   const int kError = -1;
   // Normalising works on the text: "sub/../a.ruk" is sent as "a.ruk", while "link" is sent under
   // its own name and not its target's. The last two rows are refused before any command is sent.
   // A missing path is an answer, not an error.
   const struct {
      std::string path, base;
      int expected;        // a cui::Host::PathExistence, or kError
      std::string sent;    // the path the host is asked about; "" when none
      const char *text;    // the error's text
   } cases[] = {
      {dir + "/sub/../a.ruk", "", cui::Host::PATH_FILE, dir + "/a.ruk", ""},
      {"sub", dir, cui::Host::PATH_DIRECTORY, dir + "/sub", ""},
      {"link", dir, cui::Host::PATH_FILE, dir + "/link", ""},   // the host follows links
      {dir + "/missing", "", cui::Host::PATH_NOT_FOUND, dir + "/missing", ""},
      {dir + "/pipe", "", kError, dir + "/pipe",
       "The path specifies an unknown filesystem type."},
      {"sub", "relative/base", kError, "", "The given path is not absolute."},
      {"", dir, kError, "", "The given path is not relative."},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.path + " against " + c.base);
      // A new recorder for each case, so the comparison below sees that case's command alone.
      cuitest::CmdRecorder rec(appCtx());
      Failure fail;
      // `answer` starts as kError, so the error rows pass only if the result slot leaves it
      // untouched.
      int answer = kError, answers = 0;
      host->ValidateExistence(c.path, c.base, [&](cui::Host::PathExistence e) {
         answer = e;
         answers++;
      }, fail.Slot());
      ASSERT_TRUE(RunUntil([&] { return answers > 0 || fail.calls > 0; }));
      Drain();
      // The sum proves that exactly one of the two slots was called, and once.
      EXPECT_EQ(1, answers + fail.calls);
      EXPECT_EQ(c.expected, answer);
      EXPECT_EQ(c.text, fail.text);
      EXPECT_FALSE(fail.cancelled);
      std::vector<cuitest::Recorded> sent;
      if (!c.sent.empty()) {
         sent.push_back({"cmd", kPath + "util/file/", "stat", {{"path", c.sent}}});
      }
      EXPECT_EQ(sent, rec.recorded);
   }
}

} // namespace
