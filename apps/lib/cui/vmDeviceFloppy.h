/*
 * vmDeviceFloppy.h --
 *
 *    cui::vmdevice::Floppy: a floppy drive backed by a host drive or an
 *    image ("hostif/" = "image"); it connects at power-on unless told
 *    otherwise.
 */
#pragma once

#include "cui/vmDeviceFileBackend.h"
#include "cui/vmDevicePhysicalBackend.h"
#include "cui/vmDeviceRemovable.h"

namespace cui {
namespace vmdevice {

class Floppy : public virtual RemovableDevice,
               public virtual PhysicalBackend,
               public virtual FileBackend
{
public:
   explicit Floppy(VMEditable *owner);
   ~Floppy() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   bool CanAutoDetect() override { return true; }
   std::string GetTypeKey() override { return "floppy"; }
};

} // namespace vmdevice
} // namespace cui
