/*
 * header.h --
 *
 *    panekit::Header: a section heading, a bold single line of text on the
 *    widget's own background, aligned left, centred or right.  SetMarkup
 *    replaces the text by Pango markup, which then sets its own weight.
 */
#pragma once

#include <gtkmm/alignment.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/label.h>

namespace panekit {

class Header : public Gtk::EventBox
{
public:
   Header(const Glib::ustring &text, Gtk::AlignmentEnum alignment);
   ~Header() override;

   void SetText(const Glib::ustring &text);
   void SetMarkup(const Glib::ustring &markup);

   Gtk::Label &GetLabel() { return mLabel; }

private:
   Gtk::Label mLabel;
};

} // namespace panekit
