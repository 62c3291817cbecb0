/*
 * The log file on disk: header, line prefixes, rotation, throttling with a
 * clock the test drives, moving to a new name, the keep rules at exit, and
 * refused paths.  Each test works in its own temporary directory.
 */

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../logInt.h"
#include "childProcess.h"
#include "log.h"
#include "msg.h"
#include "panic.h"

namespace {

// Answers for the preference hooks below. A name that is absent makes a hook return the caller's
// default, so a test stores only the values it wants to differ.
std::map<std::string, std::string> gPrefs;
std::string gThreadName = "tester";
std::string gStderr;

// A stored value is true only when it is exactly "TRUE"; "true" or "1" would read as false.
bool PrefBool(bool def, const char *name)
{
   auto it = gPrefs.find(name);
   return it == gPrefs.end() ? def : it->second == "TRUE";
}

// The stored text goes through atoi, so "1" gives 1 and text with no leading number gives 0.
int PrefTriState(int def, const char *name)
{
   auto it = gPrefs.find(name);
   return it == gPrefs.end() ? def : atoi(it->second.c_str());
}

// Both non-NULL results are heap copies, so a caller can treat a stored path and a default alike.
// A NULL default is passed through because strdup must not be given NULL.
char *PrefPath(const char *def, const char *name)
{
   auto it = gPrefs.find(name);
   if (it != gPrefs.end()) {
      return strdup(it->second.c_str());
   }
   return def ? strdup(def) : NULL;
}

// The pointer leads into gThreadName itself and is good only until a test assigns that string
// again.
const char *ThreadName(void)
{
   return gThreadName.c_str();
}

// Time in microseconds: ten steps of 600000 make the 6 seconds of the throttling test. It stands
// still unless a test advances it, so no result depends on how fast the test runs.
int64_t gNow = 0;
int64_t FakeClock(void)
{
   return gNow;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell a missing file
// from an empty one needs Exists as well.
std::string ReadFile(const std::string &path)
{
   std::ifstream in(path);
   std::stringstream all;
   all << in.rdbuf();
   return all.str();
}

// lstat looks at the name itself and does not follow links, so a symbolic link counts as existing
// even when its target does not.
bool Exists(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

// The newlines are dropped and a final newline adds no empty entry: "a\nb\n" gives two lines. Last
// text without a newline still counts as a line.
std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> lines;
   std::stringstream in(text);
   std::string line;
   while (std::getline(in, line)) {
      lines.push_back(line);
   }
   return lines;
}

/* Whether `line` starts with "%b %d %H:%M:%S: " and the thread "tester". */
bool HasPrefix(const std::string &line)
{
   // A pattern rather than literal text: 'A' stands for an upper-case letter, 'a' for a lower-case
   // one and '0' for a digit, while other characters must match as they are. "tester" works here
   // because it contains none of the three. Without its terminating NUL the pattern is 25 bytes,
   // 17 for the stamp and 8 for the thread.
   const char shape[] = "Aaa 00 00:00:00: tester| ";
   if (line.size() < sizeof shape - 1) {
      return false;
   }
   for (size_t i = 0; i < sizeof shape - 1; i++) {
      char c = line[i];
      // The casts are needed because the ctype functions are undefined for negative char values.
      // Index 4 is the first digit of the day, where a blank is accepted too, so "Jan  5" passes
      // like "Jan 05".
      bool ok = shape[i] == 'A'   ? isupper((unsigned char)c)
                : shape[i] == 'a' ? islower((unsigned char)c)
                : shape[i] == '0' ? isdigit((unsigned char)c) || (i == 4 && c == ' ')
                                  : c == shape[i];
      if (!ok) {
         return false;
      }
   }
   return true;
}

/* The text of a line without its time stamp and thread prefix. */
std::string Strip(const std::string &line)
{
   // A line without the full prefix comes back whole, so a missing prefix shows up as a mismatch
   // in the caller's comparison.
   return HasPrefix(line) ? line.substr(strlen("Aaa 00 00:00:00: tester| ")) : line;
}

// Gives each test a fresh directory, preferences served from gPrefs and a common state belonging
// to the fixture. SetUp opens no log, so a test can change preferences or the clock before it
// calls Open.
class LogTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      saved = CommonState_Get();
      CommonState_Set(&common);
      // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
      // pointer to a literal.
      char tmpl[] = "/tmp/logTest-XXXXXX";
      dir = mkdtemp(tmpl);
      gPrefs.clear();
      gThreadName = "tester";
      RuntimeHooks hooks = {};
      hooks.prefGetBool = PrefBool;
      hooks.prefGetTriState = PrefTriState;
      hooks.prefGetPathName = PrefPath;
      hooks.threadName = ThreadName;
      RuntimeHooks_Install(&hooks);
      Log_SetQuietWarnings(true);
   }
   void TearDown() override
   {
      // The log is closed first, while the hooks, the common state and the directory it was using
      // are all still in place.
      Log_Exit();
      LogSetClock(NULL);
      Log_SetAlwaysKeep(false);
      Msg_Exit();
      RuntimeHooks_Reset();
      // When there was no earlier state, the fixture's own stays installed. That is why it is
      // static: it must outlive the test object.
      if (saved != nullptr) {
         CommonState_Set(saved);
      }
      std::string cmd = "rm -rf '" + dir + "'";
      (void)!system(cmd.c_str());
   }

