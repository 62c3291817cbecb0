/*
 * vmDeviceSerial.h --
 *
 *    cui::vmdevice::Serial: a serial port backed by a host port, an output
 *    file or a named pipe; a fresh pipe is the server end without the
 *    no-receive-loss option.
 */
#pragma once

#include "cui/vmDeviceFileBackend.h"
#include "cui/vmDevicePhysicalBackend.h"
#include "cui/vmDevicePipeBackend.h"
#include "cui/vmDeviceRemovable.h"

namespace cui {
namespace vmdevice {

class Serial : public virtual RemovableDevice,
               public virtual PhysicalBackend,
               public virtual FileBackend,
               public virtual PipeBackend
{
public:
   explicit Serial(VMEditable *owner);
   ~Serial() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   bool CanAutoDetect() override { return true; }
   std::string GetTypeKey() override { return "serial"; }
};

} // namespace vmdevice
} // namespace cui
