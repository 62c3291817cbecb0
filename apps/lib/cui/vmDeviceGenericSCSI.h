/*
 * vmDeviceGenericSCSI.h --
 *
 *    cui::vmdevice::GenericSCSI: one host SCSI device handed through to
 *    the guest, a "scsiDev" node of subclass "passthru" whose
 *    "subclass/passthru/hostdev/" names the host device.
 */
#pragma once

#include <string>

#include "cui/vmDeviceControlled.h"
#include "cui/vmDeviceRemovable.h"

namespace cui {
namespace vmdevice {

class GenericSCSI : public ControlledDevice, public RemovableDevice
{
public:
   explicit GenericSCSI(Controller *controller);
   ~GenericSCSI() override;

   void UpdateDisplayName() override;
   /* The list reads and writes the connect-at-power-on flag. */
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   std::string GetTypeKey() override { return "passthru"; }

   const std::string &GetHostDevice() const { return hostDevice; }
   void SetHostDevice(const std::string &device);

private:
   std::string hostDevice;
};

} // namespace vmdevice
} // namespace cui
