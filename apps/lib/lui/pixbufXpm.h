/*
 * pixbufXpm.h --
 *
 *    An icon whose picture is an XPM line array compiled into the program.
 */
#pragma once

#include "lui/pixbufBase.h"

namespace lui {
namespace pixbuf {

class Xpm : public Base
{
public:
   explicit Xpm(const char *const *data) : Base(data) {}

protected:
   Glib::RefPtr<Gdk::Pixbuf> Create() override;
};

} // namespace pixbuf
} // namespace lui
