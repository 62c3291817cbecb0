/*
 * floppyHost.h --
 *
 *    The host back end of the floppy library: a drive whose medium is a
 *    floppy drive of this Linux machine, reached through its block device
 *    (an auto-detecting node such as /dev/fd0).  Sector reads and writes go
 *    through the block device; disk changes are followed through the
 *    floppy driver's drive-state requests (the driver's disk generation is
 *    kept in the drive's `generation`, negated while a change seen at
 *    connect has not yet been reported); FORMAT and every other controller
 *    command go to the real controller as raw commands.
 *
 *    Raw commands exist in a 32-bit (80-byte) and a 64-bit (104-byte)
 *    kernel layout.  The first raw command of the process finds out which
 *    one the kernel takes and the choice holds for the rest of the process.
 *
 *    The device node is validated through the device seam
 *    (diskLibDevice.h); it is opened, read, written and asked its requests
 *    through the I/O back end named for devices (FloppyLib_Init), so a
 *    simulated drive can stand in for the host's.  Guest addresses outside
 *    the drive's geometry, and raw transfers longer than the data buffer,
 *    never reach the device.
 */
#pragma once

#include "floppyLib.h"

extern const FloppyBackEnd FloppyHost_BackEnd;

/*
 * Connects the current drive (path and type "device" set by the
 * requester, not connected, not open).  Status word: 0 on success, with
 * or without a disk in the drive; 32 when the device cannot be opened; 64
 * when it is busy; 48 when the path is not a usable floppy drive.
 */
void FloppyHost_Connect(FloppyController *controller);
