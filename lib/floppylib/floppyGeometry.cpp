/*
 * floppyGeometry.cpp --
 *
 *    The geometry of a floppy image: from its DOS boot sector when that
 *    describes the file exactly, else from a table of known image sizes,
 *    else 80 cylinders, 2 heads, 18 sectors per track.
 */

#include <stdlib.h>

#include "config.h"
#include "file.h"
#include "floppyImageInt.h"
#include "panic.h"
#include "runtimeHooks.h"

// Finds cylinders, heads and sectors per track for an opened image and stores them in the drive.
// FloppyImageDetectGeometry turns the file size into a sector count, reads the first sector and
// tries the boot sector's own description, then the size rules, then the default. The two helper
// functions write their result only on success and do not touch the drive. The boot sector is
// believed only if its sector count equals the file's.
enum {
   BOOT_BYTES_PER_SECTOR = 11,
   BOOT_TOTAL_SECTORS = 19,
   BOOT_SECTORS_PER_TRACK = 24,
   BOOT_HEADS = 26,
   BOOT_TOTAL_SECTORS_LARGE = 32,
   BOOT_SIGNATURE = 510,
   BOOT_SIGNATURE_VALUE = 0xAA55,
   MAX_CYLINDERS = 255,
   MAX_SECTORS_PER_TRACK = 255,
   MAX_SECTORS_PER_TRACK_CACHED = 36,
};

typedef struct SizeRow {
   uint32_t sectors;
   FloppyGeometry geometry;
} SizeRow;

/* Sizes that are not 160 x sectors per track. */
static const SizeRow kSizes[] = {
   {720, {40, 2, 9}},    {820, {41, 2, 10}},   {840, {42, 2, 10}},
   {1640, {82, 2, 10}},  {1660, {83, 2, 10}},  {2952, {82, 2, 18}},
   {2988, {83, 2, 18}},  {3444, {82, 2, 21}},  {3486, {83, 2, 21}},
};

static const FloppyGeometry kDefault = {80, 2, 18};

bool
FloppyImageGeometryFromSize(uint32_t sectors, FloppyGeometry *geometry)
{
   // 160 is 80 cylinders times 2 heads: 2880 / 160 gives 18 sectors per track. Quotients from 9 to
   // 36 are accepted, and other sizes need an exact row in the table.
   if (sectors % 160 == 0 && sectors / 160 >= 9 && sectors / 160 <= 36) {
      *geometry = {80, 2, sectors / 160};
      return true;
   }
   for (const SizeRow &row : kSizes) {
      if (row.sectors == sectors) {
         *geometry = row.geometry;
         return true;
      }
   }
   return false;
}

// Built from single bytes, so neither alignment nor the host's byte order matters: 0x40, 0x0B
// gives 0x0B40, which is 2880.
static uint32_t
LE16(const uint8_t *p)
{
   return (uint32_t)p[0] | (uint32_t)p[1] << 8;
}

static uint32_t
LE32(const uint8_t *p)
{
   return LE16(p) | LE16(p + 2) << 16;
}

// `boot` must hold a whole sector. `maxPerTrack` comes from the caller because a cached drive
// accepts fewer sectors per track.
bool
FloppyImageGeometryFromBootSector(const uint8_t *boot, uint32_t sectors, uint32_t maxPerTrack,
                                  FloppyGeometry *geometry)
{
   uint32_t signature = LE16(boot + BOOT_SIGNATURE);
   uint32_t bytesPerSector = LE16(boot + BOOT_BYTES_PER_SECTOR);
   uint32_t total = LE16(boot + BOOT_TOTAL_SECTORS);
   // A zero in the 16-bit count means that the total is kept in the 32-bit field.
   if (total == 0) {
      total = LE32(boot + BOOT_TOTAL_SECTORS_LARGE);
   }
   uint32_t perTrack = LE16(boot + BOOT_SECTORS_PER_TRACK);
   uint32_t heads = LE16(boot + BOOT_HEADS);

   if (signature != BOOT_SIGNATURE_VALUE || bytesPerSector != FLOPPY_SECTOR_SIZE ||
       total != sectors) {
      Log(FLOPPYIMAGE_LOG "Invalid boot sector: signature %02x, sector size %u, sectors %u\n",
          signature, bytesPerSector, total);
      Log(FLOPPYIMAGE_LOG "Expected: signature %02x, sector size %u, sectors %u\n",
          BOOT_SIGNATURE_VALUE, FLOPPY_SECTOR_SIZE, sectors);
      return false;
   }
   // This check and the next one also keep zero out of the divisions below.
   if (heads != 1 && heads != 2) {
      Log(FLOPPYIMAGE_LOG "Invalid number of heads (%u) specified in boot sector\n", heads);
      return false;
   }
   if (perTrack < 1 || perTrack > maxPerTrack) {
      Log(FLOPPYIMAGE_LOG "Invalid number of sectors per track (%u) (%u-%u allowed)\n",
          perTrack, 1u, maxPerTrack);
      return false;
   }
   uint32_t cylinders = sectors / heads / perTrack;
   if (cylinders > MAX_CYLINDERS) {
      Log(FLOPPYIMAGE_LOG "Invalid number of cylinders (%u while only %u allowed)\n",
          cylinders, (unsigned)MAX_CYLINDERS);
      return false;
   }
   // The divisions round down, so multiplying back shows any rest: 2881 sectors with 2 heads and
   // 18 per track give 80 cylinders, but 80 * 2 * 18 is 2880, and the boot sector is refused.
   if (cylinders * heads * perTrack != sectors) {
      Log(FLOPPYIMAGE_LOG "Floppy image truncated (expected size %u, image size %u)\n",
          cylinders * heads * perTrack, sectors);
      return false;
   }
   *geometry = {cylinders, heads, perTrack};
   return true;
}

