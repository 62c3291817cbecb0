/*
 * pixbufEmblemer.h --
 *
 *    An icon made of two others: the base picture with the emblem
 *    composited into its bottom-right corner at the emblem's own size.  It
 *    follows both parts: when either changes, it is invalidated too.
 */
#pragma once

#include "lui/pixbufBase.h"

namespace lui {
namespace pixbuf {

class Emblemer : public Base
{
public:
   Emblemer(Base *base, Base *emblem);

   Glib::ustring Describe() override;

protected:
   Glib::RefPtr<Gdk::Pixbuf> Create() override;
   Glib::RefPtr<Gdk::Pixbuf> Scale(unsigned int width, unsigned int height) override;

private:
   Base *const mBase;
   Base *const mEmblem;
};

/* `emblem` over a copy of `base`, in its bottom-right corner. */
Glib::RefPtr<Gdk::Pixbuf> Compose(const Glib::RefPtr<Gdk::Pixbuf> &base,
                                  const Glib::RefPtr<Gdk::Pixbuf> &emblem);

} // namespace pixbuf
} // namespace lui
