/*
 * iconsTest.cpp --
 *
 *    The icon objects over the generated pictures and a tiny icon theme:
 *    lazy making, weak caching, the missing image, natural and scaled
 *    sizes, emblems, theme pictures padded to their square, fallbacks and
 *    theme changes.
 */
#include <gtkmm/image.h>
#include <gtkmm/window.h>

#include "iconFixture.h"
#include "logCapture.h"
#include "lui/icons.h"
#include "lui/pixbufRasterFile.h"

namespace {

using icontest::IconTest;

guint8
Alpha(const Glib::RefPtr<Gdk::Pixbuf> &p, int x, int y)
{
   return p->get_pixels()[y * p->get_rowstride() + x * p->get_n_channels() + 3];
}

/* Nothing has asked for a picture yet, so none exists: this test runs
 * first in a run of the whole program (a file's tests run in order, and
 * this program has no other), and alone in its process under ctest. */
TEST_F(IconTest, TheTableIsMadeWithoutReadingAPicture)
{
   const std::vector<lui::pixbuf::Base *> &all = lui::icons::All();
   ASSERT_EQ(153u, all.size());
   for (lui::pixbuf::Base *icon : all) {
      EXPECT_FALSE(icon->HasCachedImage()) << icon->Describe();
   }
   EXPECT_NE(nullptr, lui::icons::Find("console.png"));
   EXPECT_EQ(nullptr, lui::icons::Find("no-such.png"));
   EXPECT_EQ("File \"dev-cd.png\"", lui::icons::File("dev-cd.png")->Describe());
   EXPECT_EQ("Emblem (File \"dev-cd.png\") with (File \"disabled.png\")",
             lui::icons::Emblem("dev-cd.png", "disabled.png")->Describe());
}

TEST_F(IconTest, APictureLivesAsLongAsItsHoldersAndScalesFromTheCache)
{
   lui::pixbuf::Base *icon = lui::icons::File("dev-hd.png");
   Glib::RefPtr<Gdk::Pixbuf> first = icon->Get();
   Glib::RefPtr<Gdk::Pixbuf> second = icon->Get();
   ASSERT_TRUE(first);
   EXPECT_EQ(first->gobj(), second->gobj());
   EXPECT_EQ(16, first->get_width());

   // The natural size asked for scaled is the natural picture itself.
   Glib::RefPtr<Gdk::Pixbuf> natural = icon->GetScaled(16, 16);
   EXPECT_EQ(first->gobj(), natural->gobj());
   Glib::RefPtr<Gdk::Pixbuf> big = icon->GetScaled(40, 40);
   EXPECT_EQ(40, big->get_width());
   EXPECT_EQ(big->gobj(), icon->GetScaled(40, 40)->gobj());

   first.reset();
   second.reset();
   natural.reset();
   EXPECT_FALSE(icon->HasCachedImage());
   Glib::RefPtr<Gdk::Pixbuf> again = icon->Get();
   EXPECT_TRUE(icon->HasCachedImage());
   EXPECT_EQ(16, again->get_height());

   // What the plain pages take carries its own reference.
   GdkPixbuf *page = LuiIcon_GetGdkPixbuf(LuiIcon_GetHandle("dev-hd.png"));
   EXPECT_EQ(again->gobj(), page);
   g_object_unref(page);
   EXPECT_EQ(nullptr, LuiIcon_GetHandle("gnome-fs-client"));
   EXPECT_EQ(lui::icons::Emblem("gnome-fs-directory", "disabled.png"),
             LuiIcon_GetHandle("folder-disabled"));
}

TEST_F(IconTest, AMissingFileGivesTheMissingImageReportedOnce)
{
   LogCapture log;
   lui::pixbuf::RasterFile icon("no-such-picture.png");
   Glib::RefPtr<Gdk::Pixbuf> shown = icon.Get();
   EXPECT_EQ(lui::pixbuf::GetMissingImage()->gobj(), shown->gobj());
   const std::string once = log.Log();
   EXPECT_NE(std::string::npos, once.find("no-such-picture.png")) << once;
   EXPECT_EQ(1, std::count(once.begin(), once.end(), '\n')) << once;
   shown.reset();
   EXPECT_EQ(lui::pixbuf::GetMissingImage()->gobj(), icon.Get()->gobj());
   EXPECT_EQ(once, log.Log());
}

/* The emblem lands in the bottom-right corner at its own size, the base
 * showing everywhere else; shown on the screen to see it drawn. */
TEST_F(IconTest, TheEmblemSitsInTheBottomRightCorner)
{
   Glib::RefPtr<Gdk::Pixbuf> base = FilePicture("dev-nic.png");
   Glib::RefPtr<Gdk::Pixbuf> emblem = FilePicture("disabled.png");
   Glib::RefPtr<Gdk::Pixbuf> made = lui::icons::Emblem("dev-nic.png", "disabled.png")->Get();
   ASSERT_EQ(16, made->get_width());
   ASSERT_EQ(8, emblem->get_width());

   Gtk::Window window;
   Gtk::Image image(made);
   window.add(image);
   window.move(10, 10);
   ASSERT_TRUE(guitest::ShowAndSettle(window));
   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(image, "emblem");
   ASSERT_TRUE(shot);
   guitest::Rect red = guitest::BoundsOfColour(shot, guitest::Rgb{220, 0, 0});
   ASSERT_FALSE(red.Empty());
   // The image is centred in its allocation; the red badge is 8 x 8 less
   // its two cut corners, and ends where the picture ends.
   const int left = (shot->get_width() - 16) / 2, top = (shot->get_height() - 16) / 2;
   EXPECT_EQ(left + 8, red.x);
   EXPECT_EQ(top + 8, red.y);
   EXPECT_EQ(8, red.width);
   EXPECT_EQ(8, red.height);
   const guitest::Rgb baseColour = guitest::PixelAt(base, 4, 4);
   EXPECT_TRUE(guitest::Near(guitest::PixelAt(shot, left + 4, top + 4), baseColour, 2));
   EXPECT_TRUE(guitest::Near(guitest::PixelAt(shot, left + 12, top + 4), baseColour, 2));
}

TEST_F(IconTest, ThemePicturesArePaddedToTheirSquareAndFallBackThroughTheChain)
{
   lui::pixbuf::Base *folder = lui::icons::Theme("gnome-fs-directory");
   Glib::RefPtr<Gdk::Pixbuf> p = folder->Get();
   ASSERT_EQ(16, p->get_width());
   ASSERT_EQ(16, p->get_height());
   for (int y = 0; y < 16; y++) {
      const bool inBar = y >= 4 && y < 12;
      EXPECT_EQ(inBar ? 255 : 0, Alpha(p, 8, y)) << "row " << y;
   }
   EXPECT_EQ(255, guitest::PixelAt(p, 8, 6).r);

   // The accepting folder is not in the theme: the folder stands in.
   Glib::RefPtr<Gdk::Pixbuf> accept = lui::icons::Theme("gnome-fs-directory-accept")->Get();
   EXPECT_EQ(p->gobj(), accept->gobj());
   // Nor is a lock: its file picture, at that picture's own size.
   Glib::RefPtr<Gdk::Pixbuf> lock = lui::icons::Theme("stock_lock")->Get();
   EXPECT_EQ(FilePicture("ssl-on.xpm")->get_width(), lock->get_width());
}

TEST_F(IconTest, AThemeChangeInvalidatesTheThemeIconsAndTheirEmblems)
{
   EnsureRegistered();
   lui::pixbuf::Base *folder = lui::icons::Theme("gnome-fs-directory");
   lui::pixbuf::Base *disabled = lui::icons::Emblem("gnome-fs-directory", "disabled.png");
   Glib::RefPtr<Gdk::Pixbuf> wide = folder->Get();
   Glib::RefPtr<Gdk::Pixbuf> emblem = disabled->Get();
   int folderChanged = 0, emblemChanged = 0;
   sigc::connection a = folder->changed.connect([&]() { folderChanged++; });
   sigc::connection b = disabled->changed.connect([&]() { emblemChanged++; });

   UseTheme("tamric-bare");
   EXPECT_GE(folderChanged, 1);
   EXPECT_GE(emblemChanged, 1);
   // The bare theme has no folder: the folder is now the shared picture.
   Glib::RefPtr<Gdk::Pixbuf> now = folder->Get();
   EXPECT_TRUE(guitest::Near(guitest::PixelAt(now, 5, 5),
                             guitest::PixelAt(FilePicture("shared-on.png"), 5, 5), 0));
   // Its stock id follows.
   Gtk::Image image;
   Glib::RefPtr<Gdk::Pixbuf> stock =
      image.render_icon(Gtk::StockID("vaze_small_folder"), Gtk::ICON_SIZE_MENU);
   EXPECT_TRUE(guitest::Near(guitest::PixelAt(stock, 5, 5), guitest::PixelAt(now, 5, 5), 0));
   a.disconnect();
   b.disconnect();
   UseTheme("tamric-wide");
}

} // namespace
