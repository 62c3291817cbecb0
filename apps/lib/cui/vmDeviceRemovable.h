/*
 * vmDeviceRemovable.h --
 *
 *    cui::vmdevice::RemovableDevice: a device that can be connected and
 *    disconnected.  Whether it connects at power-on is configuration, kept
 *    at its node's "media/removable/startConnected/"; whether it is
 *    connected now is state of the running machine that the machine model
 *    keeps up to date and that is never written here.
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class RemovableDevice : public virtual Device
{
public:
   explicit RemovableDevice(VMEditable *owner);
   ~RemovableDevice() override;

   /* Both ignore `classPath`: the flag lives at the node itself. */
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;

   bool GetStartConnected() const { return startConnected; }
   void SetStartConnected(bool value);
   bool IsConnected() const { return connected; }
   void SetConnected(bool value);

private:
   bool startConnected = true;
   bool connected = true;
};

} // namespace vmdevice
} // namespace cui
