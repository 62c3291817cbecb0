/*
 * captionBox.h --
 *
 *    A caption with one widget below it or beside it; the caption's
 *    mnemonic focuses the widget.
 */
#pragma once

#include <gtkmm/label.h>
#include <gtkmm/table.h>

namespace lui {

class CaptionBox : public Gtk::Table
{
public:
   enum Placement { BELOW = 0, BESIDE = 1 };

   CaptionBox(const Glib::ustring &caption, Placement placement);
   ~CaptionBox() override;

   void SetWidget(Gtk::Widget &widget);
   Gtk::Label &GetCaption() { return mCaption; }

private:
   Gtk::Label mCaption;
   Placement mPlacement;
};

} // namespace lui
