/*
 * summaryAction.h --
 *
 *    The actions that present themselves on summary pages.
 *
 *    ui::SummaryProxyHandler is the mix-in of every such action: when the
 *    action is connected to a button (a summary page's command button), it
 *    takes the button's face over and shows the action's icon followed by
 *    the action's tooltip, never its label or short label, and builds that
 *    face anew whenever the tooltip or the stock id changes.  The toolkit
 *    still keeps the button's sensitivity, visibility and toggle state in
 *    step with the action, and a click still activates it.  The watches
 *    end with the button.
 *
 *    ui::SummaryAction is a plain action with that mix-in; the action
 *    tables make every command a summary page may show one of these.
 */
#pragma once

#include <gtkmm/action.h>
#include <gtkmm/button.h>

namespace ui {

class SummaryProxyHandler
{
public:
   SummaryProxyHandler();
   virtual ~SummaryProxyHandler();

   /* Takes over a button proxy of the action this handler is part of. */
   void ConnectButton(Gtk::Button *button);
   /* Builds the button's face anew: icon, then tooltip. */
   void RebuildButton(Gtk::Button *button);

private:
   Gtk::Action *Action();

   bool mTieToProxy;   // the button's watches end with the button
};

class SummaryAction : public Gtk::Action, public SummaryProxyHandler
{
public:
   static Glib::RefPtr<SummaryAction> Create();
   static Glib::RefPtr<SummaryAction> Create(const Glib::ustring &name,
                                             const Glib::ustring &label,
                                             const Glib::ustring &tooltip);
   static Glib::RefPtr<SummaryAction> Create(const Glib::ustring &name,
                                             const Gtk::StockID &stockId,
                                             const Glib::ustring &label,
                                             const Glib::ustring &tooltip);
   ~SummaryAction() override;

protected:
   SummaryAction();
   SummaryAction(const Glib::ustring &name, const Gtk::StockID &stockId,
                 const Glib::ustring &label, const Glib::ustring &tooltip);

   void connect_proxy_vfunc(Gtk::Widget *proxy) override;
};

} // namespace ui
