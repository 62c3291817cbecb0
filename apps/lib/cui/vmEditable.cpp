/*
 * vmEditable.cpp --
 *
 *    The editable configuration's options, its guest OS across
 *    configuration versions, and the memory limits it asks the host for.
 */

#include "cui/vmEditable.h"

#include <sigc++/functors/mem_fun.h>

#include "cui/cuiAssert.h"
#include "cui/error.h"
#include "cui/hostSettings.h"
#include "cui/vmDeviceClass.h"
#include "log.h"

namespace cui {

namespace {

// Keeps the values of an editable configuration in memory and tells listeners when they change.
// Plain options go through Store, which compares before it assigns. A new configuration version
// first settles on a guest record that fits it and passes that to SetGuestOSInfo, which asks the
// host for the largest memory of a machine. The host's answer arrives in OnVmMaxMb, where the
// other limits are added and sent out together. The device lists are members, reached by class
// number, by device key or all at once.
const char kUnit[] = CUI_UNIT("vmEditable");

// The field is assigned before the signal goes out, so a handler that calls the getter sees the
// new value. Storing an equal value does nothing, which also ends a loop of two handlers setting
// each other's value.
template <class T, class S>
void
Store(T &field, const T &value, S &signal)
{
   if (field != value) {
      field = value;
      signal.emit();
   }
}

// Runs inside the initializer list, because ControllerLimit uses the host while the lists are
// still being built; a check in the constructor's body would come too late.
Host *
Checked(Host *host)
{
   CUI_ASSERT(kUnit, host != nullptr);
   return host;
}

} // namespace

// Members are initialized in the order of their declaration, so `host` must stay declared above
// the lists: two of them call ControllerLimit, which reads it. The third argument is the list's
// maximum: 1 for processor, memory and video, 0 to take the host's limit for that class.
VMEditable::VMEditable(Host *host)
   : host(Checked(host)),
     audioList(this, vmdevice::DEVICE_AUDIO, 0),
     cpuList(this, vmdevice::DEVICE_VCPU, 1),
     floppyList(this, vmdevice::DEVICE_FLOPPY, 0),
     ideCtlrList(this, vmdevice::DEVICE_IDE_CTLR, ControllerLimit(vmdevice::DEVICE_IDE_DEV)),
     memoryList(this, vmdevice::DEVICE_MEMORY, 1),
     nicList(this, vmdevice::DEVICE_NIC, 0),
     parallelList(this, vmdevice::DEVICE_PARALLEL, 0),
     scsiCtlrList(this, vmdevice::DEVICE_SCSI_CTLR, ControllerLimit(vmdevice::DEVICE_SCSI_DEV)),
     serialList(this, vmdevice::DEVICE_SERIAL, 0),
     usbCtlrList(this, vmdevice::DEVICE_USB_CTLR, 0),
     videoList(this, vmdevice::DEVICE_VIDEO, 1),
     guestOS()
{
   // Each operation needs an entry from the start, since IsSoftPowerOp asserts that the key
   // exists.
   for (int op : {0, 1, 2, 4, 3}) {
      softPowerOps[op] = 0;
   }
   // The same holds for GetAutoStartStop, whose two keys may never be set by a load when the host
   // does not allow them to be edited.
   autoStartStop[0] = 0;
   autoStartStop[1] = 0;
}

VMEditable::~VMEditable() = default;

// Takes the class of the attached devices, not of the controllers: the IDE controller list passes
// DEVICE_IDE_DEV. A host answer of 4 is returned as 4, while 0 or less is logged and becomes -1.
int
VMEditable::ControllerLimit(int deviceKind)
{
   /* A list's maximum of 0 would ask the host for the limit of the
    * controllers' own class, which it has none of: a host that allows no
    * controller gets a list without capacity. */
   int limit = host->GetDeviceLimits(deviceKind);
   if (limit <= 0) {
      Log("VMEditable: the host allows %d controllers of device class %d; none can be added\n",
          limit, deviceKind);
      return -1;
   }
   return limit;
}

// The pointer leads to a member of this object: the caller does not own it, and must check for
// null before using it.
vmdevice::DeviceListBase *
VMEditable::GetDeviceList(int deviceClass)
{
   switch (deviceClass) {
   case vmdevice::DEVICE_AUDIO:
      return &audioList;
   case vmdevice::DEVICE_VCPU:
      return &cpuList;
   case vmdevice::DEVICE_FLOPPY:
      return &floppyList;
   case vmdevice::DEVICE_IDE_CTLR:
      return &ideCtlrList;
   case vmdevice::DEVICE_MEMORY:
      return &memoryList;
   case vmdevice::DEVICE_NIC:
      return &nicList;
   case vmdevice::DEVICE_PARALLEL:
      return &parallelList;
   case vmdevice::DEVICE_SCSI_CTLR:
      return &scsiCtlrList;
   case vmdevice::DEVICE_SERIAL:
      return &serialList;
   case vmdevice::DEVICE_USB_CTLR:
      return &usbCtlrList;
   case vmdevice::DEVICE_VIDEO:
      return &videoList;
   default:
      return nullptr;
   }
}

// Asks the lists in the order of AllLists and returns the first match, or null when no list knows
// the key.
vmdevice::Device *
VMEditable::FindDevice(const std::string &key)
{
   for (vmdevice::DeviceListBase *list : AllLists()) {
      if (vmdevice::Device *found = list->FindByKey(key)) {
         return found;
      }
   }
   return nullptr;
}

// Loading, writing and FindDevice all walk this result, so a list left out here would be neither
// loaded, saved nor found. GetDeviceList has its own switch and needs the same addition.
std::vector<vmdevice::DeviceListBase *>
VMEditable::AllLists()
{
   return {&audioList,    &cpuList,      &floppyList, &ideCtlrList,  &memoryList, &nicList,
           &parallelList, &scsiCtlrList, &serialList, &usbCtlrList, &videoList};
}

void
VMEditable::SetName(const std::string &value)
{
   Store(name, value, nameChanged);
}

void
VMEditable::SetCfgPath(const std::string &path)
{
   Store(cfgPath, path, cfgPathChanged);
}

// Tries the present guest's key under the new version, then the default guest of its family, then
// the default guest of the host's default family. With the version unchanged the present record is
// kept, unless its key is empty, in which case the last step supplies one.
void
VMEditable::SetCfgVersion(int version)
{
   const int old = cfgVersion;
   cfgVersion = version;
   Host::GuestOSInfo candidate;
   std::string family;
   if (version == old) {
      candidate = guestOS;
   } else {
      candidate = Host::GuestOSInfo();
      if (!guestOS.key.empty()) {
         try {
            candidate = host->GetGuestOSInfo(guestOS.key, version);
         } catch (const Error &) {
            try {
               // Called only to learn whether the family has a default under this version; the
               // result is fetched again below.
               host->GetDefaultGuestOS(guestOS.family, version);
               family = guestOS.family;
            } catch (const Error &) {
               family.clear();
            }
         }
      }
      // Sent before the guest is settled: a handler sees the new version together with the old
      // guest record.
      cfgVersionChanged.emit();
   }
   // An empty key means no guest was set so far, or the old one is unknown under the new version.
   if (candidate.key.empty()) {
      if (family.empty()) {
         family = host->GetDefaultFamily(version);
      }
      const std::string guest = host->GetDefaultGuestOS(family, version).defaultGuest;
      candidate = host->GetGuestOSInfo(guest, version);
   }
   SetGuestOSInfo(candidate);
}

void
VMEditable::SetGuestOSInfo(const Host::GuestOSInfo &info)
{
   guestOS = info;
   guestOSChanged.emit();
   // sigc++ disables a slot made with mem_fun when its trackable object is destroyed, so a late
   // reply does not reach a dead copy. The failure handler captures nothing and needs no live
   // object either.
   host->GetVmMaxMb(sigc::mem_fun(*this, &VMEditable::OnVmMaxMb),
                    [](bool cancelled, const Error &e) {
                       Log("VMEditable: no memory limits from the host%s: %s\n",
                           cancelled ? " (cancelled)" : "", e.what());
                    });
}

void
VMEditable::OnVmMaxMb(int maxMb)
{
   int allVMMb = 0, minPct = 0, vmLimitMb = 0;
   int guestMin = 0, guestMax = 0, guestDefault = 0;
   // Both reads must succeed before anything is emitted, so listeners never get a mix of real
   // limits and the zeros set above.
   try {
      host->GetSettings()->GetMemoryLimits(nullptr, &allVMMb, &minPct, nullptr, &vmLimitMb);
      host->GetGuestMemoryLimits(guestOS.key, &guestMin, &guestMax, &guestDefault);
   } catch (const Error &e) {
      Log("VMEditable: no memory limits for guest \"%s\": %s\n", guestOS.key.c_str(), e.what());
      return;
   }
   memoryLimitsChanged.emit(allVMMb, minPct, vmLimitMb, maxMb, guestMin, guestMax,
                            guestDefault);
}

void
VMEditable::SetRedoLogDir(const std::string &dir)
{
   Store(redoLogDir, dir, redoLogDirChanged);
}

int
VMEditable::IsSoftPowerOp(int op) const
{
   // Uses find, not operator[], so that an unknown operation trips the assertion and does not
   // quietly read as 0.
   auto it = softPowerOps.find(op);
   CUI_ASSERT(kUnit, it != softPowerOps.end());
   return it->second;
}

void
VMEditable::SetSoftPowerOp(int op, int soft)
{
   // operator[] adds a missing operation with 0. Setting a new one to 0 therefore emits nothing,
   // but makes it readable from then on.
   int &stored = softPowerOps[op];
   if (stored != soft) {
      stored = soft;
      softPowerOpChanged.emit(op);
   }
}

void
VMEditable::SetPowerOnAtStartup(bool value)
{
   Store(powerOnAtStartup, value, powerOnAtStartupChanged);
}

void
VMEditable::SetFullScreenAtPowerOn(bool value)
{
   Store(fullScreenAtPowerOn, value, fullScreenAtPowerOnChanged);
}

void
VMEditable::SetExitAtPowerOff(bool value)
{
   Store(exitAtPowerOff, value, exitAtPowerOffChanged);
}

void
VMEditable::SetUndopointDisabled(bool value)
{
   Store(undopointDisabled, value, undopointDisabledChanged);
}

void
VMEditable::SetUndopointAction(int action)
{
   Store(undopointAction, action, undopointActionChanged);
}

int
VMEditable::GetAutoStartStop(int key) const
{
   auto it = autoStartStop.find(key);
   CUI_ASSERT(kUnit, it != autoStartStop.end());
   return it->second;
}

void
VMEditable::SetAutoStartStop(int key, int action)
{
   // As with the power operations, a key not seen before starts at 0 and is compared with that.
   int &stored = autoStartStop[key];
   if (stored != action) {
      stored = action;
      autoStartStopChanged.emit(key);
   }
}

void
VMEditable::SetRunWithDebugInfo(bool value)
{
   Store(runWithDebugInfo, value, runWithDebugInfoChanged);
}

void
VMEditable::SetDisableAcceleration(bool value)
{
   Store(disableAcceleration, value, disableAccelerationChanged);
}

void
VMEditable::SetLogVmSample(bool value)
{
   Store(logVmSample, value, logVmSampleChanged);
}

void
VMEditable::SetTemplate(bool value)
{
   Store(isTemplate, value, templateChanged);
}

void
VMEditable::SetMemTrimRate(int rate)
{
   Store(memTrimRate, rate, memTrimRateChanged);
}

std::vector<std::string>
VMEditable::GetDevicesOfKind(VM *vm, int kind)
{
   // While an index is set, `vm` is not used at all; without one it must not be null.
   return deviceIndex != nullptr ? deviceIndex->OfKind(kind) : vm->GetDevicesOfKind(kind);
}

} // namespace cui
