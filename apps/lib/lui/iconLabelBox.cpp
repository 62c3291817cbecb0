/*
 * iconLabelBox.cpp --
 *
 *    Icon and text rows.
 */
#include "lui/iconLabelBox.h"

namespace lui {

// Lays out an icon and a text side by side, both aligned to the top left; either constructor
// builds the row first and the setters then fill it.
IconLabelBox::IconLabelBox()
{
   Build();
}

IconLabelBox::IconLabelBox(const Gtk::StockID &stockId, const Glib::ustring &markup)
{
   Build();
   SetIcon(stockId);
   SetMarkup(markup);
}

IconLabelBox::~IconLabelBox()
{
}

void
IconLabelBox::Build()
{
   set_spacing(10);
   mImage.show();
   pack_start(mImage, false, false);
   mImage.set_alignment(0.0, 0.0);
   mText.show();
   pack_start(mText, true, true);
   mText.set_alignment(0.0, 0.0);
   mText.set_line_wrap(true);
   mText.set_selectable(true);
}

void
IconLabelBox::SetIcon(const Gtk::StockID &stockId)
{
   mImage.set(stockId, Gtk::ICON_SIZE_BUTTON);
}

void
IconLabelBox::SetMarkup(const Glib::ustring &markup)
{
   // The text is parsed as Pango markup, so callers escape "&" and "<" in plain text.
   mText.set_markup(markup);
}

} // namespace lui
