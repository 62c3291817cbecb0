/*
 * button.cpp --
 *
 *    Dialog buttons with stock icons and mnemonic labels.
 */
#include "lui/button.h"

#include <gtkmm/image.h>
#include <gtkmm/label.h>
#include <gtkmm/stock.h>

#include "lui/vmSpacer.h"
#include "panic.h"

namespace lui {

// Builds dialog buttons and keeps their highlight in step with the pointer. The constructors
// funnel into Build, which fills mRow from left to right with spacers, an optional icon and an
// optional label, then connects OnStateChanged. That handler passes a made-up crossing event to
// GTK's own handlers when the button leaves the insensitive state. A kind outside the table skips
// Build, so such a button has neither a row nor the handler.
static const guint BUTTON_GAP = 10;

namespace {

struct KindInfo {
   Gtk::BuiltinStockID stock;
   const char *label;   // null: the stock item's own label
};

const KindInfo &
GetKindInfo(int kind)
{
   // Rows stand in the order of Button::Kind because the kind is the index: KIND_BACK is 2 and
   // reads the third row. The range is not checked here, so the caller must do it first.
   static const KindInfo kinds[] = {
      {Gtk::Stock::OK, nullptr},
      {Gtk::Stock::CANCEL, nullptr},
      {Gtk::Stock::GO_BACK, "_Back"},
      {Gtk::Stock::GO_FORWARD, "_Next"},
      {Gtk::Stock::HELP, nullptr},
      {Gtk::Stock::ADD, "_Add..."},
      {Gtk::Stock::REMOVE, nullptr},
      {Gtk::Stock::SAVE, nullptr},
      {Gtk::Stock::DELETE, "_Discard"},
      {Gtk::Stock::OPEN, "B_rowse..."},
      {Gtk::Stock::JUMP_TO, "_Finish"},
      {Gtk::Stock::PROPERTIES, nullptr},
      {Gtk::Stock::EXECUTE, "Advanced..."},
      {Gtk::Stock::GO_FORWARD, "Advanced"},
      {Gtk::Stock::APPLY, "_Done"},
   };
   return kinds[kind];
}

const int KIND_COUNT = Button::KIND_DONE + 1;

} // namespace

Button::Button(int kind)
   : mRow(false, 0)
{
   if (kind < 0 || kind >= KIND_COUNT) {
      return;
   }
   const KindInfo &info = GetKindInfo(kind);
   Gtk::StockID stock(info.stock);
   Build(&stock, info.label != nullptr ? info.label : "", true);
}

Button::Button(const Gtk::StockID &stockId, const Glib::ustring &label, bool showLabel)
   : mRow(false, 0)
{
   Build(&stockId, label, showLabel);
}

Button::Button(const Glib::ustring &label)
   : mRow(false, 0)
{
   Build(nullptr, label, true);
}

Button::~Button() = default;

void
Button::AddGap()
{
   GtkWidget *gap = VmSpacer_New(BUTTON_GAP, 0);
   gtk_widget_show(gap);
   gtk_box_pack_start(GTK_BOX(mRow.gobj()), gap, FALSE, FALSE, 0);
}

void
Button::Build(const Gtk::StockID *stockId, const Glib::ustring &label, bool showLabel)
{
   mRow.show();
   add(mRow);
   AddGap();
   if (stockId != nullptr) {
      Gtk::Image *image = Gtk::manage(new Gtk::Image(*stockId, Gtk::ICON_SIZE_BUTTON));
      image->show();
      mRow.pack_start(*image, false, false, 0);
      AddGap();
   }
   if (showLabel) {
      Glib::ustring text = label;
      // An empty label asks for the stock item's own, so without a stock id the label must hold
      // text or the assertion fails.
      if (text.empty()) {
         Gtk::StockItem item;
         ASSERT(stockId != nullptr);
         bool known = Gtk::StockItem::lookup(*stockId, item);
         ASSERT(known);
         text = item.get_label();
      }
      Gtk::Label *l = Gtk::manage(new Gtk::Label(text, true));
      l->show();
      mRow.pack_start(*l, false, false, 0);
      AddGap();
   }
   signal_state_changed().connect(sigc::mem_fun(*this, &Button::OnStateChanged), true);
}

/*
 * The toolkit highlights a button when the pointer enters it; one that
 * became sensitive under a resting pointer would stay unhighlighted until
 * the pointer moved, so the crossing is sent here.
 */
void
Button::OnStateChanged(Gtk::StateType previous)
{
   ASSERT(!get_has_window());
   // Passes only on the step out of insensitive. The highlight may change the state again, but the
   // previous state is then no longer insensitive and the nested call ends here.
   if (previous != Gtk::STATE_INSENSITIVE || get_state() == Gtk::STATE_INSENSITIVE) {
      return;
   }
   GdkWindow *eventWindow = gtk_button_get_event_window(gobj());
   if (eventWindow == nullptr) {
      return;   // not realized: nothing is drawn yet
   }
   int x, y;
   get_pointer(x, y);
   const int border = (int)get_border_width();
   const Gtk::Allocation a = get_allocation();
   // The coordinates are relative to the button and the far edges are excluded: with a width of 80
   // and a border of 5, x from 5 to 74 is inside.
   const bool inside = border <= x && x < a.get_width() - border && border <= y &&
                       y < a.get_height() - border;

   // Zeroed so that fields not set below hold no garbage. GtkButton acts on a crossing only if its
   // window belongs to the button and its detail is not GDK_NOTIFY_INFERIOR.
   GdkEventCrossing crossing = {};
   crossing.type = inside ? GDK_ENTER_NOTIFY : GDK_LEAVE_NOTIFY;
   crossing.window = eventWindow;
   crossing.send_event = TRUE;
   crossing.time = GDK_CURRENT_TIME;
   crossing.x = x;
   crossing.y = y;
   crossing.mode = GDK_CROSSING_NORMAL;
   crossing.detail = GDK_NOTIFY_VIRTUAL;
   GtkWidgetClass *klass = GTK_WIDGET_GET_CLASS(gobj());
   if (inside) {
      klass->enter_notify_event(GTK_WIDGET(gobj()), &crossing);
   } else {
      klass->leave_notify_event(GTK_WIDGET(gobj()), &crossing);
   }
}

} // namespace lui
