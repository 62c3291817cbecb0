/*
 * cdromSimDrive.h --
 *
 *    A CD-ROM drive that exists only in this process, for tests of the
 *    host back end on a machine without one.  It has a tray, an optional
 *    disc (an ISO file), a door lock, a pending medium change, an audio
 *    state and the driver's option flags, and it answers for one device
 *    node through two doors:
 *      - the device layer's node calls (diskLibDevice.h): the open,
 *        fstat, stat and requests that the connect-time checks make,
 *        CDROM_RawVerify's included;
 *      - an I/O back end registered with the I/O manager ("SimCD"), which
 *        the CD-ROM options name for host drives: sector reads and the
 *        CD-ROM driver's control requests on the data and control
 *        descriptors, SG_IO and CDROM_SEND_PACKET included.
 *    Packets (SG_IO, send-packet) get a small command subset over the
 *    disc: TEST UNIT READY, REQUEST SENSE, INQUIRY, START STOP UNIT,
 *    PREVENT ALLOW MEDIUM REMOVAL, READ CAPACITY, READ(10) and GET EVENT
 *    STATUS NOTIFICATION; any other opcode gets 05/20.  No transfer moves
 *    more than the length the request gives.
 *
 *    Like a Linux drive: a descriptor opened without O_NONBLOCK needs a
 *    disc in a closed tray (else ENOMEDIUM); the door holds while the
 *    lock option is set and a data descriptor is open, or while
 *    CDROM_LOCKDOOR(1) holds it; on kernels above 2.5 send-packet reports
 *    the residual in buflen.  The kernel version is the device layer's
 *    (Device_SetOSVersion).
 *
 *    Every request completes inside its call.  The state is process-wide
 *    and single-threaded; SimCD_Install resets it.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#define SIMCD_BACKEND "SimCD"

/* The count of sector reads in SimCD_Count (no control request has this code). */
#define SIMCD_READ 0UL

/*
 * Registers the I/O back end (the I/O manager must be initialised) and
 * installs the node calls for `node` (a path as the device layer sees it,
 * under the host information's root prefix).  The tray is closed and
 * empty, the kernel is 2.6.18.
 */
bool SimCD_Install(const char *node);
/* Puts the device table back and the host's kernel version. */
void SimCD_Uninstall(void);
/* Back to the state of a fresh install (counts, traits, faults, no disc). */
void SimCD_Reset(void);

/* A disc in the closed tray; the driver reports one medium change. */
void SimCD_Insert(const char *isoPath);
/* The disc taken out, tray closed. */
void SimCD_Empty(void);
bool SimCD_TrayOpen(void);
bool SimCD_DoorLocked(void);
/* Descriptors of the drive open now (data and control). */
int SimCD_OpenDescriptors(void);

/* The next sector read and the next control request fail with `err`. */
void SimCD_FailNext(int err);
/* Requests with this code since the install (SIMCD_READ: sector reads). */
uint64_t SimCD_Count(unsigned long request);

/* Driver traits: the option requests, the door lock and the raw check. */
void SimCD_SetUniform(bool uniform);
void SimCD_SetDoorLockable(bool lockable);
void SimCD_SetRawCapable(bool raw);
/* The audio status the sub-channel reports (the driver's 0x11 .. 0x15). */
void SimCD_SetAudioStatus(uint8_t status);
/* The head's position the sub-channel reports, as a block address. */
void SimCD_SetPosition(uint32_t lba);
