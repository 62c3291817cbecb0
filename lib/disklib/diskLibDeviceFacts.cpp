/*
 * diskLibDeviceFacts.cpp --
 *
 *    The facts of a Linux block device: capacity, the drive's geometry
 *    and the one its BIOS would use, and whether it sits on an IDE bus.
 *    A device that answers neither the SCSI nor the IDE query (virtio,
 *    NVMe, loop) is taken as a disk that is not IDE with a geometry made
 *    from its partition table, its driver's answer or its capacity.
 */

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "diskLibCreate.h"
#include "diskLibDeviceInt.h"
#include "panic.h"
#include "runtimeHooks.h"

namespace {

bool
Succeeded(AIOMgrError result)
{
   return AIOMGR_ERROR_KIND(result) == AIOMGR_KIND_SUCCESS;
}

/* The driver does not know the request at all (as opposed to failing it). */
bool
NotSupported(AIOMgrError result)
{
   if (AIOMGR_ERROR_KIND(result) != AIOMGR_KIND_ERRNO) {
      return false;
   }
   int err = AIOMGR_ERROR_ERRNO(result);
   return err == ENOTTY || err == EINVAL || err == EOPNOTSUPP || err == ENOSYS;
}

// Widening the first factor makes the whole product 64-bit. The callers use a result of zero to
// detect a geometry with an empty field.
uint64_t
Product(const DiskGeometry &g)
{
   return (uint64_t)g.cylinders * g.heads * g.sectors;
}

// Capacity in sectors. The byte-size request is tried first and rounded down to whole sectors; if
// it fails for whatever reason, the older request, which counts in sectors already, gets its turn.
// The error returned is then that of the second request, and *capacity is written on success
// alone.
AIOMgrError
GetCapacity(const DeviceOps *ops, AIOMgrHandle *handle, uint64_t *capacity)
{
   uint64_t bytes = 0;
   AIOMgrError result = ops->ioctl(handle, DEVICE_IOCTL_GETSIZE64, &bytes);
   if (Succeeded(result)) {
      *capacity = bytes / DISKLIB_SECTOR_SIZE;
      return result;
   }
   // This request fills an unsigned long, not a fixed 64-bit value, so the variable must keep that
   // type.
   unsigned long sectors = 0;
   result = ops->ioctl(handle, DEVICE_IOCTL_GETSIZE, &sectors);
   if (Succeeded(result)) {
      *capacity = sectors;
   }
   return result;
}

AIOMgrError
GetGeo(const DeviceOps *ops, AIOMgrHandle *handle, DiskGeometry *bios)
{
   // The driver fills its own structure with narrower fields, which is copied out on success; on
   // failure bios keeps what it held.
   struct hd_geometry geo;
   memset(&geo, 0, sizeof geo);
   AIOMgrError result = ops->ioctl(handle, DEVICE_IOCTL_GETGEO, &geo);
   if (Succeeded(result)) {
      bios->cylinders = geo.cylinders;
      bios->heads = geo.heads;
      bios->sectors = geo.sectors;
   }
   return result;
}

/* The BIOS geometry from sector 0's table; false when there is none to guess from. */
bool
GuessFromTable(AIOMgrHandle *handle, uint64_t capacity, DiskGeometry *bios)
{
   // The buffer is larger than the one sector read into it and is aligned to 4096 bytes. It is
   // freed on both outcomes, as the guess is written to bios and not kept in the buffer.
   uint8_t *sector = (uint8_t *)aligned_alloc(4096, 4096);
   ASSERT_MEM_ALLOC(sector);
   bool guessed = DeviceReadSectors(handle, 0, 1, sector) &&
                  Partition_GuessGeometry(sector, capacity, bios) == 0;
   free(sector);
   return guessed;
}

/*
 * A device without bus queries: the guessed geometry, else the driver's
 * heads and sectors with cylinders from the capacity (its 16-bit
 * cylinders overflow on large disks), else one computed from the capacity.
 */
void
ComputedGeometry(const DeviceOps *ops, AIOMgrHandle *handle, const char *path,
                 uint64_t capacity, bool guessed, DiskGeometry *bios)
{
   Log("DISKLIB-DEVCRL: '%s' answers neither the SCSI nor the IDE query; "
       "using a computed geometry.\n", path);
   // bios already holds the geometry guessed from the partition table, so there is nothing to
   // compute.
   if (guessed) {
      return;
   }
   DiskGeometry geo = {};
   // Zero heads or sectors would divide by zero below, so such an answer counts as no answer. For
   // 2147483648 sectors with 255 heads and 63 sectors, the cylinders come to 2147483648 / 16065 =
   // 133674, which 16 bits could not hold.
   if (Succeeded(GetGeo(ops, handle, &geo)) && geo.heads != 0 && geo.sectors != 0) {
      uint64_t c = capacity / ((uint64_t)geo.heads * geo.sectors);
      bios->cylinders = c > UINT32_MAX ? UINT32_MAX : (uint32_t)c;
      bios->heads = geo.heads;
      bios->sectors = geo.sectors;
      return;
   }
   // When even this fails, the zeroed geometry makes the ScsiFacts call that follows report an
   // invalid device.
   if (!DiskGeo_GuessBiosGeometry(DISK_ADAPTER_LSILOGIC, capacity, bios)) {
      *bios = DiskGeometry{};
   }
}

DiskLibError
IdeFacts(const DeviceOps *ops, AIOMgrHandle *handle, uint64_t capacity, bool guessed,
         const uint16_t *identity, DiskGeometry *physical, DiskGeometry *bios)
{
   DiskGeometry id = {identity[DEVICE_IDENTITY_CYLINDERS], identity[DEVICE_IDENTITY_HEADS],
                      identity[DEVICE_IDENTITY_SECTORS]};
   // Beyond refusing a useless geometry, this guarantees that the divisions by heads and sectors
   // below have non-zero divisors.
   if (Product(id) == 0) {
      Log("DISKLIB-DEVCRL: Failed to get valid geometry from IDENTITY %d/%d/%d\n",
          (int)id.cylinders, (int)id.heads, (int)id.sectors);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   // The driver is asked just when the partition table gave no guess; a failure here is fatal
   // because there is no further source for the BIOS geometry on this path.
   if (!guessed) {
      AIOMgrError result = GetGeo(ops, handle, bios);
      if (!Succeeded(result)) {
         Log("DISKLIB-DEVCRL: Unable to retrieve geometry.\n");
         return DiskLib_MakeError(DISKLIBERR_IOMGR, result);
      }
   }
   // The BIOS side is capped at 1024 cylinders whether it was guessed or asked for; the physical
   // geometry is left uncapped.
   if (bios->cylinders > 1024) {
      bios->cylinders = 1024;
   }
   *physical = id;
   // From here on, only the log text depends on the comparison. A drive of 156301488 sectors that
   // reports 16383/16/63 gives c = 156301488 / 16 / 63 = 155061, so it is logged as an LBA disk
   // with both cylinder counts. A smaller drive whose c differs from its reported cylinders gets a
   // note and is still accepted.
   uint64_t c = capacity / id.heads / id.sectors;
   if (id.cylinders == 16383 && id.sectors == 63 && c > 16383) {
      Log("DISKLIB-DEVCRL: LBA IDE disk %" PRIu64 " %d(%d)/%d/%d\n", capacity, 16383, (int)c,
          (int)id.heads, 63);
   } else {
      if (c != id.cylinders) {
         Log("DISKLIB-DEVCRL: Linux disagrees with cylinder calculation (%d vs %d)\n", (int)c,
             (int)id.cylinders);
      }
      Log("DISKLIB-DEVCRL: IDE disk %" PRIu64 " %d/%d/%d\n", capacity, (int)id.cylinders,
          (int)id.heads, (int)id.sectors);
   }
   return DISKLIBERR_SUCCESS;
}

// Uses one geometry for both physical and BIOS. With haveBios set, bios must already be filled in,
// and the driver is not asked.
DiskLibError
ScsiFacts(const DeviceOps *ops, AIOMgrHandle *handle, uint64_t capacity, bool haveBios,
          DiskGeometry *physical, DiskGeometry *bios)
{
   if (!haveBios) {
      AIOMgrError result = GetGeo(ops, handle, bios);
      if (!Succeeded(result)) {
         Log("DISKLIB-DEVCRL: Unable to retrieve geometry.\n");
         return DiskLib_MakeError(DISKLIBERR_IOMGR, result);
      }
   }
   if (Product(*bios) == 0) {
      Log("DISKLIB-DEVCRL: Failed to get valid geometry %d/%d/%d\n", (int)bios->cylinders,
          (int)bios->heads, (int)bios->sectors);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   uint64_t track = (uint64_t)bios->heads * bios->sectors;
   // Compares the geometry with the whole tracks-times-heads units that fit the capacity. For
   // 41943040 sectors and 255/63, a unit is 16065 sectors and 2610 fit, so 2610 cylinders match
   // while 1024 would be logged. A mismatch is not an error.
   if (Product(*bios) != track * (capacity / track)) {
      Log("DISKLIB-DEVCRL: Capacity %" PRIu64 " doesn't match geometry %d/%d/%d\n", capacity,
          (int)bios->cylinders, (int)bios->heads, (int)bios->sectors);
   }
   *physical = *bios;
   return DISKLIBERR_SUCCESS;
}

} // namespace

DiskLibError
DeviceGetFacts(const char *devicePath, uint64_t *capacity, DiskGeometry *physical,
               DiskGeometry *bios, bool *isIDE)
{
   ASSERT(devicePath != NULL && capacity != NULL && physical != NULL && bios != NULL &&
          isIDE != NULL);
   *capacity = 0;
   *physical = DiskGeometry{};
   *bios = DiskGeometry{};
   *isIDE = false;

   const DeviceOps *ops = DeviceCurrentOps();
   if (!ops->isBlockDevice(devicePath)) {
      Log("DISKLIB-DEVCRL: '%s' does not appear to be a valid device.\n", devicePath);
      return DiskLib_MakeError(DISKLIBERR_INVALIDDEVICE, 0);
   }
   AIOMgrHandle *handle = NULL;
   AIOMgrError result = DeviceOpen(devicePath, &handle);
   if (!Succeeded(result)) {
      return DiskLib_MakeError(DISKLIBERR_IOMGR, result);
   }

   // Results are collected in locals and copied out on success alone, so after a failure the
   // caller sees the zeroes set at the start. They are declared ahead of the goto because C++
   // forbids jumping over an initialisation.
   DiskLibError err = DISKLIBERR_SUCCESS;
   uint64_t cap = 0;
   DiskGeometry phys = {};
   DiskGeometry bi = {};
   bool ide = false;
   uint32_t idlun[2] = {0, 0};
   uint16_t identity[DEVICE_IDENTITY_WORDS] = {0};

   result = GetCapacity(ops, handle, &cap);
   if (!Succeeded(result)) {
      Log("DISKLIB-DEVCRL: Unable to retrieve capacity.\n");
      err = DiskLib_MakeError(DISKLIBERR_IOMGR, result);
      goto done;
   }
   {
      // The guess is made before the bus is known, since each of the branches below can use it.
      // The enclosing block keeps this initialised variable out of the scope that the goto enters.
      bool guessed = GuessFromTable(handle, cap, &bi);
      // The query serves as a probe: success alone marks the device as SCSI, and the returned ids
      // are not used.
      if (Succeeded(ops->ioctl(handle, DEVICE_IOCTL_SCSI_GET_IDLUN, idlun))) {
         err = ScsiFacts(ops, handle, cap, guessed, &phys, &bi);
      } else {
         result = ops->ioctl(handle, DEVICE_IOCTL_GET_IDENTITY, identity);
         if (Succeeded(result)) {
            ide = true;
            // Answering the identity request is what makes the device IDE, even if IdeFacts then
            // rejects its geometry.
            err = IdeFacts(ops, handle, cap, guessed, identity, &phys, &bi);
         } else if (NotSupported(result)) {
            ComputedGeometry(ops, handle, devicePath, cap, guessed, &bi);
            // Passing true stops ScsiFacts from asking the driver again, as ComputedGeometry has
            // settled bi; a zero geometry is still rejected there.
            err = ScsiFacts(ops, handle, cap, true, &phys, &bi);
         } else {
            // The driver knows the request but failed it, which is reported as an I/O error and
            // not papered over with a computed geometry.
            Log("DISKLIB-DEVCRL: Unable to retrieve identity structure.\n");
            err = DiskLib_MakeError(DISKLIBERR_IOMGR, result);
         }
      }
   }
   if (err == DISKLIBERR_SUCCESS) {
      Log("DISKLIB-DEVCRL: Facts for %s: Cap=%" PRIu64 " Phys C/H/S=%d/%d/%d "
          "BIOS C/H/S=%d/%d/%d Adap=%s\n",
          devicePath, cap, (int)phys.cylinders, (int)phys.heads, (int)phys.sectors,
          (int)bi.cylinders, (int)bi.heads, (int)bi.sectors, ide ? "IDE" : "SCSI");
      *capacity = cap;
      *physical = phys;
      *bios = bi;
      *isIDE = ide;
   }

done:
   // Reached by every path after a successful open, so the handle is closed exactly once.
   AIOMgr_Close(handle);
   return err;
}
