/*
 * halTestHost.h --
 *
 *    The host the HAL tests describe: the devices the stand-in HAL reports,
 *    the nodes the scans find beside them, the lists each start gives, and
 *    a listener that writes down every notice.  Each test runs HAL in a
 *    child (childProcess.h) and compares the transcript the child prints.
 */
#pragma once

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

#include "childProcess.h"
#include "halStubControl.h"
#include "hostDeviceFixture.h"
#include "hostDeviceInfo.h"

namespace haltesthost {

using halstubtest::Property;
using halstubtest::Stubs;

/* "name" or "name*" (SCSI), space-separated. */
inline std::string
Names(HostDeviceInfo *list)
{
   std::string out;
   for (HostDeviceInfo *e = list; e != NULL; e = HostDeviceInfo_GetNext(e)) {
      out += std::string(" ") + HostDeviceInfo_GetName(e) + (HostDeviceInfo_IsSCSI(e) ? "*" : "");
   }
   HostDeviceInfo_FreeList(list);
   return out;
}

inline std::string
Lists()
{
   struct {
      const char *what;
      bool (*find)(bool unique, HostDeviceInfo **list);
   } kinds[] = {{"cdrom", HostDeviceInfo_FindHostCDROMs},
                {"disk", HostDeviceInfo_FindHostDisks},
                {"floppy", HostDeviceInfo_FindHostFloppies},
                {"scsi", HostDeviceInfo_FindHostGenericSCSI},
                {"serial", HostDeviceInfo_FindHostSerialPorts}};
   std::string out;
   for (const auto &k : kinds) {
      HostDeviceInfo *list = NULL;
      k.find(false, &list);
      out += std::string(k.what) + ":" + Names(list) + "\n";
   }
   return out;
}

/*
 * The devices HAL knows: an IDE and a SCSI CD-ROM, a SCSI disk, a disk on
 * a USB hub (neither bus), a floppy, a generic SCSI node, a tape drive (no
 * kind of ours) and a serial port (HAL 0.5 only).
 */
inline const std::vector<Property> kHalHost = {
   {"/org/hal/ide0", "info.bus", "ide"},
   {"/org/hal/scsi0", "info.bus", "scsi"},
   {"/org/hal/hub0", "info.bus", "usb"},
   {"/org/hal/cd0", "storage.drive_type", "cdrom"},
   {"/org/hal/cd0", "block.device", "/dev/hdc"},
   {"/org/hal/cd0", "info.parent", "/org/hal/ide0"},
   {"/org/hal/cd1", "storage.drive_type", "CDROM"},
   {"/org/hal/cd1", "block.device", "/dev/sr0"},
   {"/org/hal/cd1", "info.parent", "/org/hal/scsi0"},
   {"/org/hal/disk0", "storage.drive_type", "disk"},
   {"/org/hal/disk0", "block.device", "/dev/sda"},
   {"/org/hal/disk0", "info.parent", "/org/hal/scsi0"},
   {"/org/hal/disk1", "storage.drive_type", "disk"},
   {"/org/hal/disk1", "block.device", "/dev/sdb"},
   {"/org/hal/disk1", "info.parent", "/org/hal/hub0"},
   {"/org/hal/fd0", "storage.drive_type", "floppy"},
   {"/org/hal/fd0", "block.device", "/dev/fd0"},
   {"/org/hal/sg0", "scsi.generic_device", "/dev/sg0"},
   {"/org/hal/tape0", "storage.drive_type", "tape"},
   {"/org/hal/tape0", "block.device", "/dev/st0"},
   {"/org/hal/tty0", "serial.device", "/dev/ttyUSB0"},
};

/* What the scans find on the fixture host beside HAL. */
inline void
PutScannedNodes(hostdevfixture::Root &root)
{
   root.Put("/dev/sr5", "b 11 5 0");
   root.Put("/dev/sg1", "c 21 1 0");
   root.Put("/dev/ttyS0", "c 4 64 4");
}

inline const char kScanned[] = "cdrom: /dev/sr5*\ndisk:\nfloppy:\nscsi: /dev/sg1*\nserial: /dev/ttyS0\n";
inline const char kFrom04[] = "cdrom: /dev/hdc /dev/sr0*\ndisk: /dev/sda* /dev/sdb*\nfloppy: /dev/fd0\n"
                       "scsi: /dev/sg0*\nserial: /dev/ttyS0\n";
inline const char kFrom05[] = "cdrom: /dev/hdc /dev/sr0*\ndisk: /dev/sda* /dev/sdb*\nfloppy: /dev/fd0\n"
                       "scsi: /dev/sg1*\nserial: /dev/ttyS0\n";

/* HAL 0.4's daemon is not running, so the start falls through to 0.5. */
inline void
Only05(Stubs &v4, Stubs &v5)
{
   v4.Set(kHalHost);
   v4.fail("list");
   v5.Set(kHalHost);
}

inline std::vector<std::string> gHeard;

inline const char *
KindName(int kind)
{
   switch (kind) {
   case HOSTDEVICEINFO_CDROM:
      return "cdrom";
   case HOSTDEVICEINFO_DISK:
      return "disk";
   case HOSTDEVICEINFO_FLOPPY:
      return "floppy";
   case HOSTDEVICEINFO_GENERIC_SCSI:
      return "scsi";
   default:
      return "serial";
   }
}

template <int KIND, bool ADDED>
void
Heard(void *, HostDeviceInfo *entry)
{
   gHeard.push_back(std::string(ADDED ? "+" : "-") + KindName(KIND) + " " +
                    HostDeviceInfo_GetName(entry) + (entry->isSCSI ? "* " : " ") + entry->halId);
   HostDeviceInfo_FreeList(entry);
}

inline HostDeviceInfoCallbacks gListener = {
   Heard<HOSTDEVICEINFO_DISK, true>,         Heard<HOSTDEVICEINFO_DISK, false>,
   Heard<HOSTDEVICEINFO_CDROM, true>,        Heard<HOSTDEVICEINFO_CDROM, false>,
   Heard<HOSTDEVICEINFO_FLOPPY, true>,       Heard<HOSTDEVICEINFO_FLOPPY, false>,
   Heard<HOSTDEVICEINFO_GENERIC_SCSI, true>, Heard<HOSTDEVICEINFO_GENERIC_SCSI, false>,
   Heard<HOSTDEVICEINFO_SERIAL, true>,       Heard<HOSTDEVICEINFO_SERIAL, false>,
   NULL};

inline std::string
Transcript()
{
   std::string out;
   for (const std::string &s : gHeard) {
      out += s + "\n";
   }
   return out;
}

/* Runs `body` in a child with lib/pollGtk's loop and the listener set up. */
inline ChildResult
WithListener(const std::function<void()> &body)
{
   hostdevfixture::Root root;
   PutScannedNodes(root);
   return RunInChild([&] {
      halstubtest::StartLoop();
      HostDeviceInfo_AddCallbacks(&gListener);
      body();
      fflush(stdout);
   });
}

} // namespace haltesthost
