/*
 * vmDeviceClass.h --
 *
 *    The device class numbers of the editable configuration's devices.
 *    Numbers 0 to 14 stand for the word a device node stores in "class/";
 *    the two last select nodes of "ideDev" or "scsiDev" by their subclass.
 *    They are the machine model's device kinds (cui::VM::DeviceKind).
 */
#pragma once

namespace cui {
namespace vmdevice {

enum DeviceClass {
   DEVICE_VCPU = 0,
   DEVICE_SCSI_CTLR = 1,
   DEVICE_IDE_CTLR = 2,
   DEVICE_MEMORY = 3,
   DEVICE_RTC = 4,
   DEVICE_IDE_DEV = 5,
   DEVICE_SCSI_DEV = 6,
   DEVICE_FLOPPY = 7,
   DEVICE_NIC = 8,
   DEVICE_SERIAL = 9,
   DEVICE_PARALLEL = 10,
   DEVICE_USB_CTLR = 11,
   DEVICE_AUDIO = 12,
   DEVICE_VIDEO = 13,
   DEVICE_MOUSE = 14,
   DEVICE_DISK = 15,
   DEVICE_CDROM = 16,
};

} // namespace vmdevice
} // namespace cui