   /* Opens the log at `name` in the test's directory. */
   std::string Open(const char *name, int keepOld = 0, uint64_t rotateSize = 0,
                    int32_t threshold = 0, int32_t bytesPerSec = 0, bool takeOver = false)
   {
      std::string path = dir + "/" + name;
      // The order differs from Open's own parameters: here the two throttling values come before
      // takeOver, and rotateSize is last.
      Log_InitEx(path.c_str(), NULL, NULL, "App", "1.2", true, false, keepOld, threshold,
                 bytesPerSec, takeOver, rotateSize);
      return path;
   }

   // Shared by the tests of this fixture and alive until the program ends, since TearDown may
   // leave it installed.
   static inline CommonState common = {};
   CommonState *saved = nullptr;
   std::string dir;
};

} // namespace

TEST_F(LogTest, FirstLineIsTheHeaderWrittenAsALogLine)
{
   std::string path = Open("x.log");
   std::vector<std::string> lines = Lines(ReadFile(path));
   ASSERT_EQ(1u, lines.size());
   EXPECT_TRUE(HasPrefix(lines[0])) << lines[0];
   std::string head = "Log for App pid=" + std::to_string(getpid()) + " version=1.2 build=build-";
   std::string text = Strip(lines[0]);
   ASSERT_EQ(head, text.substr(0, head.size())) << text;
   std::string rest = text.substr(head.size());
   // The build number varies, so only its form is checked. The index of the first non-digit is
   // also the count of digits: "123 option=BETA" gives 3, and what follows must be the option text
   // exactly.
   size_t digits = rest.find_first_not_of("0123456789");
   EXPECT_GT(digits, 0u) << text;
   EXPECT_EQ(" option=BETA", rest.substr(digits)) << text;
   EXPECT_EQ(path, Log_GetFileName());
}

TEST_F(LogTest, EveryLineHasThePrefixButAContinuedLineDoesNot)
{
   std::string path = Open("x.log");
   // One call with three newlines must give three prefixed lines.
   Log("one\ntwo\nthree\n");
   // No newline here, so the next call has to continue this line without a second prefix. The file
   // then holds the header and five lines, six in all.
   Log("begun ");
   Log("and ended\n");
   Warning("warned %d\n", 5);
   std::vector<std::string> lines = Lines(ReadFile(path));
   ASSERT_EQ(6u, lines.size());
   const char *texts[] = {"one", "two", "three", "begun and ended", "warned 5"};
   for (int i = 0; i < 5; i++) {
      EXPECT_TRUE(HasPrefix(lines[i + 1])) << lines[i + 1];
      EXPECT_EQ(texts[i], Strip(lines[i + 1]));
   }
}

