/*
 * stockIconsTest.cpp --
 *
 *    The console's stock ids after registration, rendered by GTK as
 *    menus, toolbars and buttons render them; the device and
 *    interpolation tables; and the "-L" listing window.
 */
#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/table.h>
#include <gtkmm/window.h>

#include "dlgFixture.h"
#include "iconFixture.h"
#include "lui/dlgNoChoice.h"
#include "lui/scaleInterp.h"

namespace {

// Pictures are recognised by colour, not pixel by pixel: Render() has GTK draw an id, Mean()
// reduces the result to its average colour and Shows() compares that with the average of the
// picture file. This holds whatever size GTK scaled the picture to.
class StockTest : public icontest::IconTest
{
protected:
   void SetUp() override
   {
      IconTest::SetUp();
      // Comes after the base set-up; the tests then look the ids up in GTK's default icon
      // factories.
      EnsureRegistered();
   }

   /* What GTK draws for `id` at `size` in `state`. */
   static Glib::RefPtr<Gdk::Pixbuf> Render(const char *id, Gtk::IconSize size,
                                           Gtk::StateType state = Gtk::STATE_NORMAL)
   {
      GtkIconSet *set = gtk_icon_factory_lookup_default(id);
      // An id that is not registered gives an empty pointer, which Shows() answers with false
      // instead of crashing.
      if (set == NULL) {
         return Glib::RefPtr<Gdk::Pixbuf>();
      }
      // Never shown: it only lends its style and a widget, which GTK uses to draw the state and
      // size.
      Gtk::Image image;
      GdkPixbuf *p = gtk_icon_set_render_icon(set, image.get_style()->gobj(),
                                              GTK_TEXT_DIR_LTR, (GtkStateType)state,
                                              (GtkIconSize)(int)size, GTK_WIDGET(image.gobj()),
                                              NULL);
      // The render call returns a reference of its own. Glib::wrap() takes it over without adding
      // another, so the picture is freed with the last RefPtr.
      return Glib::wrap(p);
   }

   /* The mean colour of a picture's opaque pixels: what survives scaling. */
   static guitest::Rgb Mean(const Glib::RefPtr<Gdk::Pixbuf> &p)
   {
      long r = 0, g = 0, b = 0, n = 0;
      const int channels = p->get_n_channels();
      for (int y = 0; y < p->get_height(); y++) {
         for (int x = 0; x < p->get_width(); x++) {
            // Rows may be padded, so each is found by the rowstride and not by width times
            // channels.
            const guint8 *px = p->get_pixels() + y * p->get_rowstride() + x * channels;
            // Soft edges are left out because scaling changes them most. A picture without an
            // alpha channel has three channels, and all its pixels count.
            if (channels == 4 && px[3] < 255) {
               continue;
            }
            r += px[0];
            g += px[1];
            b += px[2];
            n++;
         }
      }
      // Without an opaque pixel there is nothing to divide by; -1 is a value no real colour has.
      return n == 0 ? guitest::Rgb{-1, -1, -1}
                    : guitest::Rgb{int(r / n), int(g / n), int(b / n)};
   }

