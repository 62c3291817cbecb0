/*
 * floppySimDrive.h --
 *
 *    A simulated host floppy drive for tests.  One drive per process: its
 *    device node (a path that the device seam answers as a block device of
 *    major 2 and a chosen minor), a disk (a regular file, or none) and the
 *    driver's answers to the floppy requests the host back end makes:
 *    drive state (flags and generation), drive type, disk format, flush,
 *    reset and raw commands.  The simulated kernel is 32-bit or 64-bit: a
 *    64-bit kernel refuses the 80-byte raw layout with EINVAL (its command
 *    count, byte 53, is then out of range) and a 32-bit kernel takes it.
 *
 *    The drive is opened through the I/O back end "SimFloppy"; reads and
 *    writes go to the disk in the drive at the time of each request.
 */
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "floppyHostInt.h"

#define FLOPPYSIM_NAME "SimFloppy"

namespace floppysim {

struct RawRecord {
   std::vector<uint8_t> bytes;   // as the back end sent it
   int error;                    // 0 or the errno answered
};

struct Drive {
   std::string node = "/dev/simfd0";
   unsigned minor = 0;
   bool blockNode = true;        // false: the node is whatever the file system says
   int kernelBits = 64;
   std::string disk;             // empty: no disk in the drive
   bool writable = true;
   uint32_t flags = FLOPPY_FD_DISK_WRITABLE;
   int32_t generation = 5;
   std::string type = "1.44M";
   uint32_t sect = 18, head = 2, track = 80;
   bool physical = true;         // false: RECALIBRATE reports an equipment check
   int openError = 0;            // errno of the next opens
   int pollErrors = 0;           // FDPOLLDRVSTAT answers EINTR this many times
   int rawEintr = 0;             // raw commands answer EINTR this many times
   std::vector<uint8_t> nextReply;   // the result phase of the next raw command
   std::vector<RawRecord> raws;
   std::vector<unsigned long> requests;
   int opens = 0;
};

/* The process's drive; Install resets it. */
Drive &Sim();

/* Registers the I/O back end, installs the device seam and resets the drive and the layout. */
void Install();
void Uninstall();

/* The user takes the disk out or puts one in (empty: none); the driver notices a change. */
void ChangeDisk(const std::string &disk);

} // namespace floppysim
