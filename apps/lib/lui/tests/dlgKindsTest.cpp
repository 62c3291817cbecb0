/*
 * dlgKindsTest.cpp --
 *
 *    The dialogs the model asks for, on a real display: questions with
 *    their button places, focus and cancel; the hint and the tip of the
 *    day; the password prompt; the progress bar.
 */
#include <gtkmm/progressbar.h>

#include "dlgFixture.h"
#include "lui/dlgHint.h"
#include "lui/dlgPassword.h"
#include "lui/dlgProgress.h"
#include "lui/dlgQuestion.h"
#include "lui/dlgSQuestion.h"
#include "lui/dlgTip.h"

namespace {

using dlgtest::DlgTest;

// Runs each kind of dialog through the owner window and checks its title, button places, focus,
// answers and size. A test creates a dialog by the model's interface, casts it to the widget class
// to look inside, and connects an Answers recorder before it presses anything. What the user chose
// or typed is read inside the answer slot, because the getters may be called only there. Keys are
// awaited through the display, while direct clicks and Answer calls take effect before they
// return.
class DlgKindsTest : public DlgTest
{
protected:
   /* A question over the shown owner, answering into `answers`. */
   lui::DlgQuestion *ShowQuestion(const std::string &text, const std::vector<std::string> &choices,
                                  int cancel, int def, dlgtest::Answers &answers)
   {
      // Uses EXPECT and not ASSERT, because googletest's fatal checks can stand only in functions
      // that return void.
      EXPECT_TRUE(guitest::ShowAndSettle(*owner));
      cui::DlgQuestion *q = owner->CreateQuestion(text, choices, cancel, def, "");
      // Makes the recorder read GetChoice during the answer, so the choice outlasts it; until then
      // answers.choice holds -2, which is no valid index.
      answers.ConnectChoice(q);
      auto *dlg = dynamic_cast<lui::DlgQuestion *>(q);
      EXPECT_TRUE(WaitShown(*dlg));
      return dlg;
   }
};

std::vector<Glib::ustring>
Labels(const std::vector<Gtk::Widget *> &buttons)
{
   std::vector<Glib::ustring> labels;
   for (Gtk::Widget *b : buttons) {
      labels.push_back(DlgTest::ButtonLabel(b));
   }
   return labels;
}

TEST_F(DlgKindsTest, YesNoQuestionStandsNoThenYesAndEscapeAnswersCancel)
{
   dlgtest::Answers answers;
   // The numbers are indexes into the choices: 1 makes No the cancel button and 0 makes Yes the
   // default.
   lui::DlgQuestion *dlg = ShowQuestion("Power off the machine?", {"Yes", "No"}, 1, 0, answers);

   EXPECT_EQ(dlg->get_title(), "Question");
   std::vector<Gtk::Widget *> right = BoxButtons(dlg->GetRightBox());
   // The cancel choice moves to the left of the default, so the order on screen is the reverse of
   // the list. The underscores are the mnemonics the dialog added.
   EXPECT_EQ(Labels(right), std::vector<Glib::ustring>({"_No", "_Yes"}));
   EXPECT_TRUE(BoxButtons(dlg->GetLeftBox()).empty());
   EXPECT_TRUE(right.back()->has_default());
   EXPECT_EQ(dlg->get_focus(), right.back());

   ASSERT_TRUE(PressKeyIn(*dlg, XK_Escape));
   ASSERT_TRUE(guitest::RunUntil([&]() { return answers.count == 1; }));
   EXPECT_EQ(answers.choice, 1);
}

TEST_F(DlgKindsTest, WithoutCancelEscapeDoesNothingAndWithoutDefaultTheFirstButtonHasFocus)
{
   dlgtest::Answers answers;
   lui::DlgQuestion *dlg = ShowQuestion("Keep the snapshot?", {"Yes", "No"}, -1, -1, answers);

   std::vector<Gtk::Widget *> right = BoxButtons(dlg->GetRightBox());
   // With -1 for cancel nothing moves, and the buttons keep the order of the list.
   EXPECT_EQ(Labels(right), std::vector<Glib::ustring>({"_Yes", "_No"}));
   EXPECT_EQ(dlg->get_focus(), right.front());
   for (Gtk::Widget *b : right) {
      EXPECT_FALSE(b->has_default());
   }
   ASSERT_TRUE(PressKeyIn(*dlg, XK_Escape));
   // PressKeyIn has settled the display by now, so a count of 0 means that the key was handled
   // without an answer.
   EXPECT_EQ(answers.count, 0);
   EXPECT_TRUE(dlg->get_visible());
}

TEST_F(DlgKindsTest, HelpStandsLeftAndAnswersItsIndex)
{
   dlgtest::Answers answers;
   lui::DlgQuestion *dlg = ShowQuestion("Open the manual?", {"OK", "Help"}, 0, 0, answers);
   std::vector<Gtk::Widget *> left = BoxButtons(dlg->GetLeftBox());
   ASSERT_EQ(Labels(left), std::vector<Glib::ustring>({"_Help"}));
   // The button is pressed by a direct call, so the count can be checked without waiting.
   static_cast<Gtk::Button *>(left.front())->clicked();
   EXPECT_EQ(answers.count, 1);
   // The answer is the place in the list of choices, not in the box: Help is the first button on
   // the left but still answers 1.
   EXPECT_EQ(answers.choice, 1);
}

TEST_F(DlgKindsTest, HintBoxIsUntickedAndReadDuringTheAnswer)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   cui::DlgHint *h = owner->CreateHint("Install the guest tools for a better mouse.", "");
   auto *dlg = dynamic_cast<lui::DlgHint *>(h);
   // Both start opposite to what is expected, so a slot that never ran would fail the checks
   // below.
   bool suppressed = true, active = false;
   dlgtest::Answers answers;
   answers.read = [&]() {
      active = h->IsActive();
      suppressed = h->IsSuppressed();
   };
   answers.Connect(h);
   ASSERT_TRUE(WaitShown(*dlg));
   EXPECT_EQ(dlg->get_title(), "Hint");
   EXPECT_FALSE(dlg->GetSuppressBox().get_active());
   EXPECT_FALSE(h->IsActive());
   ASSERT_TRUE(PressKeyIn(*dlg, XK_Return));
   ASSERT_TRUE(guitest::RunUntil([&]() { return answers.count == 1; }));
   EXPECT_TRUE(active);
   EXPECT_FALSE(suppressed);
}

