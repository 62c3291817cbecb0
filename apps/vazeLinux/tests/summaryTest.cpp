/*
 * summaryTest.cpp --
 *
 *    The summary pages' base on a real window: the title, the facts table,
 *    the command buttons under "Commands", sections in both columns, the
 *    columns' share of the width, removing and re-adding a section's
 *    widget, the stop on a column that does not exist, and a capture of a
 *    page with all its parts.
 */
#include <pango/pango.h>

#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>

#include "guiFixture.h"
#include "guiInput.h"
#include "powerAction.h"
#include "summary.h"
#include "summaryAction.h"
#include "viewsFixture.h"

namespace {

const guitest::Rgb WHITE = {0xff, 0xff, 0xff};
const guitest::Rgb GREEN = {0x00, 0xa0, 0x00};

/* A coloured block of a fixed size: a section's content the capture can find. */
class Swatch : public Gtk::DrawingArea
{
public:
   Swatch(int width, int height, const char *colour = "#00a000")
   {
      set_size_request(width, height);
      modify_bg(Gtk::STATE_NORMAL, Gdk::Color(colour));
   }
};

/* A page as its subclasses make one: the base has no public constructor use of its own. */
class TestSummary : public ui::Summary
{
};

class SummaryTest : public guitest::WindowTest
{
protected:
   void SetUp() override
   {
      WindowTest::SetUp();
      viewstest::RegisterStockIcons();
      mWindow->set_default_size(700, 500);
      mPage = Gtk::manage(new TestSummary());
      mWindow->add(*mPage);
   }

   /* The page's headers, in widget order: the title first, then the sections'. */
   std::vector<panekit::Header *> Headers()
   {
      return viewstest::DescendantsOfType<panekit::Header>(*mPage);
   }

   /* The section header of a title, null when there is none. */
   panekit::Header *HeaderOf(const Glib::ustring &title)
   {
      for (panekit::Header *h : Headers()) {
         if (h->GetLabel().get_text() == title) {
            return h;
         }
      }
      return nullptr;
   }

   /* A widget's rectangle in the window's coordinates. */
   Gtk::Allocation InWindow(Gtk::Widget &w)
   {
      int x = 0, y = 0;
      w.translate_coordinates(*mWindow, 0, 0, x, y);
      Gtk::Allocation a = w.get_allocation();
      return Gtk::Allocation(x, y, a.get_width(), a.get_height());
   }

   static Glib::RefPtr<ui::SummaryAction> Command(const char *name, const char *stock,
                                                  const char *tooltip)
   {
      return ui::SummaryAction::Create(name, Gtk::StockID(stock), name, tooltip);
   }