TEST_F(LogTest, PrefixPartsCanBeTurnedOffAndALongThreadNameIsCut)
{
   // Set before Open, so it is in force from the header on.
   gPrefs["log.timeStamp"] = "FALSE";
   gThreadName = std::string(100, 'n');
   std::string path = Open("x.log");
   Log("named\n");
   gPrefs["log.threadName"] = "FALSE";
   // The log is already open when the preference changes, so it has to be told to read its
   // settings again before the next line.
   LogUpdateState(true, false);
   Log("bare\n");
   std::vector<std::string> lines = Lines(ReadFile(path));
   ASSERT_EQ(3u, lines.size());
   // Name and "| " fill at most 63 bytes of the 64-byte prefix.
   EXPECT_EQ(std::string(61, 'n') + "| named", lines[1]);
   EXPECT_EQ("bare", lines[2]);

   // With the time stamp the name gives way to it.
   gPrefs["log.timeStamp"] = "TRUE";
   gPrefs["log.threadName"] = "TRUE";
   LogUpdateState(true, false);
   Log("stamped\n");
   lines = Lines(ReadFile(path));
   ASSERT_EQ(4u, lines.size());
   // The total is still 63 bytes of prefix. With the 17 bytes of stamp that HasPrefix expects and
   // 2 for "| ", that leaves 44 of the 100 name bytes.
   EXPECT_EQ(63u + strlen("stamped"), lines[3].size()) << lines[3];
}

TEST_F(LogTest, RotationKeepsTwoOldFiles)
{
   // Old files with known contents let the test follow each rename by what a file holds
   // afterwards.
   std::ofstream(dir + "/x-0.log") << "zero\n";
   std::ofstream(dir + "/x-1.log") << "one\n";
   std::string path = Open("x.log", 2, 1000);
   std::string line(90, 'a');
   int written = 0;
   // Writes until x-1.log no longer holds its first content, which shows that a rotation took
   // place. A line is 91 bytes plus a 25-byte prefix, so about nine of them pass the 1000-byte
   // limit. The bound of 20 ends the loop if rotation never comes.
   while (Exists(dir + "/x-1.log") && ReadFile(dir + "/x-1.log") == "one\n") {
      ASSERT_LT(written, 20) << "no rotation past 1000 bytes";
      Log("%s\n", line.c_str());
      written++;
   }
   // x.log -> x-0.log -> x-1.log; the old x-1.log is gone.
   EXPECT_EQ("zero\n", ReadFile(dir + "/x-1.log"));
   std::string rotated = ReadFile(dir + "/x-0.log");
   // The file is moved away only after it has passed the limit, so the line that crossed it is in
   // the old file, and the new one starts with just its header.
   EXPECT_GT(rotated.size(), 1000u);
   EXPECT_NE(std::string::npos, Lines(rotated)[0].find("Log for App"));
   std::vector<std::string> fresh = Lines(ReadFile(path));
   ASSERT_EQ(1u, fresh.size());
   EXPECT_NE(std::string::npos, fresh[0].find("Log for App"));
   EXPECT_FALSE(Exists(dir + "/x-2.log"));

   Log("after\n");
   EXPECT_EQ("after", Strip(Lines(ReadFile(path))[1]));
}

TEST_F(LogTest, RotationWithoutOldFilesStartsTheFileAgain)
{
   // Keeping no old files means that reaching the limit must not leave an x-0.log behind.
   std::string path = Open("x.log", 0, 500);
   std::string line(90, 'b');
   for (int i = 0; i < 40; i++) {
      Log("%d %s\n", i, line.c_str());
      // The 200 bytes of slack allow for the line that crosses the limit, at most 118 bytes with
      // its prefix. Forty such lines come to over 4000 bytes, so the check fails if the file is
      // never started again.
      ASSERT_LT(ReadFile(path).size(), 500u + 200u) << "the file keeps growing";
   }
   std::vector<std::string> lines = Lines(ReadFile(path));
   EXPECT_NE(std::string::npos, lines[0].find("Log for App"));
   EXPECT_FALSE(Exists(dir + "/x-0.log"));
}

