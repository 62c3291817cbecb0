/*
 * vmDeviceFloppy.cpp --
 *
 *    Floppy devices: each backing reads and writes only while it is the
 *    stored one.
 */

#include "cui/vmDeviceFloppy.h"

#include "cui/cui.h"
#include "cui/vmDeviceClass.h"

namespace cui {
namespace vmdevice {

Floppy::Floppy(VMEditable *owner)
   : Device(owner),
     RemovableDevice(owner),
     PhysicalBackend(owner),
     FileBackend(owner, true)
{
}

Floppy::~Floppy() = default;

void
Floppy::UpdateDisplayName()
{
   SetDisplayName(Format("Floppy %d", GetIndex() + 1));
}

void
Floppy::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   RemovableDevice::Read(ctx, classPath);
   PhysicalBackend::Read(ctx, classPath);
   FileBackend::Read(ctx, classPath);
}

void
Floppy::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   RemovableDevice::Write(ctx, classPath);
   PhysicalBackend::Write(ctx, classPath);
   FileBackend::Write(ctx, classPath);
}

int
Floppy::GetDeviceClass()
{
   return DEVICE_FLOPPY;
}

} // namespace vmdevice
} // namespace cui
