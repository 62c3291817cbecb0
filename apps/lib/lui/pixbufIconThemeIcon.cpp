/*
 * pixbufIconThemeIcon.cpp --
 *
 *    Icons of the desktop theme.
 */
#include "lui/pixbufIconThemeIcon.h"

#include <algorithm>

#include <gtkmm/icontheme.h>
#include <gtkmm/settings.h>

#include "cui/cui.h"
#include "lui/scaleInterp.h"
#include "lui/stockIcons.h"
#include "panic.h"

namespace lui {
namespace pixbuf {

// Serves a desktop theme icon through the base class's picture cache, handing over to the fallback
// when the theme lacks the name or fails to load it. The constructor only stores its arguments;
// the signal connections wait for the first Create, because GetIconTheme asserts that the theme
// has been set. Create then loads at the toolkit size and passes a picture of the wrong shape to
// CentreOnSquare.
IconThemeIcon::IconThemeIcon(const char *name, Gtk::IconSize size, Base *fallback)
   : Base(name),
     mSize(size),
     mFallback(fallback),
     mConnected(false)
{
   ASSERT(name != nullptr);
}

Glib::ustring
IconThemeIcon::Describe()
{
   return cui::Format("Theme icon \"%s\", with fallback on (%s)", (const char *)sourceData,
                      mFallback->Describe().c_str());
}

Glib::RefPtr<Gdk::Pixbuf>
IconThemeIcon::Create()
{
   Glib::RefPtr<Gtk::IconTheme> theme = GetIconTheme();
   // Connecting comes before the fallback returns below, so a fallback picture is also dropped
   // when the theme later gains the name. The flag keeps repeated Create calls from connecting
   // again.
   if (!mConnected) {
      sigc::slot<void> invalidate = sigc::mem_fun(*this, &Base::Invalidate);
      Track(theme->signal_changed().connect(invalidate, true));
      Track(mFallback->changed.connect(invalidate));
      Track(Gtk::Settings::get_default()->property_gtk_icon_sizes().signal_changed().connect(
         invalidate));
      mConnected = true;
   }
   const char *name = (const char *)sourceData;
   if (!theme->has_icon(name)) {
      return mFallback->Get();
   }
   int w0 = 0, h0 = 0;
   Gtk::IconSize::lookup(mSize, w0, h0);
   // A size that is not square is averaged: 20 x 16 gives an edge of 18.
   const int edge = (w0 + h0) / 2;
   Glib::RefPtr<Gdk::Pixbuf> loaded;
   try {
      loaded = theme->load_icon(name, edge, Gtk::IconLookupFlags(0));
   } catch (const Glib::Error &e) {
      // A theme file that does not load is the theme's fault: show the
      // fallback rather than nothing.
      ReportLoadError(e.what().c_str());
      return mFallback->Get();
   }
   // The theme may return a size other than the one asked for, so the result is measured.
   if (loaded->get_width() == edge && loaded->get_height() == edge) {
      return loaded;
   }
   return CentreOnSquare(loaded, edge);
}

Glib::RefPtr<Gdk::Pixbuf>
CentreOnSquare(const Glib::RefPtr<Gdk::Pixbuf> &loaded, int edge)
{
   Glib::RefPtr<Gdk::Pixbuf> square = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, true, 8, edge, edge);
   // A new pixbuf's pixels are uninitialised; zero makes the margins transparent.
   square->fill(0);
   const int w = loaded->get_width(), h = loaded->get_height();
   // The longer side sets the scale. For 48 x 24 and edge 24, s is 0.5, the picture becomes 24 x
   // 12, and dx, dy are 0 and 6.
   const float s = (float)edge / (float)std::max(w, h);
   const int nw = (int)(w * s + 0.5), nh = (int)(h * s + 0.5);
   const int dx = (edge - nw) / 2, dy = (edge - nh) / 2;
   loaded->scale(square, dx, dy, nw, nh, dx, dy, s, s,
                 (Gdk::InterpType)GetScaleInterp(nw, nh));
   return square;
}

} // namespace pixbuf
} // namespace lui
