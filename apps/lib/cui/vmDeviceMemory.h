/*
 * vmDeviceMemory.h --
 *
 *    cui::vmdevice::Memory: the machine's memory, one node of class
 *    "memory" whose "sizeMb/" holds its size in megabytes.  The setting
 *    pages bound the size against the host's and guest's limits.
 */
#pragma once

#include "cui/vmDevice.h"

namespace cui {
namespace vmdevice {

class Memory : public Device
{
public:
   explicit Memory(VMEditable *owner);
   ~Memory() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &classPath) override;
   int GetDeviceClass() override;
   std::string GetTypeKey() override { return "memory"; }

   vmdb::int64 GetSizeMb() const { return sizeMb; }
   void SetSizeMb(vmdb::int64 value);

private:
   vmdb::int64 sizeMb = 0;
};

} // namespace vmdevice
} // namespace cui