TEST_F(LogTest, ThrottlingWritesOneMarkerThenRecovers)
{
   // The test clock goes in before the log is opened, so the log does not see a mix of real and
   // test times.
   LogSetClock(FakeClock);
   gNow = 1000 * 1000000LL;
   std::string path = Open("x.log", 0, 0, 0, 100);
   std::string chunk(1000, 'c');
   for (int i = 0; i < 10; i++) {
      // Each line is 1026 bytes with its prefix and comes every 0.6 seconds. That is about 1700
      // bytes a second against the 100 allowed.
      Log("%s\n", chunk.c_str());
      gNow += 600000;  // 10,000 bytes over 6 seconds
   }
   // These lines are short, about 36 bytes a second and so below the limit, yet none may appear: a
   // slower pace does not lift the throttling within these 30 seconds.
   for (int i = 0; i < 30; i++) {
      Log("dropped %d\n", i);
      gNow += 1000000;
   }
   // After a further quiet gap of 61 seconds the next line must be written again.
   gNow += 61 * 1000000LL;
   Log("back\n");
   std::string text = ReadFile(path);
   size_t first = text.find("<<< Log Throttled >>>");
   ASSERT_NE(std::string::npos, first);
   // The search resumes just past the first marker, so a second one anywhere would be found.
   EXPECT_EQ(std::string::npos, text.find("<<< Log Throttled >>>", first + 1));
   EXPECT_EQ(std::string::npos, text.find("dropped"));
   EXPECT_NE(std::string::npos, text.find("back\n"));

   // Throttled again, then switched off: everything is written.
   for (int i = 0; i < 40; i++) {
      // Forty long lines within 4 seconds exceed the limit again, so the log is throttled at the
      // moment throttling is switched off.
      Log("%s\n", chunk.c_str());
      gNow += 100000;
   }
   Log_DisableThrottling();
   Log("kept\n");
   EXPECT_NE(std::string::npos, ReadFile(path).find("kept\n"));
}

TEST_F(LogTest, SymbolicLinkIsRefused)
{
   std::string target = dir + "/target";
   std::ofstream(target) << "precious\n";
   std::string link = dir + "/link.log";
   ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
   std::string dangling = dir + "/dangling.log";
   // The target does not exist, so an open that followed the link would create it. The check for
   // "nowhere" further down would notice that.
   ASSERT_EQ(0, symlink((dir + "/nowhere").c_str(), dangling.c_str()));

   for (const std::string &path : {link, dangling}) {
      // The refusal at start-up ends the process with status 1, so it has to happen in a child.
      ChildResult r = RunInChild([&] {
         Msg_SetInteractive(false);
         Log_InitEx(path.c_str(), NULL, NULL, "App", "1", true, false, 0, 0, 0, false, 0);
      });
      ASSERT_TRUE(r.exited) << path;
      EXPECT_EQ(1, r.status) << path;
      EXPECT_NE(std::string::npos, r.err.find("Log file '" + path + "' is a symbolic link."))
         << r.err;
      EXPECT_NE(std::string::npos, r.err.find("Unable to proceed without a log file.")) << r.err;
   }
   EXPECT_EQ("precious\n", ReadFile(target));
   EXPECT_FALSE(Exists(dir + "/nowhere"));

   // A running log refuses to continue in a link and stays where it was.
   std::string path = Open("x.log");
   bool moved = false;
   // The name is passed as a heap copy that the test does not free afterwards, here and in the
   // other switches, even when the call fails.
   EXPECT_FALSE(LogSwitchFile(strdup(link.c_str()), false, false, &moved));
   EXPECT_EQ(path, Log_GetFileName());
   // Taking the pending text also clears it, so the refusal does not stay behind as an unread
   // message.
   std::string pending = Msg_GetMessagesAndReset();
   EXPECT_NE(std::string::npos, pending.find("is a symbolic link")) << pending;
   EXPECT_NE(std::string::npos, pending.find("The current log file is still '" + path + "'."));
   Log("still here\n");
   EXPECT_NE(std::string::npos, ReadFile(path).find("still here"));
   EXPECT_EQ("precious\n", ReadFile(target));
}

