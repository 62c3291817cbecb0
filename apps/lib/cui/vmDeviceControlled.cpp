/*
 * vmDeviceControlled.cpp --
 *
 *    Devices on a controller.
 */

#include "cui/vmDeviceControlled.h"

#include "cui/vmDeviceController.h"

namespace cui {
namespace vmdevice {

// Ties a device to one controller, takes the owner from it, and stores the tie as the controller's
// index plus the device's type key. The controller is dereferenced during construction, so it must
// not be null.
ControlledDevice::ControlledDevice(Controller *controller)
   : Device(controller->GetOwner()),
     controller(controller)
{
}

ControlledDevice::~ControlledDevice() = default;

void
ControlledDevice::WriteAttachment(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath)
{
   ctx[classPath + "ctlrIx/"] = vmdb::Value(controller->GetIndex());
   ctx[classPath + "subclass/"] = vmdb::Value(GetTypeKey());
}

} // namespace vmdevice
} // namespace cui