   TestSummary *mPage = nullptr;
};

/* Whether a label's attributes make its text bold and larger than normal. */
void
BoldAndLarge(Gtk::Label &label, bool *bold, bool *large)
{
   *bold = *large = false;
   // The layout carries the attributes the markup made.
   PangoAttrList *attrs = pango_layout_get_attributes(label.get_layout()->gobj());
   if (attrs == NULL) {
      return;
   }
   PangoAttrIterator *it = pango_attr_list_get_iterator(attrs);
   do {
      if (PangoAttribute *a = pango_attr_iterator_get(it, PANGO_ATTR_WEIGHT)) {
         *bold = ((PangoAttrInt *)a)->value >= PANGO_WEIGHT_BOLD;
      }
      if (PangoAttribute *a = pango_attr_iterator_get(it, PANGO_ATTR_SCALE)) {
         *large = ((PangoAttrFloat *)a)->value > 1.0;
      }
   } while (pango_attr_iterator_next(it));
   pango_attr_iterator_destroy(it);
}

TEST_F(SummaryTest, TitleIsXXXUntilSetAndShowsItsTextExactly)
{
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
   panekit::Header *title = Headers().at(0);
   EXPECT_EQ(title->GetLabel().get_text(), "XXX");
   int plainWidth, plainHeight;
   title->GetLabel().get_layout()->get_pixel_size(plainWidth, plainHeight);

   const char *name = "Tom & <Jerry> \"host1\"";
   mPage->SetTitle(name);
   EXPECT_EQ(title->GetLabel().get_text(), name);
   bool bold, large;
   BoldAndLarge(title->GetLabel(), &bold, &large);
   EXPECT_TRUE(bold);
   EXPECT_TRUE(large);
   mPage->SetTitle("XXX");
   int width, height;
   title->GetLabel().get_layout()->get_pixel_size(width, height);
   EXPECT_GT(width, plainWidth) << "larger than a plain header";
   EXPECT_GT(height, plainHeight) << "larger than a plain header";
   // The title stands above everything else on the page.
   ASSERT_TRUE(guitest::Settle());
   EXPECT_LT(InWindow(*title).get_y(), InWindow(*HeaderOf("Commands")).get_y());
}

TEST_F(SummaryTest, InfoRowsFillTheTableRowByRow)
{
   panekit::WrapLabel *os = mPage->AddInfoRow("Guest OS:", "Tamric <Linux>");
   panekit::WrapLabel *state = mPage->AddInfoRow("State & mode:", "Powered off");
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   Gtk::Table *table = dynamic_cast<Gtk::Table *>(os->get_parent());
   ASSERT_NE(table, nullptr);
   struct Cell {
      guint left, top;
      std::string text;
   };
   std::vector<Cell> cells;
   for (Gtk::Widget *child : table->get_children()) {
      guint left = 0, top = 0;
      gtk_container_child_get(GTK_CONTAINER(table->gobj()), GTK_WIDGET(child->gobj()),
                              "left-attach", &left, "top-attach", &top, NULL);
      cells.push_back({left, top, dynamic_cast<Gtk::Label *>(child)->get_text()});
   }
   auto at = [&cells](guint left, guint top) {
      for (const Cell &c : cells) {
         if (c.left == left && c.top == top) {
            return c.text;
         }
      }
      return std::string("(none)");
   };
   EXPECT_EQ(cells.size(), 4u);
   EXPECT_EQ(at(0, 0), "Guest OS:");
   EXPECT_EQ(at(1, 0), "Tamric <Linux>") << "values are the caller's text";
   EXPECT_EQ(at(0, 1), "State & mode:") << "captions are escaped";
   EXPECT_EQ(at(1, 1), "Powered off");

   // The caption stands right-aligned left of its value; the value can be selected.
   EXPECT_TRUE(os->get_selectable());
   EXPECT_TRUE(state->get_selectable());
   Gtk::Allocation value = InWindow(*state);
   EXPECT_GT(value.get_y(), InWindow(*os).get_y());

   // A returned label changes its row in place.
   state->set_markup("<i>Powered on</i>");
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(at(1, 1), "Powered off");   // what was read before
   EXPECT_EQ(state->get_text(), "Powered on");
   EXPECT_EQ(state->get_parent(), table);
   EXPECT_EQ(InWindow(*state).get_y(), value.get_y());
   EXPECT_EQ(table->get_children().size(), 4u);
}

TEST_F(SummaryTest, CommandsStackUnderTheirHeaderInCallOrder)
{
   Glib::RefPtr<ui::SummaryAction> clone =
      Command("CloneAction", "test_clone", "Clone this virtual machine");
   Glib::RefPtr<ui::PowerAction> power = ui::PowerAction::Create(
      "PowerOnAction", "vaze_power-on_", "Power on this virtual machine", "Power On",
      "Power _On", "Powering On", "Powered On", "Power On");
   power->SetState(1);
   Glib::RefPtr<ui::SummaryAction> settings =
      Command("SettingsAction", "test_settings", "Edit virtual machine settings");
   mPage->AddCommand(clone);
   mPage->AddCommand(power);
   mPage->AddCommand(settings);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   std::vector<Gtk::Button *> buttons = viewstest::DescendantsOfType<Gtk::Button>(*mPage);
   // The scrolled window has no buttons of its own while nothing scrolls.
   ASSERT_EQ(buttons.size(), 3u);
   const char *texts[] = {"Clone this virtual machine", "Power on this virtual machine",
                          "Edit virtual machine settings"};
   int lastY = InWindow(*HeaderOf("Commands")).get_y();
   for (size_t i = 0; i < buttons.size(); i++) {
      EXPECT_EQ(viewstest::FaceOf(*buttons[i]).texts, std::vector<std::string>{texts[i]}) << i;
      EXPECT_EQ(dynamic_cast<Gtk::ToggleButton *>(buttons[i]) != nullptr, i == 1) << i;
      const int y = InWindow(*buttons[i]).get_y();
      EXPECT_GT(y, lastY) << i;
      lastY = y;
   }
   // Natural height: the buttons do not share out the column's height.
   EXPECT_EQ(buttons[0]->get_allocation().get_height(), buttons[0]->size_request().height);

   // A click on the power button runs the operation and keeps it pressed.
   int activations = 0;
   power->signal_activate().connect([&activations]() { activations++; });
   Gtk::Allocation b = InWindow(*buttons[1]);
   int ox, oy;
   mWindow->get_window()->get_origin(ox, oy);
   guitest::Click(ox + b.get_x() + b.get_width() / 2, oy + b.get_y() + b.get_height() / 2);
   ASSERT_TRUE(guitest::RunUntil([&activations]() { return activations == 1; }));
   EXPECT_TRUE(power->get_active());
   EXPECT_TRUE(dynamic_cast<Gtk::ToggleButton *>(buttons[1])->get_active());
}

TEST_F(SummaryTest, SectionsStackInTheirColumnsAndColumnsShareWidth)
{
   Swatch notes(120, 40), devices(80, 30), more(60, 20);
   mPage->AddSection("Notes", notes, 0, Gtk::FILL);
   mPage->AddSection("Devices", devices, 1, Gtk::FILL);
   mPage->AddSection("More", more, 1, Gtk::FILL);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   // Left: "Commands" first, then "Notes" under it.
   Gtk::Allocation commands = InWindow(*HeaderOf("Commands"));
   Gtk::Allocation notesHeader = InWindow(*HeaderOf("Notes"));
   EXPECT_EQ(notesHeader.get_x(), commands.get_x());
   EXPECT_GT(notesHeader.get_y(), commands.get_y());
   EXPECT_GT(InWindow(notes).get_y(), notesHeader.get_y());
   // Right: "Devices" starts the column at the body's top, "More" under it.
   Gtk::Allocation devicesHeader = InWindow(*HeaderOf("Devices"));
   EXPECT_GT(devicesHeader.get_x(), notesHeader.get_x() + notesHeader.get_width());
   EXPECT_EQ(devicesHeader.get_y(), commands.get_y());
   EXPECT_GT(InWindow(*HeaderOf("More")).get_y(), InWindow(devices).get_y());

   // The left column takes the extra width, the right keeps its natural one.
   Gtk::Widget *left = notes.get_parent();
   Gtk::Widget *right = devices.get_parent();
   auto extra = [](Gtk::Widget *column) {
      return column->get_allocation().get_width() - column->size_request().width;
   };
   EXPECT_GT(extra(left), 100);
   EXPECT_EQ(extra(right), 0);

   mPage->SetColumnExpand(1, Gtk::EXPAND | Gtk::FILL);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_GT(extra(right), 50);
   EXPECT_LE(std::abs(extra(left) - extra(right)), 1) << "both share the extra width";

   mPage->SetColumnExpand(0, Gtk::FILL);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_EQ(extra(left), 0);
}

TEST_F(SummaryTest, RemovedWidgetComesBackOnlyWithTheCallersReference)
{
   // The caller hands over a widget made with manage, as the machine page does.
   Swatch *shot = Gtk::manage(new Swatch(100, 60));
   ui::Summary::Section section = mPage->AddSection("Screenshot", *shot, 1, Gtk::FILL);
   shot->show();
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
   EXPECT_EQ(section.widget, shot);
   EXPECT_EQ(section.header, HeaderOf("Screenshot"));
   Gtk::VBox *right = section.box;
   EXPECT_EQ(shot->get_parent(), right);

   bool headerGone;
   viewstest::WatchFinalize(*section.header, &headerGone);
   shot->reference();
   mPage->RemoveWidget(section);
   EXPECT_TRUE(headerGone);
   EXPECT_EQ(HeaderOf("Screenshot"), nullptr);
   EXPECT_EQ(shot->get_parent(), nullptr);

   ui::Summary::Section again = mPage->AddSection("Screenshot", *shot, 1, Gtk::EXPAND | Gtk::FILL);
   shot->unreference();
   ASSERT_NE(again.header, nullptr);
   EXPECT_NE(HeaderOf("Screenshot"), nullptr);
   EXPECT_EQ(shot->get_parent(), right);
   ASSERT_TRUE(guitest::Settle());
   EXPECT_TRUE(shot->get_mapped()) << "shown again under a new header";
   EXPECT_GT(InWindow(*shot).get_y(), InWindow(*again.header).get_y());

   // Without a reference of the caller's the widget is gone after the removal.
   bool shotGone;
   viewstest::WatchFinalize(*shot, &shotGone);
   mPage->RemoveWidget(again);
   EXPECT_TRUE(shotGone);
   EXPECT_EQ(right->get_children().size(), 0u);

   // A widget the caller owns as an object of its own stays the caller's.
   Swatch owned(40, 40);
   mPage->RemoveWidget(mPage->AddSection("Owned", owned, 0, Gtk::FILL));
   EXPECT_EQ(owned.get_parent(), nullptr);
   EXPECT_EQ(HeaderOf("Owned"), nullptr);
}

TEST_F(SummaryTest, AColumnOtherThanTheTwoStops)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");   // the child gets a display of its own
   Swatch widget(10, 10);
   EXPECT_DEATH(mPage->AddSection("Third", widget, 2, Gtk::FILL), "NOT_IMPLEMENTED .*summary");
   EXPECT_DEATH(mPage->SetColumnExpand(2, Gtk::FILL), "NOT_IMPLEMENTED .*summary");
   EXPECT_DEATH(mPage->SetColumnExpand(-1, Gtk::FILL), "NOT_IMPLEMENTED .*summary");
}