TEST_F(LogTest, SwitchingFiles)
{
   std::string a = Open("a.log");
   Log("in a\n");

   // Take-over renames: the content moves with the file.
   std::string b = dir + "/b.log";
   // The flag works in both directions: on entry it says whether the caller has already moved the
   // content, and after a successful switch it is expected to be false.
   bool moved = false;
   ASSERT_TRUE(LogSwitchFile(strdup(b.c_str()), false, true, &moved));
   EXPECT_FALSE(moved);
   EXPECT_FALSE(Exists(a));
   Log("in b\n");
   std::string text = ReadFile(b);
   EXPECT_NE(std::string::npos, text.find("in a\n"));
   EXPECT_NE(std::string::npos, text.find("in b\n"));
   EXPECT_EQ(b, Log_GetFileName());

   // Without take-over the old file stays as it is; the new one continues.
   std::string c = dir + "/c.log";
   ASSERT_TRUE(LogSwitchFile(strdup(c.c_str()), false, false, &moved));
   Log("in c\n");
   EXPECT_EQ(std::string::npos, ReadFile(b).find("in c"));
   // The first line of c.log is already "in c": a switch without take-over writes no new header.
   EXPECT_EQ("in c", Strip(Lines(ReadFile(c))[0]));

   // The caller already copied the content: the old file goes.
   std::string d = dir + "/d.log";
   // Setting the flag beforehand is what makes the difference from the previous switch, which left
   // b.log alone. Now c.log must be deleted and the flag cleared.
   moved = true;
   ASSERT_TRUE(LogSwitchFile(strdup(d.c_str()), false, false, &moved));
   EXPECT_FALSE(moved);
   EXPECT_FALSE(Exists(c));

   // Onto the current name: nothing changes.
   ASSERT_TRUE(LogSwitchFile(strdup(d.c_str()), false, true, &moved));
   EXPECT_TRUE(Exists(d));
}

TEST_F(LogTest, TakeOverAcrossFileSystemsCopiesTheContent)
{
   char tmpl[] = "/dev/shm/logTest-XXXXXX";
   if (mkdtemp(tmpl) == NULL) {
      GTEST_SKIP() << "no /dev/shm";
   }
   std::string other = tmpl;
   struct stat s1, s2;
   stat(dir.c_str(), &s1);
   stat(other.c_str(), &s2);
   // On one file system a plain rename would do and the copying would not be exercised, so the
   // test is skipped, after removing the directory it has just made.
   if (s1.st_dev == s2.st_dev) {
      rmdir(other.c_str());
      GTEST_SKIP() << "one file system";
   }
   std::string a = Open("a.log");
   Log("copied\n");
   std::string b = other + "/b.log";
   // The target already has content, which the copy must replace and not append to.
   std::ofstream(b) << "stale content\n";
   bool moved = false;
   ASSERT_TRUE(LogSwitchFile(strdup(b.c_str()), false, true, &moved));
   EXPECT_FALSE(moved);
   EXPECT_FALSE(Exists(a));
   Log("after\n");
   std::string text = ReadFile(b);
   EXPECT_EQ(std::string::npos, text.find("stale"));
   EXPECT_NE(std::string::npos, text.find("Log for App"));
   EXPECT_NE(std::string::npos, text.find("copied\n"));
   EXPECT_NE(std::string::npos, text.find("after\n"));
   // This directory lies outside the one TearDown deletes, so the test cleans it up itself,
   // closing the log before it removes the file.
   Log_Exit();
   unlink(b.c_str());
   rmdir(other.c_str());
}

