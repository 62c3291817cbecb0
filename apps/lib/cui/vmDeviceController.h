/*
 * vmDeviceController.h --
 *
 *    cui::vmdevice::Controller: an IDE or SCSI bus adapter, at once a
 *    device of the machine (its own index is its controller number) and
 *    the list of the devices attached to it (their index is their slot).
 *    Reading keeps the configuration's "ideDev"/"scsiDev" nodes whose
 *    "ctlrIx/" is this controller's number and makes the device class their
 *    "subclass/" names; a subclass the model does not know stays
 *    unmodelled and as stored.
 *
 *    Any change of an attached device, and any addition or removal, marks
 *    the controller modified, so that writing the configuration reaches
 *    the controller and through it its devices.
 */
#pragma once

#include "cui/vmDevice.h"
#include "cui/vmDeviceListBase.h"

namespace cui {
namespace vmdevice {

class CDROM;
class HardDisk;

class Controller : public Device, public DeviceListBase
{
public:
   /* `busType` 1 SCSI, 2 IDE; `deviceClass` that of the attached devices
    * (5 or 6), which also selects the host's number of slots. */
   Controller(VMEditable *owner, int busType, int deviceClass);
   ~Controller() override;

   using Device::changed;
   using Device::GetOwner;

   /* Loads the attached devices from the owner's machine; `path` is not
    * used. */
   void Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;
   /* Writes the attached devices' changes. */
   void Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path) override;

   Device *NewDevice(vmdb::Ref<vmdb::Context> ctx, const std::string &nodePath) override;
   bool Accepts(vmdb::Ref<vmdb::Context> ctx, const std::string &nodePath) override;
   /* "ideDev" or "scsiDev". */
   std::string GetClassKey(Device *device) override;

   int GetBusType() const { return busType; }
   /* Throws cui::Error when every slot is used; the caller keeps the
    * device then. */
   void AddDevice(HardDisk *disk);
   void AddDevice(CDROM *cdrom);

protected:
   void Adopt(Device *device) override;

private:
   void OnAttachedChanged() { SetModified(true); }

   int busType;
};

} // namespace vmdevice
} // namespace cui
