/*
 * pixbufIconThemeIcon.h --
 *
 *    An icon taken from the desktop icon theme, centred on a transparent
 *    square of the toolkit icon size it serves, with its aspect kept; a
 *    theme without the name gives the fallback icon's picture.  Once it
 *    has made a picture it follows the theme, the fallback and the icon
 *    size settings: any change invalidates it.
 */
#pragma once

#include <string>

#include <gtkmm/enums.h>

#include "lui/pixbufBase.h"

namespace lui {
namespace pixbuf {

class IconThemeIcon : public Base
{
public:
   IconThemeIcon(const char *name, Gtk::IconSize size, Base *fallback);

   Glib::ustring Describe() override;

protected:
   Glib::RefPtr<Gdk::Pixbuf> Create() override;

private:
   const Gtk::IconSize mSize;
   Base *const mFallback;
   bool mConnected;
};

/* `loaded` centred on a transparent `edge` x `edge` square, its aspect kept. */
Glib::RefPtr<Gdk::Pixbuf> CentreOnSquare(const Glib::RefPtr<Gdk::Pixbuf> &loaded, int edge);

} // namespace pixbuf
} // namespace lui
