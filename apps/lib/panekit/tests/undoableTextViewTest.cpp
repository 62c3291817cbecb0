/*
 * undoableTextViewTest.cpp --
 *
 *    Undo and redo of a text view through the keys a user presses (real
 *    key events through the X server), and a cleared history.
 */
#include "guiFixture.h"

#include "panekit/undoableTextView.h"

#include "guiInput.h"

namespace {

class UndoableTextViewTest : public guitest::WindowTest
{
protected:
   void SetUp() override
   {
      guitest::WindowTest::SetUp();
      mView = std::make_unique<panekit::UndoableTextView>();
      mWindow->add(*mView);
      mWindow->set_default_size(300, 100);
      ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
      // Keys go where the pointer is when no window manager gives focus.
      guitest::Rect r = guitest::ScreenRect(*mView);
      guitest::Click(r.x + 20, r.y + 20);
      ASSERT_TRUE(guitest::RunUntil([this]() { return mView->has_focus(); }));
   }

   void TearDown() override
   {
      guitest::WindowTest::TearDown();
      mView.reset();
   }

   std::string Text() { return mView->get_buffer()->get_text(); }

   /* Presses a key and waits until the text is `expected`. */
   bool Key(KeySym key, std::initializer_list<KeySym> mods, const std::string &expected)
   {
      guitest::PressKey(key, mods);
      return guitest::RunUntil([&]() { return Text() == expected; });
   }

   std::unique_ptr<panekit::UndoableTextView> mView;
};

TEST_F(UndoableTextViewTest, UndoRedoByKeys)
{
   ASSERT_TRUE(Key(XK_a, {}, "a"));
   ASSERT_TRUE(Key(XK_b, {}, "ab"));
   ASSERT_TRUE(Key(XK_BackSpace, {}, "a"));
   ASSERT_TRUE(Key(XK_c, {}, "ac"));

   EXPECT_TRUE(Key(XK_z, {XK_Control_L}, "a"));
   EXPECT_TRUE(Key(XK_z, {XK_Control_L}, "ab")) << "the deletion comes back";
   EXPECT_TRUE(Key(XK_z, {XK_Control_L, XK_Shift_L}, "a")) << "redo";
   EXPECT_TRUE(Key(XK_y, {XK_Control_L}, "ac")) << "redo";
   EXPECT_FALSE(mView->CanRedo());

   // A new change after an undo forgets what could have been redone.
   EXPECT_TRUE(Key(XK_z, {XK_Control_L}, "a"));
   ASSERT_TRUE(Key(XK_d, {}, "ad"));
   EXPECT_FALSE(mView->CanRedo());
   EXPECT_TRUE(Key(XK_z, {XK_Control_L}, "a"));
   EXPECT_TRUE(Key(XK_z, {XK_Control_L}, "ab"));
   EXPECT_TRUE(Key(XK_z, {XK_Control_L}, "a"));
   EXPECT_TRUE(Key(XK_z, {XK_Control_L}, ""));
   EXPECT_FALSE(mView->CanUndo());
}

TEST_F(UndoableTextViewTest, ClearedHistoryKeepsLoadedText)
{
   // Text loaded by the program, then the history cleared: undo cannot remove it.
   mView->get_buffer()->set_text("notes of alice");
   mView->ClearUndoHistory();
   EXPECT_FALSE(mView->CanUndo());
   mView->get_buffer()->place_cursor(mView->get_buffer()->end());
   ASSERT_TRUE(Key(XK_x, {}, "notes of alicex"));
   EXPECT_TRUE(Key(XK_z, {XK_Control_L}, "notes of alice"));
   guitest::PressKey(XK_z, {XK_Control_L});
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(Text(), "notes of alice");

   // A replacement is one user action (a deletion and an insertion), so one step.
   Glib::RefPtr<Gtk::TextBuffer> buffer = mView->get_buffer();
   buffer->begin_user_action();
   buffer->erase(buffer->get_iter_at_offset(9), buffer->end());
   buffer->insert(buffer->end(), "bob");
   buffer->end_user_action();
   EXPECT_EQ(Text(), "notes of bob");
   mView->Undo();
   EXPECT_EQ(Text(), "notes of alice");
   mView->Redo();
   EXPECT_EQ(Text(), "notes of bob");
}

} // namespace
