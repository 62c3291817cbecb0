/*
 * floppyImage.h --
 *
 *    The image back end of the floppy library: a drive whose medium is a
 *    floppy image file, a flat run of 512-byte sectors in cylinder, head,
 *    sector order.  Connecting works out the geometry from the DOS boot
 *    sector (bytes per sector at 11, total sectors at 19 or 32, sectors per
 *    track at 24, heads at 26, signature 0xAA55 at 510; little-endian) and,
 *    when that does not describe the file, from the file's size; failing
 *    both, 80 cylinders, 2 heads, 18 sectors per track.  A file that
 *    cannot be opened for writing is connected read-only and every write
 *    or format answers "not writable".
 *
 *    The drive's handle, readOnly, size, geometry and change belong to this
 *    back end.  Blank images are 2880 zeroed sectors (1474560 bytes).
 */
#pragma once

#include <stdbool.h>

#include "floppyLib.h"

extern const FloppyBackEnd FloppyImage_BackEnd;

/*
 * Connects the current drive (path and type set by the requester, not
 * connected, not open).  Status word: 0 with change 1 on success; 32 when
 * the file is missing, unreadable, not a regular file or of an illegal
 * size; 64 when it cannot be opened.  The reasons are appended to the
 * pending message.
 */
void FloppyImage_Connect(FloppyController *controller);

/* Writes a blank 1.44 MB image at `path`; false with the reason pending. */
bool FloppyLib_CreateImage(const char *path);
