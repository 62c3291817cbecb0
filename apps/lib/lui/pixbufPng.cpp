/*
 * pixbufPng.cpp --
 *
 *    Inline pixbuf streams: the pixels stay in the program's data.
 */
#include "lui/pixbufPng.h"

namespace lui {
namespace pixbuf {

Glib::RefPtr<Gdk::Pixbuf>
Png::Create()
{
   return Gdk::Pixbuf::create_from_inline(-1, (const guint8 *)sourceData, false);
}

} // namespace pixbuf
} // namespace lui
