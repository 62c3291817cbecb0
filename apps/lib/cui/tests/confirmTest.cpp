/*
 * Suppressible confirmations over the hint state that the console's own
 * host services serve from the user's preferences file.
 */

#include <fstream>
#include <string>

#include "cmdRecorder.h"
#include "cui/confirm.h"
#include "cuiHarness.h"
#include "recordingDlgMgr.h"

namespace {

// Runs confirmations against a recording dialog manager, so a test answers by pressing or closing
// a recorded dialog and reads the outcome from counters that signal handlers raise. The hint state
// comes from a preferences file that BeforeStart seeds with one hint, vaze.reset, leaving
// vaze.poweroff missing on purpose. A hint write ends later than the button press, so tests that
// expect one wait for the destroyed count before they check the hint elements and the file.
class ConfirmTest : public cuitest::ConsoleTest {
protected:
   cuitest::RecordingDlgMgr dlgs;
   int first = 0, second = 0, destroyed = 0, requests = 0;

   void BeforeStart() override
   {
      std::ofstream(PrefsFile()) << "hints.hideAll = \"FALSE\"\n"
                                 << "hint.vaze.reset = \"TRUE\"\n";
   }

   void SetUp() override
   {
      ConsoleTest::SetUp();
      // The node also changes when it is emptied, so the test for a non-empty value keeps one
      // request from counting twice.
      appCtx()["/user/hintsState/new"].RegisterCallback(
         [&] { if (!Get("/user/hintsState/new").empty()) requests++; }, false);
   }

   /* A confirmation with its signals counted, run at once. */
   cui::Confirm *Run(const std::string &hintKey)
   {
      // Signals are connected before Run because a hidden confirmation answers inside Run. By then
      // it may also have signalled its destruction, so use the returned pointer only while its
      // dialog is open.
      cui::Confirm *c = new cui::Confirm(hintKey, &dlgs, "Power off alice's machine?",
                                         cui::YesNoChoices, 0);
      c->firstChoiceSignal.connect([&] { first++; });
      c->secondChoiceSignal.connect([&] { second++; });
      c->destroyedSignal.connect([&] { destroyed++; });
      c->Run();
      return c;
   }

