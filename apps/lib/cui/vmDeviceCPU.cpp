/*
 * vmDeviceCPU.cpp --
 *
 *    The number of virtual processors.
 */

#include "cui/vmDeviceCPU.h"

#include "cui/cfgValue.h"
#include "cui/vmDeviceClass.h"

namespace cui {
namespace vmdevice {

// Keeps the processor count in one member and moves it to and from the class path's "num/". Read
// goes through SetCount, so a loaded number that differs emits changed just as an edit does.
CPU::CPU(VMEditable *owner)
   : Device(owner)
{
}

CPU::~CPU() = default;

void
CPU::UpdateDisplayName()
{
   SetDisplayName("CPUs");
}

void
CPU::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   // The present count serves as the default, which is 1 on a new object.
   SetCount(ReadCfgValue(ctx[classPath + "num/"], count));
}

void
CPU::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   ctx[classPath + "num/"] = vmdb::Value(count);
}

int
CPU::GetDeviceClass()
{
   return DEVICE_VCPU;
}

void
CPU::SetCount(int value)
{
   if (value != count) {
      count = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
