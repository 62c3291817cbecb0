/*
 * vmDeviceVideo.cpp --
 *
 *    The video adapter's colour depth.
 */

#include "cui/vmDeviceVideo.h"

#include "cui/cfgValue.h"
#include "cui/vmDeviceClass.h"

namespace cui {
namespace vmdevice {

// Keeps the colour depth as one number, read from "depth/" and written to two keys. Its setter
// emits changed only when the number differs.
Video::Video(VMEditable *owner)
   : Device(owner)
{
}

Video::~Video() = default;

void
Video::UpdateDisplayName()
{
   SetDisplayName("Video");
}

void
Video::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   // The current depth is the fallback.
   SetDepth(ReadCfgValue(ctx[classPath + "depth/"], depth));
}

void
Video::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   ctx[classPath + "depth/"] = vmdb::Value(depth);
   // "bpp/" repeats the depth and is never read here, so a differing stored value is overwritten.
   ctx[classPath + "bpp/"] = vmdb::Value(depth);
}

int
Video::GetDeviceClass()
{
   return DEVICE_VIDEO;
}

void
Video::SetDepth(int value)
{
   if (value != depth) {
      depth = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
