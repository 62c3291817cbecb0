/*
 * diskLibDeviceInt.h --
 *
 *    What the raw-device files share: the device control requests they
 *    issue, the installed query table, and the sector reader over an open
 *    device.
 */
#pragma once

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <stdint.h>

#include "diskLibDevice.h"

/* Requests the facts are asked with (BLKGETSIZE64 is the platform's). */
enum {
   DEVICE_IOCTL_GETSIZE = 0x1260,           /* BLKGETSIZE: sectors */
   DEVICE_IOCTL_SCSI_GET_IDLUN = 0x5382,    /* SCSI_IOCTL_GET_IDLUN */
   DEVICE_IOCTL_GET_IDENTITY = 0x30D,       /* HDIO_GET_IDENTITY: 512 bytes */
   DEVICE_IOCTL_GETGEO = 0x301,             /* HDIO_GETGEO: struct hd_geometry */
};
#define DEVICE_IOCTL_GETSIZE64 ((unsigned long)BLKGETSIZE64)

/* The identity data's words that hold the drive's geometry. */
enum {
   DEVICE_IDENTITY_CYLINDERS = 1,
   DEVICE_IDENTITY_HEADS = 3,
   DEVICE_IDENTITY_SECTORS = 6,
   DEVICE_IDENTITY_WORDS = 256,
};

const DeviceOps *DeviceCurrentOps(void);

/* Opens a device for reading with the library's buffered back end. */
AIOMgrError DeviceOpen(const char *devicePath, AIOMgrHandle **handle);

/* A PartitionReadFn over an AIOMgrHandle: a synchronous read. */
bool DeviceReadSectors(void *handle, uint64_t firstSector, uint32_t count, void *buffer);
