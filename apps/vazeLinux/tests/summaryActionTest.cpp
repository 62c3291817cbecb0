/*
 * summaryActionTest.cpp --
 *
 *    Summary and power actions on real widgets: a command button shows the
 *    action's icon and tooltip and is rebuilt when either changes, a
 *    destroyed button is left alone; a power action's states (activity,
 *    sensitivity, icon, label), its icon blink while an operation runs,
 *    the notifications it saves, its radio-drawn menu item and its toolbar
 *    toggle button on a new and on an old toolkit.
 */
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/menu.h>
#include <gtkmm/toggletoolbutton.h>
#include <gtkmm/togglebutton.h>
#include <gtkmm/toolbar.h>

#include "guiFixture.h"
#include "powerAction.h"
#include "summaryAction.h"
#include "viewsFixture.h"

namespace {

using viewstest::FaceOf;

const char CLONE_TOOLTIP[] = "Clone this virtual machine";

class SummaryActionTest : public guitest::WindowTest
{
protected:
   void SetUp() override
   {
      WindowTest::SetUp();
      viewstest::RegisterStockIcons();
      mWindow->add(mColumn);
   }

   /* A command button as a summary page makes it, in the test's window. */
   template <typename B>
   B *AddButton(const Glib::RefPtr<Gtk::Action> &action)
   {
      B *button = Gtk::manage(new B());
      mColumn.pack_start(*button, false, false, 0);
      action->connect_proxy(*button);
      return button;
   }

   static Glib::RefPtr<ui::PowerAction> NewPowerOn()
   {
      return ui::PowerAction::Create("PowerOnAction", "vaze_power-on_", "Power on this virtual machine",
                                     "Power On (unavailable)", "Power _On", "Powering On",
                                     "Powered On", "Power On");
   }

   /* Counts the notifications of one property of an object. */
   static sigc::connection CountChanges(const Glib::RefPtr<Gtk::Action> &action,
                                        const char *property, int *count)
   {
      *count = 0;
      Glib::SignalProxyProperty proxy(action.operator->(), property);
      return proxy.connect([count]() { (*count)++; });
   }

   Gtk::VBox mColumn;
};

TEST_F(SummaryActionTest, AButtonShowsIconAndTooltipNeverTheLabels)
{
   Glib::RefPtr<ui::SummaryAction> clone =
      ui::SummaryAction::Create("CloneAction", Gtk::StockID("test_clone"), "_Clone...",
                                CLONE_TOOLTIP);
   clone->property_short_label() = "Clone";
   Gtk::Button *button = AddButton<Gtk::Button>(clone);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   auto expectFace = [&](const char *when) {
      viewstest::Face face = FaceOf(*button);
      EXPECT_EQ(face.stock, std::vector<std::string>{"test_clone"}) << when;
      EXPECT_EQ(face.texts, std::vector<std::string>{CLONE_TOOLTIP}) << when;
   };
   expectFace("connected");

   // The icon is on the screen, and the tooltip text follows it.
   Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*button, ArtifactName("face"));
   ASSERT_TRUE(shot);
   guitest::Rect icon = guitest::BoundsOfColour(shot, viewstest::ICON_CLONE);
   EXPECT_EQ(icon.width, 16);
   EXPECT_EQ(icon.height, 16);
   Gtk::Image *image = viewstest::DescendantsOfType<Gtk::Image>(*button).at(0);
   Gtk::Label *text = viewstest::DescendantsOfType<Gtk::Label>(*button).at(0);
   EXPECT_GE(text->get_allocation().get_x(),
             image->get_allocation().get_x() + image->get_allocation().get_width());

   // Neither label reaches the face when it changes.
   clone->property_short_label() = "Copy";
   clone->property_label() = "_Copy...";
   ASSERT_TRUE(guitest::Settle());
   expectFace("after the short label and label changed");

   // A click still activates the action; sensitivity still follows it.
   int activated = 0;
   clone->signal_activate().connect([&activated]() { activated++; });
   button->clicked();
   EXPECT_EQ(activated, 1);
   clone->set_sensitive(false);
   EXPECT_FALSE(button->is_sensitive());
}

