/*
 * vmDevices.cpp --
 *
 *    cui::VM over its configured devices: the devices of one kind, and the
 *    two disk flags (a physical disk; a disk or bus shared for clustering)
 *    that decide whether snapshots and clones are possible.  The flags are
 *    recomputed from scratch on every change of the device configuration.
 */

#include "cui/vm.h"

#include "vmdbxx/childIter.h"

namespace cui {

namespace {

/* Kind names in "class/", by VM::DeviceKind; the two last are subclasses
 * of IDE and SCSI devices. */
const char *const kKindNames[] = {"vcpu",     "scsiCtlr", "ideCtlr", "memory", "RTC",
                                  "ideDev",   "scsiDev",  "floppy",  "nic",    "serial",
                                  "parallel", "usbCtlr",  "audio",   "video",  "mouse"};
const int kNamedKinds = sizeof kKindNames / sizeof kKindNames[0];

} // namespace

std::vector<std::string>
VM::DeviceIndex::OfKind(int kind) const
{
   std::vector<std::string> accepted;
   std::string subclass;
   if (kind == DevDisk || kind == DevCdrom) {
      accepted = {"ideDev", "scsiDev"};
      subclass = kind == DevDisk ? "disk" : "cdrom";
   } else if (kind >= 0 && kind < kNamedKinds) {
      accepted = {kKindNames[kind]};
   } else {
      throw Error(Format("Unknown device kind %d", kind));
   }
   std::vector<std::string> paths;
   for (const Entry &e : entries) {
      bool known = false;
      for (const std::string &a : accepted) {
         known = known || e.cls == a;
      }
      if (known && (subclass.empty() || e.subclass == subclass)) {
         paths.push_back(e.path);
      }
   }
   return paths;
}

VM::DeviceIndex
VM::IndexDevices()
{
   vmdb::Ref<vmdb::Context> cfg = ctx->NewChild(9);
   cfg->SetCurrentPath(vmdbPath + "ruk/cfgState/val/");
   DeviceIndex index;
   for (vmdb::ChildIter it = cfg["dev/#"].Children(); it; ++it) {
      if (!(bool)cfg[*it + "present/"]) {
         continue;
      }
      DeviceIndex::Entry e;
      e.cls = static_cast<std::string>(cfg[*it + "class/"]);
      if (e.cls.empty()) {
         continue;
      }
      e.path = *it + "class/" + e.cls + "/";
      if (e.cls == "ideDev" || e.cls == "scsiDev") {
         e.subclass = static_cast<std::string>(cfg[e.path + "subclass/"]);
      }
      index.entries.push_back(e);
   }
   return index;
}

std::vector<std::string>
VM::GetDevicesOfKind(int kind)
{
   /* An unknown kind fails before the machine is read. */
   DeviceIndex().OfKind(kind);
   return IndexDevices().OfKind(kind);
}

void
VM::UpdateDiskFlags()
{
   const std::string cfg = "ruk/cfgState/val/";
   bool raw = false;
   for (const std::string &disk : GetDevicesOfKind(DevDisk)) {
      if (ctx[cfg + disk + "subclass/disk/hostif/"] == "device") {
         raw = true;
         break;
      }
   }
   bool shared = false;
   for (const std::string &ctlr : GetDevicesOfKind(DevScsiCtlr)) {
      if (ctx[cfg + ctlr + "sharedBus/"] == "virtual") {
         shared = true;
         break;
      }
   }
   if (!shared) {
      for (const std::string &dev : GetDevicesOfKind(DevScsiDev)) {
         if (ctx[cfg + dev + "subclass/"] == "disk" &&
             (bool)ctx[cfg + dev + "subclass/disk/shared/"]) {
            shared = true;
            break;
         }
      }
   }
   hasRawDisk = raw;
   hasSharedDisk = shared;
   diskFlagsChanged.emit();
}

} // namespace cui