TEST_F(SummaryTest, CaptureOfAPageWithAllItsParts)
{
   mPage->SetTitle("host1 & friends");
   mPage->AddInfoRow("Guest OS:", "Tamric Linux");
   mPage->AddInfoRow("Location:", "/vms/host1/alice.ruk");
   mPage->AddCommand(Command("CloneAction", "test_clone", "Clone this virtual machine"));
   mPage->AddCommand(Command("SettingsAction", "test_settings", "Edit virtual machine settings"));
   Swatch notes(200, 80), devices(150, 100, "#c8c800");
   notes.show();
   devices.show();
   mPage->AddSection("Notes", notes, 0, Gtk::EXPAND | Gtk::FILL);
   mPage->AddSection("Devices", devices, 1, Gtk::FILL);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   guitest::MovePointer(1000, 740);   // off the page: no button lights up under it
   ASSERT_TRUE(guitest::Settle());
   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*mWindow, ArtifactName("page"));
   ASSERT_TRUE(shot);
   // The page is painted in the base palette: white around its content.
   Gtk::Allocation title = InWindow(*Headers().at(0));
   guitest::Rect margin = {2, 2, shot->get_width() - 4, 6};
   EXPECT_EQ(guitest::ShareOfColour(shot, margin, WHITE), 1.0);
   // Each part where the layout put it.
   struct Part {
      const char *what;
      guitest::Rgb colour;
      Gtk::Widget *widget;
   } parts[] = {
      {"clone icon", viewstest::ICON_CLONE, viewstest::DescendantsOfType<Gtk::Button>(*mPage).at(0)},
      {"settings icon", viewstest::ICON_SETTINGS,
       viewstest::DescendantsOfType<Gtk::Button>(*mPage).at(1)},
      {"notes", GREEN, &notes},
      {"devices", {0xc8, 0xc8, 0x00}, &devices},
   };
   for (const Part &p : parts) {
      guitest::Rect found = guitest::BoundsOfColour(shot, p.colour);
      Gtk::Allocation a = InWindow(*p.widget);
      ASSERT_FALSE(found.Empty()) << p.what;
      EXPECT_GE(found.x, a.get_x()) << p.what;
      EXPECT_GE(found.y, a.get_y()) << p.what;
      EXPECT_LE(found.x + found.width, a.get_x() + a.get_width()) << p.what;
      EXPECT_LE(found.y + found.height, a.get_y() + a.get_height()) << p.what;
      EXPECT_GT(found.y, title.get_y() + title.get_height()) << p.what << " below the title";
   }
   // The title's ink: dark text on the white page, left at the content's edge.
   guitest::Rect titleArea = {title.get_x(), title.get_y(), title.get_width(), title.get_height()};
   EXPECT_GT(1.0 - guitest::ShareOfColour(shot, titleArea, WHITE), 0.02);
}

} // namespace
