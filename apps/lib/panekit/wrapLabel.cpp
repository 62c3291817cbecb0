/*
 * wrapLabel.cpp --
 *
 *    A label wrapped to its allocated width.
 */
#include "panekit/wrapLabel.h"

#include <algorithm>
#include <pango/pango.h>

namespace panekit {

WrapLabel::WrapLabel(const Glib::ustring &text)
   : Gtk::Label(text)
{
   set_line_wrap(true);
   set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
   set_alignment(0.0f, 0.0f);
}

WrapLabel::~WrapLabel() = default;

/*
 * The label rebuilds its layout whenever its text or style changes, so the
 * wrap width goes onto the layout again before every use.
 */
void
WrapLabel::ApplyWidth()
{
   if (mWrapWidth > 0) {
      get_layout()->set_width(mWrapWidth * PANGO_SCALE);
   }
}

int
WrapLabel::GetLineCount()
{
   ApplyWidth();
   return get_layout()->get_line_count();
}

void
WrapLabel::on_size_request(Gtk::Requisition *requisition)
{
   if (mWrapWidth <= 0) {
      // Before the first allocation the label's own guess is as good as any.
      Gtk::Label::on_size_request(requisition);
      return;
   }
   int xpad, ypad;
   get_padding(xpad, ypad);
   ApplyWidth();
   int width, height;
   get_layout()->get_pixel_size(width, height);
   requisition->width = 1 + 2 * xpad;
   requisition->height = height + 2 * ypad;
}

void
WrapLabel::on_size_allocate(Gtk::Allocation &allocation)
{
   Gtk::Label::on_size_allocate(allocation);
   int xpad, ypad;
   get_padding(xpad, ypad);
   int width = std::max(1, allocation.get_width() - 2 * xpad);
   if (width != mWrapWidth) {
      mWrapWidth = width;
      ApplyWidth();
      // The height the new wrapping needs; the parent gives it next round.
      queue_resize();
   }
}

bool
WrapLabel::on_expose_event(GdkEventExpose *event)
{
   ApplyWidth();
   return Gtk::Label::on_expose_event(event);
}

} // namespace panekit
