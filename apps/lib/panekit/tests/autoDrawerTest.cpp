/*
 * autoDrawerTest.cpp --
 *
 *    The auto-drawer on a real window, driven by real pointer motion: shown
 *    above its under part while inactive, hidden but for its edge while
 *    active, sliding in after the delay once the pointer reaches the top
 *    edge and out again once it leaves.
 */
#include "guiFixture.h"

#include "panekit/autoDrawer.h"

#include <gtkmm/eventbox.h>

#include "guiInput.h"

namespace {

const guitest::Rgb RED = {255, 0, 0};
const guitest::Rgb BLUE = {0, 0, 255};
const int WIDTH = 300, HEIGHT = 200, OVER_HEIGHT = 40, EDGE = 2;

class AutoDrawerTest : public guitest::WindowTest
{
protected:
   void SetUp() override
   {
      guitest::WindowTest::SetUp();
      mOver.modify_bg(Gtk::STATE_NORMAL, Gdk::Color("#ff0000"));
      mOver.set_size_request(-1, OVER_HEIGHT);
      mUnder.modify_bg(Gtk::STATE_NORMAL, Gdk::Color("#0000ff"));
      // The toolkit's C face, as the shell's window uses it.
      mDrawerWidget = PanekitAutoDrawer_New();
      PanekitOvBox_SetOver(mDrawerWidget, GTK_WIDGET(mOver.gobj()));
      PanekitOvBox_SetUnder(mDrawerWidget, GTK_WIDGET(mUnder.gobj()));
      PanekitAutoDrawer_SetSlideDelay(mDrawerWidget, SLIDE_DELAY_MS);
      PanekitAutoDrawer_SetOverlapPixels(mDrawerWidget, EDGE);
      PanekitAutoDrawer_SetNoOverlapPixels(mDrawerWidget, EDGE);
      gtk_container_add(GTK_CONTAINER(mWindow->gobj()), mDrawerWidget);
      mDrawer = dynamic_cast<panekit::AutoDrawer *>(Glib::wrap(mDrawerWidget));
      ASSERT_NE(mDrawer, nullptr);
      mWindow->set_default_size(WIDTH, HEIGHT);
      ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
   }

   /* Where red and blue lie in the window now. */
   void Look(const std::string &what, guitest::Rect *red, guitest::Rect *blue)
   {
      ASSERT_TRUE(guitest::Settle());
      Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*mWindow, ArtifactName(what));
      ASSERT_TRUE(shot);
      *red = guitest::BoundsOfColour(shot, RED);
      *blue = guitest::BoundsOfColour(shot, BLUE);
   }

   guitest::Rect WindowRect() { return guitest::ScreenRect(*mWindow); }

   /*
    * Long enough that it cannot pass between handling the pointer's arrival
    * and the check that follows it, however loaded the machine.
    */
   static const unsigned SLIDE_DELAY_MS = 1500;

   Gtk::EventBox mOver, mUnder;
   GtkWidget *mDrawerWidget = nullptr;
   panekit::AutoDrawer *mDrawer = nullptr;
};

TEST_F(AutoDrawerTest, InactiveShowsOverAboveUnder)
{
   guitest::Rect red, blue;
   Look("inactive", &red, &blue);
   EXPECT_EQ(red.y, 0);
   EXPECT_EQ(red.height, OVER_HEIGHT);
   EXPECT_EQ(red.width, WIDTH);
   EXPECT_EQ(blue.y, OVER_HEIGHT);
   EXPECT_EQ(blue.y + blue.height, HEIGHT);
}

TEST_F(AutoDrawerTest, ActiveSlidesInAtTopEdgeAndOutAfterLeaving)
{
   guitest::Rect win = WindowRect();
   guitest::MovePointer(win.x + WIDTH / 2, win.y + HEIGHT / 2);
   PanekitAutoDrawer_SetActive(mDrawerWidget, TRUE);

   guitest::Rect red, blue;
   Look("active-hidden", &red, &blue);
   EXPECT_EQ(red.y, 0);
   EXPECT_EQ(red.height, EDGE) << "only the edge stays";
   EXPECT_EQ(blue.y, EDGE);
   EXPECT_EQ(blue.y + blue.height, HEIGHT) << "the under part takes the window";

   // The pointer reaches the top edge: nothing moves before the delay.
   guitest::MovePointer(win.x + WIDTH / 2, win.y);
   ASSERT_TRUE(guitest::RunUntil([this]() { return mDrawer->HasPointer(); }));
   EXPECT_FALSE(mDrawer->IsOpen());
   EXPECT_EQ(mDrawer->GetFraction(), 0.0);

   ASSERT_TRUE(guitest::RunUntil([this]() { return mDrawer->GetFraction() == 1.0; }));
   Look("active-shown", &red, &blue);
   EXPECT_EQ(red.y, 0);
   EXPECT_EQ(red.height, OVER_HEIGHT);
   EXPECT_EQ(blue.y, OVER_HEIGHT) << "the over part lies on the under part";
   EXPECT_EQ(blue.y + blue.height, HEIGHT);

   // Within the shown drawer the pointer may move freely.
   guitest::MovePointer(win.x + WIDTH / 2, win.y + OVER_HEIGHT / 2);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_TRUE(mDrawer->IsOpen());

   guitest::MovePointer(win.x + WIDTH / 2, win.y + HEIGHT - 10);
   ASSERT_TRUE(guitest::RunUntil([this]() { return mDrawer->GetFraction() == 0.0; }));
   Look("active-hidden-again", &red, &blue);
   EXPECT_EQ(red.height, EDGE);
   EXPECT_EQ(blue.y, EDGE);
}

TEST_F(AutoDrawerTest, LeavingActiveShowsOverAgain)
{
   PanekitAutoDrawer_SetActive(mDrawerWidget, TRUE);
   PanekitAutoDrawer_SetActive(mDrawerWidget, FALSE);
   guitest::Rect red, blue;
   Look("inactive-again", &red, &blue);
   EXPECT_EQ(red.height, OVER_HEIGHT);
   EXPECT_EQ(blue.y, OVER_HEIGHT);
}

} // namespace
