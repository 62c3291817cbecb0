/*
 * vmDeviceSCSICtlr.h --
 *
 *    cui::vmdevice::SCSICtlr: a SCSI controller, a node of class
 *    "scsiCtlr" whose "virtualDev/" names the adapter type.  A stored type
 *    the model does not know reads as VIRTUAL_DEV_UNKNOWN and is written
 *    back as stored until the user chooses another.
 */
#pragma once

#include <string>

#include "cui/vmDeviceController.h"

namespace cui {
namespace vmdevice {

class SCSICtlr : public Controller
{
public:
   enum VirtualDev {
      VIRTUAL_DEV_UNKNOWN = -1,
      VIRTUAL_DEV_BUSLOGIC = 0,
      VIRTUAL_DEV_LSILOGIC = 1,
      VIRTUAL_DEV_RUK_BUSLOGIC = 2,
      VIRTUAL_DEV_RUK_LSILOGIC = 3,
   };

   explicit SCSICtlr(VMEditable *owner);
   ~SCSICtlr() override;

   void UpdateDisplayName() override;
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;
   int GetDeviceClass() override;
   std::string GetTypeKey() override { return "scsiCtlr"; }

   int GetVirtualDev() const { return virtualDev; }
   void SetVirtualDev(int value);

private:
   int virtualDev = VIRTUAL_DEV_BUSLOGIC;
   /* The stored word while virtualDev is VIRTUAL_DEV_UNKNOWN. */
   std::string storedVirtualDev;
};

} // namespace vmdevice
} // namespace cui
