/*
 * floppyHostInt.h --
 *
 *    The Linux floppy driver's requests and record layouts that the host
 *    back end uses, and what its tests reach.  Offsets are bytes,
 *    little-endian.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "floppyHost.h"
#include "floppyLibInt.h"

/* Floppy driver requests. */
enum {
   FLOPPY_IOCTL_RESET = 0x254,            /* FDRESET */
   FLOPPY_IOCTL_FLUSH = 0x24B,            /* FDFLUSH */
   FLOPPY_IOCTL_RAWCMD = 0x258,           /* FDRAWCMD */
   FLOPPY_IOCTL_GETPRM = 0x801C0204,      /* FDGETPRM */
   FLOPPY_IOCTL_GETDRVTYP = 0x8010020F,   /* FDGETDRVTYP */
   FLOPPY_IOCTL_GETDRVSTAT = 0x80340212,  /* FDGETDRVSTAT */
   FLOPPY_IOCTL_POLLDRVSTAT = 0x80340213, /* FDPOLLDRVSTAT */
};

/* Drive state: 52 bytes, flags at 0, the disk generation (i32) at 24. */
enum {
   FLOPPY_DRIVE_STATE_SIZE = 52,
   FLOPPY_DRIVE_STATE_FLAGS = 0,
   FLOPPY_DRIVE_STATE_GENERATION = 24,
   FLOPPY_FD_VERIFY = 0x02,
   FLOPPY_FD_DISK_NEWCHANGE = 0x04,
   FLOPPY_FD_DISK_CHANGED = 0x10,
   FLOPPY_FD_DISK_WRITABLE = 0x20,
};

/* Disk format: size, sect, head, track (u32 each) at 0, 4, 8, 12; 28 bytes. */
enum {
   FLOPPY_FORMAT_SIZE = 28,
   FLOPPY_FORMAT_SECT = 4,
   FLOPPY_FORMAT_HEAD = 8,
   FLOPPY_FORMAT_TRACK = 12,
   FLOPPY_DRIVE_TYPE_SIZE = 16,
};

/* Raw command layouts. */
enum {
   FLOPPY_RAW32_SIZE = 80,
   FLOPPY_RAW64_SIZE = 104,
   FLOPPY_RAW_FLAGS = 0,
   FLOPPY_RAW32_DATA = 4,
   FLOPPY_RAW32_LENGTH = 16,
   FLOPPY_RAW32_RATE = 28,   /* rate to the second reserved word: 52 bytes */
   FLOPPY_RAW64_DATA = 8,
   FLOPPY_RAW64_NEXT = 24,
   FLOPPY_RAW64_LENGTH = 32,
   FLOPPY_RAW64_RATE = 52,
   FLOPPY_RAW_TAIL = 52,
   /* Relative to the rate byte. */
   FLOPPY_RAW_CMD_COUNT = 1,
   FLOPPY_RAW_CMD = 2,
   FLOPPY_RAW_REPLY_COUNT = 18,
   FLOPPY_RAW_REPLY = 19,
   FLOPPY_RAW_TRACK = 36,
   /* The probe byte: the command count of the 64-bit layout. */
   FLOPPY_RAW32_PROBE = 53,
   FLOPPY_RAW_CMD_MAX = 16,
   FLOPPY_RAW_FLAG_INTR = 0x08,
   FLOPPY_RAW_FLAG_STOP_IF_FAILURE = 0x200,
};

typedef enum FloppyRawLayout {
   FLOPPY_RAW_UNDECIDED = 0,
   FLOPPY_RAW_32 = 32,
   FLOPPY_RAW_64 = 64,
} FloppyRawLayout;

/* A raw command in neither layout; the back end encodes it for the kernel. */
typedef struct FloppyRawCommand {
   uint32_t flags;
   void *data;
   uint32_t length;
   uint8_t rate;
   uint8_t commandCount;
   uint8_t command[FLOPPY_RAW_CMD_MAX];
   uint8_t replyCount;
   uint8_t reply[FLOPPY_RAW_CMD_MAX];
   int32_t track;
} FloppyRawCommand;

/* The process's choice so far; tests start each case undecided. */
FloppyRawLayout FloppyHostRawLayout(void);
void FloppyHostResetRawLayout(void);

/* Encodes a command for a kernel of `layout`; `out` holds the layout's size. */
void FloppyHostEncodeRaw(const FloppyRawCommand *raw, FloppyRawLayout layout, uint8_t *out);
/* Takes flags, length, reply count and reply bytes back from a sent record. */
void FloppyHostDecodeRaw(const uint8_t *in, FloppyRawLayout layout, FloppyRawCommand *raw);

/*
 * Sends a raw command on the drive's open device, choosing the layout on
 * first use; the drive's `last` (-1 with `detail` the errno on failure).
 */
int32_t FloppyHostRawCommand(FloppyDrive *drive, FloppyRawCommand *raw, bool privileged);