TEST_F(LogTest, RemoveFileKeepRules)
{
   // Precedence shown by the table: force removes the file whatever else is set, always-keep beats
   // a "log.keep" of 0, and an explicit 0 or 1 beats the directory. Only when the preference is
   // unset does the directory decide.
   struct Case {
      const char *name;
      const char *keep;  // "log.keep", or NULL for unset
      bool inTmpDir;
      bool alwaysKeep;
      bool force;
      bool removed;
   } cases[] = {
      {"unset, own directory", NULL, false, false, false, false},
      {"unset, temporary directory", NULL, true, false, false, true},
      {"keep", "1", true, false, false, false},
      {"remove", "0", false, false, false, true},
      {"always keep", "0", true, true, false, false},
      {"forced", "1", false, true, true, true},
   };
   for (const Case &c : cases) {
      gPrefs.clear();
      if (c.keep != NULL) {
         gPrefs["log.keep"] = c.keep;
      }
      // Started without a file name, because only LogSwitchFile lets the test say whether the file
      // lies in a temporary directory.
      Log_InitEx(NULL, NULL, NULL, "App", "1", true, false, 0, 0, 0, false, 0);
      std::string path = dir + "/keep.log";
      bool moved = false;
      ASSERT_TRUE(LogSwitchFile(strdup(path.c_str()), c.inTmpDir, false, &moved)) << c.name;
      Log_SetAlwaysKeep(c.alwaysKeep);
      // The result is true for a kept file as well, so whether it was removed has to be read from
      // the disk.
      EXPECT_TRUE(Log_RemoveFile(c.force)) << c.name;
      EXPECT_EQ(c.removed, !Exists(path)) << c.name;
      Log_Exit();
      // The flag and any kept file are cleared here so that the next case starts clean.
      Log_SetAlwaysKeep(false);
      unlink(path.c_str());
   }
   // Without a file there is nothing to remove, and no failure.
   Log_InitEx(NULL, NULL, NULL, "App", "1", true, false, 0, 0, 0, false, 0);
   EXPECT_TRUE(Log_RemoveFile(true));
}

TEST_F(LogTest, FileNameFromPreferenceDirectoryOrPrivateTemporaryDirectory)
{
   std::string fromPref = dir + "/chosen.log";
   gPrefs["ui.log.filename"] = fromPref;
   // First choice: the preference named by the second argument gives the full path.
   Log_InitForApp(NULL, "ui.log.filename", "ui");
   EXPECT_EQ(fromPref, Log_GetFileName());
   EXPECT_NE(std::string::npos, ReadFile(fromPref).find("Log for " PRODUCT_DISPLAY_NAME));
   Log_Exit();

   gPrefs.clear();
   // With the preference gone, the name is built from this directory and the "ui" argument.
   Log_SetDirectory(dir.c_str());
   Log_InitForApp(NULL, "ui.log.filename", "ui");
   EXPECT_EQ(dir + "/tamric-ui.log", Log_GetFileName());
   Log_Exit();

   // The directory is not set again, and the test expects the earlier setting to have ended with
   // Log_Exit. The name now ends in the process id.
   Log_InitForApp(NULL, "ui.log.filename", "ui");
   std::string name = Log_GetFileName();
   std::string suffix = "/ui-" + std::to_string(getpid()) + ".log";
   // Must hold before the subtraction below, which would wrap around for a shorter name.
   ASSERT_GT(name.size(), suffix.size());
   EXPECT_EQ(suffix, name.substr(name.size() - suffix.size()));
   // Made in the temporary directory and not asked to be kept: removed.
   EXPECT_TRUE(Log_RemoveFile(false));
   EXPECT_FALSE(Exists(name));
}

TEST_F(LogTest, HexDumpLines)
{
   std::string path = Open("x.log");
   gPrefs["log.timeStamp"] = "FALSE";
   gPrefs["log.threadName"] = "FALSE";
   LogUpdateState(true, false);
   // Sixteen printable bytes fill one row exactly, and three more start a second: two that cannot
   // be printed and '~'. The length 19 leaves out the literal's terminating NUL.
   const unsigned char bytes[] = "0123456789abcdef\x01\x7f~";
   Log_HexDump("P:", bytes, 19);
   std::vector<std::string> lines = Lines(ReadFile(path));
   ASSERT_EQ(3u, lines.size());
   EXPECT_EQ("P:30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 0123456789abcdef", lines[1]);
   // A short row is padded so that the text column lines up. Each of the 13 missing bytes takes
   // three blanks, and the text is filled up to 16 characters. 01 and 7f appear as dots.
   EXPECT_EQ("P:01 7f 7e                                        ..~             ", lines[2]);
}
