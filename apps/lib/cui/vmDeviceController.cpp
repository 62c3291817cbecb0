/*
 * vmDeviceController.cpp --
 *
 *    Bus adapters as lists of the devices attached to them.
 */

#include "cui/vmDeviceController.h"

#include "cui/cfgValue.h"
#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/host.h"
#include "cui/vmDeviceCDROM.h"
#include "cui/vmDeviceGenericSCSI.h"
#include "cui/vmDeviceHardDisk.h"
#include "cui/vmEditable.h"
#include "log.h"

namespace cui {
namespace vmdevice {

namespace {

// Filters the configuration's nodes down to those attached to this adapter and turns each into a
// CD-ROM, disk or passthrough device. The inherited list drives loading: it calls Accepts on a
// node first and NewDevice only for one that passed and whose index fits. Signals from the list
// and from each adopted device end in OnAttachedChanged.
const char kUnit[] = CUI_UNIT("vmDeviceController");

} // namespace

Controller::Controller(VMEditable *owner, int busType, int deviceClass)
   : Device(owner),
     DeviceListBase(owner),
     busType(busType)
{
   CUI_ASSERT(kUnit, owner != nullptr);
   // The one-argument list constructor sets neither class nor capacity, so both are set here;
   // SetMaxDevices may run only once.
   SetDeviceClass(deviceClass);
   SetMaxDevices(owner->GetHost()->GetMaxDevicesPerController(deviceClass));
   DeviceListBase::changed.connect(sigc::mem_fun(*this, &Controller::OnAttachedChanged));
}

Controller::~Controller() = default;

void
Controller::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &)
{
   VM *vm = GetOwner()->GetVM();
   CUI_ASSERT(kUnit, vm != nullptr);
   Load(ctx, vm);
}

void
Controller::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &)
{
   DeviceListBase::Write(ctx);
}

bool
Controller::Accepts(vmdb::Ref<vmdb::Context> ctx, const std::string &nodePath)
{
   const std::string cls = ctx[nodePath + "class/"];
   const std::string classPath = nodePath + "class/" + cls + "/";
   // The default -1 matches no index a list gives out. Testing this first also keeps other
   // controllers' nodes out of the log below.
   if (ReadCfgValue(ctx[classPath + "ctlrIx/"], -1) != GetIndex()) {
      return false;
   }
   const std::string subclass = ctx[classPath + "subclass/"];
   if (subclass != "disk" && subclass != "cdrom" && subclass != "passthru") {
      Log("Controller: %s of subclass \"%s\" is left as stored\n", nodePath.c_str(),
          subclass.c_str());
      return false;
   }
   return true;
}

Device *
Controller::NewDevice(vmdb::Ref<vmdb::Context> ctx, const std::string &nodePath)
{
   // The subclass can only be read from a stored node, so AddNew, which passes an empty path, does
   // not work on a controller; AddDevice does.
   CUI_ASSERT(kUnit, !nodePath.empty());
   const std::string cls = ctx[nodePath + "class/"];
   const std::string subclass = ctx[nodePath + "class/" + cls + "/subclass/"];
   if (subclass == "cdrom") {
      return new CDROM(this);
   }
   if (subclass == "disk") {
      return new HardDisk(this);
   }
   /* Accepts lets no other subclass through. */
   CUI_ASSERT(kUnit, subclass == "passthru");
   return new GenericSCSI(this);
}

std::string
Controller::GetClassKey(Device *)
{
   // The type key ("disk", "cdrom") is the subclass here, so the class word has to come from the
   // bus.
   return busType == 2 ? "ideDev" : "scsiDev";
}

void
Controller::AddDevice(HardDisk *disk)
{
   Add(disk);
}

void
Controller::AddDevice(CDROM *cdrom)
{
   Add(cdrom);
}

void
Controller::Adopt(Device *device)
{
   // ReadDevices calls this after the device's own Read, so signals emitted while loading do not
   // arrive here.
   device->changed.connect(sigc::mem_fun(*this, &Controller::OnAttachedChanged));
}

} // namespace vmdevice
} // namespace cui