   /* Whether `shown` is the picture of file `name` (at any size). */
   static bool Shows(const Glib::RefPtr<Gdk::Pixbuf> &shown, const std::string &name)
   {
      // Scaling shifts the average a little, hence the tolerance of 8; pictures that a test must
      // tell apart have to differ by more than that.
      return shown && guitest::Near(Mean(shown), Mean(FilePicture(name)), 8);
   }
};

TEST_F(StockTest, ToolsTakeTheSmallPictureInMenusAndTheLargeOneScaledElsewhere)
{
   Glib::RefPtr<Gdk::Pixbuf> menu = Render("vaze_tools", Gtk::ICON_SIZE_MENU);
   ASSERT_TRUE(menu);
   EXPECT_EQ(16, menu->get_width());
   EXPECT_TRUE(Shows(menu, "guesttools-16.png"));
   for (Gtk::IconSize size : {Gtk::ICON_SIZE_BUTTON, Gtk::ICON_SIZE_LARGE_TOOLBAR,
                              Gtk::ICON_SIZE_DIALOG}) {
      // The expected width is asked of GTK, since the pixel size behind an icon size is a setting.
      // At each of these sizes the 32 pixel picture must be the source, scaled to fit.
      int w = 0, h = 0;
      Gtk::IconSize::lookup(size, w, h);
      Glib::RefPtr<Gdk::Pixbuf> p = Render("vaze_tools", size);
      EXPECT_EQ(w, p->get_width()) << (int)size;
      EXPECT_TRUE(Shows(p, "guesttools-32.png")) << (int)size;
   }
}

TEST_F(StockTest, StateSetsTakeTheirPrelightAndInsensitivePictures)
{
   const Gtk::IconSize bar = Gtk::ICON_SIZE_LARGE_TOOLBAR;
   EXPECT_TRUE(Shows(Render("vaze_power-on_enabled", bar), "toolbar-on-enabled.png"));
   EXPECT_TRUE(Shows(Render("vaze_power-on_enabled", bar, Gtk::STATE_PRELIGHT),
                     "toolbar-on-hot.png"));
   // No insensitive source of its own: GTK dims the normal picture.
   Glib::RefPtr<Gdk::Pixbuf> dimmed = Render("vaze_power-on_enabled", bar,
                                             Gtk::STATE_INSENSITIVE);
   // GTK's dimming changes the colours, so the result matches neither file. A match with the
   // disabled picture would mean that the set had a source for this state after all.
   EXPECT_FALSE(Shows(dimmed, "toolbar-on-enabled.png"));
   EXPECT_FALSE(Shows(dimmed, "toolbar-on-disabled.png"));
   EXPECT_TRUE(Shows(Render("vaze_power-on_disabled", bar), "toolbar-on-disabled.png"));
   // Here the insensitive state has its own source, so the picture appears as it is in the file
   // and is not dimmed a second time.
   EXPECT_TRUE(Shows(Render("vaze_power-on_disabled", bar, Gtk::STATE_INSENSITIVE),
                     "toolbar-on-disabled.png"));

   // This set differs by size as well as by state: a small picture for menus, and three toolbar
   // pictures for the normal, prelight and insensitive states.
   EXPECT_TRUE(Shows(Render("vaze_snapshot", Gtk::ICON_SIZE_MENU), "snapshot-take-16.png"));
   EXPECT_TRUE(Shows(Render("vaze_snapshot", bar), "toolbar-checkpoint-enabled.png"));
   EXPECT_TRUE(Shows(Render("vaze_snapshot", bar, Gtk::STATE_PRELIGHT),
                     "toolbar-checkpoint-hot.png"));
   EXPECT_TRUE(Shows(Render("vaze_snapshot", bar, Gtk::STATE_INSENSITIVE),
                     "toolbar-checkpoint-disabled.png"));
}

TEST_F(StockTest, ThemeNamesAreRegisteredOnlyWhenTheThemeHasThem)
{
   // The first name is in the theme the tests use, the others are not. An absent one must not be
   // registered at all, so that a lookup gives NULL and not an empty set.
   EXPECT_NE(nullptr, gtk_icon_factory_lookup_default("stock_about"));
   for (const char *absent : {"gnome-spinner", "gnome-spinner-rest", "stock_new-tab",
                              "stock_disconnect"}) {
      EXPECT_EQ(nullptr, gtk_icon_factory_lookup_default(absent)) << absent;
   }
}

TEST_F(StockTest, DeviceKindsAndScaleInterpolation)
{
   // The disabled form is the same id with "_disabled" added, so kind 7 gives
   // "vaze_dev_floppy_disabled". Each id must also be registered, or a device would be shown
   // without a picture.
   const struct Case {
      unsigned int kind;
      bool disabled;
      const char *id;
   } cases[] = {
      {0, false, "vaze_dev_cpu"},      {6, false, "vaze_dev_scsi"},
      {7, true, "vaze_dev_floppy_disabled"}, {8, false, "vaze_dev_nic"},
      {9, true, "vaze_dev_serial_disabled"}, {10, false, "vaze_dev_parallel"},
      {11, false, "vaze_dev_usb"},     {12, true, "vaze_dev_sound_disabled"},
      {15, true, "vaze_dev_hd_disabled"}, {16, false, "vaze_dev_cd"},
   };
   for (const Case &c : cases) {
      Glib::ustring id = lui::GetDeviceStockId(c.kind, c.disabled).get_string();
      EXPECT_EQ(c.id, id) << c.kind;
      EXPECT_NE(nullptr, gtk_icon_factory_lookup_default(id.c_str())) << id;
   }
   const struct Interp {
      int w, h;
      GdkInterpType expected;
   } interps[] = {{10, 300, GDK_INTERP_NEAREST}, {300, 10, GDK_INTERP_NEAREST},
                  {11, 11, GDK_INTERP_BILINEAR}, {48, 48, GDK_INTERP_BILINEAR}};
   for (const Interp &i : interps) {
      EXPECT_EQ(i.expected, lui::GetScaleInterp(i.w, i.h)) << i.w << "x" << i.h;
      // Both entry points must agree, for instance on 10 by 300, where one side below 11 is enough
      // for NEAREST.
      EXPECT_EQ(i.expected, LuiStock_GetScaleInterp(i.w, i.h)) << i.w << "x" << i.h;
   }
}

/* The listing has a header row and one row per table row (67 single
 * pictures, 28 state sets), each with its picture; the ids from the
 * theme list are not among them. */
TEST_F(StockTest, TheListingWindowShowsEveryTableRow)
{
   dlgtest::Owner owner;
   owner.set_default_size(200, 100);
   ASSERT_TRUE(guitest::ShowAndSettle(owner));
   cui::Dlg *listing = lui::ShowStockIdList();
   auto *dlg = dynamic_cast<lui::DlgNoChoice *>(listing);
   ASSERT_NE(nullptr, dlg);
   owner.Manage(dlg);
   // Mapping happens in the main loop, so the loop has to run until the window is up before its
   // contents are looked at.
   ASSERT_TRUE(guitest::RunUntil([dlg]() { return dlg->get_mapped(); }));
   guitest::Settle();
   EXPECT_EQ("Registered Stock IDs", dlg->get_title());

   // The dialog may hold other tables, so the listing is recognised by its six columns. A table
   // with another count sets the pointer back to null and the search goes on.
   Gtk::Table *table = nullptr;
   dlgtest::DlgTest::Forall(dlg, [&table](Gtk::Widget *w) {
      if (table == nullptr) {
         table = dynamic_cast<Gtk::Table *>(w);
         if (table != nullptr && table->property_n_columns() != 6) {
            table = nullptr;
         }
      }
   });
   ASSERT_NE(nullptr, table);
   // The header row, 67 single pictures and 28 state sets make 96 rows.
   EXPECT_EQ(1u + 67u + 28u, (unsigned)table->property_n_rows());
   int images = 0, shownImages = 0;
   std::vector<Glib::ustring> ids;
   for (Gtk::Widget *w : table->get_children()) {
      if (auto *image = dynamic_cast<Gtk::Image *>(w)) {
         images++;
         // A picture counts as shown when it has pixels or refers to a stock id; an empty image
         // adds to `images` only and makes the two counts differ.
         shownImages += image->get_pixbuf() || image->get_storage_type() == Gtk::IMAGE_STOCK;
      }
      if (auto *label = dynamic_cast<Gtk::Label *>(w)) {
         guint left = 0;
         gtk_container_child_get(GTK_CONTAINER(table->gobj()), GTK_WIDGET(label->gobj()),
                                 "left-attach", &left, NULL);
         // The column is a property of the child's place in the table, not of the label. Column 4,
         // the fifth, holds the ids; labels elsewhere are passed over.
         if (left == 4) {
            ids.push_back(label->get_text());
         }
      }
   }
   EXPECT_EQ(95u, ids.size());
   EXPECT_EQ(images, shownImages);
   // Normal pictures of all 95 rows, 13 prelight and 21 insensitive ones.
   EXPECT_EQ(95 + 13 + 21, images);
   EXPECT_EQ(ids.end(), std::find(ids.begin(), ids.end(), "stock_about"));
   // This id stands in two rows of the tables, so 95 counts rows and not distinct ids.
   EXPECT_EQ(2, std::count(ids.begin(), ids.end(), "vaze_tools"));
   delete dlg;
}

} // namespace
