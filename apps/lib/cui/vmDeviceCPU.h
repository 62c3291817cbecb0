/*
 * vmDeviceCPU.h --
 *
 *    cui::vmdevice::CPU: the machine's virtual processors, one node of
 *    class "vcpu" whose "num/" holds their number.  No bound is placed on
 *    the number; the settings pages offer the choices.
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class CPU : public Device
{
public:
   explicit CPU(VMEditable *owner);
   ~CPU() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   std::string GetTypeKey() override { return "vcpu"; }

   int GetCount() const { return count; }
   void SetCount(int value);

private:
   int count = 1;
};

} // namespace vmdevice
} // namespace cui
