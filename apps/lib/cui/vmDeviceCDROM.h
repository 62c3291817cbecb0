/*
 * vmDeviceCDROM.h --
 *
 *    cui::vmdevice::CDROM: a CD-ROM drive on a controller, using a host
 *    drive (with normal, raw or exclusive access) or an ISO image, and
 *    connected or not.  Its keys live below the class path's
 *    "subclass/cdrom/"; the access mode and the client-device flag are
 *    read and written only while the host drive is the active backend.
 */
#pragma once

#include "cui/vmDeviceControlled.h"
#include "cui/vmDeviceFileBackend.h"
#include "cui/vmDevicePhysicalBackend.h"
#include "cui/vmDeviceRemovable.h"

namespace cui {
namespace vmdevice {

enum CDROMDeviceMode {
   CDROM_MODE_NORMAL = 0,
   CDROM_MODE_RAW = 1,
   CDROM_MODE_EXCLUSIVE = 2,
};

class CDROM : public virtual ControlledDevice,
              public virtual RemovableDevice,
              public virtual PhysicalBackend,
              public virtual FileBackend
{
public:
   explicit CDROM(Controller *controller);
   ~CDROM() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   bool CanAutoDetect() override { return true; }
   std::string GetTypeKey() override { return "cdrom"; }

   int GetDeviceMode() const { return deviceMode; }
   void SetDeviceMode(int mode);
   bool IsClientDevice() const { return clientDevice; }
   void SetClientDevice(bool value);

private:
   int deviceMode = CDROM_MODE_NORMAL;
   bool clientDevice = false;
};

} // namespace vmdevice
} // namespace cui
