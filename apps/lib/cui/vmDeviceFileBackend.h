/*
 * vmDeviceFileBackend.h --
 *
 *    cui::vmdevice::FileBackend: a device backed by a file.  Its kind,
 *    "image" or "file", is fixed at construction: it is the word stored
 *    under "hostif/" and the middle of the path key
 *    ("hostif/image/filePath/").  In memory the active backend is "file"
 *    for both kinds.
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class FileBackend : public virtual Device
{
public:
   FileBackend(VMEditable *owner, bool image);
   ~FileBackend() override;

   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;

   bool IsFile() const { return GetBackend() == "file"; }
   void SetFile() { SetBackend("file"); }
   const std::string &GetFilePath() const { return filePath; }
   void SetFilePath(const std::string &path);
   const std::string &GetFileKind() const { return fileKind; }

private:
   std::string filePath;
   const std::string fileKind;
};

} // namespace vmdevice
} // namespace cui