TEST_F(SummaryActionTest, TooltipOrStockChangeRebuildsTheFace)
{
   Glib::RefPtr<ui::SummaryAction> clone =
      ui::SummaryAction::Create("CloneAction", Gtk::StockID("test_clone"), "_Clone...",
                                CLONE_TOOLTIP);
   Gtk::Button *button = AddButton<Gtk::Button>(clone);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   struct Case {
      const char *what;
      std::function<void()> change;
      const char *stock;
      const char *text;
      guitest::Rgb colour;
   } cases[] = {
      {"tooltip", [&]() { clone->property_tooltip() = "Clone it again"; }, "test_clone",
       "Clone it again", viewstest::ICON_CLONE},
      {"stock id", [&]() { clone->property_stock_id() = Gtk::StockID("test_settings"); },
       "test_settings", "Clone it again", viewstest::ICON_SETTINGS},
   };
   for (const Case &c : cases) {
      bool oldGone;
      viewstest::WatchFinalize(*button->get_child(), &oldGone);
      c.change();
      EXPECT_TRUE(oldGone) << c.what << ": the old face is deleted";
      viewstest::Face face = FaceOf(*button);
      EXPECT_EQ(face.stock, std::vector<std::string>{c.stock}) << c.what;
      EXPECT_EQ(face.texts, std::vector<std::string>{c.text}) << c.what;
      ASSERT_TRUE(guitest::Settle());
      Glib::RefPtr<Gdk::Pixbuf> shot = guitest::Capture(*button, ArtifactName(c.what));
      ASSERT_TRUE(shot);
      EXPECT_EQ(guitest::BoundsOfColour(shot, c.colour).width, 16) << c.what;
   }

   // A destroyed button is left alone: later changes reach only the living one.
   Gtk::VBox *page = Gtk::manage(new Gtk::VBox());
   mColumn.pack_start(*page);
   Gtk::Button *other = Gtk::manage(new Gtk::Button());
   page->pack_start(*other);
   clone->connect_proxy(*other);
   bool otherGone;
   viewstest::WatchFinalize(*other, &otherGone);
   delete page;   // as a page's destruction takes its buttons
   ASSERT_TRUE(otherGone);
   EXPECT_EQ(clone->get_proxies().size(), 1u);
   clone->property_tooltip() = "Clone once more";
   clone->property_stock_id() = Gtk::StockID("test_clone");
   EXPECT_EQ(FaceOf(*button).texts, std::vector<std::string>{"Clone once more"});

   // An action without an icon shows its text alone; one that goes before
   // its button leaves the button be.
   Glib::RefPtr<ui::SummaryAction> brief = ui::SummaryAction::Create("Brief", "_Brief", "Brief");
   page = Gtk::manage(new Gtk::VBox());
   mColumn.pack_start(*page);
   Gtk::Button *outlived = Gtk::manage(new Gtk::Button());
   page->pack_start(*outlived);
   brief->connect_proxy(*outlived);
   EXPECT_TRUE(FaceOf(*outlived).stock.empty());
   EXPECT_EQ(FaceOf(*outlived).texts, std::vector<std::string>{"Brief"});
   brief.reset();
   delete page;
}

TEST_F(SummaryActionTest, CreateFormsGiveTheToolkitsValues)
{
   Glib::RefPtr<ui::SummaryAction> bare = ui::SummaryAction::Create();
   EXPECT_TRUE(bare);
   Glib::RefPtr<ui::SummaryAction> three = ui::SummaryAction::Create("A", "_A", "Tip A");
   EXPECT_EQ(three->get_name(), "A");
   EXPECT_EQ(three->property_label().get_value(), "_A");
   EXPECT_EQ(three->property_tooltip().get_value(), "Tip A");
   EXPECT_EQ(three->property_stock_id().get_value().get_string(), "");
   Glib::RefPtr<ui::SummaryAction> four =
      ui::SummaryAction::Create("B", Gtk::StockID("test_clone"), "_B", "Tip B");
   EXPECT_EQ(four->property_stock_id().get_value().get_string(), "test_clone");
}

