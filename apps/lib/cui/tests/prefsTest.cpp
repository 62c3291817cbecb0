/*
 * The preferences model on the console's own host services: defaults of a
 * fresh profile, setters that go through requests and land in the
 * preferences file, a setter that meets another request pending, change
 * signals, the recent destinations and the hint settings.
 */

#include <functional>
#include <string>
#include <vector>

#include "cmdRecorder.h"
#include "cuiHarness.h"
#include "runtimeHooks.h"

namespace {

using Mru = std::vector<std::pair<std::string, std::string>>;

/* Log lines while it lives; the hooks the running modules installed come
 * back afterwards (the host services read their error texts through them). */
class LogLines {
public:
   // The installed hooks are copied before they are replaced, so the destructor can put back
   // exactly what was there. The text is emptied because it is shared by all instances.
   LogLines() : mSaved(*RuntimeHooks_Get())
   {
      Text().clear();
      RuntimeHooks hooks = {};
      hooks.logV = Record;
      RuntimeHooks_Install(&hooks);
   }
   ~LogLines() { RuntimeHooks_Install(&mSaved); }
   // The hook is a plain function without an object to write to, so the text has to be static.
   static std::string &Text()
   {
      static std::string text;
      return text;
   }

private:
   static void Record(const char *fmt, va_list args)
   {
      // A line longer than 1023 characters is cut off, since vsnprintf keeps room for the closing
      // zero.
      char buf[1024];
      vsnprintf(buf, sizeof buf, fmt, args);
      Text() += buf;
   }
   RuntimeHooks mSaved;
};

// Requests are posted on the loop and served later, so a test sets a value, runs the loop until
// the getter shows it, and calls WaitStatesIdle() before it counts requests or reads the file.
class PrefsTest : public cuitest::ConsoleTest {
protected:
   // Reduces the list to plain pairs in the order the preferences return them, so that a whole
   // list can be compared at once.
   Mru List()
   {
      Mru out;
      for (const auto &d : prefs().GetMruDestinations()) {
         out.emplace_back(d.destString, d.user);
      }
      return out;
   }

