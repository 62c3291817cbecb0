/*
 * vmDeviceMemory.cpp --
 *
 *    The memory size.
 */

#include "cui/vmDeviceMemory.h"

#include "cui/cfgValue.h"
#include "cui/vmDeviceClass.h"

namespace cui {
namespace vmdevice {

Memory::Memory(VMEditable *owner)
   : Device(owner)
{
}

Memory::~Memory() = default;

void
Memory::UpdateDisplayName()
{
   SetDisplayName("Memory");
}

void
Memory::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   SetSizeMb(ReadCfgValue(ctx[classPath + "sizeMb/"], sizeMb));
}

void
Memory::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   /* The configuration holds the size as a 32-bit number. */
   ctx[classPath + "sizeMb/"] = vmdb::Value((int)sizeMb);
}

int
Memory::GetDeviceClass()
{
   return DEVICE_MEMORY;
}

void
Memory::SetSizeMb(vmdb::int64 value)
{
   if (value != sizeMb) {
      sizeMb = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
