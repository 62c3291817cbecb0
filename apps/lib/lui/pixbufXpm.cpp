/*
 * pixbufXpm.cpp --
 *
 *    XPM line arrays.
 */
#include "lui/pixbufXpm.h"

namespace lui {
namespace pixbuf {

Glib::RefPtr<Gdk::Pixbuf>
Xpm::Create()
{
   return Gdk::Pixbuf::create_from_xpm_data((const char *const *)sourceData);
}

} // namespace pixbuf
} // namespace lui
