/*
 * pixbufBase.cpp --
 *
 *    The lazy, weakly cached picture of every icon kind.
 */
#include "lui/pixbufBase.h"

#include <stdio.h>

#include <glibmm/miscutils.h>
#include <gtkmm/button.h>
#include <gtkmm/iconfactory.h>
#include <gtkmm/iconset.h>
#include <gtkmm/iconsource.h>
#include <gtkmm/stock.h>

#include "cui/cui.h"
#include "lui/libDir.h"
#include "lui/scaleInterp.h"
#include "lui/stockIcons.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace lui {
namespace pixbuf {

namespace {

/* Points `*slot` at `pixbuf` weakly: the toolkit clears it when the pixbuf dies. */
void
SetWeak(GdkPixbuf **slot, GdkPixbuf *pixbuf)
{
   // The old registration must go first; otherwise the old pixbuf, when it died, would clear a
   // slot that already points at another one.
   if (*slot != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(*slot), (gpointer *)slot);
   }
   *slot = pixbuf;
   if (pixbuf != nullptr) {
      g_object_add_weak_pointer(G_OBJECT(pixbuf), (gpointer *)slot);
   }
}

} // namespace

Base::Base(const void *data)
   : sourceData(data),
     mStockSize(Gtk::IconSize(0)),
     mSizeWildcarded(true),
     mCached(nullptr)
{
}

Base::~Base()
{
   for (sigc::connection &c : mTracked) {
      c.disconnect();
   }
   // The weak pointers are registered by the address of this object's members, so they must be
   // withdrawn before that memory goes.
   ClearCaches();
}

void
Base::Track(const sigc::connection &c)
{
   mTracked.push_back(c);
}

void
Base::ClearCaches()
{
   SetWeak(&mCached, nullptr);
   for (auto &entry : mSized) {
      SetWeak(&entry.second, nullptr);
   }
   // Safe to drop the nodes only now that no pixbuf still knows their addresses.
   mSized.clear();
}

Glib::RefPtr<Gdk::Pixbuf>
Base::Get()
{
   if (mCached != nullptr) {
      // The true takes an extra reference for the RefPtr to release; the cache itself owns none.
      return Glib::wrap(mCached, true);
   }
   Glib::RefPtr<Gdk::Pixbuf> made = Create();
   SetWeak(&mCached, made ? made->gobj() : nullptr);
   return made;
}

Glib::RefPtr<Gdk::Pixbuf>
Base::GetScaled(unsigned int width, unsigned int height)
{
   // A new key starts as null. A map never moves its nodes, so the slot's address stays valid for
   // the weak pointer as other sizes are added.
   GdkPixbuf *&slot = mSized[SizeKey(width, height)];
   if (slot != nullptr) {
      return Glib::wrap(slot, true);
   }
   Glib::RefPtr<Gdk::Pixbuf> made = Scale(width, height);
   SetWeak(&slot, made ? made->gobj() : nullptr);
   return made;
}

GdkPixbuf *
Base::GetGdkPixbuf()
{
   Glib::RefPtr<Gdk::Pixbuf> p = Get();
   // The extra reference is the caller's; the one held by p ends on return.
   return p ? GDK_PIXBUF(g_object_ref(p->gobj())) : nullptr;
}

Glib::RefPtr<Gdk::Pixbuf>
Base::Scale(unsigned int width, unsigned int height)
{
   Glib::RefPtr<Gdk::Pixbuf> natural = Get();
   // At the natural size no copy is made, so both caches point at the same pixbuf.
   if (natural->get_width() == (int)width && natural->get_height() == (int)height) {
      return natural;
   }
   return natural->scale_simple((int)width, (int)height,
                                (Gdk::InterpType)GetScaleInterp((int)width, (int)height));
}

Glib::ustring
Base::Describe()
{
   return cui::Format("Memory buffer %p", sourceData);
}

void
Base::RegisterStock(const Glib::ustring &stockId, Gtk::IconSize size, bool sizeWildcarded)
{
   ASSERT(!stockId.empty());
   ASSERT(size != Gtk::IconSize(0));
   // The first call fixes the stock id; a later call with a different id fails the assertion
   // below.
   if (mStockId.empty()) {
      mStockId = stockId;
   }
   mStockSize = size;
   mSizeWildcarded = sizeWildcarded;
   ASSERT(mStockId == stockId);

   Gtk::IconSource source;
   // The source holds a strong reference, so a registered picture stays alive and cached without
   // other holders.
   source.set_pixbuf(Get());
   source.set_size_wildcarded(sizeWildcarded);
   source.set_size(size);

   Gtk::IconSet set = CopyRegisteredSet(stockId);
   set.add_source(source);
   GetIconFactory()->add(Gtk::StockID(stockId), set);
}

void
Base::Invalidate()
{
   // The order matters: with the caches still filled, RegisterStock would get the old picture from
   // Get. The signal comes last, so listeners that fetch again find the new one.
   ClearCaches();
   if (!mStockId.empty()) {
      RegisterStock(mStockId, mStockSize, mSizeWildcarded);
   }
   changed.emit();
}

std::string
GetPixmapDir()
{
   std::vector<std::string> parts = {GetLibDir(), "share/pixmaps"};
   return Glib::build_filename(parts);
}

std::string
GetPixmapPath(const std::string &fileName)
{
   return Glib::build_filename(GetPixmapDir(), fileName);
}

Glib::RefPtr<Gdk::Pixbuf>
GetMissingImage()
{
   // Allocated once and never deleted, so the picture stays available until the process ends.
   static Glib::RefPtr<Gdk::Pixbuf> *missing = nullptr;
   if (missing == nullptr) {
      Gtk::Button button;
      missing = new Glib::RefPtr<Gdk::Pixbuf>(
         button.render_icon(Gtk::Stock::MISSING_IMAGE, Gtk::ICON_SIZE_BUTTON, ""));
   }
   return *missing;
}

void
ReportLoadError(const char *message)
{
   fprintf(stderr, "%s\n", message);
   Log("%s\n", message);
}

} // namespace pixbuf
} // namespace lui
