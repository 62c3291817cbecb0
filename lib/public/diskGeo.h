/*
 * diskGeo.h --
 *
 *    The cylinder, head and sector geometry a virtual disk presents to the
 *    guest's firmware, computed from its capacity (sectors of 512 bytes)
 *    and its adapter type (diskLibCreate.h).  Pure functions.
 *
 *    Physical geometry: IDE uses 16 heads and 63 sectors, cylinders capped
 *    at 16383 (a larger disk keeps its capacity; the geometry covers the
 *    first 16383 cylinders).  The SCSI adapters climb a ladder: 64 heads
 *    and 32 sectors, then 128 and 32, then 255 and 63, each step taken
 *    when the one before gave 1024 cylinders or more.  Always
 *    cylinders x heads x sectors <= capacity.
 *
 *    An adapter type outside the ones a function accepts, or a missing
 *    output, is a programming error: callers validate adapter types first.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct DiskGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;   /* per track */
} DiskGeometry;

/* True when the disk holds at least one whole cylinder. */
bool DiskGeo_FromCapacity(uint32_t adapterType, uint64_t capacity, DiskGeometry *geometry);
/*
 * The geometry of a legacy sparse disk (IDE or BusLogic only) and its
 * capacity rounded down to whole cylinders.
 */
bool DiskGeo_LegacyGeometry(uint32_t adapterType, uint64_t capacity,
                            uint32_t *roundedCapacity, DiskGeometry *geometry);
/* A BIOS geometry (LBA-assisted for IDE). */
bool DiskGeo_GuessBiosGeometry(uint32_t adapterType, uint64_t capacity,
                               DiskGeometry *geometry);
