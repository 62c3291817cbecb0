/*
 * dlgCloseTest.cpp --
 *
 *    The window manager's close button (openbox, asked through
 *    _NET_CLOSE_WINDOW as a pager would) presses a dialog's cancel button
 *    only while that button is sensitive; without a cancel button it does
 *    nothing.  The window is never destroyed by the close.
 */
#include <X11/Xatom.h>

#include "dlgFixture.h"
#include "lui/dlgInfo.h"
#include "lui/dlgProgress.h"
#include "lui/dlgQuestion.h"

namespace {

class DlgCloseTest : public testing::Test
{
protected:
   DlgCloseTest()
   {
      guitest::SessionOptions options;
      options.windowManager = true;
      mStarted = guitest::Session::Start(options, &mWhy);
   }

   void SetUp() override
   {
      ASSERT_TRUE(mStarted) << mWhy;
      owner = std::make_unique<dlgtest::Owner>();
      owner->set_default_size(400, 300);
      ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   }

   void TearDown() override
   {
      owner.reset();
      guitest::Settle();
   }

   /* Asks the window manager to close `window` and waits until the close
    * reaches it. */
   static bool CloseThroughWindowManager(Gtk::Window &window)
   {
      bool delivered = false;
      sigc::connection c = window.signal_event().connect([&delivered](GdkEvent *e) {
         delivered |= e->type == GDK_DELETE;
         return false;
      });
      Display *dpy = guitest::XDisplayOfGdk();
      XEvent ev = {};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = GDK_WINDOW_XID(window.get_window()->gobj());
      ev.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = CurrentTime;
      ev.xclient.data.l[1] = 2;   // the request comes from a pager
      XSendEvent(dpy, DefaultRootWindow(dpy), False,
                 SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      XSync(dpy, False);
      bool ok = guitest::RunUntil([&delivered]() { return delivered; });
      c.disconnect();
      return ok && guitest::Settle();
   }

   bool mStarted = false;
   std::string mWhy;
   std::unique_ptr<dlgtest::Owner> owner;
};

TEST_F(DlgCloseTest, CloseAnswersAMessageAsItsButtonDoes)
{
   auto *dlg = dynamic_cast<lui::DlgInfo *>(owner->CreateInfo("Snapshot taken.", ""));
   dlgtest::Alive alive(dlg);
   dlgtest::Answers answers;
   answers.Connect(dlg);
   ASSERT_TRUE(guitest::RunUntil([dlg]() { return dlg->get_mapped(); }));
   ASSERT_TRUE(CloseThroughWindowManager(*dlg));
   ASSERT_TRUE(guitest::RunUntil([&]() { return !alive(); }));
   EXPECT_EQ(answers.count, 1);
}

TEST_F(DlgCloseTest, CloseDoesNothingWithoutCancelOrWhileCancelIsInsensitive)
{
   auto *question = dynamic_cast<lui::DlgQuestion *>(
      owner->CreateQuestion("Keep the snapshot?", {"Yes", "No"}, -1, 0, ""));
   auto *progress = dynamic_cast<lui::DlgProgress *>(owner->CreateProgress("Copying."));
   progress->SetCancellable(false);
   dlgtest::Answers answers;
   answers.disposition = cui::Dlg::KEEP;
   answers.Connect(question);
   answers.Connect(progress);
   for (Gtk::Window *w : {(Gtk::Window *)question, (Gtk::Window *)progress}) {
      ASSERT_TRUE(guitest::RunUntil([w]() { return w->get_mapped(); }));
      ASSERT_TRUE(CloseThroughWindowManager(*w)) << w->get_title();
      EXPECT_EQ(answers.count, 0) << w->get_title();
      EXPECT_TRUE(w->get_mapped()) << w->get_title();
   }

   // A cancel button made sensitive again takes the close.
   progress->SetCancellable(true);
   ASSERT_TRUE(CloseThroughWindowManager(*progress));
   EXPECT_TRUE(guitest::RunUntil([&]() { return answers.count == 1; }));
}

} // namespace
