/*
 * widgetLibraryTest.cpp --
 *
 *    What the console's views take from libpanekit, as they use it: the
 *    summary page's background box (palette 0) paints a selected state
 *    apart from the normal one, a header shows markup, a content box is
 *    made without arguments and holds one child, a new action group goes
 *    in at position 0, and a UI group is made without arguments.
 */
#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "guiFixture.h"
#include "panekit/actionGroup.h"
#include "panekit/baseBGBox.h"
#include "panekit/contentBox.h"
#include "panekit/header.h"
#include "panekit/uiGroup.h"

namespace {

typedef guitest::WindowTest WidgetLibraryTest;

TEST_F(WidgetLibraryTest, BackgroundHeaderAndContentBoxAsThePagesUseThem)
{
   Gtk::VBox column;
   panekit::BaseBGBox bg(panekit::BaseBGBox::Palette(0));   // the summary page's palette
   bg.set_size_request(120, 40);
   panekit::Header header("plain", Gtk::ALIGN_LEFT);
   header.SetMarkup("<span weight='bold' size='large'>host1 &amp; &lt;team&gt;</span>");
   panekit::ContentBox content;
   Gtk::Label inside("inside");
   content.add(inside);
   column.pack_start(bg, false, false, 0);
   column.pack_start(header, false, false, 0);
   column.pack_start(content, false, false, 0);
   mWindow->add(column);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   EXPECT_EQ(header.GetLabel().get_text(), "host1 & <team>");
   EXPECT_EQ(content.get_child(), &inside);
   EXPECT_TRUE(inside.get_mapped());

   Glib::RefPtr<Gdk::Pixbuf> normal = guitest::Capture(bg, ArtifactName("normal"));
   bg.set_state(Gtk::STATE_SELECTED);
   ASSERT_TRUE(guitest::Settle());
   Glib::RefPtr<Gdk::Pixbuf> selected = guitest::Capture(bg, ArtifactName("selected"));
   ASSERT_TRUE(normal && selected);
   const guitest::Rgb a = guitest::PixelAt(normal, 60, 20);
   const guitest::Rgb b = guitest::PixelAt(selected, 60, 20);
   EXPECT_FALSE(guitest::Near(a, b, 16)) << "the two backgrounds differ";
   guitest::Rect all = {0, 0, normal->get_width(), normal->get_height()};
   EXPECT_EQ(guitest::ShareOfColour(normal, all, a), 1.0) << "one colour over the box";
   EXPECT_EQ(guitest::ShareOfColour(selected, all, b), 1.0) << "one colour over the box";
}

TEST_F(WidgetLibraryTest, NewGroupsStartAtPositionZero)
{
   Glib::RefPtr<panekit::ActionGroup> group = panekit::ActionGroup::create("VMActions");
   EXPECT_EQ(group->get_name(), "VMActions");
   EXPECT_EQ(group->GetPosition(), 0);
   Glib::RefPtr<Gtk::UIManager> ui = Gtk::UIManager::create();
   EXPECT_EQ(group->GetInsertIndex(ui), 0);
   ui->insert_action_group(group, group->GetInsertIndex(ui));
   EXPECT_EQ(ui->get_action_groups().size(), 1u);

   Glib::RefPtr<panekit::UIGroup> uiGroup(new panekit::UIGroup());
   EXPECT_TRUE(uiGroup->IsEmpty());
}

} // namespace