   /* Replaces the stored list by `items` (index, destination, user). */
   void StoreMru(const std::vector<std::tuple<int, std::string, std::string>> &items,
                 int maxItems = 8)
   {
      vmhstest::Args changes = {{"val/vaze/mruDest/maxItems", std::to_string(maxItems)}};
      for (const std::string &e : vmhstest::Elements(ctx, "/user/prefState/val/vaze/mruDest/item/")) {
         // A request takes paths below "/user/prefState/", so everything before "val/" is cut.
         // This works whether or not the element's path starts with a slash.
         std::string rel = e.substr(e.find("val/"));
         changes.push_back({rel + "present", "0"});
      }
      // The order in the list comes from "index", not from the element's name: #900 can hold index
      // 5. Removals are put in before additions, so a name used again has its "0" ahead of its
      // "1".
      int n = 900;
      for (const auto &[index, dest, user] : items) {
         std::string el = "val/vaze/mruDest/item/#" + std::to_string(n++) + "/";
         changes.push_back({el + "present", "1"});
         changes.push_back({el + "index", std::to_string(index)});
         changes.push_back({el + "destString", dest});
         changes.push_back({el + "user", user});
      }
      // Removals and additions go in one request, so the old and the new list are not seen mixed.
      // Returning only when the states are idle lets the caller act on the stored list.
      ASSERT_NE("", PostStateRequest("/user/prefState/", changes));
      ASSERT_TRUE(WaitStatesIdle());
   }
};

TEST_F(PrefsTest, FreshProfileReadsTheDefaults)
{
   cui::Prefs &p = prefs();
   // The getters are wrapped in functions so that one loop can check them all and name the flag
   // that fails.
   const struct {
      const char *name;
      std::function<bool()> get;
      bool expected;
   } flags[] = {
      {"autoFitWindowToGuest", [&] { return p.GetAutoFitWindowToGuest(); }, true},
      {"autoFitGuestToWindow", [&] { return p.GetAutoFitGuestToWindow(); }, false},
      {"saveOpenedObjs", [&] { return p.GetSaveOpenedObjs(); }, true},
      {"saveDest", [&] { return p.GetSaveDest(); }, true},
      {"saveDestUser", [&] { return p.GetSaveDestUser(); }, true},
      {"grabOnMouseClick", [&] { return p.GetGrabOnMouseClick(); }, true},
      {"grabOnKeyPress", [&] { return p.GetGrabOnKeyPress(); }, false},
      {"grabOnMouseEnter", [&] { return p.GetGrabOnMouseEnter(); }, true},
      {"ungrabOnMouseLeave", [&] { return p.GetUngrabOnMouseLeave(); }, true},
      {"hideCursorOnUngrab", [&] { return p.GetHideCursorOnUngrab(); }, true},
      {"enableCopyPaste", [&] { return p.GetEnableCopyPaste(); }, true},
      {"connectionType", [&] { return p.GetConnectionType(); }, false},
      {"kvm", [&] { return p.GetKvm(); }, false},
      {"navBar", [&] { return p.GetShowNavBar(); }, true},
      {"statusBar", [&] { return p.GetShowStatusBar(); }, true},
      {"tabs", [&] { return p.GetShowTabs(); }, true},
      {"allowScreenCapture", [&] { return p.GetAllowScreenCapture(); }, true},
      {"allowMovieCapture", [&] { return p.GetAllowMovieCapture(); }, false},
      {"productMode", [&] { return p.GetProductMode(); }, false},
      {"someHintsDisabled", [&] { return p.GetSomeHintsDisabled(); }, false},
   };
   for (const auto &f : flags) {
      EXPECT_EQ(f.expected, f.get()) << f.name;
   }
   // The settings that are not plain flags are checked one by one.
   EXPECT_EQ(cui::Prefs::FitHostToGuest, p.GetAutoFitFullScreen());
   EXPECT_EQ(200u, p.GetNavBarWidth());
   EXPECT_EQ(400u, p.GetKvmMenuDelay());
   EXPECT_EQ("", p.GetWebBrowser());
   cui::Prefs::Hotkey hotkey = p.GetHotkey();
   EXPECT_EQ(cui::Prefs::HotkeyDown, hotkey.ctrl);
   EXPECT_EQ(cui::Prefs::HotkeyDown, hotkey.alt);
   EXPECT_EQ(cui::Prefs::HotkeyUp, hotkey.shift);
   // Only keys that must be down are named, so Shift, which is up, does not appear.
   EXPECT_EQ("Ctrl+Alt", p.GetHotkeyText());
   EXPECT_TRUE(p.GetMruDestinations().empty());
}

TEST_F(PrefsTest, SettersRequestTheValueWhichLandsInTheFile)
{
   cui::Prefs &p = prefs();
   cuitest::CmdRecorder rec(appCtx());
   typedef cui::Prefs P;

   // `set` makes the change, `applied` tells when the getter shows it, and `request` lists the
   // changes the request must carry. A null `fileLine` means that the file is not checked for that
   // setter.
   const struct {
      std::function<void()> set;
      std::function<bool()> applied;
      vmhstest::Args request;
      const char *fileLine;
   } cases[] = {
      {[&] { p.SetAutoFitWindowToGuest(false); }, [&] { return !p.GetAutoFitWindowToGuest(); },
       {{"val/vaze/autoFitWindowToGuest", "0"}}, "pref.autoFit = \"FALSE\""},
      {[&] { p.SetAutoFitGuestToWindow(true); }, [&] { return p.GetAutoFitGuestToWindow(); },
       {{"val/vaze/autoFitGuestToWindow", "1"}}, "pref.autoFitGuestToWindow = \"TRUE\""},
      {[&] { p.SetAutoFitFullScreen(P::FitNone); },
       [&] { return p.GetAutoFitFullScreen() == P::FitNone; },
       {{"val/vaze/autoFitFullScreen", "none"}}, "pref.autoFitFullScreen = \"none\""},
      {[&] { p.SetSaveOpenedObjs(false); }, [&] { return !p.GetSaveOpenedObjs(); },
       {{"val/vaze/saveOpenedObjs", "0"}}, nullptr},
      {[&] { p.SetSaveDest(false); }, [&] { return !p.GetSaveDest(); },
       {{"val/vaze/saveDest", "0"}}, nullptr},
      {[&] { p.SetSaveDestUser(false); }, [&] { return !p.GetSaveDestUser(); },
       {{"val/vaze/saveDestUser", "0"}}, nullptr},
      {[&] { p.SetGrabOnMouseClick(false); }, [&] { return !p.GetGrabOnMouseClick(); },
       {{"val/duz/grabOnMouseClick", "0"}}, nullptr},
      {[&] { p.SetGrabOnKeyPress(true); }, [&] { return p.GetGrabOnKeyPress(); },
       {{"val/duz/grabOnKeyPress", "1"}}, nullptr},
      {[&] { p.SetGrabOnMouseEnter(false); }, [&] { return !p.GetGrabOnMouseEnter(); },
       {{"val/duz/grabOnMouseEnter", "0"}}, nullptr},
      {[&] { p.SetUngrabOnMouseLeave(false); }, [&] { return !p.GetUngrabOnMouseLeave(); },
       {{"val/duz/ungrabOnMouseLeave", "0"}}, nullptr},
      {[&] { p.SetHideCursorOnUngrab(false); }, [&] { return !p.GetHideCursorOnUngrab(); },
       {{"val/duz/hideCursorOnUngrab", "0"}}, nullptr},
      {[&] { p.SetEnableCopyPaste(false); }, [&] { return !p.GetEnableCopyPaste(); },
       {{"val/duz/enableCopyPaste", "0"}}, nullptr},
      /* The three keys of the hot key travel in one element. */
      {[&] { p.SetHotkey({P::HotkeyUp, P::HotkeyUnused, P::HotkeyDown}); },
       [&] { return p.GetHotkey().alt == P::HotkeyUnused; },
       {{"val/duz/hotkey/alt", "unused"}, {"val/duz/hotkey/ctrl", "up"},
        {"val/duz/hotkey/shift", "down"}},
       "pref.hotkey.alt = \"default\""},
      {[&] { p.SetConnectionType(true); }, [&] { return p.GetConnectionType(); },
       {{"val/vaze/cnxType", "remote"}}, "pref.cnxType = \"remote\""},
      {[&] { p.SetKvm(true); }, [&] { return p.GetKvm(); }, {{"val/vaze/kvm", "1"}},
       "pref.kvm = \"TRUE\""},
      {[&] { p.SetShowNavBar(false); }, [&] { return !p.GetShowNavBar(); },
       {{"val/vaze/view/navBar", "0"}}, nullptr},
      {[&] { p.SetNavBarWidth(321); }, [&] { return p.GetNavBarWidth() == 321; },
       {{"val/vaze/view/navBar/width", "321"}}, "pref.view.navBar.width = \"321\""},
   };
   // Raised at the head of each round, so in the checks below it is the number of setters called
   // so far. The recorder keeps the requests of all rounds, so the two counts must agree.
   size_t n = 0;
   for (const auto &c : cases) {
      SCOPED_TRACE(n++);
      // Inputs are recorded as differences from the baseline. Taking it anew each round leaves
      // only this setter's change; otherwise the values set in earlier rounds would be listed too.
      rec.Baseline("/user/prefState/");
      c.set();
      // It also proves that the new value differs from the present one. If they were equal, the
      // wait below would end at once and show nothing.
      EXPECT_FALSE(c.applied()) << "committed before the request was served";
      ASSERT_TRUE(RunUntil(c.applied));
      // The next setter must not meet this request while it is pending, as it would then have to
      // issue its value again, and the rounds could no longer be told apart.
      ASSERT_TRUE(WaitStatesIdle());
      ASSERT_EQ(n, rec.recorded.size()) << "one request per setter";
      EXPECT_EQ((cuitest::Recorded{"req", "/user/prefState/", "", c.request}),
                rec.recorded.back());
   }

   /* Every value together, read back from the file. */
   std::string file = ReadFile(PrefsFile());
   // The file is read once, after the last setter, so a later request that dropped an earlier
   // value would show here.
   for (const auto &c : cases) {
      if (c.fileLine != nullptr) {
         EXPECT_NE(std::string::npos, file.find(c.fileLine)) << c.fileLine << "\n" << file;
      }
   }
   cui::Prefs::Hotkey hotkey = p.GetHotkey();
   EXPECT_EQ(cui::Prefs::HotkeyUp, hotkey.ctrl);
   EXPECT_EQ(cui::Prefs::HotkeyDown, hotkey.shift);
   // Control is up and Alt is unused, and neither is named in the text; only Shift is down.
   EXPECT_EQ("Shift", p.GetHotkeyText());
   EXPECT_FALSE(p.GetAutoFitWindowToGuest());   // not undone by later requests
   EXPECT_TRUE(p.GetKvm());

   /* The direct setters hold their value at once, without a request. */
   p.SetShowTabs(false);
   EXPECT_FALSE(p.GetShowTabs());
   p.SetShowStatusBar(false);
   EXPECT_FALSE(p.GetShowStatusBar());
   p.InitProductMode(1);
   EXPECT_TRUE(p.GetProductMode());
   p.InitProductMode(0);
   EXPECT_FALSE(p.GetProductMode());
   // The count has not moved since the loop, so the direct setters posted nothing.
   EXPECT_EQ(n, rec.recorded.size());

   /* Values outside an enumeration are the caller's error, not a stop. */
   EXPECT_THROW(p.SetAutoFitFullScreen((cui::Prefs::FullScreenFit)7), cui::Error);
   // 0 and 1 are the only modes tried above that are taken; 2 is refused with an exception.
   EXPECT_THROW(p.InitProductMode(2), cui::Error);
   EXPECT_THROW(cui::Prefs::HotkeyStateFromString("sideways"), cui::Error);
}

TEST_F(PrefsTest, ASetterMeetingAPendingRequestIssuesItsValueAgain)
{
   cuitest::CmdRecorder rec(appCtx());
   rec.Baseline("/user/prefState/");
   /* The test's own request holds "new" before the loop has run. */
   ASSERT_NE("", PostStateRequest("/user/prefState/",
                                  {{"val/vaze/view/navBar/width", "250"}}));
   // A filled "new" means that the slot for requests is taken, which is the condition SetKvm() has
   // to meet for this test to mean anything.
   ASSERT_NE("", Get("/user/prefState/new"));
   prefs().SetKvm(true);
   ASSERT_TRUE(RunUntil([&] { return prefs().GetKvm(); }));
   EXPECT_EQ(250u, prefs().GetNavBarWidth());
   ASSERT_TRUE(WaitStatesIdle());
   /* Posted once, after the other request, on the values it left. */
   ASSERT_EQ(2u, rec.recorded.size());
   EXPECT_EQ((vmhstest::Args{{"val/vaze/view/navBar/width", "250"}}), rec.recorded[0].inputs);
   // The baseline was taken before both requests, so the second one lists the width as well. That
   // 250 shows it was built on the values the first had left, not on those from before.
   EXPECT_EQ((vmhstest::Args{{"val/vaze/kvm", "1"}, {"val/vaze/view/navBar/width", "250"}}),
             rec.recorded[1].inputs);
   EXPECT_NE(std::string::npos, ReadFile(PrefsFile()).find("pref.kvm = \"TRUE\""));
}

TEST_F(PrefsTest, SignalsFollowAnotherClientsRequest)
{
   int width = 0, hotkey = 0, kvm = 0, tabs = 0;
   prefs().navBarWidthChanged.connect([&] { width++; });
   prefs().hotkeyChanged.connect([&] { hotkey++; });
   prefs().kvmChanged.connect([&] { kvm++; });
   prefs().tabsChanged.connect([&] { tabs++; });
   ASSERT_NE("", PostStateRequest("/user/prefState/", {{"val/vaze/view/navBar/width", "180"},
                                                       {"val/duz/hotkey/shift", "down"}}));
   // Waits for at least one call of each rather than an exact count, as the test does not fix how
   // often a signal fires for one request.
   ASSERT_TRUE(RunUntil([&] { return width > 0 && hotkey > 0; }));
   EXPECT_EQ(180u, prefs().GetNavBarWidth());
   EXPECT_EQ("Shift+Ctrl+Alt", prefs().GetHotkeyText());
   // The loop has run by now, so a signal for a value the request did not touch would have been
   // counted.
   EXPECT_EQ(0, kvm);
   // A direct setter posts no request, yet its change must reach the listeners too once the loop
   // runs.
   prefs().SetShowTabs(false);
   EXPECT_TRUE(RunUntil([&] { return tabs > 0; }));
}

TEST_F(PrefsTest, RecentDestinations)
{
   using Items = std::vector<std::tuple<int, std::string, std::string>>;
   // Each case stores a list, acts on it and compares the whole result. The length follows the
   // highest index: indexes 0 and 5 read as six records, four of them empty. With a maximum of 6
   // that list is full, so adding N reuses the record at 5 for the front and moves A to 1, which
   // leaves just two records.
   const struct {
      const char *name;
      Items stored;
      int maxItems;
      std::function<void(cui::Prefs &)> act;
      Mru expected;
   } cases[] = {
      {"a pair in the list moves to the front", {{0, "B", "v"}, {1, "A", "u"}, {2, "C", ""}}, 8,
       [](cui::Prefs &p) { p.AddMruDestination("A", "u"); },
       {{"A", "u"}, {"B", "v"}, {"C", ""}}},
      {"the user must match too", {{0, "A", "u"}}, 8,
       [](cui::Prefs &p) { p.AddMruDestination("A", ""); }, {{"A", ""}, {"A", "u"}}},
      {"the front pair stays", {{0, "A", "u"}, {1, "B", "v"}}, 8,
       [](cui::Prefs &p) { p.AddMruDestination("A", "u"); }, {{"A", "u"}, {"B", "v"}}},
      {"letter case differs", {{0, "a", "u"}}, 8,
       [](cui::Prefs &p) { p.AddMruDestination("A", "u"); }, {{"A", "u"}, {"a", "u"}}},
      {"a full list reuses the last",
       {{0, "h0", ""}, {1, "h1", ""}, {2, "h2", ""}, {3, "h3", ""}}, 4,
       [](cui::Prefs &p) { p.AddMruDestination("new", "u"); },
       {{"new", "u"}, {"h0", ""}, {"h1", ""}, {"h2", ""}}},
      {"a gap leaves empty records", {{0, "A", "u"}, {5, "F", "w"}}, 8,
       [](cui::Prefs &) {}, {{"A", "u"}, {"", ""}, {"", ""}, {"", ""}, {"", ""}, {"F", "w"}}},
      {"a gap counts against the maximum", {{0, "A", "u"}, {5, "F", "w"}}, 6,
       [](cui::Prefs &p) { p.AddMruDestination("N", ""); },
       {{"N", ""}, {"A", "u"}}},
      {"clear, then add", {{0, "A", "u"}, {1, "B", "v"}}, 8,
       [](cui::Prefs &p) { p.ClearMruDestinations(); }, {}},
      {"clear users", {{0, "A", "u"}, {1, "B", "v"}}, 8,
       [](cui::Prefs &p) { p.ClearMruDestinationUsers(); }, {{"A", ""}, {"B", ""}}},
      {"a maximum of 0 with an empty list adds nothing", {}, 0,
       [](cui::Prefs &p) { p.AddMruDestination("A", "u"); }, {}},
   };
   // Lives through all cases, as the line about the destination that was not remembered is looked
   // for only after the loop.
   LogLines log;
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      StoreMru(c.stored, c.maxItems);
      c.act(prefs());
      // The change is made by a request, so the list is compared only after that has been served.
      ASSERT_TRUE(WaitStatesIdle());
      EXPECT_EQ(c.expected, List());
   }
   EXPECT_NE(std::string::npos, log.Text().find("not remembering destination A")) << log.Text();

