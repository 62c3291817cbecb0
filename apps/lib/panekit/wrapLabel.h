/*
 * wrapLabel.h --
 *
 *    panekit::WrapLabel: a label that wraps its text at the width it is
 *    given and asks for exactly the height of that wrapping.  A plain
 *    wrapping Gtk::Label guesses a width before it knows its allocation, so
 *    it either leaves empty lines or cuts text off; this one asks for one
 *    pixel of width (its parent decides the width) and, once allocated,
 *    re-wraps and asks again for the height the new lines need.
 */
#pragma once

#include <gtkmm/label.h>

namespace panekit {

class WrapLabel : public Gtk::Label
{
public:
   explicit WrapLabel(const Glib::ustring &text = Glib::ustring());
   ~WrapLabel() override;

   /* Lines of the current wrapping (after the last allocation). */
   int GetLineCount();

protected:
   void on_size_request(Gtk::Requisition *requisition) override;
   void on_size_allocate(Gtk::Allocation &allocation) override;
   bool on_expose_event(GdkEventExpose *event) override;

private:
   void ApplyWidth();

   int mWrapWidth = -1;   // text width in pixels; -1 before the first allocation
};

} // namespace panekit
