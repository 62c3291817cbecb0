/*
 * webTest.cpp --
 *
 *    Help and browser launch with fake browsers of the test's own on PATH
 *    (shell scripts that record their arguments and library path), and the
 *    update-check dialogs against a loopback web server, on the console's
 *    own host services and a real display.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtkmm/progressbar.h>

#include "cuiHarness.h"
#include "dlgFixture.h"
#include "file.h"
#include "httpStandin.h"
#include "lui/browser.h"
#include "lui/dlgInfo.h"
#include "lui/dlgNoChoice.h"
#include "lui/dlgQuestion.h"
#include "lui/webUpdate.h"
#include "preference.h"
#include "recordingDlgMgr.h"
#include "runtimeHooks.h"

namespace {

// Preference names and the values a test gives them. It is global because the hook that reads it
// is a plain function pointer and can carry no state; SetUp() empties it for each test.
std::map<std::string, std::string> gUrls;

// Names in gUrls win; others get their default, or null when there is none. Values are returned as
// strdup() copies, so gUrls may change afterwards.
char *
UrlPreference(const char *defaultValue, const char *name)
{
   auto it = gUrls.find(name);
   if (it != gUrls.end()) {
      return strdup(it->second.c_str());
   }
   return defaultValue != nullptr ? strdup(defaultValue) : nullptr;
}

/* A fake browser: records its name, arguments and library path in
 * <dir>/<name>.<n>, one line each; "-remote" calls end with the status in
 * <dir>/remote-status (1 when absent). */
const char kFakeBrowser[] =
   "#!/bin/sh\n"
   "n=$(basename \"$0\")\n"
   "out=\"$RECORDS/$n.$$\"\n"
   "{ echo \"$n\"; for a in \"$@\"; do echo \"ARG:$a\"; done;\n"
   "  echo \"LD:${LD_LIBRARY_PATH-<unset>}\"; } > \"$out.part\" && mv \"$out.part\" \"$out\"\n"
   "if [ \"$1\" = -remote ]; then exit $(cat \"$RECORDS/remote-status\" 2>/dev/null || echo 1); fi\n"
   "exit 0\n";

// Gives each test a private `bin` folder at the front of PATH, for fake browsers, and a `records`
// folder where they write down how they were started. Install() adds a browser, SetPreference()
// names one, and Starts() waits for the records and reads them back.
class WebTest : public cuitest::ConsoleTest
{
protected:
   const std::string kHostPath = "/host2/#_client/";

   WebTest()
   {
      guitest::SessionOptions options;
      options.width = dlgtest::SCREEN_WIDTH;
      options.height = dlgtest::SCREEN_HEIGHT;
      mStarted = guitest::Session::Start(options, &mWhy);
   }

   void BeforeStart() override { PreferenceSetHostDefaultsPath((home / "host-config").c_str()); }

