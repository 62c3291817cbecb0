/*
 * vmDeviceUSBCtlr.h --
 *
 *    cui::vmdevice::USBCtlr: the USB controller, one node of class
 *    "usbCtlr" with whether new host USB devices connect to the machine
 *    automatically (they do until told otherwise).
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class USBCtlr : public Device
{
public:
   explicit USBCtlr(VMEditable *owner);
   ~USBCtlr() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   std::string GetTypeKey() override { return "usbCtlr"; }

   bool GetAutoconnectDevices() const { return autoconnectDevices; }
   void SetAutoconnectDevices(bool value);

private:
   bool autoconnectDevices = true;
};

} // namespace vmdevice
} // namespace cui
