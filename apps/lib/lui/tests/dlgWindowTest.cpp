/*
 * dlgWindowTest.cpp --
 *
 *    The dialog window base on a real display: the button row's order and
 *    places, the button table, Escape and other keys, the answer protocol,
 *    and a button that turns sensitive under the pointer.
 */
#include <locale.h>

#include <gtkmm/image.h>
#include <gtkmm/stock.h>

#include "dlgFixture.h"
#include "lui/dlgPassword.h"
#include "lui/dlgProgress.h"
#include "lui/dlgQuestion.h"
#include "lui/vmButtonBox.h"
#include "lui/vmSpacer.h"

namespace {

using dlgtest::DlgTest;
typedef DlgTest DlgWindowTest;

// Builds each question, then checks it twice: by the widgets in the two boxes, and by where the
// buttons are drawn on the screen.
TEST_F(DlgWindowTest, SetButtonsPlacesHelpLeftAndCancelThenDefaultRight)
{
   struct Case {
      const char *what;
      std::vector<Glib::ustring> names;
      // Indexes into names: in the first case 2 is Cancel and 1 is OK; a lone OK is both.
      int cancel, def;
      std::vector<Glib::ustring> left, right;   // labels, left to right
      // The expected row spacing: 10 for the row with three buttons, 0 when OK stands alone.
      int spacing;
   } cases[] = {
      {"help, ok, cancel", {"_Help", "OK", "Cancel"}, 2, 1, {"_Help"}, {"_Cancel", "_OK"}, 10},
      {"ok alone", {"OK"}, 0, 0, {}, {"_OK"}, 0},
   };
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   for (const Case &c : cases) {
      auto *dlg = new lui::DlgQuestion("Power off the machine?", c.names, c.cancel, c.def);
      owner->Manage(dlg);
      ASSERT_TRUE(WaitShown(*dlg)) << c.what;

      std::vector<Gtk::Widget *> left = BoxButtons(dlg->GetLeftBox());
      std::vector<Gtk::Widget *> right = BoxButtons(dlg->GetRightBox());
      std::vector<Glib::ustring> leftLabels, rightLabels;
      for (Gtk::Widget *b : left) {
         leftLabels.push_back(ButtonLabel(b));
      }
      for (Gtk::Widget *b : right) {
         rightLabels.push_back(ButtonLabel(b));
      }
      EXPECT_EQ(leftLabels, c.left) << c.what;
      EXPECT_EQ(rightLabels, c.right) << c.what;
      EXPECT_EQ(dlg->GetButtonRowSpacing(), c.spacing) << c.what;
      // The default button is expected last in the right box, so the right box must not be empty
      // in a case added here.
      Gtk::Widget *def = right.back();
      EXPECT_TRUE(def->has_default()) << c.what;
      EXPECT_EQ(dlg->get_focus(), def) << c.what;

      // On the screen: each button drawn, in that order, at the edges.
      Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*dlg, ArtifactName(c.what));
      ASSERT_TRUE(shot);
      guitest::Rect window = guitest::ScreenRect(*dlg);
      std::vector<Gtk::Widget *> all = left;
      all.insert(all.end(), right.begin(), right.end());
      // Starts at the window's left edge and moves to the end of each button in turn, so a button
      // that overlaps the one before it, or stands out of order, fails.
      int lastRight = window.x;
      for (Gtk::Widget *b : all) {
         guitest::Rect r = guitest::ScreenRect(*b);
         EXPECT_GE(r.x, lastRight) << c.what << ": " << ButtonLabel(b);
         lastRight = r.x + r.width;
         // The shot begins at the dialog's corner while the rectangles are in screen coordinates,
         // so the window's origin is taken off: a button at 300 in a window at 200 is cut out at
         // 100.
         Glib::RefPtr<Gdk::Pixbuf> button = Gdk::Pixbuf::create_subpixbuf(
            shot, r.x - window.x, r.y - window.y, r.width, r.height);
         EXPECT_GE(guitest::InkedBands(button), 1) << c.what << ": " << ButtonLabel(b);
      }
      const int edge = 2 * 10 + 4;   // the row's padding, and the button's frame
      guitest::Rect last = guitest::ScreenRect(*def);
      EXPECT_LE(window.x + window.width - (last.x + last.width), edge) << c.what;
      // With OK alone the left box is empty, and front() on an empty vector is undefined.
      if (!left.empty()) {
         EXPECT_LE(guitest::ScreenRect(*left.front()).x - window.x, edge) << c.what;
      }
      // Each case removes its dialog, so the next one does not open beside it.
      delete dlg;
   }
}