TEST_F(DlgKindsTest, TipGrowsOnlyTheDimensionTooSmallAndNextTipKeepsOneWindow)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   // Close is both cancel and default at index 0, so it stands rightmost and Next Tip, index 1,
   // comes first in the box.
   cui::DlgTip *t = owner->CreateTip("Tip one.", {"Close", "Next Tip"}, 0, 0);
   auto *dlg = dynamic_cast<lui::DlgTip *>(t);
   ASSERT_TRUE(WaitShown(*dlg));
   EXPECT_EQ(dlg->get_title(), "Tip of the Day");
   EXPECT_EQ(dlg->GetSuppressBox().get_label(), "Show tips at startup");
   std::vector<Gtk::Widget *> right = BoxButtons(dlg->GetRightBox());
   EXPECT_EQ(Labels(right), std::vector<Glib::ustring>({"_Next Tip", "_Close"}));

   // Wider than any tip here needs, and low: a long tip grows the height only.
   const int wide = 800;
   dlg->resize(wide, 100);
   // A resize takes effect only after a round trip to the display, so the width is polled until it
   // arrives.
   ASSERT_TRUE(guitest::RunUntil([&]() {
      guitest::Settle();
      return dlg->get_width() == wide;
   }));
   const int low = dlg->get_height();
   std::string longTip;
   for (int i = 0; i < 12; i++) {
      longTip += "You can take a snapshot of a machine on host1 before you change it.\n";
   }
   int neededWidth, neededHeight;
   t->SetText(longTip);
   // Asks for the size the long text needs, so the text has to be set first.
   dlg->ComputeSize(neededWidth, neededHeight);
   // These two are conditions of the test: the long tip must fit the width and exceed the height,
   // or the checks after them would prove nothing.
   ASSERT_LT(neededWidth, wide);
   ASSERT_GT(neededHeight, low);
   ASSERT_TRUE(guitest::RunUntil([&]() {
      guitest::Settle();
      return dlg->get_height() == neededHeight;
   })) << dlg->get_height() << " for " << neededHeight;
   EXPECT_EQ(dlg->get_width(), wide);

   // A short tip never shrinks it; Next Tip keeps the one window.
   int texts = 0;
   dlgtest::Answers answers;
   // KEEP lets the dialog outlive its answers; with the recorder's default, DESTROY, the second
   // click would have no dialog left.
   answers.disposition = cui::Dlg::KEEP;
   answers.read = [&]() {
      if (t->GetChoice() == 1) {
         t->SetText("Tip " + std::to_string(++texts) + ".");
      }
   };
   answers.Connect(t);
   for (int i = 0; i < 3; i++) {
      // The front button is Next Tip. Each click answers 1, and the slot then sets the next text,
      // so three clicks end at "Tip 3."
      static_cast<Gtk::Button *>(right.front())->clicked();
      ASSERT_TRUE(guitest::Settle());
   }
   EXPECT_EQ(answers.count, 3);
   EXPECT_EQ(dlg->GetLabel().get_text(), "Tip 3.");
   EXPECT_EQ(dlg->get_width(), wide);
   EXPECT_EQ(dlg->get_height(), neededHeight);
   // The dialog takes input again after an answer that kept it.
   EXPECT_TRUE(dlg->get_sensitive());
   int tips = 0;
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      // Counts a window only if it is a tip dialog and visible, so a second window opened by Next
      // Tip would make it 2.
      tips += dynamic_cast<lui::DlgTip *>(w) != nullptr && w->get_visible() ? 1 : 0;
   }
   EXPECT_EQ(tips, 1);
}

