/*
 * powerAction.h --
 *
 *    ui::PowerAction: the toggle action of one power operation of a
 *    machine or team (power on, power off, suspend, reset).  It follows
 *    the model's operation state:
 *
 *      state 0 unavailable   inactive, insensitive, icon "disabled"
 *      state 1 available     inactive, sensitive,   icon "enabled"
 *      state 2 in progress   active,   insensitive, icon "current" and
 *                            "hot" in turn every POWER_BLINK_MS
 *      state 3 done          active,   insensitive, icon "current"
 *
 *    and shows the label of its state.  Its icons are the stock ids icon
 *    base + suffix ("vaze_power-on_" + "enabled").  On a summary page it
 *    shows its icon and tooltip (ui::SummaryProxyHandler); in a menu it is
 *    drawn as a radio item, so the four power items look like one group.
 *
 *    The short label and the stock id are written only when they change,
 *    so repeated updates send no notification for them.  A change of the
 *    active state is reported by the toolkit as an activation: owners
 *    ignore activations while they set the state themselves.
 */
#pragma once

#include <string>

#include <gtkmm/toggleaction.h>

#include "summaryAction.h"

namespace ui {

/* The blink period of a running power operation's icon. */
static const unsigned int POWER_BLINK_MS = 500;

class PowerAction : public Gtk::ToggleAction, public SummaryProxyHandler
{
public:
   static Glib::RefPtr<PowerAction> Create(const Glib::ustring &name, const std::string &iconBase,
                                           const Glib::ustring &tooltip,
                                           const Glib::ustring &label0,
                                           const Glib::ustring &label1,
                                           const Glib::ustring &label2,
                                           const Glib::ustring &label3,
                                           const Glib::ustring &shortLabel);
   ~PowerAction() override;

   void SetLabels(const Glib::ustring &tooltip, const Glib::ustring &label0,
                  const Glib::ustring &label1, const Glib::ustring &label2,
                  const Glib::ustring &label3, const Glib::ustring &shortLabel);
   /* An operation state 0 to 3 as the model reports it; others stop the program. */
   void SetState(int state);
   int GetState() const { return mState; }

   /* Toolkits before 2.4.5 do not pass a stock id change on to toolbar toggle buttons. */
   static bool IsOldToolkit(unsigned int major, unsigned int minor, unsigned int micro);

protected:
   PowerAction(const Glib::ustring &name, const std::string &iconBase,
               const Glib::ustring &tooltip, const Glib::ustring &label0,
               const Glib::ustring &label1, const Glib::ustring &label2,
               const Glib::ustring &label3, const Glib::ustring &shortLabel);

   Gtk::Widget *create_menu_item_vfunc() override;
   void connect_proxy_vfunc(Gtk::Widget *proxy) override;

   void SetIcon(const char *suffix);
   void ShowCurrentIcon();
   void ShowHotIcon();

   Glib::ustring mLabels[4];
   std::string mIconBase;
   sigc::connection mBlink;
   bool mOldToolkit;
   int mState = 0;
};

} // namespace ui
