/*
 * pixbufSvg.h --
 *
 *    An icon whose picture is SVG text compiled into the program.  It has
 *    no natural size: only its scaled pictures exist, each rendered at the
 *    size asked for.
 */
#pragma once

#include <stddef.h>

#include "lui/pixbufBase.h"

namespace lui {
namespace pixbuf {

class Svg : public Base
{
public:
   explicit Svg(const char *data);

protected:
   Glib::RefPtr<Gdk::Pixbuf> Create() override;
   Glib::RefPtr<Gdk::Pixbuf> Scale(unsigned int width, unsigned int height) override;

private:
   const size_t mLength;
};

} // namespace pixbuf
} // namespace lui