TEST_F(SummaryActionTest, PowerStatesSetActivitySensitivityIconAndLabel)
{
   Glib::RefPtr<ui::PowerAction> power = NewPowerOn();
   // Before the first SetState: the "disabled" icon, sensitivity untouched.
   EXPECT_EQ(power->property_stock_id().get_value().get_string(), "vaze_power-on_disabled");
   EXPECT_TRUE(power->get_sensitive());
   EXPECT_EQ(power->property_label().get_value(), "Power On (unavailable)");

   Gtk::ToggleButton *button = AddButton<Gtk::ToggleButton>(power);
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));

   int activations = 0;
   power->signal_activate().connect([&activations]() { activations++; });
   const struct Case {
      int state;
      bool active, sensitive;
      const char *stock;
      const char *label;
      guitest::Rgb colour;
   } cases[] = {
      {1, false, true, "vaze_power-on_enabled", "Power _On", viewstest::ICON_ENABLED},
      {3, true, false, "vaze_power-on_current", "Powered On", viewstest::ICON_CURRENT},
      {0, false, false, "vaze_power-on_disabled", "Power On (unavailable)",
       viewstest::ICON_DISABLED},
      {2, true, false, "vaze_power-on_current", "Powering On", viewstest::ICON_CURRENT},
      {1, false, true, "vaze_power-on_enabled", "Power _On", viewstest::ICON_ENABLED},
   };
   for (const Case &c : cases) {
      power->SetState(c.state);
      EXPECT_EQ(power->GetState(), c.state);
      EXPECT_EQ(power->get_active(), c.active) << c.state;
      EXPECT_EQ(power->get_sensitive(), c.sensitive) << c.state;
      EXPECT_EQ(power->property_stock_id().get_value().get_string(), c.stock) << c.state;
      EXPECT_EQ(power->property_label().get_value(), c.label) << c.state;
      // The summary-page button: pressed while active, its icon and the tooltip.
      EXPECT_EQ(button->get_active(), c.active) << c.state;
      EXPECT_EQ(button->is_sensitive(), c.sensitive) << c.state;
      viewstest::Face face = FaceOf(*button);
      EXPECT_EQ(face.stock, std::vector<std::string>{c.stock}) << c.state;
      EXPECT_EQ(face.texts, std::vector<std::string>{"Power on this virtual machine"}) << c.state;
      ASSERT_TRUE(guitest::Settle());
      Glib::RefPtr<Gdk::Pixbuf> shot =
         guitest::Capture(*button, ArtifactName("state" + std::to_string(c.state)));
      ASSERT_TRUE(shot);
      if (c.sensitive) {   // the toolkit greys an insensitive icon out
         EXPECT_FALSE(guitest::BoundsOfColour(shot, c.colour).Empty()) << c.state;
      }
   }
   // The toolkit reports each change of the active state as an activation.
   EXPECT_EQ(activations, 4);

   // Only the available state lets the user activate it.
   activations = 0;
   button->clicked();
   EXPECT_EQ(activations, 1);
   EXPECT_TRUE(power->get_active());
}

