/*
 * vmDeviceControlled.h --
 *
 *    cui::vmdevice::ControlledDevice: a device attached to a controller for
 *    its whole life; moving it means removing it and making a new one.
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class Controller;

class ControlledDevice : public virtual Device
{
public:
   explicit ControlledDevice(Controller *controller);
   ~ControlledDevice() override;

   Controller *GetController() const { return controller; }

protected:
   /* The class path's "ctlrIx/" and "subclass/", common to every device
    * on a controller. */
   void WriteAttachment(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath);

private:
   Controller *const controller;
};

} // namespace vmdevice
} // namespace cui
