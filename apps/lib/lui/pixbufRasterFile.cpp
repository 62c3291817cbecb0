/*
 * pixbufRasterFile.cpp --
 *
 *    PNG and XPM files of the pixmap directory.
 */
#include "lui/pixbufRasterFile.h"

#include <glibmm/error.h>

#include "cui/cui.h"

namespace lui {
namespace pixbuf {

Glib::ustring
RasterFile::Describe()
{
   return cui::Format("File \"%s\"", mFileName.c_str());
}

Glib::RefPtr<Gdk::Pixbuf>
RasterFile::Create()
{
   try {
      return Gdk::Pixbuf::create_from_file(GetPixmapPath(mFileName));
   } catch (const Glib::Error &e) {
      ReportLoadError(e.what().c_str());
      return GetMissingImage();
   }
}

} // namespace pixbuf
} // namespace lui