TEST_F(SummaryActionTest, InProgressBlinksUntilTheNextState)
{
   Glib::RefPtr<ui::PowerAction> power = NewPowerOn();
   power->SetState(1);
   std::vector<std::string> icons;
   std::vector<gint64> when;
   Glib::SignalProxyProperty(power.operator->(), "stock-id").connect([&]() {
      icons.push_back(power->property_stock_id().get_value().get_string());
      when.push_back(g_get_monotonic_time());
   });

   power->SetState(2);
   ASSERT_EQ(icons, std::vector<std::string>{"vaze_power-on_current"}) << "current at once";
   ASSERT_TRUE(guitest::RunUntil([&]() { return icons.size() == 3; }));
   EXPECT_EQ(icons, (std::vector<std::string>{"vaze_power-on_current", "vaze_power-on_hot",
                                              "vaze_power-on_current"}));
   // A timeout never fires early (the clock's millisecond granularity aside).
   for (size_t i = 1; i < when.size(); i++) {
      EXPECT_GE(when[i] - when[i - 1], gint64(ui::POWER_BLINK_MS - 1) * 1000) << i;
   }

   // Done: "current" stays; nothing changes over two more blink periods.
   ASSERT_TRUE(guitest::RunUntil([&]() { return icons.size() == 4; }));
   power->SetState(3);
   EXPECT_EQ(power->property_stock_id().get_value().get_string(), "vaze_power-on_current");
   const size_t changes = icons.size();
   bool waited = false;
   Glib::signal_timeout().connect_once([&waited]() { waited = true; }, 3 * ui::POWER_BLINK_MS);
   ASSERT_TRUE(guitest::RunUntil([&waited]() { return waited; }));
   EXPECT_LE(icons.size(), changes + 1);
   EXPECT_EQ(power->property_stock_id().get_value().get_string(), "vaze_power-on_current");

   // Entering state 2 again starts over with "current"; destruction ends it.
   power->SetState(2);
   ASSERT_TRUE(guitest::RunUntil([&]() {
      return power->property_stock_id().get_value().get_string() == "vaze_power-on_hot";
   }));
   power->SetState(2);
   EXPECT_EQ(power->property_stock_id().get_value().get_string(), "vaze_power-on_current");
   icons.clear();
   power.reset();
   waited = false;
   Glib::signal_timeout().connect_once([&waited]() { waited = true; }, 3 * ui::POWER_BLINK_MS);
   ASSERT_TRUE(guitest::RunUntil([&waited]() { return waited; }));
   EXPECT_TRUE(icons.empty());
}

TEST_F(SummaryActionTest, UnchangedValuesSendNoNotification)
{
   Glib::RefPtr<ui::PowerAction> power = NewPowerOn();
   int stockChanges, shortChanges, labelChanges;
   sigc::connection a = CountChanges(power, "stock-id", &stockChanges);
   sigc::connection b = CountChanges(power, "short-label", &shortChanges);
   sigc::connection c = CountChanges(power, "label", &labelChanges);

   power->SetState(0);   // the icon it was made with
   EXPECT_EQ(stockChanges, 0);
   power->SetState(1);
   power->SetState(1);
   EXPECT_EQ(stockChanges, 1) << "state 1 twice writes the stock id once";

   power->SetLabels("Start this virtual machine", "a", "b", "c", "d", "Power On");
   EXPECT_EQ(shortChanges, 0) << "the same short label is not written";
   EXPECT_EQ(power->property_label().get_value(), "b") << "the label of the current state";
   EXPECT_EQ(power->property_tooltip().get_value(), "Start this virtual machine");
   power->SetLabels("Resume this virtual machine", "a", "Resume", "c", "d", "Resume");
   EXPECT_EQ(shortChanges, 1);
   EXPECT_EQ(power->property_short_label().get_value(), "Resume");
   EXPECT_EQ(power->property_label().get_value(), "Resume");
   EXPECT_GE(labelChanges, 1);
}

TEST_F(SummaryActionTest, MenuItemIsDrawnAsARadioItem)
{
   Glib::RefPtr<ui::PowerAction> power = NewPowerOn();
   power->SetState(3);
   Gtk::Widget *item = power->create_menu_item();
   Gtk::CheckMenuItem *check = dynamic_cast<Gtk::CheckMenuItem *>(item);
   ASSERT_NE(check, nullptr);
   EXPECT_TRUE(check->get_draw_as_radio());
   EXPECT_TRUE(check->get_active()) << "the operation done shows as chosen";
   Gtk::Menu menu;   // the menu takes the items and destroys them with it
   menu.append(*Gtk::manage(dynamic_cast<Gtk::MenuItem *>(item)));

   // A plain summary action's menu item stays the toolkit's.
   Glib::RefPtr<ui::SummaryAction> clone = ui::SummaryAction::Create("Clone", "_Clone", "Tip");
   item = clone->create_menu_item();
   EXPECT_EQ(dynamic_cast<Gtk::CheckMenuItem *>(item), nullptr);
   menu.append(*Gtk::manage(dynamic_cast<Gtk::MenuItem *>(item)));
}

