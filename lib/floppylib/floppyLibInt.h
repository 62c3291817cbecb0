/*
 * floppyLibInt.h --
 *
 *    What the floppy library's files share and what its tests reach.
 */
#pragma once

#include "floppyLib.h"

#define FLOPPYLIB_LOG "FLOPPYLIB-LIB  : "
#define FLOPPYIMAGE_LOG "FLOPPYLIB-IMAGE: "
#define FLOPPYHOST_LOG "FLOPPYLIB-LINUX: "

/* The I/O back-end name media of `kind` are opened with. */
const char *FloppyLibBackEndName(FloppyMediumKind kind);
/* Tests point both kinds at their own I/O back end; NULL restores FloppyLib_Init's choice. */
void FloppyLibSetBackEndNames(const char *device, const char *image);

/*
 * Turns an I/O manager code into the drive's `last` and `detail`, logging
 * failures under `name` ("Open", "read", ...).  A successful code yields
 * `bytes`.
 */
int32_t FloppyLibMapResult(FloppyDrive *drive, const char *name, AIOMgrError code,
                           uint64_t bytes);

/* A zeroed, 512-aligned block of `size` bytes (free() it); never NULL. */
uint8_t *FloppyLibAllocAligned(size_t size);

/* The track cache holds nothing. */
void FloppyLibCacheEmpty(FloppyDrive *drive);

/* Hands an operation's result to its caller: done(last) when given. */
int32_t FloppyLibFinish(FloppyDrive *drive, FloppyDoneFn done, void *doneData);
void FloppyLibDisconnect(FloppyController *controller, const char *logPrefix);

/*
 * Takes the current drive's position from the command bytes: 0, or the
 * ST1 bit of the refusal (logged under `prefix`) when the command
 * addresses no sector of the drive's geometry or more than the data
 * buffer holds.  Nothing touches the medium either way.
 */
uint8_t FloppyLibCommandPosition(FloppyController *controller, FloppyDrive *drive,
                                 const char *prefix);
