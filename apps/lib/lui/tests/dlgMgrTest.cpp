/*
 * dlgMgrTest.cpp --
 *
 *    The dialog manager on a real display: dialogs shown and hidden with
 *    their owner and placed over it once, the shown-count, modality taken
 *    from the owner, deletion with the owner, the error slot and Present.
 */
#include <gtkmm/main.h>

#include "cui/error.h"
#include "dlgFixture.h"
#include "lui/dlgError.h"
#include "lui/dlgInfo.h"

namespace {

using dlgtest::DlgTest;

/* An information dialog that counts its first-show hook. */
class CountingInfo : public lui::DlgInfo
{
public:
   // DlgText is a virtual base, so this most derived class has to construct it itself; a text that
   // DlgInfo's constructor passes on to it is ignored.
   explicit CountingInfo(const Glib::ustring &text)
      : lui::DlgText(text),
        lui::DlgInfo(text)
   {
   }
   // Counts first, then hands on to the base hook, so the dialog still does its own first-show
   // work.
   void OnFirstShow() override
   {
      firstShows++;
      lui::DlgInfo::OnFirstShow();
   }
   int firstShows = 0;
};

typedef DlgTest DlgMgrTest;

// Managing a dialog under a hidden owner counts it at once but leaves it hidden; showing the owner
// brings it up and runs the first-show hook that single time.
TEST_F(DlgMgrTest, DialogOfHiddenOwnerWaitsThenIsPlacedOverItOnce)
{
   auto *dlg = new CountingInfo("The machine on host1 is powered off.");
   owner->Manage(dlg);
   // Settling first gives a show queued by mistake the chance to happen, so the checks below do
   // not pass merely because nothing has run yet.
   ASSERT_TRUE(guitest::Settle());
   EXPECT_FALSE(dlg->get_visible());
   EXPECT_EQ(dlg->firstShows, 0);
   EXPECT_EQ(owner->countChanges, std::vector<int>({1}));

   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   ASSERT_TRUE(WaitShown(*dlg));
   EXPECT_EQ(dlg->firstShows, 1);
   EXPECT_EQ(dlg->get_transient_for(), owner.get());

   // Both centres are halved in whole pixels, so they may differ by one: a width of 401 at x 100
   // gives 300, not 300.5.
   guitest::Rect o = guitest::ScreenRect(*owner), d = guitest::ScreenRect(*dlg);
   EXPECT_NEAR(d.x + d.width / 2, o.x + o.width / 2, 1) << "centred on the owner";
   EXPECT_NEAR(d.y + d.height / 2, o.y + o.height / 2, 1) << "centred on the owner";
   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*dlg, ArtifactName("dialog"));
   ASSERT_TRUE(shot);
   EXPECT_GE(guitest::InkedBands(shot), 2) << "the text and the button row are drawn";

   for (int cycle = 0; cycle < 3; cycle++) {
      owner->hide();
      ASSERT_TRUE(guitest::Settle());
      EXPECT_FALSE(dlg->get_visible()) << cycle;
      owner->show();
      ASSERT_TRUE(WaitShown(*dlg)) << cycle;
   }
   EXPECT_EQ(dlg->firstShows, 1);
}

// Relative to the shown owner the steps sum to -1, -2, -1 and 0, and the dialog returns only at 0.
// A plain shown flag would bring it back at the third step.
TEST_F(DlgMgrTest, TwoHidesNeedTwoShows)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   auto *dlg = dynamic_cast<lui::DlgInfo *>(owner->CreateInfo("Snapshot taken.", ""));
   ASSERT_TRUE(WaitShown(*dlg));

   struct Step {
      int delta;
      bool visible;
   } steps[] = {{-1, false}, {-1, false}, {+1, false}, {+1, true}};
   for (const Step &s : steps) {
      owner->AdjustShown(s.delta);
      ASSERT_TRUE(guitest::Settle());
      EXPECT_EQ(dlg->get_visible(), s.visible) << "after " << s.delta;
   }
}

TEST_F(DlgMgrTest, ModalityFollowsTheOwnersToplevel)
{
   for (bool modal : {true, false}) {
      // Each pass has its own owner, made modal or not before any dialog exists; it is destroyed
      // at the end of the pass.
      dlgtest::Owner top;
      top.set_modal(modal);
      ASSERT_TRUE(guitest::ShowAndSettle(top));
      auto *first = dynamic_cast<lui::DlgInfo *>(top.CreateInfo("First.", ""));
      ASSERT_TRUE(WaitShown(*first));
      EXPECT_EQ(first->get_modal(), modal);

      // A dialog opened from that dialog is placed over it, as modal as it.
      auto *second = dynamic_cast<lui::DlgInfo *>(first->CreateInfo("Second.", ""));
      ASSERT_TRUE(WaitShown(*second));
      EXPECT_EQ(second->get_transient_for(), first);
      EXPECT_EQ(second->get_modal(), modal);
   }
}

TEST_F(DlgMgrTest, DestroyingTheOwnerDeletesItsDialogsOldestFirst)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   std::vector<int> deleted;
   for (int i = 0; i < 3; i++) {
      cui::Dlg *dlg = owner->CreateWarning("Warning " + std::to_string(i), "");
      // The list is captured by reference, so the owner must be destroyed while this test still
      // runs; i is copied because the loop variable is gone by then.
      dlg->destroyedSignal.connect([&deleted, i]() { deleted.push_back(i); });
   }
   EXPECT_EQ(owner->GetDialogCount(), 3);
   // This leaves the fixture's pointer empty: nothing below may use owner.
   owner.reset();
   EXPECT_EQ(deleted, std::vector<int>({0, 1, 2}));
}

/* The error dialogs on the screen, by their text. */
std::vector<std::string>
ErrorTexts()
{
   std::vector<std::string> texts;
   // GTK lists hidden toplevels too, so an error dialog is found without waiting for it to be
   // shown.
   for (Gtk::Window *w : Gtk::Window::list_toplevels()) {
      if (auto *e = dynamic_cast<lui::DlgError *>(w)) {
         texts.push_back(e->GetLabel().get_text());
      }
   }
   return texts;
}

TEST_F(DlgMgrTest, ErrorSlotShowsFailuresButNotCancels)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*owner));
   // One slot is called twice below, so the cancelled call must not use it up.
   cui::CompletionSlot slot = owner->ErrorSlot("Unable to change team power state: %s.");

   slot(true, cui::Error("Operation cancelled."));
   EXPECT_EQ(owner->GetDialogCount(), 0);
   EXPECT_TRUE(ErrorTexts().empty());

   // The error's text takes the place of %s and the full stop comes from the format, so the text
   // carries none.
   slot(false, cui::Error("the host went away"));
   EXPECT_EQ(owner->GetDialogCount(), 1);
   EXPECT_EQ(ErrorTexts(),
             std::vector<std::string>({"Unable to change team power state: the host went away."}));
}

// The dialog is managed from its creation, yet Present must not show it over an owner that is
// still hidden.
TEST_F(DlgMgrTest, PresentOnANeverShownManagerDoesNothing)
{
   auto *dlg = dynamic_cast<lui::DlgInfo *>(owner->CreateInfo("Waiting.", ""));
   EXPECT_TRUE(owner->IsManaged(dlg));
   owner->Present(dlg);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_FALSE(dlg->get_visible());
}

} // namespace
