/*
 * powerAction.cpp --
 *
 *    Power commands that follow the model's operation state.
 */
#include "powerAction.h"

#include <glibmm/main.h>
#include <gtk/gtk.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/toggletoolbutton.h>
#include <gtkmm/toolitem.h>

#include "panic.h"

namespace ui {

namespace {

// Shows one power operation as a toggle action whose look follows a numeric state. SetState is the
// centre: it stores the state, stops a running blink, sets activity, sensitivity and icon, and
// then picks the label by using the state as index. While an operation is in progress,
// ShowCurrentIcon and ShowHotIcon call each other through one-shot timers, and mBlink holds the
// pending one. The proxy overrides adapt the menu items, buttons and tool items attached to the
// action.
enum OperationState {
   STATE_UNAVAILABLE = 0,
   STATE_AVAILABLE = 1,
   STATE_IN_PROGRESS = 2,
   STATE_DONE = 3,
};

const char ICON_DISABLED[] = "disabled";
const char ICON_ENABLED[] = "enabled";
const char ICON_CURRENT[] = "current";
const char ICON_HOT[] = "hot";

} // namespace

bool
PowerAction::IsOldToolkit(unsigned int major, unsigned int minor, unsigned int micro)
{
   // 2.4.4 and 2.3.9 count as old, 2.4.5 and 2.6.0 do not; micro matters only within 2.4.
   return major < 2 || (major == 2 && (minor < 4 || (minor == 4 && micro < 5)));
}

// The base class gets its stock id from the parameter, because mIconBase is not yet constructed at
// that point. The version variables are those of the GTK library loaded at run time, not of the
// headers.
PowerAction::PowerAction(const Glib::ustring &name, const std::string &iconBase,
                         const Glib::ustring &tooltip, const Glib::ustring &label0,
                         const Glib::ustring &label1, const Glib::ustring &label2,
                         const Glib::ustring &label3, const Glib::ustring &shortLabel)
   : Gtk::ToggleAction(name, Gtk::StockID(iconBase + ICON_DISABLED), Glib::ustring(),
                       Glib::ustring(), false),
     mIconBase(iconBase),
     mOldToolkit(IsOldToolkit(gtk_major_version, gtk_minor_version, gtk_micro_version))
{
   // Sensitivity and the active state wait for the first SetState.
   SetLabels(tooltip, label0, label1, label2, label3, shortLabel);
}

PowerAction::~PowerAction()
{
   // The timer's lambda holds a bare this, so a pending blink must not outlive the action.
   mBlink.disconnect();
}

// The RefPtr takes over the reference the new object starts with, so no extra one is added.
Glib::RefPtr<PowerAction>
PowerAction::Create(const Glib::ustring &name, const std::string &iconBase,
                    const Glib::ustring &tooltip, const Glib::ustring &label0,
                    const Glib::ustring &label1, const Glib::ustring &label2,
                    const Glib::ustring &label3, const Glib::ustring &shortLabel)
{
   return Glib::RefPtr<PowerAction>(new PowerAction(name, iconBase, tooltip, label0, label1,
                                                    label2, label3, shortLabel));
}

void
PowerAction::SetLabels(const Glib::ustring &tooltip, const Glib::ustring &label0,
                       const Glib::ustring &label1, const Glib::ustring &label2,
                       const Glib::ustring &label3, const Glib::ustring &shortLabel)
{
   mLabels[0] = label0;
   mLabels[1] = label1;
   mLabels[2] = label2;
   mLabels[3] = label3;
   if (property_short_label().get_value() != shortLabel) {
      property_short_label() = shortLabel;
   }
   // Uses the current state, so labels can be changed in mid-operation; in the constructor the
   // state is still 0 and label0 is shown.
   property_label() = mLabels[mState];
   property_tooltip() = tooltip;   // rebuilds every summary-page button
}

void
PowerAction::SetState(int state)
{
   // Stored first: the active change below reaches the owner as an activation.
   mState = state;
   // Done for each call, even with the same state: otherwise a leftover timer would put "hot" or
   // "current" over the icon chosen below. A repeated state 2 restarts the blink at "current".
   mBlink.disconnect();
   switch (state) {
   case STATE_UNAVAILABLE:
      set_active(false);
      set_sensitive(false);
      SetIcon(ICON_DISABLED);
      break;
   case STATE_AVAILABLE:
      set_active(false);
      set_sensitive(true);
      SetIcon(ICON_ENABLED);
      break;
   case STATE_IN_PROGRESS:
      set_active(true);
      set_sensitive(false);
      ShowCurrentIcon();
      break;
   case STATE_DONE:
      set_active(true);
      set_sensitive(false);
      SetIcon(ICON_CURRENT);
      break;
   default:
      // Stops the program before an out-of-range state can index mLabels below.
      NOT_IMPLEMENTED();
   }
   property_label() = mLabels[mState];
}

void
PowerAction::SetIcon(const char *suffix)
{
   const Glib::ustring id = mIconBase + suffix;
   // Without this test an unchanged icon would still send a notification to the proxies.
   if (property_stock_id().get_value().get_string() == id) {
      return;
   }
   property_stock_id() = Gtk::StockID(id);
   if (mOldToolkit) {
      for (Gtk::Widget *proxy : get_proxies()) {
         if (Gtk::ToggleToolButton *tool = dynamic_cast<Gtk::ToggleToolButton *>(proxy)) {
            tool->set_stock_id(Gtk::StockID(id));
         }
      }
   }
}

void
PowerAction::ShowCurrentIcon()
{
   SetIcon(ICON_CURRENT);
   // In state 2 "current" shows at 0 ms, "hot" at about 500 and "current" again at about 1000.
   // Returning false ends this timer; the call inside has already stored its successor in mBlink.
   mBlink = Glib::signal_timeout().connect(
      [this]() {
         ShowHotIcon();
         return false;
      },
      POWER_BLINK_MS);
}

void
PowerAction::ShowHotIcon()
{
   SetIcon(ICON_HOT);
   mBlink = Glib::signal_timeout().connect(
      [this]() {
         ShowCurrentIcon();
         return false;
      },
      POWER_BLINK_MS);
}

Gtk::Widget *
PowerAction::create_menu_item_vfunc()
{
   /*
    * The toolkit copies the action's radio look onto its check menu items
    * whenever it synchronises them, so the action carries it too.
    */
   set_draw_as_radio(true);
   // The base class creates the item; one that is not a check item is returned unchanged.
   Gtk::Widget *item = Gtk::ToggleAction::create_menu_item_vfunc();
   if (Gtk::CheckMenuItem *check = dynamic_cast<Gtk::CheckMenuItem *>(item)) {
      check->set_draw_as_radio(true);
   }
   return item;
}

void
PowerAction::connect_proxy_vfunc(Gtk::Widget *proxy)
{
   Gtk::ToggleAction::connect_proxy_vfunc(proxy);
   // GTK's tool items are not buttons but containers, so toolbar proxies reach the second branch;
   // menu items match neither.
   if (Gtk::Button *button = dynamic_cast<Gtk::Button *>(proxy)) {
      ConnectButton(button);
   } else if (dynamic_cast<Gtk::ToolItem *>(proxy) != nullptr) {
      // The tool item takes its tooltip from this notification.
      property_tooltip() = property_tooltip().get_value();
   }
}

} // namespace ui
