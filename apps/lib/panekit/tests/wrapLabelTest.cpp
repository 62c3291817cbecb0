/*
 * wrapLabelTest.cpp --
 *
 *    A wrapping label on a real window: narrower, it takes more lines and
 *    asks for their height, so every line is drawn and none is cut off.
 */
#include "panekit/wrapLabel.h"

#include <gtkmm/box.h>

#include "guiFixture.h"

namespace {

typedef guitest::WindowTest WrapLabelTest;

TEST_F(WrapLabelTest, TakesMoreLinesAsWidthShrinks)
{
   panekit::WrapLabel label("The virtual machine on host1 uses two disks that lie in the "
                            "folder of alice, so moving it to host2.example takes a while.");
   Gtk::VBox box;
   box.pack_start(label, Gtk::PACK_SHRINK);
   mWindow->add(box);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   int lastLines = 0;
   for (int width : {520, 300, 160}) {
      mWindow->resize(width, 1);
      ASSERT_TRUE(guitest::RunUntil([&]() {
         guitest::Settle();
         return label.get_width() == width && label.get_height() == label.size_request().height;
      })) << width;
      const int lines = label.GetLineCount();
      EXPECT_GT(lines, lastLines) << width;
      lastLines = lines;

      int textWidth, textHeight;
      label.get_layout()->get_pixel_size(textWidth, textHeight);
      EXPECT_LE(textWidth, width) << width;
      EXPECT_EQ(label.get_height(), textHeight) << width << ": the height of the wrapping";

      Glib::RefPtr<Gdk::Pixbuf> shot =
         guitest::Capture(label, ArtifactName(std::to_string(width)));
      ASSERT_TRUE(shot);
      EXPECT_EQ(guitest::InkedBands(shot, 100), lines) << width << ": every line drawn";
   }
   EXPECT_GE(lastLines, 3);
}

} // namespace
