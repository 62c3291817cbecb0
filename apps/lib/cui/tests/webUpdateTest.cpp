/*
 * The update check: its due test and page reader as tables, then whole
 * checks on the console's own host services against a loopback web
 * server, each ending in exactly one slot with the outcome recorded, and
 * no command element or temporary file left behind.
 */

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cmdRecorder.h"
#include "cuiHarness.h"
#include "file.h"
#include "cui/webUpdate.h"
#include "cui/webUpdateInfo.h"
#include "httpStandin.h"
#include "prefSettings.h"
#include "runtimeHooks.h"
#include "url.h"
#include "util.h"

namespace {

using P = cui::Prefs;
using httptest::Reply;

// Seconds in a day, and a fixed "now" handed to the due test, so the table's results don't depend
// on the real clock.
const int64_t kDay = 86400;
const int64_t kNow = 1800000000;

// The current time is an argument here, so each boundary can be probed to the second: a weekly
// check made 6 days and 23 hours ago is not due, one made exactly 7 days ago is. Manual stays not
// due even for the values that make Weekly due, a last check of 0 or one two days ahead.
TEST(WebUpdateDue, PeriodsAgainstElapsedDays)
{
   // The days column carries a value only in the Custom rows with 14, where 13 elapsed days are
   // too few and 14 are enough.
   const struct {
      P::WebUpdatePeriod period;
      uint32_t days;
      int64_t last;
      bool due;
   } cases[] = {
      {P::Weekly, 0, kNow - 6 * kDay - 23 * 3600, false},
      {P::Weekly, 0, kNow - 7 * kDay, true},
      {P::Weekly, 0, kNow + 2 * kDay, true},      // a last check in the future
      {P::Weekly, 0, kNow + 3600, false},         // less than a day ahead
      {P::Weekly, 0, 0, true},                    // never checked
      {P::Monthly, 0, kNow - 29 * kDay, false},
      {P::Monthly, 0, kNow - 30 * kDay, true},
      {P::Daily, 0, kNow - kDay + 1, false},
      {P::Daily, 0, kNow - kDay, true},
      {P::Custom, 0, kNow, true},                 // 0 days: always due
      {P::Custom, 14, kNow - 13 * kDay, false},
      {P::Custom, 14, kNow - 14 * kDay, true},
      {P::Manual, 0, 0, false},
      {P::Manual, 0, kNow + 2 * kDay, false},
   };
   for (const auto &c : cases) {
      // The last number printed on failure is the elapsed time in seconds, negative for a check
      // dated ahead: two days in the future shows as -172800.
      EXPECT_EQ(c.due, cui::WebUpdate_IsDue(c.period, c.days, c.last, kNow))
         << c.period << " " << c.days << " " << (kNow - c.last);
   }
}

// Keys match in any case, so Info replaces info and the later value "b" is kept. The update key
// behaves differently: one true value holds even when a later line says "0". Lines without a
// proper key and quoted value are skipped without spoiling the rest of the page.
TEST(WebUpdatePage, Table)
{
   // hasPeriod is kept apart from days because 0 days is ambiguous: "soon" gives a period of 0
   // days, while a page with no period line, or an empty last one, gives no period at all. A
   // number too large for the range stops at 2147483647, and a negative one becomes 0.
   const struct {
      const char *page;
      bool update;
      const char *info, *message;
      bool hasPeriod;
      uint32_t days;
   } cases[] = {
      {"update = \"TRUE\"\n", true, "", "", false, 0},
      {"update = \"yes\"\n", false, "", "", false, 0},
      {"UPDATE = \"1\"\nupdate = \"0\"\n", true, "", "", false, 0},   // once set, stays
      {"update = \"10\"\n", true, "", "", false, 0},                   // starts with 1
      {"update = \"0\"\nperiod = \"14\"\n", false, "", "", true, 14},
      {"period = \"soon\"\n", false, "", "", true, 0},
      {"period = \"7\"\nperiod = \"\"\n", false, "", "", false, 0},     // the last one wins
      {"period = \"-3\"\n", false, "", "", true, 0},
      {"period = \"99999999999999\"\n", false, "", "", true, 2147483647},
      {"update = \"1\"\ninfo = \"a\"\nInfo = \"b\"\nmessage = \"m\"\n", true, "b", "m", false, 0},
      {"garbage line\n= \"x\"\nupdate\n\"1\"\nother = \"1\"\n", false, "", "", false, 0},
      {"", false, "", "", false, 0},
   };
   for (const auto &c : cases) {
      FILE *f = tmpfile();
      ASSERT_NE(nullptr, f);
      fputs(c.page, f);   // left at its end: the reader rewinds
      cui::WebUpdatePage page = cui::WebUpdate_ReadPage(f);
      // The stream is closed before the results are compared, so the page read from it has to
      // stand on its own.
      fclose(f);
      EXPECT_EQ(c.update, page.update) << c.page;
      EXPECT_EQ(c.info, page.info) << c.page;
      EXPECT_EQ(c.message, page.message) << c.page;
      EXPECT_EQ(c.hasPeriod, page.hasPeriod) << c.page;
      EXPECT_EQ(c.days, page.periodDays) << c.page;
   }
}

/* The addresses the preferences give, answered by the test. */
std::map<std::string, std::string> &gUrls = PrefSettings::Values();

TEST(WebUpdateURL, BuiltInPagesOfEachKindAndThePreferencesOverThem)
{
   // The hooks in force before are kept and put back at the end; otherwise the test's preferences
   // would answer for whatever test runs next in this process.
   RuntimeHooks saved = PrefSettings::InstallPathNames();
   const std::string site = "http://" URL_INFO_HOST "/info?id=";
   const struct {
      int kind;
      int info, download;
   } cases[] = {
      {0, 163, 164}, {1, 181, 182}, {2, 181, 182}, {3, 181, 182},
      {4, 163, 164}, {5, 165, 166}, {6, 163, 164},
   };
   for (const auto &c : cases) {
      // The second argument picks the address: false for the information page, true for the
      // download page. Kind 1 therefore ends in id=181 and then id=182.
      EXPECT_EQ(site + std::to_string(c.info), cui::WebUpdate_GetURL(c.kind, false)) << c.kind;
      EXPECT_EQ(site + std::to_string(c.download), cui::WebUpdate_GetURL(c.kind, true)) << c.kind;
   }
   /* Set, even to nothing, the preference wins. */
   gUrls["webUpdate.url.info"] = "";
   gUrls["webUpdate.url.download"] = "http://host2.example/get";
   EXPECT_EQ("", cui::WebUpdate_GetURL(1, false));
   EXPECT_EQ("http://host2.example/get", cui::WebUpdate_GetURL(1, true));
   // 7 and -1 lie just outside the accepted kinds 0 to 6. Preferences for both addresses are still
   // set at this point, so a bad kind is refused even when a preference could have answered.
   EXPECT_THROW(cui::WebUpdate_GetURL(7, false), cui::Error);
   EXPECT_THROW(cui::WebUpdate_GetURL(-1, false), cui::Error);
   RuntimeHooks_Install(&saved);
}

// Runs real checks on the console's main loop. A test points gUrls at a server, calls Check, waits
// with WaitOutcome, then compares the outcome, the recorded preferences and the posted command.
class WebUpdateTest : public cuitest::ConsoleTest {
protected:
   RuntimeHooks saved;

