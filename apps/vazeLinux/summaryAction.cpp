/*
 * summaryAction.cpp --
 *
 *    Command buttons that show an action's icon and tooltip.
 */
#include "summaryAction.h"

#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <vector>

#include "lui/vmSpacer.h"
#include "panic.h"

namespace ui {

/* Room on each side of a command button's face and between its parts. */
static const int FACE_SPACING = 2;

namespace {

/* The watches of one button, ended by the button's destruction. */
struct ButtonWatches {
   sigc::connection tooltip;
   sigc::connection stockId;

   static void *End(void *data)
   {
      ButtonWatches *watches = static_cast<ButtonWatches *>(data);
      watches->tooltip.disconnect();
      watches->stockId.disconnect();
      delete watches;
      return nullptr;
   }
};

Gtk::Widget *
NewSpacer()
{
   return Gtk::manage(Glib::wrap(VmSpacer_New(FACE_SPACING, 0)));
}

} // namespace

SummaryProxyHandler::SummaryProxyHandler()
   : mTieToProxy(true)
{
}

SummaryProxyHandler::~SummaryProxyHandler() = default;

Gtk::Action *
SummaryProxyHandler::Action()
{
   Gtk::Action *action = dynamic_cast<Gtk::Action *>(this);
   ASSERT(action != nullptr);
   return action;
}

void
SummaryProxyHandler::ConnectButton(Gtk::Button *button)
{
   Gtk::Action *action = Action();

   /*
    * A toolkit that synchronises the short label through a "short-label"
    * notification per proxy would write it into the button and replace
    * the face; its handler goes.  (Newer toolkits leave a custom face
    * alone and have no such handler.)
    */
   g_signal_handlers_disconnect_matched(
      action->gobj(), GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DETAIL | G_SIGNAL_MATCH_DATA),
      g_signal_lookup("notify", G_TYPE_OBJECT), g_quark_from_static_string("short-label"),
      nullptr, nullptr, button->gobj());

   sigc::slot<void> rebuild =
      sigc::bind(sigc::mem_fun(*this, &SummaryProxyHandler::RebuildButton), button);
   ButtonWatches *watches = new ButtonWatches;
   watches->tooltip = action->property_tooltip().signal_changed().connect(rebuild);
   watches->stockId = action->property_stock_id().signal_changed().connect(rebuild);
   if (mTieToProxy) {
      button->add_destroy_notify_callback(watches, &ButtonWatches::End);
   } else {
      delete watches;   // the connections stay; nobody ends them early
   }

   RebuildButton(button);
}

void
SummaryProxyHandler::RebuildButton(Gtk::Button *button)
{
   Gtk::Action *action = Action();

   if (Gtk::Widget *old = button->get_child()) {
      delete old;   // destroys the widget, which leaves the button
   }

   Gtk::HBox *face = Gtk::manage(new Gtk::HBox(false, FACE_SPACING));
   face->show();
   button->add(*face);

   std::vector<Gtk::Widget *> parts;
   parts.push_back(NewSpacer());
   // An action without a stock id or icon name has no icon: its text stands alone.
   if (Gtk::Image *icon = action->create_icon(Gtk::ICON_SIZE_MENU)) {
      icon->set_alignment(0.5f, 0.5f);
      parts.push_back(Gtk::manage(icon));
   }
   parts.push_back(Gtk::manage(new Gtk::Label(action->property_tooltip().get_value())));
   parts.push_back(NewSpacer());
   for (Gtk::Widget *part : parts) {
      part->show();
      face->pack_start(*part, false, false, 0);
   }
}

SummaryAction::SummaryAction() = default;

SummaryAction::SummaryAction(const Glib::ustring &name, const Gtk::StockID &stockId,
                             const Glib::ustring &label, const Glib::ustring &tooltip)
   : Gtk::Action(name, stockId, label, tooltip)
{
}

SummaryAction::~SummaryAction() = default;

Glib::RefPtr<SummaryAction>
SummaryAction::Create()
{
   return Glib::RefPtr<SummaryAction>(new SummaryAction());
}

Glib::RefPtr<SummaryAction>
SummaryAction::Create(const Glib::ustring &name, const Glib::ustring &label,
                      const Glib::ustring &tooltip)
{
   return Glib::RefPtr<SummaryAction>(new SummaryAction(name, Gtk::StockID(), label, tooltip));
}

Glib::RefPtr<SummaryAction>
SummaryAction::Create(const Glib::ustring &name, const Gtk::StockID &stockId,
                      const Glib::ustring &label, const Glib::ustring &tooltip)
{
   return Glib::RefPtr<SummaryAction>(new SummaryAction(name, stockId, label, tooltip));
}

void
SummaryAction::connect_proxy_vfunc(Gtk::Widget *proxy)
{
   Gtk::Action::connect_proxy_vfunc(proxy);
   // Menu items and tool items stay as the toolkit made them.
   if (Gtk::Button *button = dynamic_cast<Gtk::Button *>(proxy)) {
      ConnectButton(button);
   }
}

} // namespace ui
