/*
 * diskLibDeviceOps.cpp --
 *
 *    The tables device facts are asked through: the host's, and one that
 *    lets tests and test tools treat regular files as SCSI disks.
 */

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "diskLibCreate.h"
#include "diskLibDeviceInt.h"
#include "hostinfo.h"
#include "panic.h"

namespace {

// stat follows symbolic links, so a link to a block device counts as one. A null path or a failed
// stat gives false.
bool
HostIsBlockDevice(const char *path)
{
   struct stat st;
   return path != NULL && stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

AIOMgrError
HostIoctl(AIOMgrHandle *handle, unsigned long request, void *argument)
{
   return AIOMgr_IoctlSimple(handle, request, argument);
}

bool
FileIsBlockDevice(const char *path)
{
   struct stat st;
   return path != NULL && stat(path, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISREG(st.st_mode));
}

/* A request the file's driver does not know, which the file answers instead. */
bool
Unknown(AIOMgrError result)
{
   if (AIOMGR_ERROR_KIND(result) != AIOMGR_KIND_ERRNO) {
      return false;
   }
   int err = AIOMGR_ERROR_ERRNO(result);
   return err == ENOTTY || err == EINVAL;
}

// The real driver is asked first, so a block device used through this table keeps its own answers;
// the file's size stands in just for requests reported as unknown.
AIOMgrError
FileIoctl(AIOMgrHandle *handle, unsigned long request, void *argument)
{
   AIOMgrError result = AIOMgr_IoctlSimple(handle, request, argument);
   // Identity is never imitated, so a regular file cannot be taken for an IDE drive.
   if (!Unknown(result) || request == DEVICE_IOCTL_GET_IDENTITY) {
      return result;
   }
   uint64_t bytes;
   AIOMgrError sizeResult = AIOMgr_GetSize(handle, &bytes);
   if (AIOMGR_ERROR_KIND(sizeResult) != AIOMGR_KIND_SUCCESS) {
      return sizeResult;
   }
   uint64_t sectors = bytes / DISKLIB_SECTOR_SIZE;
   if (request == DEVICE_IOCTL_GETSIZE64) {
      *(uint64_t *)argument = bytes;
   } else if (request == DEVICE_IOCTL_GETSIZE) {
      *(unsigned long *)argument = (unsigned long)sectors;
   } else if (request == DEVICE_IOCTL_SCSI_GET_IDLUN) {
      // Succeeding here is what sends DeviceGetFacts down its SCSI path; the zeroed ids themselves
      // carry no information.
      memset(argument, 0, 2 * sizeof(uint32_t));
   } else if (request == DEVICE_IOCTL_GETGEO) {
      DiskGeometry g;
      if (!DiskGeo_GuessBiosGeometry(DISK_ADAPTER_LSILOGIC, sectors, &g)) {
         // No geometry can be made for this size, so the caller gets the driver's original
         // refusal.
         return result;
      }
      struct hd_geometry *geo = (struct hd_geometry *)argument;
      geo->heads = (unsigned char)g.heads;
      geo->sectors = (unsigned char)g.sectors;
      // The structure's cylinder field is 16 bits wide. Clamping 70000 gives 65535, where a plain
      // cast would wrap to 4464.
      geo->cylinders = (unsigned short)(g.cylinders > 0xFFFF ? 0xFFFF : g.cylinders);
      geo->start = 0;
   } else {
      return result;
   }
   return AIOMGR_SUCCESS;
}

const DeviceOps *gOps = &Device_HostOps;

/* A kernel a test stands in for; major -1: the host's own. */
int gOSVersion[3] = {-1, 0, 0};

} // namespace

// The five trailing nulls are optional hooks; the functions below fall back to the system call, or
// to the unchanged path, when one is null. The block-device test and the ioctl have no fallback
// and must be set.
const DeviceOps Device_HostOps = {"host", HostIsBlockDevice, HostIoctl, NULL, NULL, NULL, NULL, NULL};
const DeviceOps Device_FileOps = {"file", FileIsBlockDevice, FileIoctl, NULL, NULL, NULL, NULL, NULL};

// Installs a table for all later queries and returns the previous one, so a caller can put it
// back. Null selects the host's table. The pointer is kept, not the contents, so the table must
// outlive its use.
const DeviceOps *
Device_SetOps(const DeviceOps *ops)
{
   const DeviceOps *old = gOps;
   gOps = ops != NULL ? ops : &Device_HostOps;
   ASSERT(gOps->isBlockDevice != NULL && gOps->ioctl != NULL);
   return old;
}

const DeviceOps *
DeviceCurrentOps(void)
{
   return gOps;
}

int
Device_NodeOpen(const char *path, int flags)
{
   return gOps->open != NULL ? gOps->open(path, flags) : open(path, flags);
}

int
Device_NodeFstat(int fd, struct stat *st)
{
   return gOps->fstat != NULL ? gOps->fstat(fd, st) : fstat(fd, st);
}

int
Device_NodeStat(const char *path, struct stat *st)
{
   return gOps->stat != NULL ? gOps->stat(path, st) : stat(path, st);
}

int
Device_NodeIoctl(int fd, unsigned long request, void *argument)
{
   return gOps->nodeIoctl != NULL ? gOps->nodeIoctl(fd, request, argument)
                                  : ioctl(fd, request, argument);
}

bool
DeviceIsBlockDevice(const char *path)
{
   return gOps->isBlockDevice(path);
}

// Returns either path itself or buf, so the result is valid just as long as both are. A hook that
// returns false leaves the original path in use.
const char *
DeviceOpenName(const char *path, char *buf, size_t size)
{
   if (path == NULL || gOps->openPath == NULL || !gOps->openPath(path, buf, size)) {
      return path;
   }
   return buf;
}

AIOMgrError
DeviceOpen(const char *devicePath, AIOMgrHandle **handle)
{
   char buf[PATH_MAX];
   return AIOMgr_Open(handle, DeviceOpenName(devicePath, buf, sizeof buf),
                      FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_PRIVILEGED |
                         FILEIO_OPEN_PRIVILEGED_IOCTL,
                      FILEIO_OPEN, DiskLib_Options()->bufferedAioMgr);
}

bool
DeviceReadSectors(void *handle, uint64_t firstSector, uint32_t count, void *buffer)
{
   // Count is widened before the multiplication, so the byte length is computed in size_t and not
   // in 32 bits. The offset is likewise converted from sectors to bytes, as the I/O manager takes
   // both in bytes.
   struct iovec iov = {buffer, (size_t)count * DISKLIB_SECTOR_SIZE};
   AIOMgrError result = AIOMgr_Queue((AIOMgrHandle *)handle, &iov, 1, 0,
                                     firstSector * DISKLIB_SECTOR_SIZE, iov.iov_len, 0, NULL,
                                     NULL);
   return AIOMGR_ERROR_KIND(result) == AIOMGR_KIND_SUCCESS;
}

int
Device_OSVersion(int part)
{
   if (gOSVersion[0] < 0) {
      return Hostinfo_OSVersion(part);
   }
   // With an override in place, a part outside 0 to 2 yields 0 instead of reading past the array.
   return part >= 0 && part <= 2 ? gOSVersion[part] : 0;
}

// Overrides all three parts at once; a negative major drops the override and brings back the
// host's version.
void
Device_SetOSVersion(int major, int minor, int patch)
{
   gOSVersion[0] = major;
   gOSVersion[1] = minor;
   gOSVersion[2] = patch;
}