   void SetUp() override
   {
      ASSERT_TRUE(mStarted) << mWhy;
      ConsoleTest::SetUp();
      // The whole hook table is copied and one entry changed, so the console's other hooks keep
      // working; TearDown() puts the copy back.
      saved = *RuntimeHooks_Get();
      RuntimeHooks hooks = saved;
      hooks.prefGetPathName = UrlPreference;
      RuntimeHooks_Install(&hooks);
      gUrls.clear();
      unsetenv("http_proxy");
      bin = home / "bin";
      records = home / "records";
      mkdir(bin.c_str(), 0755);
      mkdir(records.c_str(), 0755);
      // Inherited by the started scripts, which learn from it where to write.
      setenv("RECORDS", records.c_str(), 1);
      savedPath = getenv("PATH");
      // The fakes are found before installed programs of the same name. The system folders must
      // stay, because the script calls basename, mv and cat.
      setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
      // The session in which the tests themselves run may set these, and they would then decide
      // which browser is chosen.
      for (const char *v : {"GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                            "TAMRIC_LD_LIBRARY_PATH"}) {
         unsetenv(v);
      }
      // The choice of browser outlives a call, so one made by an earlier test has to be dropped
      // once PATH and the variables are set.
      lui::ForgetBrowser();
      // The host's data arrives through the main loop; a test that started earlier would see an
      // empty host.
      ASSERT_TRUE(RunUntil([&] { return !Get(kHostPath + "info/os/type").empty(); }));
      owner = std::make_unique<dlgtest::Owner>();
      owner->move(100, 100);
   }

   // The window goes first, and Settle() lets its destruction finish while the console still
   // exists. After that the environment and hooks are put back, in about the reverse order of
   // SetUp().
   void TearDown() override
   {
      owner.reset();
      guitest::Settle();
      lui::ForgetBrowser();
      setenv("PATH", savedPath.c_str(), 1);
      RuntimeHooks_Install(&saved);
      ConsoleTest::TearDown();
      PreferenceSetHostDefaultsPath(nullptr);
   }

   // The same script serves under any name, since it takes the name it records from its own path.
   void Install(const std::string &name)
   {
      const std::string path = bin + "/" + name;
      // The temporary stream is closed at the end of this statement, so the script is complete
      // before anyone can start it.
      std::ofstream(path) << kFakeBrowser;
      chmod(path.c_str(), 0755);
   }

   void SetPreference(const std::string &browser)
   {
      appCtx()["/user/prefState/val/vaze/webBrowser"] = vmdb::Value(browser);
   }

   /* The recorded starts, each as its lines, once `n` have arrived. */
   std::vector<std::vector<std::string>> Starts(size_t n)
   {
      std::vector<std::vector<std::string>> starts;
      // Reads everything afresh on each call, so a start is never counted twice while RunUntil()
      // repeats it.
      auto read = [&]() {
         starts.clear();
         std::vector<std::string> names;
         for (const auto &entry : std::filesystem::directory_iterator(records)) {
            const std::string f = entry.path().filename();
            // The script writes to a ".part" file and renames it when done. Leaving those out
            // means that a listed record is complete.
            if (f.find(".part") == std::string::npos && f != "remote-status") {
               names.push_back(entry.path());
            }
         }
         // Sorted by name and process number, which makes the result stable but is not promised to
         // be the order of the starts.
         std::sort(names.begin(), names.end());
         for (const std::string &f : names) {
            std::ifstream in(f);
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) {
               lines.push_back(line);
            }
            starts.push_back(lines);
         }
         // More than `n` also ends the wait, so a test that allows no extra start must check the
         // size itself.
         return starts.size() >= n;
      };
      // The files arrive from other processes, which do not wake the loop:
      // a tick looks again.
      guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return TRUE; }, nullptr);
      // EXPECT and not ASSERT, so that after a timeout the tick is still removed and the caller
      // sees the starts that did arrive.
      EXPECT_TRUE(RunUntil(read)) << "starts: " << starts.size();
      g_source_remove(tick);
      return starts;
   }

   cuitest::RecordingDlgMgr dlgs;
   std::unique_ptr<dlgtest::Owner> owner;
   std::string bin, records, savedPath;
   RuntimeHooks saved;
   bool mStarted = false;
   std::string mWhy;
};

TEST_F(WebTest, APreferenceTemplateTakesTheLocationInItsPlaceAsOneArgument)
{
   Install("mybrowser");
   // Blanks, both kinds of quotes and a semicolon: through a shell this would split into several
   // words or commands. It must arrive as a single argument, unchanged.
   const std::string url = "http://host2.example/a page's \"doc\"; rm -rf x";
   const struct Case {
      const char *preference;
      // Without %s the location is added as the last argument; with it, it is put in that place,
      // so 'open=%s' becomes one argument, "open=" and the location.
      std::vector<std::string> argv;
   } cases[] = {
      {"mybrowser", {"mybrowser", "ARG:" + url}},
      {"mybrowser --new-tab 'open=%s' --quiet",
       {"mybrowser", "ARG:--new-tab", "ARG:open=" + url, "ARG:--quiet"}},
   };
   for (const Case &c : cases) {
      lui::ForgetBrowser();
      File_DeleteDirectoryTree(records.c_str());
      mkdir(records.c_str(), 0755);
      SetPreference(c.preference);
      // Makes sure that the value written to the data tree has reached the preferences object
      // before it is used.
      ASSERT_EQ(c.preference, prefs().GetWebBrowser());
      lui::OpenURL(&dlgs, url, false);
      ASSERT_EQ(c.preference, lui::GetChosenBrowser());
      std::vector<std::vector<std::string>> starts = Starts(1);
      ASSERT_EQ(1u, starts.size()) << c.preference;
      // The last recorded line is the library path, which is not an argument and depends on the
      // environment.
      std::vector<std::string> argv(starts[0].begin(), starts[0].end() - 1);
      EXPECT_EQ(c.argv, argv) << c.preference;
   }
   EXPECT_TRUE(dlgs.created.empty());
}