   // Filled by the two slots that Check passes. Both add to the same counter, so calls == 1 shows
   // that exactly one of them ran, once. It must be reset before a second check in the same test.
   struct Outcome {
      int calls = 0;
      bool error = false;
      bool noCheckDue = false;
      std::string errorText;
      bool update = false;
      std::string info, message, download;
   } outcome;

   std::string tmpDir;   // the check's private folder goes below it

   void SetUp() override
   {
      /* Test programs run side by side and name their temporary files
       * alike: each program takes a temporary folder of its own.  One per
       * program, not per test: the runtime settles on its private folder
       * below TMPDIR once in a process. */
      tmpDir = ProgramTmpDir();
      ASSERT_FALSE(tmpDir.empty());
      // Set ahead of the base SetUp, so that whatever it starts already sees this folder.
      setenv("TMPDIR", tmpDir.c_str(), 1);
      ConsoleTest::SetUp();
      saved = PrefSettings::InstallPathNames();
      // A proxy named in the environment could come between the check and the loopback server,
      // which would then not see the requests the tests count.
      unsetenv("http_proxy");
   }
   // Undoes SetUp in reverse: the hooks go back before the console is torn down, and TMPDIR is
   // cleared last.
   void TearDown() override
   {
      RuntimeHooks_Install(&saved);
      ConsoleTest::TearDown();
      unsetenv("TMPDIR");
   }

   static std::string ProgramTmpDir()
   {
      // The initializer of a function's static runs once, so every test in the program gets the
      // same folder. An empty string means mkdtemp failed, which SetUp turns into a test failure.
      static const std::string dir = [] {
         char tmpl[] = "/tmp/cuiWebUpdateXXXXXX";
         if (mkdtemp(tmpl) == nullptr) {
            return std::string();
         }
         // Static because a lambda given to atexit can't capture anything, and tmpl is gone by
         // then. It is constructed before the handler is registered, so it is destroyed only after
         // the handler has used it.
         static std::string removeAtExit;
         removeAtExit = tmpl;
         atexit([] { File_DeleteDirectoryTree(removeAtExit.c_str()); });
         return removeAtExit;
      }();
      return dir;
   }

