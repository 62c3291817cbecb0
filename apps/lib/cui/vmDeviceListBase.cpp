/*
 * vmDeviceListBase.cpp --
 *
 *    Device lists: capacity and indices, additions that take over the nodes
 *    of removed devices, reading from a machine's configuration, and
 *    writing the changes back.
 */

#include "cui/vmDeviceListBase.h"

#include "cui/cfgValue.h"
#include <algorithm>

#include "cui/cuiAssert.h"
#include "cui/error.h"
#include "cui/host.h"
#include "cui/vm.h"
#include "cui/vmDevice.h"
#include "cui/vmDeviceRemovable.h"
#include "cui/vmEditable.h"
#include "log.h"

namespace cui {
namespace vmdevice {

namespace {

// Owns a bounded set of devices and matches them to configuration nodes. The flags in used mirror
// the indices held by listed devices, and removed remembers stored nodes whose devices were taken
// out, so that Add can reuse them or Write can mark them absent. Capacity must be set once before
// devices are added or read. Loading replaces the whole content, and writing touches only removed,
// new and modified devices.
const char kUnit[] = CUI_UNIT("vmDeviceListBase");

/* "dev/#3/class/nic/" -> "dev/#3/" */
std::string
NodeOfClassPath(const std::string &classPath)
{
   std::string path = classPath;
   // The first pass leaves "dev/#3/class", the second "dev/#3"; the slash is put back at the end.
   // A path with too few parts gives an empty string.
   for (int up = 0; up < 2; up++) {
      if (!path.empty() && path.back() == '/') {
         path.pop_back();
      }
      size_t slash = path.rfind('/');
      path = slash == std::string::npos ? "" : path.substr(0, slash);
   }
   return path.empty() ? path : path + "/";
}

} // namespace

DeviceListBase::DeviceListBase(VMEditable *owner)
   : owner(owner)
{
}

DeviceListBase::DeviceListBase(VMEditable *owner, int deviceClass, int maximum)
   : owner(owner)
{
   CUI_ASSERT(kUnit, owner != nullptr);
   SetDeviceClass(deviceClass);
   // Zero asks the host for its limit; a negative maximum is passed on and becomes zero in
   // SetMaxDevices.
   if (maximum == 0) {
      maximum = owner->GetHost()->GetDeviceLimits(deviceClass);
   }
   SetMaxDevices(maximum);
}

DeviceListBase::~DeviceListBase()
{
   for (Device *d : devices) {
      delete d;
   }
}

bool
DeviceListBase::Accepts(vmdb::Ref<vmdb::Context>, const std::string &)
{
   return true;
}

std::string
DeviceListBase::GetClassKey(Device *device)
{
   return device->GetTypeKey();
}

void
DeviceListBase::SetMaxDevices(int maximum)
{
   // A second call would reset used while devices still hold their indices.
   CUI_ASSERT(kUnit, !hasCapacity);
   if (maximum < 0) {
      Log("DeviceList: a limit of %d devices of class %d means none\n", maximum, deviceClass);
      maximum = 0;
   }
   hasCapacity = true;
   maxDevices = maximum;
   used.assign(maximum, false);
}

int
DeviceListBase::FirstFreeIndex() const
{
   // With indices 0 and 2 taken out of three the result is 1; a full list or one of capacity zero
   // gives -1.
   auto it = std::find(used.begin(), used.end(), false);
   return it == used.end() ? -1 : (int)(it - used.begin());
}

bool
DeviceListBase::CanAdd() const
{
   return FirstFreeIndex() >= 0;
}

Device *
DeviceListBase::AddNew()
{
   // Checked before the device is made, because Add throws on a full list and leaves the device
   // with its caller.
   if (!CanAdd()) {
      throw Error(GetLocalizedMsg("@&!*@*@(msg.cui.vmDevice.deviceList.maxDevicesReached)The "
                                  "maximum number of devices of this type has been reached"));
   }
   Device *device = NewDevice(vmdb::Ref<vmdb::Context>(), "");
   Add(device);
   return device;
}

void
DeviceListBase::Add(Device *device)
{
   CUI_ASSERT(kUnit, device != nullptr);
   int index = FirstFreeIndex();
   if (index < 0) {
      throw Error(GetLocalizedMsg("@&!*@*@(msg.cui.vmDevice.deviceList.maxDevicesReached)The "
                                  "maximum number of devices of this type has been reached"));
   }
   // A removed node is reused before a fresh index is given. If "dev/#7/" with index 2 was
   // removed, the next device takes both, even when index 0 is free, and since it is not new,
   // Write makes no second node.
   if (!removed.empty()) {
      Removed entry = removed.front();
      removed.pop_front();
      device->SetNodePath(entry.nodePath);
      device->SetIndex(entry.index);
      device->SetNew(false);
      index = entry.index;
   } else {
      device->SetIndex(index);
      device->SetNew(true);
   }
   used[index] = true;
   // Needs the index set above, since names such as "Hard Disk 1" are built from it.
   device->UpdateDisplayName();
   devices.push_back(device);
   Adopt(device);
   changed.emit();
}

void
DeviceListBase::Remove(Device *device)
{
   auto it = std::find(devices.begin(), devices.end(), device);
   CUI_ASSERT(kUnit, it != devices.end());
   // Tested before anything is altered, so after the throw the device is still listed and owned
   // here.
   if (owner->GetExecState() != 1) {
      throw Error(GetLocalizedMsg("@&!*@*@(msg.cui.vmDevice.deviceList.vmOffToRemoveDevice)The "
                                  "virtual machine must be powered off to remove a device from "
                                  "it"));
   }
   // A device still marked new has no stored node to mark absent.
   if (!device->IsNew()) {
      removed.push_back({device->GetNodePath(), device->GetIndex()});
   }
   devices.erase(it);
   /* The index is public to set; only one the list gave is freed. */
   const int index = device->GetIndex();
   if (index >= 0 && index < maxDevices) {
      used[index] = false;
   }
   // Listeners run while the device is already off the list but not yet deleted.
   changed.emit();
   delete device;
}

void
DeviceListBase::Clear()
{
   std::vector<Device *> gone;
   // The swap empties the list before the first destructor runs. Removals not yet written are
   // forgotten too, and no signal is sent.
   gone.swap(devices);
   for (Device *d : gone) {
      delete d;
   }
   used.assign(maxDevices, false);
   removed.clear();
}

Device *
DeviceListBase::FindByKey(const std::string &key) const
{
   for (Device *d : devices) {
      if (d->GetKey() == key) {
         return d;
      }
      // A controller is both a device and a list, so the search goes down into its attached
      // devices. The first match wins, a controller before its own devices.
      if (auto *list = dynamic_cast<DeviceListBase *>(d)) {
         if (Device *found = list->FindByKey(key)) {
            return found;
         }
      }
   }
   return nullptr;
}

void
DeviceListBase::Load(vmdb::Ref<vmdb::Context> ctx, VM *vm)
{
   CUI_ASSERT(kUnit, vm != nullptr);
   ReadDevices(ctx, owner->GetDevicesOfKind(vm, deviceClass));
}

void
DeviceListBase::ReadDevices(vmdb::Ref<vmdb::Context> ctx,
                            const std::vector<std::string> &classPaths)
{
   Clear();
   for (const std::string &listed : classPaths) {
      const std::string node = NodeOfClassPath(listed);
      if (!Accepts(ctx, node)) {
         continue;
      }
      const std::string classKey = ctx[node + "class/"];
      const std::string classPath = node + "class/" + classKey + "/";
      /* The index decides before anything is made: a node whose index the
       * list cannot hold stays as it is stored. */
      int index = AllowsMultiple() ? ReadCfgValue(ctx[classPath + "ix/"], -1) : 0;
      // The range is tested before used is indexed. With a capacity of 2 and stored indices 0, 5
      // and 0, the first node is loaded, the second is out of range and the third finds its index
      // taken.
      if (index < 0 || index >= maxDevices || used[index]) {
         Log("DeviceList: %s with index %d is left as stored: %s\n", node.c_str(), index,
             index < 0 || index >= maxDevices ? "outside the list's capacity"
                                              : "another device holds that index");
         continue;
      }
      Device *device = NewDevice(ctx, node);
      try {
         device->SetNew(false);
         device->SetNodePath(node);
         device->SetKey(ctx[node + "key/"]);
         // Must precede Read: a controller compares its own index with "ctlrIx/" to find its
         // devices.
         device->SetIndex(index);
         if (ctx[node + "media/"] == "removable") {
            if (auto *removable = dynamic_cast<RemovableDevice *>(device)) {
               removable->SetStartConnected(
                  ReadCfgValue(ctx[node + "media/removable/startConnected/"], false));
            }
         }
         device->Read(ctx, classPath);
         device->UpdateDisplayName();
         // Comes after Read because loading can set the flag, as a controller's does when its list
         // signals the end of loading.
         device->SetModified(false);
      } catch (...) {
         // Until it is pushed onto the list the device has no other owner.
         delete device;
         throw;
      }
      used[index] = true;
      devices.push_back(device);
      Adopt(device);
   }
   changed.emit();
}

void
DeviceListBase::Write(vmdb::Ref<vmdb::Context> ctx)
{
   for (const Removed &r : removed) {
      ctx[r.nodePath + "present/"] = vmdb::Value(false);
   }
   for (Device *device : devices) {
      if (!device->IsModified() && !device->IsNew()) {
         continue;
      }
      // Asked before IsNew, so a device such as an IDE controller never gets a node allocated; its
      // Write only passes on to its attached devices.
      if (!device->HasConfigNode()) {
         device->Write(ctx, "");
         continue;
      }
      if (device->IsNew()) {
         std::string node = ctx->NewArrayIndex("dev/#");
         if (node.empty() || node.back() != '/') {
            node += "/";
         }
         device->SetNodePath(node);
         // Cleared once the node exists, so a later write goes to the same node and a removal is
         // recorded.
         device->SetNew(false);
      }
      const std::string node = device->GetNodePath();
      const std::string classKey = GetClassKey(device);
      const std::string classPath = node + "class/" + classKey + "/";
      // Also brings back a node that Add took over from a removed device.
      ctx[node + "present/"] = vmdb::Value(true);
      ctx[node + "class/"] = vmdb::Value(classKey);
      if (auto *removable = dynamic_cast<RemovableDevice *>(device)) {
         ctx[node + "media/"] = vmdb::Value("removable");
         ctx[node + "media/removable/startConnected/"] =
            vmdb::Value(removable->GetStartConnected());
      } else {
         ctx[node + "media/"] = vmdb::Value("fixed");
      }
      if (AllowsMultiple()) {
         ctx[classPath + "ix/"] = vmdb::Value(device->GetIndex());
      }
      device->Write(ctx, classPath);
   }
}

} // namespace vmdevice
} // namespace cui