   /* An index no list may reach, however it got into the tree. */
   StoreMru({{0, "A", "u"}});
   // Written straight into the tree, past the requests. Since a gap is filled with empty records,
   // index 300 would stretch the list to 301 entries; the record is skipped and logged instead.
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/user/prefState/val/vaze/mruDest/item/#999/present", "1"));
   ASSERT_EQ(VMDB_S_OK, Vmdb_Set(ctx, "/user/prefState/val/vaze/mruDest/item/#999/index", "300"));
   EXPECT_EQ((Mru{{"A", "u"}}), List());
   EXPECT_NE(std::string::npos, log.Text().find("with index 300 (limit 8)")) << log.Text();
   /* After a clear the next addition starts again at the front. */
   StoreMru({{0, "B", "v"}});
   prefs().ClearMruDestinations();
   // The addition has to start from the emptied list, so the clearing must be finished first. B
   // must not come back behind A.
   ASSERT_TRUE(WaitStatesIdle());
   prefs().AddMruDestination("A", "u");
   ASSERT_TRUE(WaitStatesIdle());
   EXPECT_EQ((Mru{{"A", "u"}}), List());
}

TEST_F(PrefsTest, HintSettings)
{
   int changed = 0;
   prefs().hintsChanged.connect([&] { changed++; });
   // One hint is enabled and two are disabled, so enabling them all has more than one record to
   // change.
   ASSERT_NE("", PostStateRequest("/user/hintsState/",
                                  {{"val/hint/#1/id", "vaze.poweroff"}, {"val/hint/#1/enabled", "1"},
                                   {"val/hint/#2/id", "vaze.reset"}, {"val/hint/#2/enabled", "0"},
                                   {"val/hint/#3/id", "vaze.deleteSnapshot"},
                                   {"val/hint/#3/enabled", "0"}}));
   ASSERT_TRUE(WaitStatesIdle());
   ASSERT_TRUE(RunUntil([&] { return prefs().GetSomeHintsDisabled(); }));
   // The request above may already have raised the signal, so the count starts afresh and the
   // direct call accounts for exactly one.
   changed = 0;
   prefs().OnHintsChanged();
   EXPECT_TRUE(prefs().GetSomeHintsDisabled());
   EXPECT_EQ(1, changed);

   // Hiding all hints is a setting of its own, turned on here to show that enabling the single
   // hints does not reset it.
   prefs().SetShowEnabledHints(false);
   ASSERT_TRUE(RunUntil([&] { return !prefs().GetShowEnabledHints(); }));

   changed = 0;
   prefs().EnableAllHints();
   ASSERT_TRUE(RunUntil([&] { return !prefs().GetSomeHintsDisabled(); }));
   EXPECT_GE(changed, 1);
   ASSERT_TRUE(WaitStatesIdle());
   EXPECT_EQ("1", Get("/user/hintsState/val/hint/#2/enabled"));
   EXPECT_FALSE(prefs().GetShowEnabledHints()) << "hideAll is left alone";
   // Hints are enabled by changing their records; none is added or removed.
   EXPECT_EQ(3u, vmhstest::Elements(ctx, "/user/hintsState/val/hint/").size());

   /* Nothing disabled any more (a late retry): no request, no stop. */
   int requests = 0;
   // A request starts by filling "new", so a callback there notices an attempt to post one. It is
   // registered only after the earlier requests have ended, so that they are not counted.
   appCtx()["/user/hintsState/new"].RegisterCallback([&] { requests++; }, false);
   prefs().EnableAllHints();
   Drain();
   EXPECT_EQ(0, requests);
}

} // namespace

