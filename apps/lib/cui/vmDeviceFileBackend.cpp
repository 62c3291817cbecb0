/*
 * vmDeviceFileBackend.cpp --
 *
 *    A file or disk image behind a virtual device.
 */

#include "cui/vmDeviceFileBackend.h"

namespace cui {
namespace vmdevice {

// Stores a file path under a "hostif/" word chosen at construction, and leaves the configuration
// alone while another backend is active. A device can thus call several backends in turn, and each
// acts only on its own word.
FileBackend::FileBackend(VMEditable *owner, bool image)
   : Device(owner),
     fileKind(image ? "image" : "file")
{
}

FileBackend::~FileBackend() = default;

void
FileBackend::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path)
{
   // With kind "image", a stored "file" is also passed over, leaving backend and path as they
   // were.
   if (ctx[path + "hostif/"] != fileKind) {
      return;
   }
   SetFile();
   SetFilePath(ctx[path + "hostif/" + fileKind + "/filePath/"]);
}

void
FileBackend::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path)
{
   if (!IsFile()) {
      return;
   }
   ctx[path + "hostif/"] = vmdb::Value(fileKind);
   ctx[path + "hostif/" + fileKind + "/filePath/"] = vmdb::Value(filePath);
}

void
FileBackend::SetFilePath(const std::string &path)
{
   if (path != filePath) {
      filePath = path;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