   // Starts a check of kind 1. The slots write to this fixture through a captured this, so a test
   // should wait for the outcome before it ends.
   void Check(bool force)
   {
      cui::WebUpdate::Start(
         1, force,
         [this](bool noCheckDue, const cui::Error &e) {
            outcome.calls++;
            outcome.error = true;
            outcome.noCheckDue = noCheckDue;
            outcome.errorText = e.what();
         },
         [this](bool update, const std::string &info, const std::string &message,
                const std::string &download) {
            outcome.calls++;
            outcome.update = update;
            outcome.info = info;
            outcome.message = message;
            outcome.download = download;
         });
   }

   bool WaitOutcome()
   {
      // The slot comes first, then idleness: the preference writes and the removal of the command
      // element may still be settling when the slot runs. If no slot comes, the second wait is
      // skipped and the result is false.
      return RunUntil([&] { return outcome.calls > 0; }) && WaitStatesIdle();
   }

   /* The command elements, absolute (the array's "##" template left out). */
   std::vector<std::string> Commands()
   {
      std::vector<std::string> out;
      for (const std::string &e : vmhstest::Elements(ctx, "/user/cmd/")) {
         // The size test comes first because size() - 4 would wrap around for a shorter string.
         if (e.size() < 4 || e.compare(e.size() - 4, 4, "/##/") != 0) {
            out.push_back(e[0] == '/' ? e : "/" + e);
         }
      }
      return out;
   }

   /* The one command the check posted: its inputs name the address and
    * the temporary file, and nothing else (no stream handle). */
   std::string PostedFile(const cuitest::CmdRecorder &rec, const std::string &url)
   {
      std::vector<cuitest::Recorded> cmds;
      for (const cuitest::Recorded &r : rec.recorded) {
         if (r.kind == "cmd") {
            cmds.push_back(r);
         }
      }
      EXPECT_EQ(1u, cmds.size());
      // A function that returns a value can't use the ASSERT macros, so after the expectation it
      // leaves by hand rather than index an empty list.
      if (cmds.size() != 1) {
         return "";
      }
      const cuitest::Recorded &r = cmds[0];
      EXPECT_EQ("/user/", r.area);
      EXPECT_EQ("httpDownload", r.op);
      std::string file;
      for (const auto &in : r.inputs) {
         if (in.first == "filePath") {
            file = in.second;
         }
      }
      // filePath is compared with itself, so this line pins the set of inputs and the url, and any
      // additional input fails it. Where the file lies is tested below.
      EXPECT_EQ((vmhstest::Args{{"filePath", file}, {"url", url}}), r.inputs);
      char *dir = Util_GetSafeTmpDir(true);
      EXPECT_NE(nullptr, dir);
      if (dir != nullptr) {
         // A find result of 0 means the path begins with the folder. The added slash keeps a
         // sibling such as /tmp/ab2 from passing for /tmp/ab.
         EXPECT_EQ(0u, file.find(std::string(dir) + "/")) << file << " is private";
      EXPECT_EQ(0u, file.find(tmpDir + "/")) << file;
         free(dir);
      }
      return file;
   }

   static bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

