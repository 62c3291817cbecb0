/*
 * floppySimDrive.cpp --
 *
 *    The simulated floppy drive: an I/O back end and a device seam.
 */

#include "floppySimDrive.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "diskLibDevice.h"

namespace floppysim {

namespace {

// Simulates a host floppy drive behind two seams: an I/O back end whose opens, transfers and
// ioctls are answered from gDrive, and device operations whose stat presents the drive's node as a
// block device. Install resets the state and puts both in place; a test then sets the drive's
// fields through Sim() and reads back what was recorded there. Requests run to their end inside
// the call, and Complete passes the outcome to the callback or to the caller. The disk is looked
// up at each request, so a change to gDrive shows from the next one on.
Drive gDrive;
// What Device_SetOps returned in Install; Uninstall hands it back.
const DeviceOps *gPreviousOps;
DeviceOps gOps;

struct SimHandle {
   int access;
};

AIOMgrError
Errno(int error)
{
   return AIOMgr_MakeError(AIOMGR_KIND_ERRNO, (uint32_t)error);
}

AIOMgrError
Complete(AIOMgrError result, uint64_t bytes, uint32_t tag, AIOMgrCallback callback,
         void *clientData)
{
   // Without a callback the result is the return value and the byte count is dropped. With one,
   // the callback runs on the caller's stack before this returns AIOMGR_ASYNC, so the caller must
   // be ready for it by then.
   if (callback == NULL) {
      return result;
   }
   callback(clientData, tag, bytes, result);
   return AIOMGR_ASYNC;
}

void
SimGetSizes(size_t *privateSize, size_t *handleSize)
{
   *privateSize = 0;
   *handleSize = sizeof(SimHandle);
}

bool
SimInit(AIOMgrRegistration *)
{
   return true;
}

void
SimExit(AIOMgrRegistration *)
{
}

AIOMgrError
SimOpen(AIOMgrRegistration *, AIOMgrHandle *handle, const char *path, int access, int)
{
   // Counted before the checks, so refused opens are included.
   gDrive.opens++;
   if (gDrive.node != path) {
      return Errno(ENOENT);
   }
   if (gDrive.openError != 0) {
      return Errno(gDrive.openError);
   }
   ((SimHandle *)handle->priv)->access = access;
   return AIOMGR_SUCCESS;
}

int
SimClose(AIOMgrHandle *)
{
   return 0;
}

AIOMgrError
SimQueue(AIOMgrHandle *, const struct iovec *iov, uint32_t numEntries, int isWrite,
         uint64_t offset, uint64_t length, uint32_t tag, AIOMgrCallback callback,
         void *clientData)
{
   // Tested here and not at open: the drive can be opened empty, and a disk put in later serves
   // the same handle.
   if (gDrive.disk.empty()) {
      return Complete(Errno(ENXIO), 0, tag, callback, clientData);
   }
   if (isWrite && !gDrive.writable) {
      return Complete(Errno(EROFS), 0, tag, callback, clientData);
   }
   int fd = open(gDrive.disk.c_str(), isWrite ? O_RDWR : O_RDONLY);
   if (fd < 0) {
      return Complete(Errno(errno), 0, tag, callback, clientData);
   }
   ssize_t done = isWrite ? pwritev(fd, iov, (int)numEntries, (off_t)offset)
                          : preadv(fd, iov, (int)numEntries, (off_t)offset);
   // Saved at once, because close may overwrite errno.
   int error = errno;
   close(fd);
   if (done < 0) {
      return Complete(Errno(error), 0, tag, callback, clientData);
   }
   // A short transfer is end of file with its bytes still reported: 1024 bytes asked 512 before
   // the image's end give 512 and AIOMGR_ENDOFFILE.
   AIOMgrError result = (uint64_t)done < length ? AIOMGR_ENDOFFILE : AIOMGR_SUCCESS;
   return Complete(result, (uint64_t)done, tag, callback, clientData);
}

void
SimReserved(void)
{
}

uint32_t
Le32(const uint8_t *p)
{
   uint32_t v;
   // memcpy lets the field sit at any alignment within the record.
   memcpy(&v, p, 4);
   return v;
}

void
PutLe32(uint8_t *p, uint32_t v)
{
   memcpy(p, &v, 4);
}

/* The controller's answer to one raw command; 0 or an errno. */
int
RawCommand(uint8_t *record)
{
   bool wide = gDrive.kernelBits == 64;
   size_t size = wide ? FLOPPY_RAW64_SIZE : FLOPPY_RAW32_SIZE;
   // Copied before the reply is written into the same buffer, so the test sees the bytes as they
   // were sent.
   gDrive.raws.push_back({std::vector<uint8_t>(record, record + size), 0});
   uint8_t *tail = record + (wide ? FLOPPY_RAW64_RATE : FLOPPY_RAW32_RATE);
   int error = 0;
   // Tested ahead of the EINTR countdown, so a record refused for its layout does not use up one
   // of the planned interruptions.
   if (tail[FLOPPY_RAW_CMD_COUNT] > FLOPPY_RAW_CMD_MAX) {
      error = EINVAL;
   } else if (gDrive.rawEintr > 0) {
      gDrive.rawEintr--;
      error = EINTR;
   }
   if (error != 0) {
      gDrive.raws.back().error = error;
      return error;
   }
   const uint8_t *cmd = tail + FLOPPY_RAW_CMD;
   uint8_t *reply = tail + FLOPPY_RAW_REPLY;
   uint8_t count = 0;
   // A scripted reply serves one command and replaces its whole effect: a READ DATA answered this
   // way moves no sectors.
   if (!gDrive.nextReply.empty()) {
      count = (uint8_t)gDrive.nextReply.size();
      memcpy(reply, gDrive.nextReply.data(), count);
      gDrive.nextReply.clear();
   } else if (cmd[0] == 0x07) {
      // Status register 0: seek end, the drive number and, without a physical drive, equipment
      // check. Drive 1 with physical false gives 0x20 + 0x01 + 0x10 = 0x31.
      reply[0] = (uint8_t)(0x20 | (cmd[1] & 3) | (gDrive.physical ? 0 : 0x10));
      reply[1] = 0;
      // The mask drops the multi-track, MFM and skip bits, so 0xE6 and 0x46 both match. A 32-bit
      // record falls through to the plain reply and moves no data.
      count = 2;
   } else if ((cmd[0] & 0x1F) == 0x06 && wide) {
      /* READ DATA: the sectors from the disk into the caller's buffer. */
      uint64_t data;
      memcpy(&data, record + FLOPPY_RAW64_DATA, 8);
      uint32_t length = Le32(record + FLOPPY_RAW64_LENGTH);
      uint32_t c = cmd[2], h = cmd[3], r = cmd[4];
      // Sectors count from 1. With 2 heads and 18 sectors, cylinder 1, head 0, sector 1 is (2 * 18
      // + 1 - 1) * 512 = byte 18432.
      off_t offset = (off_t)(((c * gDrive.head + h) * gDrive.sect + r - 1) * 512);
      int fd = gDrive.disk.empty() ? -1 : open(gDrive.disk.c_str(), O_RDONLY);
      ssize_t got = fd >= 0 ? pread(fd, (void *)(uintptr_t)data, length, offset) : -1;
      if (fd >= 0) {
         close(fd);
      }
      // The length field returns what was not transferred: 1024 asked and 512 read leave 512, and
      // a failed read leaves it all.
      PutLe32(record + FLOPPY_RAW64_LENGTH, got < 0 ? length : length - (uint32_t)got);
      memset(reply, 0, 7);
      reply[0] = (uint8_t)(cmd[1] & 7);
      if (got < 0) {
         // Abnormal termination, with missing address mark in status register 1.
         reply[0] |= 0x40;
         reply[1] = 0x01;
      }
      reply[3] = (uint8_t)c;
      reply[4] = (uint8_t)h;
      reply[5] = (uint8_t)(r + 1);
      // Size code 2 stands for 128 << 2 = 512 bytes.
      reply[6] = 2;
      count = 7;
   } else {
      memset(reply, 0, 7);
      reply[0] = (uint8_t)(cmd[1] & 7);
      count = 7;
   }
   tail[FLOPPY_RAW_REPLY_COUNT] = count;
   return 0;
}

int
Request(unsigned long request, void *argument)
{
   // Recorded before the dispatch, so unknown and failing requests are listed too.
   gDrive.requests.push_back(request);
   uint8_t *arg = (uint8_t *)argument;
   switch (request) {
   case FLOPPY_IOCTL_RESET:
      return 0;
   case FLOPPY_IOCTL_FLUSH:
      // A change set by ChangeDisk stays visible through any number of state queries until this
      // request clears it.
      gDrive.flags &= ~(uint32_t)(FLOPPY_FD_VERIFY | FLOPPY_FD_DISK_NEWCHANGE |
                                  FLOPPY_FD_DISK_CHANGED);
      return 0;
   case FLOPPY_IOCTL_POLLDRVSTAT:
      // Only the polling request is interrupted; once the count is used up it answers just as
      // GETDRVSTAT does.
      if (gDrive.pollErrors > 0) {
         gDrive.pollErrors--;
         return EINTR;
      }
      [[fallthrough]];
   case FLOPPY_IOCTL_GETDRVSTAT: {
      memset(arg, 0, FLOPPY_DRIVE_STATE_SIZE);
      // Worked out anew from the disk and its writable setting; the bit stored in gDrive.flags
      // does not reach the caller.
      uint32_t flags = gDrive.flags & ~(uint32_t)FLOPPY_FD_DISK_WRITABLE;
      if (!gDrive.disk.empty() && gDrive.writable) {
         flags |= FLOPPY_FD_DISK_WRITABLE;
      }
      PutLe32(arg + FLOPPY_DRIVE_STATE_FLAGS, flags);
      PutLe32(arg + FLOPPY_DRIVE_STATE_GENERATION, (uint32_t)gDrive.generation);
      return 0;
   }
   case FLOPPY_IOCTL_GETDRVTYP:
      memset(arg, 0, FLOPPY_DRIVE_TYPE_SIZE);
      memcpy(arg, gDrive.type.data(), std::min<size_t>(gDrive.type.size(), 16));
      return 0;
   case FLOPPY_IOCTL_GETPRM:
      if (gDrive.disk.empty()) {
         return ENXIO;
      }
      memset(arg, 0, FLOPPY_FORMAT_SIZE);
      // Total sectors; the defaults give 18 * 2 * 80 = 2880.
      PutLe32(arg, gDrive.sect * gDrive.head * gDrive.track);
      PutLe32(arg + FLOPPY_FORMAT_SECT, gDrive.sect);
      PutLe32(arg + FLOPPY_FORMAT_HEAD, gDrive.head);
      PutLe32(arg + FLOPPY_FORMAT_TRACK, gDrive.track);
      return 0;
   case FLOPPY_IOCTL_RAWCMD:
      return RawCommand(arg);
   default:
      return ENOTTY;
   }
}

AIOMgrError
SimIoctl(AIOMgrHandle *, unsigned long request, void *argument, uint32_t tag,
         AIOMgrCallback callback, void *clientData)
{
   int error = Request(request, argument);
   return Complete(error != 0 ? Errno(error) : AIOMGR_SUCCESS, 0, tag, callback, clientData);
}

bool
SimDrain(AIOMgrHandle *, int, int)
{
   // No request outlives the call that made it, so none is ever left to wait for.
   return false;
}

AIOMgrError
SimGetSize(AIOMgrHandle *, uint64_t *size)
{
   *size = 0;
   return AIOMGR_SUCCESS;
}

const AIOMgrBackEnd kSimBackEnd = {
   FLOPPYSIM_NAME, SimGetSizes, SimInit,   SimExit,    SimOpen, SimClose, SimQueue,
   SimReserved,    SimIoctl,    SimDrain,  SimGetSize, NULL,    NULL,     NULL,
   NULL,           NULL,
};

int
SimStat(const char *path, struct stat *st)
{
   // Other paths, and the node itself when blockNode is false, get the real file system's answer.
   if (gDrive.blockNode && gDrive.node == path) {
      memset(st, 0, sizeof *st);
      st->st_mode = S_IFBLK | 0660;
      st->st_rdev = makedev(2, gDrive.minor);
      return 0;
   }
   return stat(path, st);
}

} // namespace

Drive &
Sim()
{
   return gDrive;
}

void
Install()
{
   gDrive = Drive();
   FloppyHostResetRawLayout();
   AIOMgr_RegisterBackEnd(&kSimBackEnd);
   // Starting from the file operations keeps all but the name and stat unchanged.
   gOps = Device_FileOps;
   gOps.name = "simulated floppy";
   gOps.stat = SimStat;
   gPreviousOps = Device_SetOps(&gOps);
}

void
Uninstall()
{
   Device_SetOps(gPreviousOps);
   FloppyHostResetRawLayout();
}

void
ChangeDisk(const std::string &disk)
{
   gDrive.disk = disk;
   gDrive.flags |= FLOPPY_FD_DISK_CHANGED;
}

} // namespace floppysim
