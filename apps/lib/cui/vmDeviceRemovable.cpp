/*
 * vmDeviceRemovable.cpp --
 *
 *    The connect-at-power-on setting of removable devices.
 */

#include "cui/vmDeviceRemovable.h"

#include "cui/cfgValue.h"
namespace cui {
namespace vmdevice {

// Holds two independent flags of which only the power-on one passes through Read and Write. The
// current connection changes solely through SetConnected, so reading the configuration here leaves
// it alone. Both setters emit changed only when the value differs.
RemovableDevice::RemovableDevice(VMEditable *owner)
   : Device(owner)
{
}

RemovableDevice::~RemovableDevice() = default;

void
RemovableDevice::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &)
{
   // The fallback is false although a fresh object starts with true.
   SetStartConnected(
      ReadCfgValue(ctx[GetNodePath() + "media/removable/startConnected/"], false));
}

void
RemovableDevice::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &)
{
   // The parent value is set along with the flag stored beneath it.
   ctx[GetNodePath() + "media/"] = vmdb::Value("removable");
   ctx[GetNodePath() + "media/removable/startConnected/"] = vmdb::Value(startConnected);
}

void
RemovableDevice::SetStartConnected(bool value)
{
   if (value != startConnected) {
      startConnected = value;
      changed.emit();
   }
}

void
RemovableDevice::SetConnected(bool value)
{
   if (value != connected) {
      connected = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
