/*
 * vmDevicePhysicalBackend.h --
 *
 *    cui::vmdevice::PhysicalBackend: a device backed by a host device,
 *    named or detected automatically; stored as "hostif/" = "device" with
 *    "hostif/device/hostdev/" and "hostif/device/autodetect/".  Only the
 *    choice is recorded; nothing looks for host devices here.
 *
 *    The backends of one device share its Device sub-object: reading makes
 *    at most one of them active (the stored "hostif/" matches one), and
 *    only the active one writes.  Keys of inactive backends stay as stored.
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class PhysicalBackend : public virtual Device
{
public:
   explicit PhysicalBackend(VMEditable *owner);
   ~PhysicalBackend() override;

   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;

   bool IsPhysical() const { return GetBackend() == "physical"; }
   void SetPhysical() { SetBackend("physical"); }
   const std::string &GetHostDevice() const { return hostDevice; }
   void SetHostDevice(const std::string &device);

private:
   std::string hostDevice;
};

} // namespace vmdevice
} // namespace cui