static void
Apply(FloppyDrive *drive, const FloppyGeometry &geometry)
{
   drive->cylinders = geometry.cylinders;
   drive->heads = geometry.heads;
   drive->sectorsPerTrack = geometry.sectorsPerTrack;
}

// Needs an open drive. Fails only if the path is no regular file or its size is unknown or too
// large; an unrecognised image still succeeds with the default geometry. `position` is 0 after a
// detection.
bool
FloppyImageDetectGeometry(FloppyDrive *drive)
{
   uint64_t size = 0;
   if (!File_IsFile(drive->path)) {
      Log(FLOPPYIMAGE_LOG "Device %s was wrongly loaded as image file.\n", drive->path);
      Log(FLOPPYIMAGE_LOG "Could not determine geometry of floppy.\n");
      return false;
   }
   // The sector count is kept in 32 bits, so larger files are turned away before the cast.
   if (!FloppyLib_GetSize(drive, &size) || size > UINT32_MAX) {
      Log(FLOPPYIMAGE_LOG "Invalid floppy size, cannot deal with 64bit arithmetic.\n");
      Log(FLOPPYIMAGE_LOG "Could not determine geometry of floppy.\n");
      return false;
   }
   if (size == 0 || size % FLOPPY_SECTOR_SIZE != 0) {
      Log(FLOPPYIMAGE_LOG "Image of size (%u) is not sector aligned. Read and writes will "
                          "be zero-padded.\n",
          (unsigned)size);
   }
   drive->size = size;
   // Rounds up, so a partial last sector counts as one: 1000 bytes make 2 sectors of 512.
   uint32_t sectors = (uint32_t)((size + FLOPPY_SECTOR_SIZE - 1) / FLOPPY_SECTOR_SIZE);
   FloppyGeometry geometry = kDefault;

   // The option skips both detections, so even an image with a valid boot sector gets the default.
   if (Config_GetBool(false, "floppy.force144mb")) {
      Log(FLOPPYIMAGE_LOG "Enforcing 1.44MB floppy geometry from config option.\n");
   } else {
      uint8_t *boot = FloppyLibAllocAligned(FLOPPY_SECTOR_SIZE);
      drive->position = 0;
      int32_t got = FloppyLib_Transfer(drive, false, boot, FLOPPY_SECTOR_SIZE, NULL, NULL);
      // The read moved the position, and later transfers must not inherit that.
      drive->position = 0;
      // With a cache a track may have at most 36 sectors, otherwise 255.
      uint32_t maxPerTrack = drive->cache ? MAX_SECTORS_PER_TRACK_CACHED : MAX_SECTORS_PER_TRACK;
      // A failed or short read, as from a file smaller than one sector, skips the boot sector and
      // leaves the size to decide.
      bool found = got == FLOPPY_SECTOR_SIZE &&
                   FloppyImageGeometryFromBootSector(boot, sectors, maxPerTrack, &geometry);
      free(boot);
      if (found) {
         Log(FLOPPYIMAGE_LOG "Floppy geometry %u/%u/%u detected from boot sector.\n",
             geometry.cylinders, geometry.heads, geometry.sectorsPerTrack);
         Apply(drive, geometry);
         return true;
      }
      if (FloppyImageGeometryFromSize(sectors, &geometry)) {
         Log(FLOPPYIMAGE_LOG "Floppy geometry %u/%u/%u detected from image size.\n",
             geometry.cylinders, geometry.heads, geometry.sectorsPerTrack);
         Apply(drive, geometry);
         return true;
      }
      Log(FLOPPYIMAGE_LOG "Could not detect floppy geometry from image file.\n");
      geometry = kDefault;
   }
   Log(FLOPPYIMAGE_LOG "Default %u/%u/%u geometry used.\n", geometry.cylinders,
       geometry.heads, geometry.sectorsPerTrack);
   Apply(drive, geometry);
   return true;
}