TEST_F(WebTest, DesktopSessionsChooseTheirOwnOpeners)
{
   Install("gnome-open");
   Install("konqueror");
   Install("khelpcenter");
   // Set although it should lose: inside a desktop session, that session's opener is chosen before
   // the user's preference.
   SetPreference("mybrowser");
   setenv("GNOME_DESKTOP_SESSION_ID", "this-is-deprecated", 1);
   lui::ChooseBrowser();
   EXPECT_EQ("gnome-open", lui::GetChosenBrowser());
   EXPECT_EQ("gnome-open", lui::GetChosenHelpBrowser());

   unsetenv("GNOME_DESKTOP_SESSION_ID");
   setenv("KDE_FULL_SESSION", "true", 1);
   // Drops the GNOME choice, so that the next one is made from the changed variables.
   lui::ForgetBrowser();
   lui::ChooseBrowser();
   EXPECT_EQ("konqueror", lui::GetChosenBrowser());
   EXPECT_EQ("khelpcenter", lui::GetChosenHelpBrowser());
   // The last argument asks for the help browser, so khelpcenter must start and not konqueror. The
   // first recorded line is the name of the program that ran.
   lui::OpenURL(&dlgs, "http://host2.example/", true);
   std::vector<std::vector<std::string>> starts = Starts(1);
   ASSERT_EQ(1u, starts.size());
   EXPECT_EQ("khelpcenter", starts[0][0]);
}

/* A browser that takes remote commands is asked first; when that fails
 * (no instance running) it is started. */
TEST_F(WebTest, ARemoteCapableBrowserIsAskedFirstThenStarted)
{
   Install("firefox");
   lui::OpenURL(&dlgs, "http://host2.example/x y", false);
   // Without a remote-status file the script ends the "-remote" call with 1, as if no instance
   // were running, and so a second, plain start must follow.
   std::vector<std::vector<std::string>> starts = Starts(2);
   ASSERT_EQ(2u, starts.size());
   std::vector<std::string> remote, plain;
   // The records are not in order of starting, so the two calls are told apart by their first
   // argument.
   for (auto &s : starts) {
      (s.size() > 1 && s[1] == "ARG:-remote" ? remote : plain) = s;
   }
   EXPECT_EQ((std::vector<std::string>{"firefox", "ARG:-remote",
                                       "ARG:openURL(http://host2.example/x y, new-window)"}),
             std::vector<std::string>(remote.begin(), remote.end() - 1));
   EXPECT_EQ((std::vector<std::string>{"firefox", "ARG:http://host2.example/x y"}),
             std::vector<std::string>(plain.begin(), plain.end() - 1));

   // With an instance that answers, nothing more is started.
   File_DeleteDirectoryTree(records.c_str());
   mkdir(records.c_str(), 0755);
   // From now on the "-remote" call succeeds, which stands for a running instance that took the
   // location.
   std::ofstream(records + "/remote-status") << "0\n";
   lui::OpenURL(&dlgs, "http://host2.example/", false);
   starts = Starts(1);
   guitest::Settle();
   // Starts(1) would also accept two records. Letting the loop settle and counting once more
   // catches a second start that came late.
   EXPECT_EQ(1u, Starts(1).size());
}

TEST_F(WebTest, TheBrowserGetsTheSessionsLibraryPathBack)
{
   Install("mybrowser");
   SetPreference("mybrowser");
   setenv("LD_LIBRARY_PATH", "/opt/console/lib", 1);
   // The saved variable carries a flag in front: "0" means that the library path was unset, "1"
   // that the rest is its value, so "1/usr/lib/a:/usr/lib/b" gives back "/usr/lib/a:/usr/lib/b".
   // When it is empty nothing was saved, and the browser inherits the current path.
   const struct Case {
      const char *saved;
      const char *expected;
   } cases[] = {{"0", "LD:<unset>"}, {"1/usr/lib/a:/usr/lib/b", "LD:/usr/lib/a:/usr/lib/b"},
                {"", "LD:/opt/console/lib"}};
   for (const Case &c : cases) {
      File_DeleteDirectoryTree(records.c_str());
      mkdir(records.c_str(), 0755);
      setenv("TAMRIC_LD_LIBRARY_PATH", c.saved, 1);
      lui::OpenURL(&dlgs, "http://host2.example/", false);
      std::vector<std::vector<std::string>> starts = Starts(1);
      ASSERT_EQ(1u, starts.size());
      // The script writes the library path last, after however many arguments there were.
      EXPECT_EQ(c.expected, starts[0].back()) << c.saved;
   }
   // The fixture does not restore this variable, so the test has to remove it.
   unsetenv("LD_LIBRARY_PATH");
}

