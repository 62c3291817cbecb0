/*
 * vmDeviceSerial.cpp --
 *
 *    Serial devices: each backing reads and writes only while it is the
 *    stored one.
 */

#include "cui/vmDeviceSerial.h"

#include "cui/cui.h"
#include "cui/vmDeviceClass.h"

namespace cui {
namespace vmdevice {

// Joins the power-on flag with three alternative backings that share one Device through virtual
// inheritance, which is why Device is initialised here and not by the bases. Read and Write call
// every part in turn, and each backing checks for itself whether it is the active one.
Serial::Serial(VMEditable *owner)
   : Device(owner),
     RemovableDevice(owner),
     PhysicalBackend(owner),
     FileBackend(owner, false),
     PipeBackend(owner)
{
}

Serial::~Serial() = default;

void
Serial::UpdateDisplayName()
{
   SetDisplayName(Format("Serial Port %d", GetIndex() + 1));
}

void
Serial::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   RemovableDevice::Read(ctx, classPath);
   // At most one of these three calls takes effect, as each compares "hostif/" with its own word.
   PhysicalBackend::Read(ctx, classPath);
   FileBackend::Read(ctx, classPath);
   PipeBackend::Read(ctx, classPath);
}

void
Serial::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   RemovableDevice::Write(ctx, classPath);
   PhysicalBackend::Write(ctx, classPath);
   FileBackend::Write(ctx, classPath);
   PipeBackend::Write(ctx, classPath);
}

int
Serial::GetDeviceClass()
{
   return DEVICE_SERIAL;
}

} // namespace vmdevice
} // namespace cui
