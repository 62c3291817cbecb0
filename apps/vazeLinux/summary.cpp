/*
 * summary.cpp --
 *
 *    The summary pages' common layout: page, scrolled window, background
 *    box, content box with (title, facts, body with (left column, separator,
 *    right column)).
 */
#include "summary.h"

#include <glibmm/markup.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/toggleaction.h>
#include <gtkmm/togglebutton.h>

#include "panekit/baseBGBox.h"
#include "panic.h"

namespace ui {

/* Room between the page's rows, columns and sections, and around its content. */
static const int SUMMARY_SPACING = 10;

static bool
Expands(Gtk::AttachOptions options)
{
   return (options & Gtk::EXPAND) != 0;
}

static bool
Fills(Gtk::AttachOptions options)
{
   return (options & Gtk::FILL) != 0;
}

Summary::Summary()
   : Gtk::VBox(false, 0),
     mTitle("XXX", Gtk::ALIGN_LEFT),
     mInfo(1, 2, false),
     mCommands(false, SUMMARY_SPACING),
     mBody(false, SUMMARY_SPACING),
     mLeft(false, SUMMARY_SPACING),
     mRight(false, SUMMARY_SPACING)
{
   mInfo.set_col_spacings(SUMMARY_SPACING);

   Gtk::ScrolledWindow *scrolled = Gtk::manage(new Gtk::ScrolledWindow());
   scrolled->show();
   add(*scrolled);
   scrolled->set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_AUTOMATIC);

   // The box cannot scroll itself: the scrolled window puts a viewport round it.
   panekit::BaseBGBox *bg = Gtk::manage(new panekit::BaseBGBox(panekit::BaseBGBox::PALETTE_BASE));
   bg->show();
   scrolled->add(*bg);

   Gtk::VBox *content = Gtk::manage(new Gtk::VBox(false, SUMMARY_SPACING));
   content->show();
   bg->add(*content);
   content->set_border_width(SUMMARY_SPACING);

   mTitle.show();
   content->pack_start(mTitle, false, true, 0);
   mInfo.show();
   content->pack_start(mInfo, false, true, 0);
   mInfo.set_col_spacings(SUMMARY_SPACING);
   mBody.show();
   content->pack_start(mBody, true, true, 0);

   // The left column takes the extra width until SetColumnExpand says otherwise.
   mLeft.show();
   mBody.pack_start(mLeft, true, true, 0);
   mSeparator.show();
   mBody.pack_start(mSeparator, false, true, 0);
   mRight.show();
   mBody.pack_start(mRight, false, true, 0);

   mCommands.show();
   AddSection("Commands", mCommands, 0, Gtk::FILL);
}

Summary::~Summary() = default;

void
Summary::SetTitle(const Glib::ustring &text)
{
   mTitle.SetMarkup("<span weight='bold' size='large'>" + Glib::Markup::escape_text(text) +
                    "</span>");
}

panekit::WrapLabel *
Summary::AddInfoRow(const Glib::ustring &caption, const Glib::ustring &value)
{
   const guint row = guint(mInfoRows);

   Gtk::Label *captionLabel = Gtk::manage(new Gtk::Label());
   captionLabel->set_markup("<b>" + Glib::Markup::escape_text(caption) + "</b>");
   captionLabel->show();
   mInfo.attach(*captionLabel, 0, 1, row, row + 1, Gtk::FILL, Gtk::FILL, 0, 0);
   captionLabel->set_justify(Gtk::JUSTIFY_RIGHT);
   captionLabel->set_alignment(1.0f, 0.0f);

   panekit::WrapLabel *valueLabel = Gtk::manage(new panekit::WrapLabel(value));
   valueLabel->show();
   mInfo.attach(*valueLabel, 1, 2, row, row + 1, Gtk::EXPAND | Gtk::FILL,
                Gtk::AttachOptions(0), 0, 0);
   valueLabel->set_justify(Gtk::JUSTIFY_LEFT);
   valueLabel->set_alignment(0.0f, 0.5f);
   valueLabel->set_selectable(true);   // so the user can copy the value

   mInfoRows++;
   return valueLabel;
}

void
Summary::AddCommand(const Glib::RefPtr<Gtk::Action> &action)
{
   Gtk::Button *button;
   if (Glib::RefPtr<Gtk::ToggleAction>::cast_dynamic(action)) {
      button = Gtk::manage(new Gtk::ToggleButton());
   } else {
      button = Gtk::manage(new Gtk::Button());
   }
   button->show();
   mCommands.pack_start(*button, false, false, 0);
   // The summary actions build the button's face from their icon and tooltip.
   action->connect_proxy(*button);
}

Gtk::VBox *
Summary::ColumnBox(int column)
{
   switch (column) {
   case 0:
      return &mLeft;
   case 1:
      return &mRight;
   default:
      NOT_IMPLEMENTED();
   }
}

Summary::Section
Summary::AddSection(const Glib::ustring &title, Gtk::Widget &widget, int column,
                    Gtk::AttachOptions options)
{
   Gtk::VBox *box = ColumnBox(column);
   // The header escapes its text itself.
   panekit::Header *header = Gtk::manage(new panekit::Header(title, Gtk::ALIGN_LEFT));
   header->show();
   box->pack_start(*header, false, true, 0);
   box->pack_start(widget, Expands(options), Fills(options), 0);
   return Section{header, &widget, box};
}

void
Summary::RemoveWidget(Section section)
{
   if (section.header != nullptr) {
      delete section.header;   // a managed widget: this also takes it out of the column
   }
   const bool handedOver = section.widget->is_managed_();
   section.box->remove(*section.widget);
   /*
    * The column's removal of a managed widget leaves it the reference with
    * which it was handed over; the page gives that up.  A widget that is
    * not managed belongs to its C++ owner, who frees it.
    */
   if (handedOver) {
      if (G_OBJECT(section.widget->gobj())->ref_count > 1) {
         section.widget->unreference();   // the caller keeps it
      } else {
         delete section.widget;   // the last reference: the wrapper goes with the widget
      }
   }
}

void
Summary::SetColumnExpand(int column, Gtk::AttachOptions options)
{
   Gtk::VBox *box = ColumnBox(column);
   gtk_box_set_child_packing(GTK_BOX(mBody.gobj()), GTK_WIDGET(box->gobj()), Expands(options),
                             Fills(options), 0, GTK_PACK_START);
}

} // namespace ui
