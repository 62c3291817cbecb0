/*
 * vmDevicePhysicalBackend.cpp --
 *
 *    A host device behind a virtual one.
 */

#include "cui/vmDevicePhysicalBackend.h"

#include "cui/cfgValue.h"
#include "log.h"

namespace cui {
namespace vmdevice {

// Reads and writes the host device choice of a device that may have several backings. The stored
// "hostif/" word decides whether Read takes anything in, and the backend name shared through
// Device decides whether Write puts anything out, so a caller can run this next to other backings.
PhysicalBackend::PhysicalBackend(VMEditable *owner)
   : Device(owner)
{
}

PhysicalBackend::~PhysicalBackend() = default;

void
PhysicalBackend::Read(vmdb::Ref<vmdb::Context> ctx, const std::string &path)
{
   if (ctx[path + "hostif/"] != "device") {
      return;
   }
   SetPhysical();
   SetHostDevice(ctx[path + "hostif/device/hostdev/"]);
   bool autoDetect = ReadCfgValue(ctx[path + "hostif/device/autodetect/"], false);
   // CanAutoDetect is virtual, so the concrete device decides. A refused request leaves the
   // auto-detect setting as it was, while the backing and host device set above stay in force.
   if (autoDetect && !CanAutoDetect()) {
      Log("Device: %s asks for auto-detection, which a %s cannot do; ignored\n", path.c_str(),
          GetTypeKey().c_str());
      return;
   }
   SetAutoDetect(autoDetect);
}

void
PhysicalBackend::Write(vmdb::Ref<vmdb::Context> ctx, const std::string &path)
{
   if (!IsPhysical()) {
      return;
   }
   ctx[path + "hostif/"] = vmdb::Value("device");
   ctx[path + "hostif/device/hostdev/"] = vmdb::Value(hostDevice);
   ctx[path + "hostif/device/autodetect/"] = vmdb::Value(GetAutoDetect());
}

void
PhysicalBackend::SetHostDevice(const std::string &device)
{
   if (device != hostDevice) {
      hostDevice = device;
      changed.emit();
   }
}

} // namespace vmdevice
} // namespace cui