TEST_F(WebTest, WithoutABrowserOrAPageTheUserIsTold)
{
   cui::Host host(nullptr, cui::NewVmdbCtx(), kHostPath);
   // An empty page is answered with a message before any browser is looked for. The next call
   // names a page, and so gets as far as finding that there is no browser.
   lui::ShowHelp(&host, &dlgs, "");
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("No help was found for the page.", dlgs.created[0].text);

   lui::ShowHelp(&host, &dlgs, "index.html");
   ASSERT_EQ(2u, dlgs.created.size());
   EXPECT_EQ("error", dlgs.created[1].kind);
   EXPECT_NE(std::string::npos, dlgs.created[1].text.find("~/.tamric/preferences file"));
   EXPECT_NE(std::string::npos,
             dlgs.created[1].text.find("pref.webBrowser = \"/path/to/browser\""));

   // A browser that cannot be started is told, not thrown.
   SetPreference("/no/such/browser");
   // Needed for the new preference to be looked at; the dialogs add up over the test, so this one
   // is the third.
   lui::ForgetBrowser();
   lui::OpenURL(&dlgs, "http://host2.example/", false);
   ASSERT_EQ(3u, dlgs.created.size());
   EXPECT_EQ(0u, dlgs.created[2].text.find("Unable to start the web browser: "))
      << dlgs.created[2].text;
}

/* The update check against a loopback server whose answer the test
 * releases when it chooses. */
class WebUpdateDlgTest : public WebTest
{
protected:
   void SetUp() override
   {
      WebTest::SetUp();
      ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   }

   // A check that is still running would outlast the owner window and the hooks that the base
   // class takes away, so it has to end first.
   void TearDown() override
   {
      ASSERT_TRUE(RunUntil([]() { return lui::WebUpdate::GetRunning() == nullptr; }));
      WebTest::TearDown();
   }

   /* A server that answers `page` once `release` is set. */
   std::unique_ptr<httptest::Server> HeldServer(const std::string &page)
   {
      // The reply is held back until the test sets `release`, which leaves time to look at the
      // dialogs in between. The page is captured by value, but `release` is reached through the
      // fixture, which must outlive the server.
      auto server = std::make_unique<httptest::Server>([this, page](const std::string &) {
         while (!release.load()) {
            usleep(1000);
         }
         return httptest::Reply(200, page);
      });
      // Fills the preferences that the check reads through UrlPreference(), so a test has to call
      // this before WebUpdate::Check().
      gUrls["webUpdate.url.info"] = server->Url("/info");
      gUrls["webUpdate.url.download"] = "http://host2.example/download";
      return server;
   }

   // Forall() cannot be stopped early, so later widgets are passed over once a bar is found; null
   // means that the dialog has none.
   static Gtk::ProgressBar *BarOf(Gtk::Window *dlg)
   {
      Gtk::ProgressBar *bar = nullptr;
      dlgtest::DlgTest::Forall(dlg, [&bar](Gtk::Widget *w) {
         if (bar == nullptr) {
            bar = dynamic_cast<Gtk::ProgressBar *>(w);
         }
      });
      return bar;
   }

   // Atomic because the server's handler waits for it while the test goes on running the main
   // loop.
   std::atomic<bool> release{false};
};