TEST_F(DlgKindsTest, PasswordEntriesHideTheTextAndComeBackUnchanged)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   cui::DlgPassword *p = owner->CreatePassword("Password for alice on host1:");
   auto *dlg = dynamic_cast<lui::DlgPassword *>(p);
   ASSERT_TRUE(WaitShown(*dlg));
   EXPECT_EQ(dlg->get_title(), "Password");
   Gtk::Entry &first = dlg->GetPasswordEntry(), &second = dlg->GetConfirmationEntry();
   EXPECT_EQ(dlg->get_focus(), &first);
   EXPECT_EQ(first.get_text(), "");
   EXPECT_EQ(second.get_text(), "");

   first.set_text("s3cret");
   // The spaces at both ends show that the text comes back untrimmed.
   second.set_text(" other one ");
   for (Gtk::Entry *e : {&first, &second}) {
      ASSERT_TRUE(guitest::Settle());
      const Glib::ustring laidOut = e->get_layout()->get_text();
      // Builds the expected layout by repeating the invisible character once for each typed one: 6
      // for the first entry and 11 for the second.
      EXPECT_EQ(laidOut, Glib::ustring(e->get_text_length(), e->get_invisible_char()))
         << "only the invisible character is laid out";
      Glib::RefPtr<Gdk::Pixbuf> hidden = guitest::Capture(*e, ArtifactName("hidden"));
      // The same entry is drawn with its text visible for comparison. If the two captures matched,
      // the hidden one would be showing the real glyphs.
      e->set_visibility(true);
      ASSERT_TRUE(guitest::Settle());
      Glib::RefPtr<Gdk::Pixbuf> shown = guitest::Capture(*e, ArtifactName("shown"));
      // Put back before the answer, so the values are read from entries in their usual hidden
      // state.
      e->set_visibility(false);
      ASSERT_TRUE(hidden && shown);
      EXPECT_GE(guitest::InkedBands(hidden), 1) << "something stands for each character";
      EXPECT_FALSE(guitest::ComparePixbufs(hidden, shown, guitest::Tolerance(), nullptr).same)
         << "the typed glyphs are not drawn";
   }

   std::string password, confirmation;
   dlgtest::Answers answers;
   answers.read = [&]() {
      password = p->GetPassword();
      confirmation = p->GetConfirmation();
   };
   answers.Connect(p);
   // Answers without a button press. The slot runs within this call, so both strings are filled
   // when it returns.
   dlg->Answer(0);
   EXPECT_EQ(password, "s3cret");
   EXPECT_EQ(confirmation, " other one ");
}

