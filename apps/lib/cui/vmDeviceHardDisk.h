/*
 * vmDeviceHardDisk.h --
 *
 *    cui::vmdevice::HardDisk: a hard disk on one slot of an IDE or SCSI
 *    controller, either a virtual disk file or a host disk used directly.
 *    Its keys live below the class path's "subclass/disk/": "file/",
 *    "mode/", "writethru/" always, and for a disk file "hostif/file/flat/",
 *    "hostif/file/mono/" and "hostif/file/size/".
 *
 *    A stored mode or "hostif/" word the model does not know is kept and
 *    written back as stored until the user changes that setting.
 */
#pragma once

#include <string>

#include "cui/vmDeviceControlled.h"
#include "vmdbxx/value.h"

namespace cui {
namespace vmdevice {

enum DiskMode {
   DISK_MODE_UNKNOWN = -1,   // a stored word the model does not know
   DISK_MODE_PERSISTENT = 0,
   DISK_MODE_UNDOABLE = 1,
   DISK_MODE_NONPERSISTENT = 2,
   DISK_MODE_APPEND = 3,
   DISK_MODE_INDEPENDENT_PERSISTENT = 4,
   DISK_MODE_INDEPENDENT_NONPERSISTENT = 5,
};

class HardDisk : public ControlledDevice
{
public:
   explicit HardDisk(Controller *controller);
   ~HardDisk() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   std::string GetTypeKey() override { return "disk"; }

   bool IsRaw() const { return raw; }
   void SetRaw(bool value);
   const std::string &GetFileName() const { return fileName; }
   void SetFileName(const std::string &name);
   bool IsFlat() const { return flat; }
   void SetFlat(bool value);
   /* Stored in several files rather than one. */
   bool IsSplit() const { return split; }
   void SetSplit(bool value);
   /* Bytes. */
   vmdb::int64 GetSize() const { return size; }
   void SetSize(vmdb::int64 bytes);
   int GetMode() const { return mode; }
   void SetMode(int value);
   bool IsWriteCache() const { return writeCache; }
   void SetWriteCache(bool value);

private:
   bool raw = false;
   std::string fileName;
   bool flat = false;
   bool split = false;
   vmdb::int64 size = 0;
   int mode = DISK_MODE_PERSISTENT;
   bool writeCache = false;
   /* Stored words the model does not know, written back as they were. */
   std::string storedMode;
   std::string storedHostif;
};

} // namespace vmdevice
} // namespace cui
