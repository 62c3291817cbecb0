/*
 * cdrom.h --
 *
 *    The CD-ROM library: answers the ATAPI packet commands that a virtual
 *    machine's emulated CD-ROM drive sends, on behalf of a drive whose
 *    medium lives on this machine (an ISO image file, 2048-byte sectors,
 *    one data track).  A command arrives as a 12-byte packet with the
 *    caller's data buffer; the library fills the buffer, the command
 *    result (sense key, ASC, ASCQ, transfer count) and ends the command
 *    with a completion status.  A host CD-ROM drive serves as medium too:
 *    emulated over the Linux CD-ROM driver's control requests, or, for a
 *    generic drive, with every packet passed through to the drive as the
 *    guest sent it (the drive's own answer, sense and data come back,
 *    never more than the caller's buffer holds).
 *
 *    What it keeps: one process-wide copy of the options given to
 *    CDROM_Init, a drive-letter counter (one letter per connect, from 'A'),
 *    the per-opcode flags of the "not implemented" notice, and per drive a
 *    record (CDROMDevice) owned by the library from CDROM_Connect until
 *    CDROM_Disconnect frees it.  All of it belongs to the thread that owns
 *    the drive; nothing here takes a lock.
 *
 *    Guarantees toward a guest, whose packets may come over a network:
 *      - nothing is written past `*length` bytes of the caller's buffer and
 *        the transfer count never exceeds what was written; a buffer too
 *        short for a command's fixed answer or for the sectors asked for is
 *        answered with ILLEGAL REQUEST / INVALID FIELD IN CDB (05/24);
 *      - every packet, whatever its bytes, ends in a status and sense data:
 *        an unknown opcode and GET EVENT STATUS NOTIFICATION (0x4A) get
 *        05/20, a medium whose block size is not 2048 gets 02/30;
 *      - the completion runs exactly once per command, possibly before
 *        CDROM_Command returns.
 *
 *    Completion statuses travel unchanged to the remote machine, so their
 *    values are fixed.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef enum CDROMStatus {
   CDROM_STATUS_OK = 1975,
   CDROM_STATUS_INVALID_COMMAND = 1982,
   CDROM_STATUS_CHECK_CONDITION = 1988,
   CDROM_STATUS_NO_MEDIUM = 1989,
   CDROM_STATUS_MEDIUM_CHANGED = 1990,
   CDROM_STATUS_ILLEGAL_MODE = 1991,
} CDROMStatus;

/* The status's name ("CDROM_STATUS_OK"), or "unknown CD-ROM status". */
const char *CDROM_StatusText(CDROMStatus status);

/* Library options, each field a 32-bit word; booleans use the low byte. */
typedef struct CDROMLibOptions {
   uint32_t reserved;
   const char *hostAIOManager;    /* I/O back end for host drives; required */
   const char *imageAIOManager;   /* I/O back end for image files */
   uint32_t statusCacheSeconds;   /* 0 is taken as 1 */
   uint32_t logCommands;
   uint32_t dumpWriteBytes;
   uint32_t dumpReadBytes;
   uint32_t allowNonUniformDriver;
   uint32_t mediaChangeWorkaround;
   uint32_t useSGIO;
} CDROMLibOptions;

/* Filled by the library for every command; the sense at entry is pending. */
typedef struct CDROMResult {
   uint8_t senseKey;
   uint8_t asc;
   uint8_t ascq;
   uint16_t transferCount;   /* bytes placed in the data buffer */
} CDROMResult;

enum {
   CDROM_CDB_SIZE = 12,
   CDROM_SECTOR_SIZE = 2048,
   CDROM_DIR_READ = 1,    /* data from the device */
   CDROM_DIR_WRITE = 2,   /* data to the device */
};

/* Returns of CDROM_Connect and CDROM_Disconnect. */
enum {
   CDROM_CONNECT_FAILED = 0,
   CDROM_CONNECTED = 2,
   CDROM_DISCONNECT_REFUSED = 1,
   CDROM_DISCONNECTED = 2,
};

typedef struct CDROMDevice CDROMDevice;

typedef void (*CDROMDoneFn)(CDROMStatus status, void *doneData);

/* Copies the options; `options` and its hostAIOManager must be set. */
void CDROM_Init(const CDROMLibOptions *options);

/*
 * CDROM_CONNECTED with *drive set, or CDROM_CONNECT_FAILED with *drive
 * NULL (the reason is in the pending message or the log).  `image`
 * connects an ISO file; otherwise `path` is a host CD-ROM drive ("auto
 * detect" is "/dev/cdrom"), checked through the device layer
 * (diskLibDevice.h) and driven through the I/O back end named by the
 * options' hostAIOManager; with `generic` every packet then goes to the
 * drive unchanged (SG_IO with the useSGIO option, else the CD-ROM
 * driver's send-packet request).
 */
int CDROM_Connect(const char *path, bool image, bool generic, bool exclusive, bool rawBoot,
                  CDROMDevice **drive);

/*
 * Mode 0 closes the medium and keeps the record (the next command reopens
 * it); modes 1 to 3 free it and clear *drive.  A locked drive is refused
 * (CDROM_DISCONNECT_REFUSED) in modes 0 and 1; modes 2 and 3 unlock it
 * first.
 */
int CDROM_Disconnect(CDROMDevice **drive, int mode);

/*
 * Executes one packet.  `drive` may be NULL (no medium connected).  `data`
 * is the caller's buffer of `*length` bytes; INQUIRY and REQUEST SENSE
 * lower `*length` to what they return.  `direction` and `fullSense` are
 * for pass-through only.  `done` runs exactly once.  Returns false for
 * TEST UNIT READY, REQUEST SENSE and GET EVENT STATUS NOTIFICATION, true
 * otherwise.
 */
bool CDROM_Command(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result, uint8_t *data,
                   uint32_t *length, int direction, uint8_t *fullSense, CDROMDoneFn done,
                   void *doneData);

bool CDROM_IsGeneric(const CDROMDevice *drive);
bool CDROM_IsImage(const CDROMDevice *drive);
bool CDROM_IsExclusiveGeneric(const CDROMDevice *drive);

/*
 * For a shared generic drive: the second poll in a row without a command
 * in between closes the medium (mode 0) so that the host can use it.
 */
void CDROM_IdlePoll(CDROMDevice *drive);

/* Counts the command and, with logCommands, logs the packet. */
void CDROM_LogCommand(CDROMDevice *drive, const uint8_t *cdb, int direction,
                      const uint8_t *data, uint32_t length);

/*
 * Splits a READ or WRITE packet after bytes / 2048 blocks: `first` gets a
 * copy of the packet asking for those blocks, `command` keeps the rest.
 * False (with `first` still a copy) for any other opcode.
 */
bool CDROM_SplitCommand(uint32_t bytes, uint8_t *command, uint8_t *first, uint32_t *firstBytes);
