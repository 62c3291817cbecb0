/*
 * vmDeviceCDROM.cpp --
 *
 *    CD-ROM drives: a host drive or an image.
 */

#include "cui/vmDeviceCDROM.h"

#include "cui/cfgValue.h"
#include "cui/cui.h"
#include "cui/vmDeviceClass.h"
#include "cui/vmDeviceController.h"

namespace cui {
namespace vmdevice {

// Loads and stores a CD-ROM drive. Read and Write first let the removable, physical and file parts
// handle the same subclass node in turn, then treat the drive's own mode and client flag, which
// matter only while IsPhysical() holds. The constructor initialises Device itself because a
// virtual base is built by the most derived class; it takes the owner from the controller, which
// must not be null.
CDROM::CDROM(Controller *controller)
   : Device(controller->GetOwner()),
     ControlledDevice(controller),
     RemovableDevice(controller->GetOwner()),
     PhysicalBackend(controller->GetOwner()),
     FileBackend(controller->GetOwner(), true)
{
}

CDROM::~CDROM() = default;

void
CDROM::UpdateDisplayName()
{
   // Indexes count from 0 and names from 1, so index 0 shows as "CD-ROM 1".
   SetDisplayName(Format("CD-ROM %d", GetIndex() + 1));
}

void
CDROM::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   const std::string path = classPath + "subclass/" + GetTypeKey() + "/";
   RemovableDevice::Read(ctx, path);
   PhysicalBackend::Read(ctx, path);
   FileBackend::Read(ctx, path);
   if (IsPhysical()) {
      const bool raw = ReadCfgValue(ctx[path + "hostif/device/raw/"], false);
      const bool exclusive = ReadCfgValue(ctx[path + "hostif/device/exclusive/"], false);
      // Two stored flags become one mode, and raw wins: if both are true the mode is
      // CDROM_MODE_RAW, and the next Write stores exclusive as false.
      SetDeviceMode(raw ? CDROM_MODE_RAW : exclusive ? CDROM_MODE_EXCLUSIVE : CDROM_MODE_NORMAL);
      SetClientDevice(ReadCfgValue(ctx[path + "hostif/device/clientDevice/"], false));
   }
}

void
CDROM::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   WriteAttachment(ctx, classPath);
   const std::string path = classPath + "subclass/cdrom/";
   RemovableDevice::Write(ctx, path);
   PhysicalBackend::Write(ctx, path);
   FileBackend::Write(ctx, path);
   if (IsPhysical()) {
      ctx[path + "hostif/device/raw/"] = vmdb::Value(deviceMode == CDROM_MODE_RAW);
      ctx[path + "hostif/device/exclusive/"] = vmdb::Value(deviceMode == CDROM_MODE_EXCLUSIVE);
      ctx[path + "hostif/device/clientDevice/"] = vmdb::Value(clientDevice);
   }
}

int
CDROM::GetDeviceClass()
{
   return DEVICE_CDROM;
}

void
CDROM::SetDeviceMode(int mode)
{
   if (mode != deviceMode) {
      deviceMode = mode;
      changed.emit();
   }
}

void
CDROM::SetClientDevice(bool value)
{
   if (value != clientDevice) {
      clientDevice = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