   /* The hint element with `id`, or "". */
   std::string Hint(const std::string &id)
   {
      for (const std::string &e : vmhstest::Elements(ctx, "/user/hintsState/val/hint/")) {
         // Elements may come back without the leading slash that Get needs. Callers append a node
         // name directly to the result.
         std::string el = e[0] == '/' ? e : "/" + e;
         if (Get(el + "id") == id) {
            return el;
         }
      }
      return "";
   }
};

TEST_F(ConfirmTest, AMissingHintAsksAndTheTickedFirstChoiceHidesIt)
{
   cuitest::CmdRecorder rec(appCtx());
   rec.Baseline("/user/hintsState/");
   Run("vaze.poweroff");
   ASSERT_EQ(1u, dlgs.created.size());
   const cuitest::Created &asked = dlgs.created[0];
   EXPECT_EQ("squestion", asked.kind);
   EXPECT_EQ("Power off alice's machine?", asked.text);
   EXPECT_EQ((std::vector<std::string>{"Yes", "No"}), asked.choices);
   EXPECT_EQ(1, asked.cancelIndex);
   EXPECT_EQ(0, asked.defaultIndex);
   EXPECT_EQ("", asked.title);

   // Index 0 is "Yes" and true ticks the box; 2 is the disposition that leaves deleting the dialog
   // to the toolkit.
   EXPECT_EQ(2, dlgs.Press(dlgs.Last(), 0, true));
   EXPECT_EQ(1, first);
   EXPECT_EQ(0, second);
   EXPECT_EQ(0, dlgs.created[0].dlg ? 1 : 0) << "the toolkit deleted the dialog";
   ASSERT_TRUE(RunUntil([&] { return destroyed == 1; })) << "held until the request ended";
   ASSERT_TRUE(WaitStatesIdle());
   EXPECT_EQ(1, requests);
   /* One request creating the element: its id, and enabled false. */
   ASSERT_EQ(1u, rec.recorded.size());
   const vmhstest::Args &in = rec.recorded[0].inputs;
   ASSERT_EQ(2u, in.size()) << rec.recorded[0];
   // The new element's name is not known beforehand, so the inputs are compared with each other:
   // "X/enabled" cut at its last slash gives "X", and the second input must be "X/id".
   EXPECT_EQ("/enabled", in[0].first.substr(in[0].first.rfind('/')));
   EXPECT_EQ("0", in[0].second);
   EXPECT_EQ(in[0].first.substr(0, in[0].first.rfind('/')) + "/id", in[1].first);
   EXPECT_EQ("vaze.poweroff", in[1].second);
   std::string hint = Hint("vaze.poweroff");
   ASSERT_NE("", hint);
   EXPECT_EQ("0", Get(hint + "enabled"));
   EXPECT_NE(std::string::npos, ReadFile(PrefsFile()).find("hint.vaze.poweroff = \"FALSE\""))
      << ReadFile(PrefsFile());
   EXPECT_EQ(1u, dlgs.created.size()) << "no error shown";

   /* From now on it answers itself. */
   Run("vaze.poweroff");
   // No wait is needed here: the hidden hint takes the first choice, raising the count from 1 to 2
   // before Run returns, with no second dialog.
   EXPECT_EQ(2, first);
   EXPECT_EQ(1u, dlgs.created.size());
   EXPECT_EQ(2, destroyed);
}

TEST_F(ConfirmTest, AnExistingHintIsDisabledInPlace)
{
   std::string hint = Hint("vaze.reset");
   ASSERT_NE("", hint);
   Run("vaze.reset");
   dlgs.Press(dlgs.Last(), 0, true);
   ASSERT_TRUE(RunUntil([&] { return destroyed == 1; }));
   ASSERT_TRUE(WaitStatesIdle());
   EXPECT_EQ("0", Get(Hint("vaze.reset") + "enabled"));
   // Still one element, so the write changed the seeded hint and did not add a second with the
   // same id.
   EXPECT_EQ(1u, vmhstest::Elements(ctx, "/user/hintsState/val/hint/").size());
   EXPECT_NE(std::string::npos, ReadFile(PrefsFile()).find("hint.vaze.reset = \"FALSE\""));
}

TEST_F(ConfirmTest, DecliningOrNotTickingWritesNothing)
{
   const std::string before = ReadFile(PrefsFile());
   Run("vaze.poweroff");
   dlgs.Press(dlgs.Last(), 1, true);   // box ticked, second choice
   Run("vaze.poweroff");
   dlgs.Press(dlgs.Last(), 0, false);  // first choice, box not ticked
   // Nothing is expected to change, which leaves RunUntil no condition to wait for, so the test
   // drains before checking.
   Drain();
   EXPECT_EQ(1, first);
   EXPECT_EQ(1, second);
   EXPECT_EQ(2, destroyed);
   EXPECT_EQ(0, requests);
   EXPECT_EQ("", Hint("vaze.poweroff"));
   EXPECT_EQ(before, ReadFile(PrefsFile()));
}

TEST_F(ConfirmTest, ClosedOrWithdrawnDialogsDeclineOnce)
{
   Run("vaze.poweroff");
   dlgs.Close(dlgs.Last());
   EXPECT_EQ(0, first);
   EXPECT_EQ(1, second);
   EXPECT_EQ(1, destroyed);

   cui::Confirm *withdrawn = Run("");
   // An empty hint key gives the plain "question" kind, where a keyed confirmation gives
   // "squestion".
   EXPECT_EQ("question", dlgs.created.back().kind);
   withdrawn->DeleteDialog();
   EXPECT_EQ(2, second);
   EXPECT_EQ(2, destroyed);
   EXPECT_EQ(nullptr, dlgs.Last());

   /* Without a dialog there is nothing to withdraw. */
   cui::Confirm idle("vaze.reset", &dlgs, "Reset?", cui::OkCancelChoices, -1);
   idle.IncRef();   // kept by the test, never run
   idle.DeleteDialog();
   EXPECT_EQ(2, second);
   EXPECT_EQ(0, requests);
}

TEST_F(ConfirmTest, HideAllAnswersHintedConfirmationsAtOnce)
{
   prefs().SetShowEnabledHints(false);
   // The preference is written asynchronously; running the confirmation before it reads back could
   // still show a dialog.
   ASSERT_TRUE(RunUntil([&] { return !prefs().GetShowEnabledHints(); }));
   Run("vaze.deleteSnapshot");
   EXPECT_EQ(1, first);
   EXPECT_EQ(1, destroyed);
   EXPECT_TRUE(dlgs.created.empty());

   /* Without a hint key it still asks. */
   Run("");
   ASSERT_EQ(1u, dlgs.created.size());
   EXPECT_EQ("question", dlgs.created[0].kind);
   dlgs.Press(dlgs.Last(), 1);
   EXPECT_EQ(1, second);
}

TEST_F(ConfirmTest, ARefusedHintWriteShowsTheErrorAndLeavesTheFile)
{
   /* The file turns unreadable after the host services have loaded it. */
   const std::string broken = "hints.hideAll = \"FALSE\"\nthis line is not a setting\n";
   std::ofstream(PrefsFile()) << broken;
   Run("vaze.poweroff");
   dlgs.Press(dlgs.Last(), 0, true);
   // The answer is given before the write's outcome is known, so a refused write does not take it
   // back.
   EXPECT_EQ(1, first);
   ASSERT_TRUE(RunUntil([&] { return destroyed == 1; }));
   // The question is created[0] and the error created[1]; the error is already there when the
   // confirmation signals its destruction.
   ASSERT_EQ(2u, dlgs.created.size());
   const cuitest::Created &error = dlgs.created[1];
   EXPECT_EQ("error", error.kind);
   EXPECT_EQ(0u, error.text.find("Unable to suppress future displays of the dialog: "))
      << error.text;
   // Longer than the prefix alone, so a reason follows it.
   EXPECT_GT(error.text.size(), strlen("Unable to suppress future displays of the dialog: "));
   EXPECT_EQ("", error.title);
   EXPECT_EQ(broken, ReadFile(PrefsFile()));
   EXPECT_EQ("", Hint("vaze.poweroff"));
}

} // namespace
