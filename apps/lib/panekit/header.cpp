/*
 * header.cpp --
 *
 *    A bold heading line.
 */
#include "panekit/header.h"

#include <glibmm/markup.h>

namespace panekit {

/* Room around the text, so that a heading stands apart from its content. */
static const int HEADER_PAD_X = 6;
static const int HEADER_PAD_Y = 3;

static float
XAlignOf(Gtk::AlignmentEnum alignment)
{
   switch (alignment) {
   case Gtk::ALIGN_CENTER:
      return 0.5f;
   case Gtk::ALIGN_RIGHT:   // the same value as ALIGN_BOTTOM
      return 1.0f;
   default:
      return 0.0f;
   }
}

Header::Header(const Glib::ustring &text, Gtk::AlignmentEnum alignment)
{
   mLabel.set_alignment(XAlignOf(alignment), 0.5f);
   mLabel.set_padding(HEADER_PAD_X, HEADER_PAD_Y);
   mLabel.set_single_line_mode(true);
   SetText(text);
   add(mLabel);
   mLabel.show();
}

Header::~Header() = default;

void
Header::SetText(const Glib::ustring &text)
{
   mLabel.set_markup("<b>" + Glib::Markup::escape_text(text) + "</b>");
}

void
Header::SetMarkup(const Glib::ustring &markup)
{
   mLabel.set_markup(markup);
}

} // namespace panekit
