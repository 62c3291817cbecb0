/*
 * pixbufSvgFile.cpp --
 *
 *    SVG files of the pixmap directory.
 */
#include "lui/pixbufSvgFile.h"

// The file and size-callback calls are the stable ones this console needs.
#define RSVG_DISABLE_DEPRECATION_WARNINGS
#include <librsvg/rsvg.h>

#include "cui/cui.h"

namespace lui {
namespace pixbuf {

namespace {

Glib::RefPtr<Gdk::Pixbuf>
Loaded(GdkPixbuf *p, GError *error)
{
   if (p == NULL) {
      if (error != NULL) {
         ReportLoadError(error->message);
         g_error_free(error);
      }
      return GetMissingImage();
   }
   return Glib::wrap(p);
}

} // namespace

Glib::ustring
SvgFile::Describe()
{
   return cui::Format("File \"%s\"", mFileName.c_str());
}

Glib::RefPtr<Gdk::Pixbuf>
SvgFile::Create()
{
   GError *error = NULL;
   GdkPixbuf *p = rsvg_pixbuf_from_file(GetPixmapPath(mFileName).c_str(), &error);
   return Loaded(p, error);
}

Glib::RefPtr<Gdk::Pixbuf>
SvgFile::Scale(unsigned int width, unsigned int height)
{
   GError *error = NULL;
   GdkPixbuf *p = rsvg_pixbuf_from_file_at_size(GetPixmapPath(mFileName).c_str(), (int)width,
                                                (int)height, &error);
   return Loaded(p, error);
}

} // namespace pixbuf
} // namespace lui