TEST_F(DlgWindowTest, ButtonNamesMeetInAnyCaseWithOrWithoutUnderscores)
{
   // A null locale only asks for the current one. The answer is copied because a later setlocale
   // call may overwrite the buffer it points to.
   const std::string processLocale = setlocale(LC_ALL, nullptr);
   struct Case {
      const char *name;
      bool known;
      const char *stock;
      const char *label;
   } cases[] = {
      {"Next", true, "gtk-go-forward", "_Next"},
      {"_Next", true, "gtk-go-forward", "_Next"},
      {"NEXT", true, "gtk-go-forward", "_Next"},
      {"Next Tip", true, "gtk-go-forward", "_Next Tip"},
      {"ok", true, "gtk-ok", "_OK"},
      {"_Cancel", true, "gtk-cancel", "_Cancel"},
      {"Enter Full Screen", true, "vaze_fullscreen", "Enter _Full Screen"},
      {"Connect", true, "gtk-connect", "C_onnect"},
      {"Frobnicate", false, "", ""},
   };
   for (const Case &c : cases) {
      Gtk::StockID stock;
      Glib::ustring label;
      // The result says whether the name is known. Stock and label are compared for known names
      // alone, so the empty strings in the Frobnicate row are never looked at.
      ASSERT_EQ(lui::Dlg::GetButtonInfo(c.name, stock, label), c.known) << c.name;
      if (c.known) {
         EXPECT_EQ(stock.get_string(), c.stock) << c.name;
         EXPECT_EQ(label, c.label) << c.name;
      }
   }

   // The table looked the stock items up in "C" for this thread alone and
   // left both the thread and the process in their own locales.
   EXPECT_EQ(uselocale((locale_t)0), LC_GLOBAL_LOCALE);
   EXPECT_EQ(setlocale(LC_ALL, nullptr), processLocale);

   // A name the table does not know gives a plain label button.
   lui::DlgQuestion dlg("Which one?", {"Frobnicate", "OK"}, 1, 1);
   // OK is the default and stands rightmost, which leaves Frobnicate at the front of the right
   // box.
   Gtk::Widget *plain = BoxButtons(dlg.GetRightBox()).front();
   EXPECT_EQ(ButtonLabel(plain), "Frobnicate");
   bool hasImage = false;
   // The flag can only turn from false to true, so a single image among the visited widgets is
   // enough to fail the check.
   Forall(plain, [&hasImage](Gtk::Widget *w) {
      hasImage |= dynamic_cast<Gtk::Image *>(w) != nullptr;
   });
   EXPECT_FALSE(hasImage);
}

TEST_F(DlgWindowTest, EscapePressesCancelOnlyWhileItIsSensitive)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   auto *dlg = dynamic_cast<lui::DlgProgress *>(owner->CreateProgress("Copying the disk."));
   dlgtest::Answers answers;
   // The dialog has to outlive its answer here, because the test goes on using it after the key
   // presses.
   answers.disposition = cui::Dlg::KEEP;
   answers.Connect(dlg);
   ASSERT_TRUE(WaitShown(*dlg));

   // The same key is pressed in both states. Waiting for a count of exactly 1 afterwards also
   // shows that the first press was dropped, not kept for later.
   dlg->SetCancellable(false);
   ASSERT_TRUE(PressKeyIn(*dlg, XK_Escape));
   EXPECT_EQ(answers.count, 0) << "an insensitive cancel button ignores Escape";

   dlg->SetCancellable(true);
   ASSERT_TRUE(PressKeyIn(*dlg, XK_Escape));
   EXPECT_TRUE(guitest::RunUntil([&answers]() { return answers.count == 1; }));
}

