/*
 * pixbufSvg.cpp --
 *
 *    SVG text rendered at the size asked for.
 */
#include "lui/pixbufSvg.h"

#include <string.h>

// The file and size-callback calls are the stable ones this console needs.
#define RSVG_DISABLE_DEPRECATION_WARNINGS
#include <librsvg/rsvg.h>

#include "panic.h"

namespace lui {
namespace pixbuf {

namespace {

struct RequestedSize {
   int width;
   int height;
};

void
ReplaceSize(gint *width, gint *height, gpointer data)
{
   const RequestedSize *size = (const RequestedSize *)data;
   *width = size->width;
   *height = size->height;
}

} // namespace

Svg::Svg(const char *data)
   : Base(data),
     mLength(strlen(data))
{
}

Glib::RefPtr<Gdk::Pixbuf>
Svg::Create()
{
   NOT_REACHED();
}

Glib::RefPtr<Gdk::Pixbuf>
Svg::Scale(unsigned int width, unsigned int height)
{
   RequestedSize size = {(int)width, (int)height};
   RsvgHandle *handle = rsvg_handle_new();
   rsvg_handle_set_size_callback(handle, ReplaceSize, &size, NULL);
   GError *error = NULL;
   if (!rsvg_handle_write(handle, (const guchar *)sourceData, mLength, &error) ||
       !rsvg_handle_close(handle, &error)) {
      ReportLoadError(error != NULL ? error->message : "SVG data");
      if (error != NULL) {
         g_error_free(error);
      }
      g_object_unref(handle);
      return GetMissingImage();
   }
   GdkPixbuf *p = rsvg_handle_get_pixbuf(handle);
   g_object_unref(handle);
   return Glib::wrap(p);
}

} // namespace pixbuf
} // namespace lui
