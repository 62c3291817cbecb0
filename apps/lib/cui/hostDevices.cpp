/*
 * hostDevices.cpp --
 *
 *    The host's devices ("dev/#/") by device kind, and the bus a host disk
 *    sits on.
 */

#include "cui/cui.h"
#include "cui/error.h"
#include "cui/host.h"
#include <string.h>

#include <algorithm>

#include "log.h"

namespace cui {

namespace {

/* Class names by device kind; kinds 15 and 16 are IDE or SCSI devices of
 * one subclass. */
const char *const kClassNames[] = {
   "vcpu", "scsiCtlr", "ideCtlr", "memory", "RTC", "ideDev", "scsiDev", "floppy", "nic",
   "serial", "parallel", "usbCtlr", "audio", "video", "mouse",
};
// ListHostDevices answers this kind from the fixed paths below before it looks at the class table,
// so the "mouse" entry at index 14 is never matched against the host's devices.
const int kKindMouse = 14;
const int kKindDisk = 15;
const int kKindCdrom = 16;
const char kIdeDev[] = "ideDev";
const char kScsiDev[] = "scsiDev";

/* Mice are not published by the host: these are where Linux puts them. */
const char *const kMousePaths[] = {"/dev/mouse", "/dev/input/mice", "/dev/psaux",
                                   "/dev/psmouse"};

const char kIdeDiskPrefix[] = "/dev/hd";
const char kScsiDiskPrefix[] = "/dev/sd";

bool
StartsWith(const std::string &text, const char *prefix)
{
   // A text shorter than the prefix compares unequal instead of throwing, because position 0 is
   // valid even for an empty string.
   return text.compare(0, strlen(prefix), prefix) == 0;
}

} // namespace

// Turns a kind into the class names, and for disks and CD-ROMs a subclass, that a device must
// have. Kind 15 accepts ideDev and scsiDev devices of subclass "disk", while kind 5 accepts ideDev
// devices of any subclass. No match gives an empty list.
std::vector<Host::HostDevice>
Host::ListHostDevices(int kind)
{
   std::vector<HostDevice> out;
   if (kind == kKindMouse) {
      for (const char *p : kMousePaths) {
         out.push_back({"", p});
      }
      return out;
   }
   std::vector<std::string> classes;
   std::string subclass;
   if (kind == kKindDisk || kind == kKindCdrom) {
      classes = {kIdeDev, kScsiDev};
      subclass = kind == kKindDisk ? "disk" : "cdrom";
   } else if (kind >= 0 && kind < (int)(sizeof kClassNames / sizeof kClassNames[0])) {
      classes = {kClassNames[kind]};
   } else {
      // Reached for negative kinds and for those above 16.
      throw Error(Format("There is no device kind %d", kind));
   }
   for (vmdb::ChildIter it = ctx["dev/#/"].Children(); it; ++it) {
      std::string cls = ctx[*it + "class/"];
      if (cls.empty() || std::find(classes.begin(), classes.end(), cls) == classes.end()) {
         continue;
      }
      // The subclass is stored under the device's own class name, for example
      // "class/ideDev/subclass/", so the path can only be built once the class is known.
      if (!subclass.empty() && ctx[*it + "class/" + cls + "/subclass/"] != subclass) {
         continue;
      }
      out.push_back({ctx[*it + "name/"], ctx[*it + "path/"]});
   }
   return out;
}

int
Host::GetDiskType(const std::string &devicePath)
{
   for (vmdb::ChildIter it = ctx["dev/#/"].Children(); it; ++it) {
      if (ctx[*it + "path/"] != devicePath) {
         continue;
      }
      std::string cls = ctx[*it + "class/"];
      if (cls == kIdeDev) {
         return DISK_BUS_IDE;
      }
      if (cls == kScsiDev) {
         return DISK_BUS_SCSI;
      }
   }
   // Also reached when the device is listed but its class is neither disk class. On a Linux host
   // the path then decides: "/dev/sda" gives SCSI.
   if (GetOSType() == OSTYPE_LINUX) {
      if (StartsWith(devicePath, kIdeDiskPrefix)) {
         return DISK_BUS_IDE;
      }
      if (StartsWith(devicePath, kScsiDiskPrefix)) {
         return DISK_BUS_SCSI;
      }
   }
   Warning("Host::GetDiskType: Unable to determine bus type for host device '%s'\n",
           devicePath.c_str());
   throw Error(Format("Unable to determine the bus type of the host device '%s'",
                      devicePath.c_str()));
}

} // namespace cui