// Nothing clicks the entry, so it must have the focus once the dialog is shown; both letters
// arrive in order and neither counts as an answer.
TEST_F(DlgWindowTest, OtherKeysReachTheFocusedWidget)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   auto *dlg = dynamic_cast<lui::DlgPassword *>(owner->CreatePassword("Password for alice:"));
   dlgtest::Answers answers;
   answers.Connect(dlg);
   ASSERT_TRUE(WaitShown(*dlg));
   ASSERT_TRUE(PressKeyIn(*dlg, XK_x));
   ASSERT_TRUE(PressKeyIn(*dlg, XK_y));
   EXPECT_EQ(dlg->GetPasswordEntry().get_text(), "xy");
   EXPECT_EQ(answers.count, 0);
}

// Answers the same question five ways and checks whether the dialog survives, whether it is
// sensitive again, and that the owner no longer manages one that is gone.
TEST_F(DlgWindowTest, AnswerKeepsWaitsOrDeletesAsTheSlotSays)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   struct Case {
      const char *what;
      bool connect;
      int disposition;
      bool deletesItself;
      // The state after the answer; sensitive is read only when alive is true, since a deleted
      // dialog cannot be asked.
      bool alive, sensitive;
   } cases[] = {
      {"keep", true, cui::Dlg::KEEP, false, true, true},
      {"keep insensitive", true, cui::Dlg::KEEP_DISABLED, false, true, false},
      {"delete", true, cui::Dlg::DESTROY, false, false, false},
      {"slot deletes the dialog", true, cui::Dlg::DESTROY, true, false, false},
      {"no slot", false, 0, false, false, false},
   };
   for (const Case &c : cases) {
      auto *dlg = dynamic_cast<lui::DlgQuestion *>(
         owner->CreateQuestion("Revert to the snapshot?", {"Yes", "No"}, 1, 0, ""));
      // Set up before the answer, because dlg may dangle afterwards: whether it still exists is
      // asked here and not through the pointer.
      dlgtest::Alive alive(dlg);
      // Starts as true, so the later check for false proves both that the slot ran and that the
      // dialog was insensitive while it did.
      bool sensitiveDuringAnswer = true;
      if (c.connect) {
         dlg->answerSignal.connect([&, dlg]() {
            sensitiveDuringAnswer = dlg->get_sensitive();
            EXPECT_EQ(dlg->GetChoice(), 0) << c.what;
            if (c.deletesItself) {
               // The slot still returns DESTROY after this, so the answer protocol has to notice
               // that the dialog is gone and not delete it a second time.
               delete static_cast<Gtk::Window *>(dlg);
            }
            return c.disposition;
         });
      }
      ASSERT_TRUE(WaitShown(*dlg)) << c.what;
      if (c.deletesItself) {
         // Straight into the protocol: a slot that deletes its dialog under a
         // click being delivered is the model's business, not this test's.
         dlg->Answer(0);
      } else {
         // The last button on the right is the default, Yes, which is choice 0 as the slot
         // expects.
         static_cast<Gtk::Button *>(BoxButtons(dlg->GetRightBox()).back())->clicked();
      }
      ASSERT_TRUE(guitest::Settle());
      if (c.connect) {
         EXPECT_FALSE(sensitiveDuringAnswer) << c.what;
      }
      // Stops the test on a mismatch, because the lines below use dlg whenever the case says it is
      // alive.
      ASSERT_EQ(alive(), c.alive) << c.what;
      if (c.alive) {
         EXPECT_EQ(dlg->get_sensitive(), c.sensitive) << c.what;
         EXPECT_TRUE(owner->IsManaged(dlg)) << c.what;
         // A kept dialog is removed by hand, so the count of 0 below holds for every case and the
         // next one starts with none.
         delete static_cast<Gtk::Window *>(dlg);
      }
      EXPECT_EQ(owner->GetDialogCount(), 0) << c.what;
   }
}

