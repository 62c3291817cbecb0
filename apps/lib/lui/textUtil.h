/*
 * textUtil.h --
 *
 *    Text helpers of the views: times for people, menu labels that show
 *    underscores literally, and texts cut to a few lines with an ellipsis
 *    (snapshot names on the snapshot canvas).
 */
#pragma once

#include <time.h>

#include <pangomm/layout.h>
#include <string>

namespace lui {

/* strftime of a local time into at most 1023 bytes; an empty result stops
 * the program (callers pass formats whose result is never empty). */
std::string FormatTime(const std::string &format, const struct tm &time);

/* Every underscore doubled, so that a menu label shows it as it is. */
Glib::ustring EscapeMnemonics(const Glib::ustring &text);

/*
 * The text cut to at most `maxLines` (at least 2) lines of at most `width`
 * pixels in the font and attributes of `layout`, each line trimmed, the
 * last ending in "..." when the text does not fit.  `layout` is not changed.
 */
Glib::ustring EllipsizeLayout(const Glib::ustring &text,
                              const Glib::RefPtr<Pango::Layout> &layout, int width,
                              int maxLines);

} // namespace lui
