/*
 * vmDeviceParallel.cpp --
 *
 *    Parallel devices: each backing reads and writes only while it is the
 *    stored one.
 */

#include "cui/vmDeviceParallel.h"

#include "cui/cui.h"
#include "cui/vmDeviceClass.h"

namespace cui {
namespace vmdevice {

Parallel::Parallel(VMEditable *owner)
   : Device(owner),
     RemovableDevice(owner),
     PhysicalBackend(owner),
     FileBackend(owner, false)
{
}

Parallel::~Parallel() = default;

void
Parallel::UpdateDisplayName()
{
   SetDisplayName(Format("Parallel Port %d", GetIndex() + 1));
}

void
Parallel::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   RemovableDevice::Read(ctx, classPath);
   PhysicalBackend::Read(ctx, classPath);
   FileBackend::Read(ctx, classPath);
}

void
Parallel::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   RemovableDevice::Write(ctx, classPath);
   PhysicalBackend::Write(ctx, classPath);
   FileBackend::Write(ctx, classPath);
}

int
Parallel::GetDeviceClass()
{
   return DEVICE_PARALLEL;
}

} // namespace vmdevice
} // namespace cui