TEST_F(WebUpdateDlgTest, TheProgressPulsesAndASecondCheckPresentsIt)
{
   std::unique_ptr<httptest::Server> server = HeldServer("update = \"0\"\n");
   lui::WebUpdate::Check(owner.get(), 1, true);
   lui::WebUpdate *check = lui::WebUpdate::GetRunning();
   ASSERT_NE(nullptr, check);
   lui::DlgNoChoice *progress = check->GetProgressDlg();
   ASSERT_NE(nullptr, progress);
   ASSERT_TRUE(dlgtest::DlgTest::WaitShown(*progress));
   EXPECT_EQ("Web Update Check", progress->get_title());
   Gtk::ProgressBar *bar = BarOf(progress);
   ASSERT_NE(nullptr, bar);
   // GTK 2 has no getter for the position of the pulsing block, so it is read from the C
   // structure. When it changes, the bar is being pulsed.
   GtkProgressBar *raw = bar->gobj();
   const int start = raw->activity_pos;
   ASSERT_TRUE(RunUntil([raw, start]() { return raw->activity_pos != start; }));

   // While a check runs, another call must start nothing: the same object is still running and the
   // owner still has one dialog.
   lui::WebUpdate::Check(owner.get(), 1, true);
   EXPECT_EQ(check, lui::WebUpdate::GetRunning());
   EXPECT_EQ(1, owner->GetDialogCount());

   release = true;
   // Nothing new: the interactive check says so.
   ASSERT_TRUE(RunUntil([]() { return lui::WebUpdate::GetRunning() == nullptr; }));
   // The progress dialog also made the count 1, so the number alone proves little; the text
   // searched for below shows that this is the answer.
   ASSERT_TRUE(RunUntil([this]() { return owner->GetDialogCount() == 1; }));
   guitest::Settle();
   bool told = false;
   dlgtest::DlgTest::Forall(owner.get(), [](Gtk::Widget *) {});
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      if (auto *info = dynamic_cast<lui::DlgText *>(w)) {
         told = told || info->GetLabel().get_text() == "No new updates are available.";
      }
   }
   EXPECT_TRUE(told);
}

TEST_F(WebUpdateDlgTest, ACancelledCheckShowsNothingWhenAnUpdateArrives)
{
   std::unique_ptr<httptest::Server> server = HeldServer("update = \"1\"\n");
   lui::WebUpdate::Check(owner.get(), 1, true);
   lui::DlgNoChoice *progress = lui::WebUpdate::GetRunning()->GetProgressDlg();
   ASSERT_TRUE(dlgtest::DlgTest::WaitShown(*progress));
   // Cancelling takes the progress dialog away at once, but the request stays open until the
   // server replies. The check object therefore still exists on the next line.
   progress->Answer(0);   // Cancel
   EXPECT_EQ(nullptr, lui::WebUpdate::GetRunning()->GetProgressDlg());
   // The reply does announce an update, so the empty count at the end is due to the cancelling and
   // not to a lack of news.
   release = true;
   ASSERT_TRUE(RunUntil([]() { return lui::WebUpdate::GetRunning() == nullptr; }));
   guitest::Settle();
   EXPECT_EQ(0, owner->GetDialogCount());
}

TEST_F(WebUpdateDlgTest, ABackgroundCheckOffersTheNewVersionAndVisitsIt)
{
   Install("mybrowser");
   SetPreference("mybrowser");
   // A background check only runs when it is due, which this setting brings about; the check
   // further down that one is running relies on it.
   prefs().SetWebUpdateCheckPeriod(cui::Prefs::Daily, 0);
   std::unique_ptr<httptest::Server> server =
      HeldServer("update = \"1\"\ninfo = \"Version 2\"\nmessage = \"Get it\"\n");
   // Set before the check starts, as there is no waiting stage to look at here.
   release = true;
   lui::WebUpdate::Check(owner.get(), 1, false);
   ASSERT_NE(nullptr, lui::WebUpdate::GetRunning());
   // A background check works out of sight: it has no progress dialog, and the first thing the
   // user may see is the question.
   EXPECT_EQ(nullptr, lui::WebUpdate::GetRunning()->GetProgressDlg());
   ASSERT_TRUE(RunUntil([this]() { return owner->GetDialogCount() == 1; }));
   lui::DlgQuestion *question = nullptr;
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      if (auto *q = dynamic_cast<lui::DlgQuestion *>(w)) {
         question = q;
      }
   }
   ASSERT_NE(nullptr, question);
   EXPECT_EQ("Update Available", question->get_title());
   const std::string text = question->GetLabel().get_text();
   // The text must begin with this: the address comes from the download preference, and "Version
   // 2" and "Get it" from the server's reply, set apart by blank lines.
   EXPECT_EQ(0u, text.find("A new version is available at: http://host2.example/download\n\n"
                           "Version 2\n\nGet it"))
      << text;
   question->Answer(0);   // _Visit Site
   std::vector<std::vector<std::string>> starts = Starts(1);
   ASSERT_EQ(1u, starts.size());
   EXPECT_EQ("ARG:http://host2.example/download", starts[0][1]);
   ASSERT_TRUE(RunUntil([this]() { return owner->GetDialogCount() == 0; }));
}

} // namespace
