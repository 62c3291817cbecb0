/*
 * hostDeviceInfo.h --
 *
 *    The host's devices that a virtual machine can be connected to:
 *    CD-ROM and floppy drives, serial and parallel ports, sound devices,
 *    generic SCSI devices and hard disks.  Devices are found by probing
 *    nodes under "/dev" and reading "/proc"; when the HAL daemon's client
 *    libraries load (HAL 0.4's "libhal.so.0", else HAL 0.5's
 *    "libhal.so.1"), the CD-ROM, disk, floppy and (0.4 only) generic SCSI
 *    lists come from HAL instead, and its hot-plug notices reach registered
 *    listeners from the GLib main loop.
 *
 *    Lists.  A find operation returns a fresh singly linked list in
 *    discovery order; the caller owns it and every string in it and frees
 *    it with HostDeviceInfo_FreeList.  `deviceNumber` (the node's minor
 *    number) serves only to skip duplicates when a scan is asked for
 *    unique entries.
 *
 *    Device operations.  Every open, fstat, stat and ioctl of a device
 *    node goes through the disk library's device table (Device_SetOps in
 *    diskLibDevice.h), and every path, "/dev", "/proc" and "/sys" alike, is
 *    taken under the host information's root prefix (Hostinfo_SetRootPrefix),
 *    so that a fixture tree with a table of its own stands for a host.  Bad
 *    answers (a garbled "/proc" file, a node that vanished, a failing
 *    request) skip that device with a log line; a scan never fails on
 *    them.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct HostDeviceInfo HostDeviceInfo;
struct HostDeviceInfo {
   char *name;
   char *path;       /* hard disks: the same text as name */
   char *longName;
   char *halId;      /* HAL's unique device identifier */
   uint8_t isSCSI;
   uint32_t deviceNumber;
   uint8_t attr1;
   uint8_t attr2;
   HostDeviceInfo *next;
};

/* Device kinds between the HAL front end, its back ends and listeners. */
enum {
   HOSTDEVICEINFO_CDROM = 400,
   HOSTDEVICEINFO_DISK = 401,
   HOSTDEVICEINFO_FLOPPY = 402,
   HOSTDEVICEINFO_GENERIC_SCSI = 403,
   HOSTDEVICEINFO_SERIAL = 404,
};

typedef void (*HostDeviceInfoFn)(void *clientData, HostDeviceInfo *entry);

/* A listener: each slot (may be NULL) owns the one-entry list it gets. */
typedef struct HostDeviceInfoCallbacks {
   HostDeviceInfoFn diskAdded;
   HostDeviceInfoFn diskRemoved;
   HostDeviceInfoFn cdromAdded;
   HostDeviceInfoFn cdromRemoved;
   HostDeviceInfoFn floppyAdded;
   HostDeviceInfoFn floppyRemoved;
   HostDeviceInfoFn genericSCSIAdded;
   HostDeviceInfoFn genericSCSIRemoved;
   HostDeviceInfoFn serialAdded;
   HostDeviceInfoFn serialRemoved;
   void *clientData;
} HostDeviceInfoCallbacks;

/* Mode 0: scans only; 1: HAL without notices; 2: HAL with notices. */
bool HostDeviceInfo_Init(int mode);

bool HostDeviceInfo_FindHostCDROMs(bool unique, HostDeviceInfo **list);
bool HostDeviceInfo_FindHostFloppies(bool unique, HostDeviceInfo **list);
bool HostDeviceInfo_FindHostSerialPorts(bool unique, HostDeviceInfo **list);
bool HostDeviceInfo_FindHostParallelPorts(bool unique, HostDeviceInfo **list);
bool HostDeviceInfo_FindHostSoundCards(bool unique, HostDeviceInfo **list);
bool HostDeviceInfo_FindHostGenericSCSI(bool unique, HostDeviceInfo **list);
bool HostDeviceInfo_FindHostDisks(bool unique, HostDeviceInfo **list);

/*
 * Whether `device` ("auto detect", in any case, is "/dev/cdrom") is a block
 * device that answers a SCSI address request.  Links are resolved with the
 * caller's rights; the resolved node is then opened, as root where the
 * process may, without following a link, and checked after the open.
 */
bool CDROM_RawVerify(const char *device);

const char *HostDeviceInfo_GetName(const HostDeviceInfo *entry);
const char *HostDeviceInfo_GetPath(const HostDeviceInfo *entry);
const char *HostDeviceInfo_GetLongName(const HostDeviceInfo *entry);
bool HostDeviceInfo_IsSCSI(const HostDeviceInfo *entry);
HostDeviceInfo *HostDeviceInfo_GetNext(const HostDeviceInfo *entry);

void HostDeviceInfo_FreeList(HostDeviceInfo *list);
HostDeviceInfo *HostDeviceInfo_NewEntry(const char *name, HostDeviceInfo *next);
/* A copy of every node and string, in the reverse order. */
HostDeviceInfo *HostDeviceInfo_CopyList(const HostDeviceInfo *list);
HostDeviceInfo *HostDeviceInfo_AppendList(HostDeviceInfo *first, HostDeviceInfo *second);
void HostDeviceInfo_ReverseList(HostDeviceInfo *list, HostDeviceInfo **head);

void HostDeviceInfo_AddCallbacks(HostDeviceInfoCallbacks *callbacks);
void HostDeviceInfo_RemoveCallbacks(HostDeviceInfoCallbacks *callbacks);
