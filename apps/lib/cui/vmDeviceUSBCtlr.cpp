/*
 * vmDeviceUSBCtlr.cpp --
 *
 *    The USB controller.
 */

#include "cui/vmDeviceUSBCtlr.h"

#include "cui/cfgValue.h"
#include "cui/vmDeviceClass.h"

namespace cui {
namespace vmdevice {

// Carries a single setting, whether new USB devices connect by themselves, between the node and a
// flag. Its setter emits changed only on a difference, so reading an equal value is silent.
USBCtlr::USBCtlr(VMEditable *owner)
   : Device(owner)
{
}

USBCtlr::~USBCtlr() = default;

void
USBCtlr::UpdateDisplayName()
{
   SetDisplayName("USB Controller");
}

void
USBCtlr::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   // The fallback is false, while a controller that was never read starts with true.
   SetAutoconnectDevices(ReadCfgValue(ctx[classPath + "autoconnectDevices/"], false));
}

void
USBCtlr::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   ctx[classPath + "autoconnectDevices/"] = vmdb::Value(autoconnectDevices);
}

int
USBCtlr::GetDeviceClass()
{
   return DEVICE_USB_CTLR;
}

void
USBCtlr::SetAutoconnectDevices(bool value)
{
   if (value != autoconnectDevices) {
      autoconnectDevices = value;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
