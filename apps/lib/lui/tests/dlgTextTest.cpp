/*
 * dlgTextTest.cpp --
 *
 *    The text dialogs on a screen 1280 pixels wide: a long text takes two
 *    thirds of the screen and scrolls, a short one the narrowest golden
 *    rectangle it fits, sized once; trailing blanks are dropped; the
 *    suppress box; Escape answers a message as OK does.
 */
#include <gtkmm/scrollbar.h>

#include "dlgFixture.h"
#include "lui/dlgInfo.h"
#include "lui/dlgSQuestion.h"

namespace {

using dlgtest::DlgTest;
typedef DlgTest DlgTextTest;

const double GOLDEN_RATIO = 1.618033989;

std::string
LongText()
{
   std::string text;
   for (int i = 0; i < 120; i++) {
      text += "The disk of the machine on host2.example could not be opened. ";
   }
   return text;
}

/* The definition of fitting, from the outside: the text wrapped to the
 * window width less the dialog's extra width, within the golden height
 * less its extra height. */
bool
Fits(lui::DlgText &dlg, int width)
{
   const int textWidth = width - dlg.GetExtraWidth();
   const int textHeight = (int)(width / GOLDEN_RATIO) - dlg.GetExtraHeight();
   Glib::RefPtr<Pango::Layout> layout = dlg.GetLabel().get_layout()->copy();
   layout->set_width(textWidth * Pango::SCALE);
   int w, h;
   layout->get_size(w, h);
   return w <= textWidth * Pango::SCALE && h <= textHeight * Pango::SCALE;
}

TEST_F(DlgTextTest, LongTextTakesTwoThirdsOfTheScreenAndScrolls)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   auto *dlg = dynamic_cast<lui::DlgInfo *>(owner->CreateInfo(LongText(), ""));
   ASSERT_TRUE(WaitShown(*dlg));
   ASSERT_TRUE(guitest::RunUntil([dlg]() {
      guitest::Settle();
      return dlg->get_width() == 853;
   })) << dlg->get_width();
   EXPECT_EQ(dlg->get_height(), 527);

   Gtk::Scrollbar *bar = dlg->GetScroller().get_vscrollbar();
   ASSERT_TRUE(bar->get_mapped()) << "the text scrolls";
   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*dlg, ArtifactName("dialog"));
   ASSERT_TRUE(shot);
   guitest::Rect w = guitest::ScreenRect(*dlg), b = guitest::ScreenRect(*bar);
   EXPECT_GE(b.height, 100);
   Glib::RefPtr<Gdk::Pixbuf> barShot =
      Gdk::Pixbuf::create_subpixbuf(shot, b.x - w.x, b.y - w.y, b.width, b.height);
   EXPECT_GE(guitest::InkedBands(barShot, 16), 1) << "the scroll bar is drawn";
}

TEST_F(DlgTextTest, ShortTextGetsTheNarrowestGoldenWindowItFits)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   auto *dlg = dynamic_cast<lui::DlgInfo *>(
      owner->CreateInfo("The machine on host1 was suspended while alice was away.", ""));
   ASSERT_TRUE(WaitShown(*dlg));
   const int width = dlg->get_width();
   // The golden height, unless the icon and the button row need more.
   const int height = std::max((int)(width / GOLDEN_RATIO), dlg->size_request().height);
   EXPECT_LT(width, 853);
   EXPECT_EQ(dlg->get_height(), height);
   EXPECT_TRUE(Fits(*dlg, width));
   EXPECT_FALSE(Fits(*dlg, width - 1)) << "one pixel narrower no longer fits";
   EXPECT_FALSE(dlg->GetScroller().get_vscrollbar()->get_mapped());

   // Sized once: a new text does not resize the window.
   dlg->SetText(LongText());
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(dlg->get_width(), width);
   EXPECT_EQ(dlg->get_height(), height);
}

TEST_F(DlgTextTest, TrailingBlanksAreDropped)
{
   struct Case {
      const char *text;
      const char *shown;
   } cases[] = {
      {"Done.  \n\n", "Done."},
      {"Done.\t \r\n", "Done."},
      {"  Two\nlines \n", "  Two\nlines"},
      {" \n\t", ""},
   };
   for (const Case &c : cases) {
      lui::DlgInfo dlg(c.text);
      EXPECT_EQ(dlg.GetLabel().get_text(), c.shown) << c.text;
      dlg.SetText(std::string("x") + c.text);
      EXPECT_EQ(dlg.GetLabel().get_text(), std::string("x") + c.shown) << c.text;
   }
}

TEST_F(DlgTextTest, SuppressBoxStartsUntickedOrPreset)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   for (bool preset : {false, true}) {
      cui::DlgSQuestion *q =
         owner->CreateSQuestion("Power off?", {"Yes", "No"}, 1, 0, "");
      auto *dlg = dynamic_cast<lui::DlgSQuestion *>(q);
      if (preset) {
         q->SetSuppressed(true);
      }
      ASSERT_TRUE(WaitShown(*dlg));
      EXPECT_EQ(dlg->GetSuppressBox().get_active(), preset);
      EXPECT_EQ(dlg->GetSuppressBox().get_label(), "Never show this dialog again");

      bool read = !preset;
      dlgtest::Answers answers;
      answers.read = [&]() { read = q->IsSuppressed(); };
      answers.Connect(q);
      dlg->Answer(0);
      EXPECT_EQ(answers.count, 1);
      EXPECT_EQ(read, preset);
   }
}

TEST_F(DlgTextTest, EscapeAnswersAMessageAsOkDoes)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   auto *dlg = dynamic_cast<lui::DlgInfo *>(owner->CreateInfo("Snapshot taken.", ""));
   dlgtest::Alive alive(dlg);
   dlgtest::Answers answers;
   answers.Connect(dlg);
   ASSERT_TRUE(WaitShown(*dlg));
   EXPECT_EQ(dlg->get_title(), "Information");
   ASSERT_TRUE(PressKeyIn(*dlg, XK_Escape));
   ASSERT_TRUE(guitest::RunUntil([&]() { return !alive(); }));
   EXPECT_EQ(answers.count, 1);
}

} // namespace
