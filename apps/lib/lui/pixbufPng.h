/*
 * pixbufPng.h --
 *
 *    An icon whose picture is an inline pixbuf stream compiled into the
 *    program.
 */
#pragma once

#include "lui/pixbufBase.h"

namespace lui {
namespace pixbuf {

class Png : public Base
{
public:
   explicit Png(const guint8 *data) : Base(data) {}

protected:
   Glib::RefPtr<Gdk::Pixbuf> Create() override;
};

} // namespace pixbuf
} // namespace lui
