/*
 * captionBox.cpp --
 *
 *    Captioned widgets.
 */
#include "lui/captionBox.h"

#include "panic.h"

namespace lui {

// Holds the caption in the first cell from construction on; SetWidget later adds the widget in the
// cell the placement selects and ties the mnemonic to it.
CaptionBox::CaptionBox(const Glib::ustring &caption, Placement placement)
   : Gtk::Table(1, 1, false),
     mPlacement(placement)
{
   mCaption.show();
   attach(mCaption, 0, 1, 0, 1, Gtk::FILL, Gtk::FILL);
   mCaption.set_text_with_mnemonic(caption);
   mCaption.set_alignment(0.0, 0.5);
}

CaptionBox::~CaptionBox()
{
}

void
CaptionBox::SetWidget(Gtk::Widget &widget)
{
   switch (mPlacement) {
   // Attaching past the 1 by 1 table makes GTK grow it, by a row here and by a column for BESIDE.
   case BELOW:
      attach(widget, 0, 1, 1, 2, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
      break;
   case BESIDE:
      attach(widget, 1, 2, 0, 1, Gtk::EXPAND | Gtk::FILL, Gtk::FILL);
      set_col_spacings(10);
      break;
   default:
      NOT_REACHED();
   }
   mCaption.set_mnemonic_widget(widget);
}

} // namespace lui
