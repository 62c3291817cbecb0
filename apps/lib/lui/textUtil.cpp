/*
 * textUtil.cpp --
 *
 *    Text helpers of the views.
 */
#include "lui/textUtil.h"

#include <algorithm>

#include "cui/textUtil.h"
#include "panic.h"

namespace lui {

// Formats times through a fixed buffer, doubles underscores and cuts text to a number of lines.
// The helpers the views call share no state. Cutting is the involved one: a copy of the caller's
// layout first wraps the text, then is reused without a width to measure the ellipsis and find
// where the last line must stop.
static const size_t TIME_TEXT_MAX = 1024;
static const char ELLIPSIS[] = "...";

std::string
FormatTime(const std::string &format, const struct tm &time)
{
   char buf[TIME_TEXT_MAX];
   size_t n = strftime(buf, sizeof buf, format.c_str(), &time);
   // strftime also returns 0 when the result does not fit, and buf is undefined then.
   if (n == 0) {
      NOT_IMPLEMENTED();
   }
   return std::string(buf, n);
}

Glib::ustring
EscapeMnemonics(const Glib::ustring &text)
{
   Glib::ustring out;
   for (gunichar c : text) {
      out += c;
      if (c == '_') {
         out += c;
      }
   }
   return out;
}

/* The bytes [start, start + length) of the text, trimmed. */
static Glib::ustring
TrimmedBytes(const std::string &bytes, int start, int length)
{
   return cui::TrimSpace(bytes.substr(size_t(start), size_t(length)));
}

Glib::ustring
EllipsizeLayout(const Glib::ustring &text, const Glib::RefPtr<Pango::Layout> &layout,
                int width, int maxLines)
{
   maxLines = std::max(2, maxLines);
   Glib::RefPtr<Pango::Layout> copy = layout->copy();
   copy->set_width(width * PANGO_SCALE);
   copy->set_wrap(Pango::WRAP_WORD_CHAR);
   copy->set_text(text);
   // Pango line indexes count bytes, while Glib::ustring positions count characters, so slices are
   // taken from the raw UTF-8.
   const std::string &bytes = text.raw();

   const int count = copy->get_line_count();
   // With maxLines 3, texts of 2 or 3 wrapped lines are copied whole; one of 5 gives 2 whole lines
   // and leaves the third for the ellipsis.
   const int whole = count == maxLines ? maxLines : std::min(count, maxLines - 1);
   Glib::ustring result;
   for (int i = 0; i < whole; i++) {
      Glib::RefPtr<Pango::LayoutLine> line = copy->get_line(i);
      if (i > 0) {
         result += "\n";
      }
      result += TrimmedBytes(bytes, line->get_start_index(), line->get_length());
   }
   if (count > maxLines) {
      const int restStart = copy->get_line(maxLines - 1)->get_start_index();
      const std::string rest = bytes.substr(size_t(restStart));
      copy->set_width(-1);
      copy->set_text(ELLIPSIS);
      int ellipsisWidth, height;
      copy->get_pixel_size(ellipsisWidth, height);
      copy->set_text(rest);
      int index = 0, trailing = 0;
      // With width 200 and a 12 pixel ellipsis this asks for the byte at 188 pixels; the character
      // found there is itself left out.
      copy->xy_to_index((width - ellipsisWidth) * PANGO_SCALE, 0, index, trailing);
      result += "\n";
      result += TrimmedBytes(rest, 0, index);
      result += ELLIPSIS;
   }
   return result;
}

} // namespace lui
