/*
 * vmDeviceList.h --
 *
 *    cui::vmdevice::DeviceList<T>: a device list whose devices are Ts, made
 *    with the list's owner.
 */
#pragma once

#include "cui/vmDeviceListBase.h"

namespace cui {
namespace vmdevice {

template <class T>
class DeviceList : public DeviceListBase
{
public:
   DeviceList(VMEditable *owner, int deviceClass, int maximum)
      : DeviceListBase(owner, deviceClass, maximum)
   {
   }

   Device *NewDevice(vmdb::Ref<vmdb::Context>, const std::string &) override
   {
      return new T(GetOwner());
   }
};

} // namespace vmdevice
} // namespace cui
