/*
 * vmDeviceParallel.h --
 *
 *    cui::vmdevice::Parallel: a parallel port backed by a host port or an
 *    output file ("hostif/" = "file").
 */
#pragma once

#include "cui/vmDeviceFileBackend.h"
#include "cui/vmDevicePhysicalBackend.h"
#include "cui/vmDeviceRemovable.h"

namespace cui {
namespace vmdevice {

class Parallel : public virtual RemovableDevice,
                 public virtual PhysicalBackend,
                 public virtual FileBackend
{
public:
   explicit Parallel(VMEditable *owner);
   ~Parallel() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   bool CanAutoDetect() override { return true; }
   std::string GetTypeKey() override { return "parallel"; }
};

} // namespace vmdevice
} // namespace cui
