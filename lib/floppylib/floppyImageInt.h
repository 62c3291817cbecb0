/*
 * floppyImageInt.h --
 *
 *    What the image back end's files share.
 */
#pragma once

#include "floppyImage.h"
#include "floppyLibInt.h"

typedef struct FloppyGeometry {
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectorsPerTrack;
} FloppyGeometry;

/* Sets the drive's size and geometry from its open image; false when the image cannot be used. */
bool FloppyImageDetectGeometry(FloppyDrive *drive);
/* The geometry a DOS boot sector gives an image of `sectors` sectors, when it describes it exactly. */
bool FloppyImageGeometryFromBootSector(const uint8_t *boot, uint32_t sectors,
                                       uint32_t maxPerTrack, FloppyGeometry *geometry);
/* The geometry of a known image size. */
bool FloppyImageGeometryFromSize(uint32_t sectors, FloppyGeometry *geometry);
