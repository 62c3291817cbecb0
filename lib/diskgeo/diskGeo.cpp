/*
 * diskGeo.cpp --
 *
 *    Geometry from capacity: the IDE rule, the SCSI ladder, the legacy
 *    layout and the BIOS guess.
 */

#include "diskGeo.h"
#include "diskLibCreate.h"
#include "panic.h"

// Turns a capacity in sectors into cylinders, heads and sectors per track under three sets of
// rules. The public calls choose a helper by adapter type, fill the caller's geometry and return
// false when not even one cylinder fits, with heads and sectors still filled in. Cylinder counts
// are rounded down, so a tail shorter than one cylinder lies outside the geometry.
static const uint32_t kIdeHeads = 16;
static const uint32_t kIdeSectors = 63;
static const uint32_t kIdeMaxCylinders = 16383;
static const uint64_t kIdeCylinderSectors = kIdeHeads * kIdeSectors;   // 1008

static void
IdeGeometry(uint64_t capacity, DiskGeometry *geo)
{
   uint64_t cylinders = capacity / kIdeCylinderSectors;
   geo->heads = kIdeHeads;
   geo->sectors = kIdeSectors;
   // The comparison is made on the 64-bit quotient, before the narrowing, so a huge disk can't
   // wrap round to a small cylinder count.
   geo->cylinders = cylinders > kIdeMaxCylinders ? kIdeMaxCylinders : (uint32_t)cylinders;
}

/* 64 x 32, then 128 x 32, then 255 x 63, each step past 1023 cylinders. */
static void
ScsiLadder(uint64_t capacity, DiskGeometry *geo)
{
   geo->heads = 64;
   geo->sectors = 32;
   geo->cylinders = (uint32_t)(capacity >> 11);
   // At 2097152 sectors the first step gives 1024 cylinders, so the disk is laid out as 512
   // cylinders of 128 x 32 instead.
   if (geo->cylinders >= 1024) {
      geo->heads = 128;
      geo->cylinders = (uint32_t)(capacity >> 12);
      if (geo->cylinders >= 1024) {
         geo->heads = 255;
         geo->sectors = 63;
         geo->cylinders = (uint32_t)(capacity / (255 * 63));
      }
   }
}

/* The product of the fields fits, since each factor was derived from capacity. */
static uint64_t
Covered(const DiskGeometry *geo)
{
   return (uint64_t)geo->cylinders * geo->heads * geo->sectors;
}

bool
DiskGeo_FromCapacity(uint32_t adapterType, uint64_t capacity, DiskGeometry *geometry)
{
   ASSERT(geometry != NULL);
   switch (adapterType) {
   case DISK_ADAPTER_IDE:
      IdeGeometry(capacity, geometry);
      break;
   case DISK_ADAPTER_BUSLOGIC:
   case DISK_ADAPTER_LSILOGIC:
   case DISK_ADAPTER_LEGACY_DUNMORE:
      ScsiLadder(capacity, geometry);
      break;
   default:
      NOT_REACHED();
   }
   ASSERT(Covered(geometry) <= capacity);
   return geometry->cylinders != 0;
}

bool
DiskGeo_LegacyGeometry(uint32_t adapterType, uint64_t capacity, uint32_t *roundedCapacity,
                       DiskGeometry *geometry)
{
   ASSERT(roundedCapacity != NULL);
   ASSERT(geometry != NULL);
   switch (adapterType) {
   case DISK_ADAPTER_IDE:
      // From 16383 x 1008 = 16514064 sectors on, the geometry stays at its cap and the size isn't
      // cut down to match it: 16514141 is reported unchanged.
      if (capacity >> 32 != 0 || capacity >= kIdeMaxCylinders * kIdeCylinderSectors) {
         geometry->cylinders = kIdeMaxCylinders;
         geometry->heads = kIdeHeads;
         geometry->sectors = kIdeSectors;
         *roundedCapacity = (uint32_t)capacity;
         return true;
      }
      IdeGeometry(capacity, geometry);
      break;
   case DISK_ADAPTER_BUSLOGIC:
      ScsiLadder(capacity, geometry);
      break;
   // LSI Logic adapters, which DiskGeo_FromCapacity accepts, have no legacy layout and stop here.
   default:
      NOT_REACHED();
   }
   *roundedCapacity = geometry->heads * geometry->cylinders * geometry->sectors;
   return geometry->cylinders != 0;
}

bool
DiskGeo_GuessBiosGeometry(uint32_t adapterType, uint64_t capacity, DiskGeometry *geometry)
{
   ASSERT(geometry != NULL);
   if (adapterType != DISK_ADAPTER_IDE) {
      return DiskGeo_FromCapacity(adapterType, capacity, geometry);
   }
   /* LBA-assisted translation: each bound is 1024 cylinders of that many heads. */
   uint32_t heads;
   if (capacity >> 32 != 0) {
      heads = 255;
   } else if (capacity <= 0xFC000) {
      heads = 16;
   } else if (capacity <= 0x1F8000) {
      // 1032193 sectors, one past the first bound, get 32 heads: 2016 sectors per cylinder and 512
      // cylinders.
      heads = 32;
   } else if (capacity <= 0x3F0000) {
      heads = 64;
   } else if (capacity <= 0x7E0000) {
      heads = 128;
   } else {
      heads = 255;
   }
   geometry->heads = heads;
   geometry->sectors = 63;
   // Nothing caps the cylinders here, so with 255 heads a large disk goes well past 1024.
   geometry->cylinders = (uint32_t)(capacity / ((uint64_t)heads * 63));
   return geometry->cylinders != 0;
}