TEST_F(DlgKindsTest, ProgressBarFollowsThePercentageAndANewTextKeepsTheSize)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   cui::DlgProgress *p = owner->CreateProgress("Copying the disk of the machine.");
   auto *dlg = dynamic_cast<lui::DlgProgress *>(p);
   ASSERT_TRUE(WaitShown(*dlg));
   EXPECT_EQ(dlg->get_title(), "Progress");
   EXPECT_EQ(ButtonLabel(dlg->GetCancelButton()), "_Cancel");

   Gtk::ProgressBar &bar = dlg->GetBar();
   const guitest::Rgb fill = {0xee, 0xee, 0xee};   // the test theme's prelight colour
   struct Case {
      unsigned percent;
      double share;
   } cases[] = {{0, 0.0}, {50, 0.5}, {100, 1.0}};
   for (const Case &c : cases) {
      dlg->SetPercent(c.percent);
      ASSERT_TRUE(guitest::Settle());
      EXPECT_EQ(bar.get_text(), std::to_string(c.percent) + "%");
      Glib::RefPtr<Gdk::Pixbuf> shot =
         guitest::Capture(bar, ArtifactName(std::to_string(c.percent)));
      ASSERT_TRUE(shot);
      // The bar's inside, without its frame.
      const int frame = 3;
      guitest::Rect inside = {frame, frame, shot->get_width() - 2 * frame,
                              shot->get_height() - 2 * frame};
      // The share is only near the percentage, as the bar draws its text over the fill: at 50
      // percent a share from 0.35 to 0.65 passes.
      EXPECT_NEAR(guitest::ShareOfColour(shot, inside, fill, 4), c.share, 0.15) << c.percent;
   }
   // The model's call must have the same effect as the widget's SetPercent: 42 gives the text
   // "42%" and the fraction 0.42.
   p->SetProgress(42);
   EXPECT_EQ(bar.get_text(), "42%");
   EXPECT_DOUBLE_EQ(bar.get_fraction(), 0.42);

   const int width = dlg->get_width(), height = dlg->get_height();
   std::string longer;
   for (int i = 0; i < 20; i++) {
      longer += "Copying the disk of the machine on host2.example to host1. ";
   }
   dlg->SetText(longer);
   ASSERT_TRUE(guitest::Settle());
   // The built text ends in a space and the label shows it without that last character, so the
   // expected string is one shorter.
   EXPECT_EQ(dlg->GetLabel().get_text(), longer.substr(0, longer.size() - 1));
   // A text this long would need more room, yet neither dimension may change.
   EXPECT_EQ(dlg->get_width(), width);
   EXPECT_EQ(dlg->get_height(), height);
}

/* The answer getters are the answer handler's: read at any other time
 * they stop the program. */
TEST_F(DlgKindsTest, AnswersReadOutsideTheAnswerStop)
{
   // In this style googletest starts the test program afresh for each death check, and the child
   // runs this test from its beginning.
   GTEST_FLAG_SET(death_test_style, "threadsafe");   // the child gets a display of its own
   lui::DlgSQuestion question("Power off?", {"Yes", "No"}, 1, 0);
   lui::DlgPassword password("Password for alice:");
   // The pattern is matched against what the child writes to its error output. The source name in
   // it tells which class's getter stopped the program.
   EXPECT_DEATH(question.GetChoice(), "ASSERT .*dlgChoice");
   EXPECT_DEATH(question.IsSuppressed(), "ASSERT .*dlgSuppress");
   EXPECT_DEATH(password.GetPassword(), "ASSERT .*dlgPassword");
}

} // namespace
