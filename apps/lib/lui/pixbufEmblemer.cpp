/*
 * pixbufEmblemer.cpp --
 *
 *    Base pictures with an emblem in the corner.
 */
#include "lui/pixbufEmblemer.h"

#include <algorithm>

#include "cui/cui.h"
#include "lui/scaleInterp.h"

namespace lui {
namespace pixbuf {

Emblemer::Emblemer(Base *base, Base *emblem)
   : Base(nullptr),
     mBase(base),
     mEmblem(emblem)
{
   Track(base->changed.connect(sigc::mem_fun(*this, &Base::Invalidate)));
   Track(emblem->changed.connect(sigc::mem_fun(*this, &Base::Invalidate)));
}

Glib::ustring
Emblemer::Describe()
{
   return cui::Format("Emblem (%s) with (%s)", mBase->Describe().c_str(),
                      mEmblem->Describe().c_str());
}

Glib::RefPtr<Gdk::Pixbuf>
Emblemer::Create()
{
   return Compose(mBase->Get(), mEmblem->Get());
}

Glib::RefPtr<Gdk::Pixbuf>
Emblemer::Scale(unsigned int width, unsigned int height)
{
   return Compose(mBase->GetScaled(width, height), mEmblem->GetScaled(width, height));
}

Glib::RefPtr<Gdk::Pixbuf>
Compose(const Glib::RefPtr<Gdk::Pixbuf> &base, const Glib::RefPtr<Gdk::Pixbuf> &emblem)
{
   Glib::RefPtr<Gdk::Pixbuf> result = base->copy();
   const int bw = base->get_width(), bh = base->get_height();
   const int ew = emblem->get_width(), eh = emblem->get_height();
   // An emblem larger than its base is cut to the base rather than drawn
   // outside it.
   emblem->composite(result, std::max(0, bw - ew), std::max(0, bh - eh), std::min(ew, bw),
                     std::min(eh, bh), bw - ew, bh - eh, 1.0, 1.0,
                     (Gdk::InterpType)GetScaleInterp(ew, eh), 255);
   return result;
}

} // namespace pixbuf
} // namespace lui