TEST_F(DlgWindowTest, ButtonTurningSensitiveUnderThePointerIsPrelit)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   auto *dlg = dynamic_cast<lui::DlgQuestion *>(
      owner->CreateQuestion("Power on host1's machine?", {"Yes", "No"}, 1, 0, ""));
   ASSERT_TRUE(WaitShown(*dlg));
   // No is the cancel button, which stands to the left of the default Yes.
   auto *no = static_cast<Gtk::Button *>(BoxButtons(dlg->GetRightBox()).front());
   no->set_sensitive(false);
   guitest::Rect r = guitest::ScreenRect(*no);
   // The pointer enters while the button is insensitive and then stays still, so the highlight
   // checked later has to come from the change of sensitivity alone.
   guitest::MovePointer(r.x + r.width / 2, r.y + r.height / 2);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(no->get_state(), Gtk::STATE_INSENSITIVE);

   no->set_sensitive(true);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(no->get_state(), Gtk::STATE_PRELIGHT);
   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*no, ArtifactName("prelit"));
   ASSERT_TRUE(shot);
   const guitest::Rgb prelight = {0xee, 0xee, 0xee};
   guitest::Rect all = {0, 0, shot->get_width(), shot->get_height()};
   // Each channel may be off by 2, and half the area is enough because the label and the frame are
   // drawn in other colours.
   EXPECT_GT(guitest::ShareOfColour(shot, all, prelight, 2), 0.5) << "drawn highlighted";
   // Moves the pointer off to the corner, so that it does not rest on a button of a later test.
   guitest::MovePointer(0, 0);
}

TEST_F(DlgWindowTest, PlainPaddingAndButtonRowOfTheCPages)
{
   GtkWidget *spacer = VmSpacer_New(10, 4);
   // A new widget has a floating reference; sinking it makes the test the owner, which the unref
   // below balances.
   g_object_ref_sink(spacer);
   gtk_widget_show(spacer);   // a hidden table keeps its old request
   GtkRequisition req;
   gtk_widget_size_request(spacer, &req);
   EXPECT_EQ(req.width, 10);
   EXPECT_EQ(req.height, 4);
   // The spacer is one widget whose request must follow later changes: 10 by 4 becomes 3 by 7.
   VmSpacer_SetColSpacing(VM_SPACER(spacer), 3);
   VmSpacer_SetRowSpacing(VM_SPACER(spacer), 7);
   gtk_widget_size_request(spacer, &req);
   EXPECT_EQ(req.width, 3);
   EXPECT_EQ(req.height, 7);
   g_object_unref(spacer);

   // Buttons stand left to right as added, against the right edge.
   GtkWidget *row = VmButtonBox_New();
   GtkWidget *a = gtk_button_new_with_label("Back"), *b = gtk_button_new_with_label("Next");
   VmButtonBox_Add(VM_BUTTON_BOX(row), a);
   VmButtonBox_Add(VM_BUTTON_BOX(row), b);
   owner->add(*Glib::wrap(row));
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   const guitest::Rect ra = guitest::ScreenRect(*Glib::wrap(a));
   const guitest::Rect rb = guitest::ScreenRect(*Glib::wrap(b));
   const guitest::Rect window = guitest::ScreenRect(*owner);
   EXPECT_EQ(rb.x - (ra.x + ra.width), 10);
   // The last button ends exactly at the window's edge: this row adds no padding of its own, and
   // the gap of 10 lies only between the buttons.
   EXPECT_EQ(rb.x + rb.width, window.x + window.width);
}

} // namespace
