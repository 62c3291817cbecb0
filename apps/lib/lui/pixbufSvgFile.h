/*
 * pixbufSvgFile.h --
 *
 *    An icon loaded from an SVG file of the pixmap directory, rendered at
 *    each size asked for rather than scaled from a bitmap.
 */
#pragma once

#include <string>

#include "lui/pixbufBase.h"

namespace lui {
namespace pixbuf {

class SvgFile : public Base
{
public:
   explicit SvgFile(const std::string &fileName) : Base(nullptr), mFileName(fileName) {}

   Glib::ustring Describe() override;
   const std::string &GetFileName() const { return mFileName; }

protected:
   Glib::RefPtr<Gdk::Pixbuf> Create() override;
   Glib::RefPtr<Gdk::Pixbuf> Scale(unsigned int width, unsigned int height) override;

private:
   const std::string mFileName;
};

} // namespace pixbuf
} // namespace lui
