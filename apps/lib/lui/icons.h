/*
 * icons.h --
 *
 *    The console's program-wide icon objects: one per picture file of the
 *    pixmap directory (pixmaps/pixmapNames.h), five taken from the desktop
 *    icon theme, and twelve pictures with an emblem.  They are light
 *    descriptions made before main runs; no picture is read until an icon
 *    is first asked for one.  Views find an icon by its file name (or
 *    theme name); the plain GTK pages reach the same objects through the
 *    C handles below.
 */
#pragma once

#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "lui/pixbufBase.h"

namespace lui {
namespace icons {

/* The icon of a file of the pixmap directory ("dev-cd.png"); null when
 * the table has no such file. */
pixbuf::Base *Find(const std::string &fileName);
/* The same, for names the program is built with: an unknown one stops. */
pixbuf::Base *File(const std::string &fileName);
/* The theme icon of a theme name ("gnome-fs-directory"); stops on an unknown one. */
pixbuf::Base *Theme(const std::string &themeName);
/* The emblem icon built from two table icons (file or theme names);
 * stops on a pair the table lacks. */
pixbuf::Base *Emblem(const std::string &base, const std::string &emblem);

/* Every icon, in construction order: files, theme icons, emblems. */
const std::vector<pixbuf::Base *> &All();

} // namespace icons
} // namespace lui

extern "C" {

/* A handle for the plain GTK pages: file names, the theme names but
 * "gnome-fs-client", and "folder-disabled" (the folder with the disabled
 * emblem); null for any other name. */
void *LuiIcon_GetHandle(const char *name);
/* The natural picture of a handle's icon, with one reference the caller
 * releases (gdk_pixbuf_unref). */
GdkPixbuf *LuiIcon_GetGdkPixbuf(void *handle);

}
