/*
 * vmDeviceGenericSCSI.cpp --
 *
 *    Host SCSI devices handed through.
 */

#include "cui/vmDeviceGenericSCSI.h"

#include "cui/cui.h"
#include "cui/vmDeviceClass.h"
#include "cui/vmDeviceController.h"

namespace cui {
namespace vmdevice {

// Hands a host SCSI device through by keeping its name in step with one configuration key.
// ControlledDevice and RemovableDevice share a single virtual Device base, which this most derived
// class must initialise itself; the owner comes from the controller, which must not be null.
GenericSCSI::GenericSCSI(Controller *controller)
   : Device(controller->GetOwner()),
     ControlledDevice(controller),
     RemovableDevice(controller->GetOwner())
{
}

GenericSCSI::~GenericSCSI() = default;

void
GenericSCSI::UpdateDisplayName()
{
   SetDisplayName("Generic SCSI");
}

void
GenericSCSI::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   SetHostDevice(ctx[classPath + "subclass/passthru/hostdev/"]);
}

void
GenericSCSI::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   // Writes the controller number and the word "passthru", by which Controller::Accepts and
   // NewDevice recognise the node on the next load.
   WriteAttachment(ctx, classPath);
   ctx[classPath + "subclass/passthru/hostdev/"] = vmdb::Value(hostDevice);
}

int
GenericSCSI::GetDeviceClass()
{
   return DEVICE_SCSI_DEV;
}

void
GenericSCSI::SetHostDevice(const std::string &device)
{
   if (device != hostDevice) {
      hostDevice = device;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