   /* What the preferences recorded of the last check. */
   P::WebUpdateStatus RecordedStatus()
   {
      return prefs().GetWebUpdateStatus();
   }
   int64_t RecordedTime()
   {
      // Zero is what remains when no check has been recorded, which the test for a check not due
      // relies on.
      int64_t t = 0;
      std::string text;
      prefs().GetWebUpdateLastCheck(&t, &text);
      return t;
   }
};

TEST_F(WebUpdateTest, AnUpdateIsReportedAndRecorded)
{
   httptest::Server server([](const std::string &) {
      return Reply(200, "update = \"1\"\ninfo = \"Version 2\"\nmessage = \"Get it\"\n");
   });
   gUrls["webUpdate.url.info"] = server.Url("/info?id=181");
   gUrls["webUpdate.url.download"] = "http://host2.example/download";
   // The recorder has to exist before the check starts. The command element is gone by the time
   // the outcome is in, and its inputs can then be read only from here.
   cuitest::CmdRecorder rec(appCtx());
   // Taken before the check, so the recorded time can equal it within the same second but not
   // precede it.
   const int64_t start = (int64_t)time(nullptr);
   Check(true);
   ASSERT_TRUE(WaitOutcome());
   EXPECT_EQ(1, outcome.calls);
   EXPECT_FALSE(outcome.error);
   EXPECT_TRUE(outcome.update);
   EXPECT_EQ("Version 2", outcome.info);
   EXPECT_EQ("Get it", outcome.message);
   EXPECT_EQ("http://host2.example/download", outcome.download);
   EXPECT_EQ(P::DoneUpdates, RecordedStatus());
   EXPECT_GE(RecordedTime(), start);
   // The whole list is compared, which also proves that a single request was made. The request
   // line carries the full address, not just the path.
   EXPECT_EQ((std::vector<std::string>{"GET " + server.Url("/info?id=181") +
                                       " HTTP/1.0\r\n\r\n"}),
             server.Requests());
   EXPECT_TRUE(Commands().empty());
   const std::string file = PostedFile(rec, server.Url("/info?id=181"));
   EXPECT_NE("", file);
   EXPECT_FALSE(Exists(file));
}

// An answer of any kind from a server counts as a finished check: the 404 carries update = "1",
// yet the result is no update and no error. Only a failure to connect reaches the error slot.
TEST_F(WebUpdateTest, OutcomesOfTheServer)
{
   httptest::ClosedPort closed;
   const struct {
      const char *name;
      httptest::Answer answer;   // from a server at the information address
      const char *url;           // else this address
      bool error;
      P::WebUpdateStatus status;
   } cases[] = {
      {"no update", Reply(200, "update = \"0\"\n"), nullptr, false, P::DoneNone},
      {"404", Reply(404, "update = \"1\"\n"), nullptr, false, P::DoneNone},
      {"malformed answer", httptest::Answer{"nonsense"}, nullptr, false, P::DoneNone},
      {"refused", {}, "closed", true, P::ErrConnect},
      {"empty address", {}, "", true, P::ErrConnect},
      {"address with a control character", {}, "http://127.0.0.1:1/\n", true, P::ErrConnect},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      httptest::Server server([&](const std::string &) { return c.answer; });
      // A null url means the loopback server, the word "closed" stands for the refused port, and
      // any other text is used as it is, including the empty one.
      gUrls["webUpdate.url.info"] = c.url == nullptr ? server.Url()
                                    : std::string(c.url) == "closed" ? closed.Url()
                                                                     : c.url;
      // WaitOutcome looks for calls > 0, so a count left from the previous case would end the wait
      // at once.
      outcome = Outcome();
      cuitest::CmdRecorder rec(appCtx());
      Check(true);
      ASSERT_TRUE(WaitOutcome());
      EXPECT_EQ(1, outcome.calls);
      EXPECT_EQ(c.error, outcome.error);
      EXPECT_FALSE(outcome.noCheckDue);
      EXPECT_FALSE(outcome.update);
      EXPECT_EQ("", outcome.download);
      if (c.error) {
         EXPECT_EQ(P::GetWebUpdateStatusText(c.status), outcome.errorText);
      }
      EXPECT_EQ(c.status, RecordedStatus());
      EXPECT_TRUE(Commands().empty());
      // Even an empty or malformed address is posted as a command, so these errors come back
      // through the same path as a refused connection and the temporary file must be cleaned up
      // there too.
      const std::string file = PostedFile(rec, gUrls["webUpdate.url.info"]);
      EXPECT_NE("", file);
      EXPECT_FALSE(Exists(file));
      if (c.url != nullptr) {
         EXPECT_TRUE(server.Requests().empty());
      }
   }
}

TEST_F(WebUpdateTest, APagePeriodBecomesACustomPeriod)
{
   httptest::Server server([](const std::string &) {
      return Reply(200, "update = \"0\"\nperiod = \"14\"\n");
   });
   gUrls["webUpdate.url.info"] = server.Url();
   Check(true);
   ASSERT_TRUE(WaitOutcome());
   EXPECT_FALSE(outcome.update);
   // Both start with values other than the expected ones, so a read that stored nothing could not
   // pass.
   P::WebUpdatePeriod period = P::Weekly;
   uint32_t days = 0;
   prefs().GetWebUpdateCheckPeriod(&period, &days);
   EXPECT_EQ(P::Custom, period);
   EXPECT_EQ(14u, days);
}

TEST_F(WebUpdateTest, NoCheckDueWritesNothing)
{
   prefs().SetWebUpdateCheckPeriod(P::Manual, 0);
   // The new period has to be readable, and all states idle, before the recorder starts; otherwise
   // the test's own write could be taken for one made by the check.
   ASSERT_TRUE(RunUntil([&] {
      P::WebUpdatePeriod p = P::Weekly;
      uint32_t d;
      prefs().GetWebUpdateCheckPeriod(&p, &d);
      return p == P::Manual;
   }));
   ASSERT_TRUE(WaitStatesIdle());
   httptest::Server server([](const std::string &) { return Reply(200, "update = \"1\"\n"); });
   gUrls["webUpdate.url.info"] = server.Url();
   cuitest::CmdRecorder rec(appCtx());
   rec.Baseline("/user/prefState/");

   Check(false);
   /* Reported inside the call. */
   EXPECT_EQ(1, outcome.calls);
   EXPECT_TRUE(outcome.error);
   EXPECT_TRUE(outcome.noCheckDue);
   EXPECT_EQ("No check due", outcome.errorText);
   // Gives any write still queued a chance to arrive before the recorder is found empty.
   Drain();
   EXPECT_TRUE(rec.recorded.empty()) << rec.recorded[0];
   EXPECT_EQ(0, RecordedTime());
   EXPECT_TRUE(server.Requests().empty());

   /* Forced, it runs all the same. */
   outcome = Outcome();
   Check(true);
   ASSERT_TRUE(WaitOutcome());
   EXPECT_TRUE(outcome.update);
}

// The server holds its answer back until Release, which keeps the command element and its file in
// place long enough to inspect them and then remove the element.
TEST_F(WebUpdateTest, AWorkerThatCannotRecordStillEndsTheCheck)
{
   httptest::Server server([](const std::string &) { return httptest::Silent(); });
   gUrls["webUpdate.url.info"] = server.Url();
   Check(true);
   /* The server's thread is no source of the loop: look again every tick. */
   guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
   bool asked = RunUntil([&] { return !server.Requests().empty(); });
   // Removed before the assertion, which would leave the test on failure with the timer still
   // running.
   g_source_remove(tick);
   ASSERT_TRUE(asked);
   /* The element holds the file's path, and no stream handle. */
   std::vector<std::string> cmds = Commands();
   ASSERT_EQ(1u, cmds.size());
   const std::string in = cmds[0] + "op/httpDownload/in/";
   EXPECT_EQ(server.Url(), Get(in + "url"));
   EXPECT_NE("", Get(in + "filePath"));
   EXPECT_EQ("", Get(in + "file"));
   const std::string file = Get(in + "filePath");
   EXPECT_TRUE(Exists(file));

   /* The element goes away under the worker, which then has nowhere to
    * write its status. */
   ASSERT_EQ(VMDB_S_OK, Vmdb_LocalArrayUnset(ctx, cmds[0].c_str(), true));
   // Losing the element does not end the check by itself: no slot has run after the queue is
   // drained. Only when the server lets go does the worker finish, and the check then reports the
   // general error and still removes the file.
   Drain();
   EXPECT_EQ(0, outcome.calls);
   server.Release();
   ASSERT_TRUE(WaitOutcome());
   EXPECT_EQ(1, outcome.calls);
   EXPECT_TRUE(outcome.error);
   EXPECT_EQ(P::GetWebUpdateStatusText(P::ErrGeneral), outcome.errorText);
   EXPECT_EQ(P::ErrGeneral, RecordedStatus());
   EXPECT_TRUE(Commands().empty());
   EXPECT_FALSE(Exists(file));
}

// The target derives from sigc::trackable, so destroying it at the end of the block empties the
// slot bound to it. The check itself goes on, and its recorded status shows when it is done, as no
// slot can tell.
TEST_F(WebUpdateTest, AGoneTargetIsNotCalled)
{
   httptest::Server server([](const std::string &) { return Reply(200, "update = \"1\"\n"); });
   gUrls["webUpdate.url.info"] = server.Url();
   int called = 0;
   {
      struct Target : sigc::trackable {
         int *called;
         void Done(bool, const std::string &, const std::string &, const std::string &)
         {
            (*called)++;
         }
      } target;
      target.called = &called;
      // The error slot is empty as well, so this check runs to its end with nobody listening.
      cui::WebUpdate::Start(1, true, cui::WebUpdate::ErrorSlot(),
                            sigc::mem_fun(target, &Target::Done));
   }
   ASSERT_TRUE(RunUntil([&] { return RecordedStatus() == P::DoneUpdates; }));
   ASSERT_TRUE(WaitStatesIdle());
   EXPECT_EQ(0, called);
   EXPECT_TRUE(Commands().empty());
   // The constructor refuses the same out-of-range kind as WebUpdate_GetURL.
   EXPECT_THROW(cui::WebUpdate(7), cui::Error);
}

} // namespace