/* A power action that takes itself for one on a toolkit before 2.4.5. */
class OldToolkitPowerAction : public ui::PowerAction
{
public:
   static Glib::RefPtr<OldToolkitPowerAction> Create()
   {
      return Glib::RefPtr<OldToolkitPowerAction>(new OldToolkitPowerAction());
   }

private:
   OldToolkitPowerAction()
      : ui::PowerAction("PowerOffAction", "vaze_power-off_", "Power off this virtual machine",
                        "Power Off", "Power O_ff", "Powering Off", "Powered Off", "Power Off")
   {
      mOldToolkit = true;
   }
};

TEST_F(SummaryActionTest, ToolbarToggleButtonFollowsTheIcon)
{
   EXPECT_EQ(ui::PowerAction::IsOldToolkit(gtk_major_version, gtk_minor_version,
                                           gtk_micro_version),
             false);
   const struct Version {
      unsigned major, minor, micro;
      bool old;
   } versions[] = {
      {1, 9, 9, true}, {2, 2, 9, true}, {2, 4, 4, true},
      {2, 4, 5, false}, {2, 6, 0, false}, {3, 0, 0, false},
   };
   for (const Version &v : versions) {
      EXPECT_EQ(ui::PowerAction::IsOldToolkit(v.major, v.minor, v.micro), v.old)
         << v.major << "." << v.minor << "." << v.micro;
   }

   /*
    * A tool button that does not take the action's appearance stands for
    * an old toolkit's, which never heard of the stock id change: only the
    * action's own walk over its proxies keeps it current.
    */
   struct Case {
      const char *what;
      Glib::RefPtr<ui::PowerAction> action;
      bool deaf;   // the tool button ignores the action's appearance
      bool follows;
   } cases[] = {
      {"new toolkit", NewPowerOn(), false, true},
      {"new toolkit, deaf button", NewPowerOn(), true, false},
      {"old toolkit forced, deaf button", OldToolkitPowerAction::Create(), true, true},
   };
   Gtk::Toolbar toolbar;
   mColumn.pack_start(toolbar, false, false, 0);
   for (Case &c : cases) {
      Gtk::ToolItem *item = c.action->create_tool_item();
      Gtk::ToggleToolButton *tool = dynamic_cast<Gtk::ToggleToolButton *>(item);
      ASSERT_NE(tool, nullptr) << c.what;
      toolbar.append(*Gtk::manage(item));
      // The tool item hands its tooltip to its button.
      EXPECT_EQ(tool->get_child()->get_tooltip_text(), c.action->property_tooltip().get_value())
         << c.what;
      if (c.deaf) {
         gtk_activatable_set_use_action_appearance(GTK_ACTIVATABLE(tool->gobj()), FALSE);
      }
      const std::string base = c.action->property_stock_id().get_value().get_string();
      for (int state : {1, 2, 3, 0}) {
         c.action->SetState(state);
         const std::string id = c.action->property_stock_id().get_value().get_string();
         if (c.follows) {
            EXPECT_EQ(tool->get_stock_id(), id) << c.what << " state " << state;
         } else {
            EXPECT_EQ(tool->get_stock_id(), base) << c.what << " state " << state;
         }
         EXPECT_EQ(tool->get_active(), state >= 2) << c.what << " state " << state;
      }
   }
   ASSERT_TRUE(guitest::ShowAndSettle(*mWindow));
}

TEST_F(SummaryActionTest, AStateOutsideTheTableStops)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");   // the child gets a display of its own
   Glib::RefPtr<ui::PowerAction> power = NewPowerOn();
   EXPECT_DEATH(power->SetState(4), "NOT_IMPLEMENTED .*powerAction");
   EXPECT_DEATH(power->SetState(-1), "NOT_IMPLEMENTED .*powerAction");
}

} // namespace
