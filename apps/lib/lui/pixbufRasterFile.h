/*
 * pixbufRasterFile.h --
 *
 *    An icon loaded from a PNG or XPM file of the pixmap directory.  A file
 *    that cannot be read gives the missing image, reported once: the cache
 *    then holds the program-wide missing image, which never dies.
 */
#pragma once

#include <string>

#include "lui/pixbufBase.h"

namespace lui {
namespace pixbuf {

class RasterFile : public Base
{
public:
   explicit RasterFile(const std::string &fileName) : Base(nullptr), mFileName(fileName) {}

   Glib::ustring Describe() override;
   const std::string &GetFileName() const { return mFileName; }

protected:
   Glib::RefPtr<Gdk::Pixbuf> Create() override;

private:
   const std::string mFileName;
};

} // namespace pixbuf
} // namespace lui
