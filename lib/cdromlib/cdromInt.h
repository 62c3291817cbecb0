/*
 * cdromInt.h --
 *
 *    Inside the CD-ROM library: the drive record, the back-end table that
 *    each kind of medium implements, and the helpers the front half and
 *    the back ends share.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "aiomgr.h"
#include "cdrom.h"

#define CDROM_LGPFX "CDROM: "

/*
 * MMC audio status byte.  <linux/cdrom.h> defines two of these names as
 * macros of the same values: include it after this header.
 */
enum {
   CDROM_AUDIO_INVALID = 0x00,
   CDROM_AUDIO_PLAYING = 0x11,
   CDROM_AUDIO_PAUSED = 0x12,
   CDROM_AUDIO_NONE = 0x15,
};

/* Sense keys and additional sense codes the library sets. */
enum {
   CDROM_SENSE_NONE = 0x00,
   CDROM_SENSE_NOT_READY = 0x02,
   CDROM_SENSE_ILLEGAL_REQUEST = 0x05,
   CDROM_SENSE_HARDWARE_ERROR = 0x04,
   CDROM_SENSE_UNIT_ATTENTION = 0x06,
   CDROM_SENSE_ABORTED_COMMAND = 0x0B,

   CDROM_ASC_NO_REFERENCE_POSITION = 0x06,
   CDROM_ASC_INVALID_OPCODE = 0x20,
   CDROM_ASC_INVALID_FIELD = 0x24,
   CDROM_ASC_MEDIUM_CHANGED = 0x28,
   CDROM_ASC_INCOMPATIBLE_MEDIUM = 0x30,
   CDROM_ASC_SAVING_NOT_SUPPORTED = 0x39,
   CDROM_ASC_MEDIUM_NOT_PRESENT = 0x3A,
   CDROM_ASC_REMOVAL_PREVENTED = 0x53,
   CDROM_ASC_ILLEGAL_MODE = 0x64,
   CDROM_ASC_PLAY_ABORTED = 0xB9,
   CDROM_ASC_EJECT_FAILED = 0xB6,
};

/* Packet opcodes. */
enum {
   CDROM_OP_TEST_UNIT_READY = 0x00,
   CDROM_OP_REQUEST_SENSE = 0x03,
   CDROM_OP_READ6 = 0x08,
   CDROM_OP_WRITE6 = 0x0A,
   CDROM_OP_INQUIRY = 0x12,
   CDROM_OP_MODE_SELECT6 = 0x15,
   CDROM_OP_MODE_SENSE6 = 0x1A,
   CDROM_OP_START_STOP_UNIT = 0x1B,
   CDROM_OP_PREVENT_ALLOW = 0x1E,
   CDROM_OP_READ_CAPACITY = 0x25,
   CDROM_OP_READ10 = 0x28,
   CDROM_OP_WRITE10 = 0x2A,
   CDROM_OP_SEEK10 = 0x2B,
   CDROM_OP_READ_SUBCHANNEL = 0x42,
   CDROM_OP_READ_TOC = 0x43,
   CDROM_OP_READ_HEADER = 0x44,
   CDROM_OP_PLAY_AUDIO10 = 0x45,
   CDROM_OP_GET_CONFIGURATION = 0x46,
   CDROM_OP_PLAY_AUDIO_MSF = 0x47,
   CDROM_OP_GET_EVENT_STATUS = 0x4A,
   CDROM_OP_PAUSE_RESUME = 0x4B,
   CDROM_OP_STOP_PLAY_SCAN = 0x4E,
   CDROM_OP_READ_DISC_INFO = 0x51,
   CDROM_OP_READ_TRACK_INFO = 0x52,
   CDROM_OP_MODE_SELECT10 = 0x55,
   CDROM_OP_MODE_SENSE10 = 0x5A,
   CDROM_OP_LOAD_UNLOAD = 0xA6,
   CDROM_OP_READ12 = 0xA8,
   CDROM_OP_WRITE12 = 0xAA,
   CDROM_OP_READ_CD_MSF = 0xB9,
   CDROM_OP_SCAN = 0xBA,
   CDROM_OP_SET_CD_SPEED = 0xBB,
   CDROM_OP_PLAY_CD = 0xBC,
   CDROM_OP_MECHANISM_STATUS = 0xBD,
   CDROM_OP_READ_CD = 0xBE,
};

/* The medium type a mode sense reports for a closed, empty tray. */
#define CDROM_MEDIUM_DOOR_CLOSED_EMPTY 0x70
/* Marker in controlHandle: control requests exist, reopen the descriptor. */
#define CDROM_CONTROL_REOPEN ((AIOMgrHandle *)1)

struct CDROMDevice {
   char *path;
   const struct CDROMBackEnd *backEnd;
   AIOMgrHandle *dataHandle;
   AIOMgrHandle *controlHandle;
   uint32_t locked;
   uint32_t audioStatus;
   uint32_t noMediumSince;
   uint32_t statusCacheSeconds;
   uint8_t opened;
   uint8_t rawBoot;
   uint32_t savedOptions;
   uint8_t mediaChangeWorkaround;
   uint8_t sendPacketHeuristic;
   uint8_t useSGIO;
   uint8_t exclusive;
   uint8_t image;
   uint8_t generic;
   uint32_t idleCount;
   char driveId;
   uint32_t commandCount;
   /*
    * Commands between entry and completion.  A disconnect that leaves
    * some (their back end answers later) marks the record ended instead
    * of freeing it; the last completion frees it.
    */
   uint32_t commandsInFlight;
   uint8_t ended;
};

/* Sectors to read: 2048 bytes each, into `buffer`. */
typedef struct CDROMIOVector {
   uint32_t startSector;
   uint32_t numSectors;
   uint8_t *buffer;
} CDROMIOVector;

/* The operations of one kind of medium, in this slot order. */
typedef struct CDROMBackEnd {
   /* 0 */ void (*open)(CDROMDevice *drive, CDROMDoneFn done, void *doneData);
   /* 1 */ void (*close)(CDROMDevice *drive);
   /* 2 */ void (*acquire)(CDROMDevice *drive);
   /* 3 */ void (*release)(CDROMDevice *drive);
   /* 4 */ void (*read)(CDROMDevice *drive, const CDROMIOVector *vector, CDROMDoneFn done,
                        void *doneData);
   /* 5 */ bool (*passThrough)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                               uint8_t *data, uint32_t *length, int direction,
                               uint8_t *fullSense, CDROMDoneFn done, void *doneData);
   /* 6 */ void (*readCD)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                          uint8_t *data, uint32_t bufferLength, bool msf, CDROMDoneFn done,
                          void *doneData);
   /* 7 */ void (*readTOC)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                           uint8_t *data, uint32_t allocationLength);
   /* 8 */ void (*readSubChannel)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                                  uint8_t *data, uint32_t allocationLength, CDROMDoneFn done,
                                  void *doneData);
   /* 9 */ void (*testUnitReady)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                                 CDROMDoneFn done, void *doneData);
   /* 10 */ uint8_t (*mediumType)(CDROMDevice *drive);
   /* 11 */ bool (*readCapacity)(CDROMDevice *drive, uint32_t *blockSize, uint32_t *blockCount);
   /* 12 */ void (*stopAudio)(CDROMDevice *drive, CDROMDoneFn done, void *doneData);
   /* 13 */ void (*pauseResume)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                                CDROMDoneFn done, void *doneData);
   /* 14 */ void (*playAudio)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                              CDROMDoneFn done, void *doneData);
   /* 15 */ void (*playAudioMSF)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                                 CDROMDoneFn done, void *doneData);
   /* 16 */ void (*startStopUnit)(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                                  CDROMDoneFn done, void *doneData);
   /* 17 */ void (*lockDoor)(CDROMDevice *drive, bool prevent, CDROMDoneFn done,
                             void *doneData);
   /* 18 */ bool (*isPresent)(CDROMDevice *drive);
   /* 19 */ bool (*isEmpty)(CDROMDevice *drive);
} CDROMBackEnd;

/*
 * Kinds of medium.  A connect function installs its table in the record
 * or says why not (pending message and log) and returns false.  A host
 * drive connected generic gets the table whose slot 5 hands every packet
 * to the drive unchanged.
 */
typedef bool (*CDROMConnectFn)(CDROMDevice *drive);
extern const CDROMBackEnd CDROMImageBackEnd;
bool CDROMImageConnect(CDROMDevice *drive);
extern const CDROMBackEnd CDROMHostBackEnd;
extern const CDROMBackEnd CDROMHostGenericBackEnd;
bool CDROMHostConnect(CDROMDevice *drive);
/* Slot 5 of the generic table: SG_IO or CDROM_SEND_PACKET on the control descriptor. */
bool CDROMHostPassThrough(CDROMDevice *drive, const uint8_t *cdb, CDROMResult *result,
                          uint8_t *data, uint32_t *length, int direction, uint8_t *fullSense,
                          CDROMDoneFn done, void *doneData);

/*
 * Debugging aids for pass-through: every field of an SG_IO header or a
 * send-packet command in the log ("CDROM_SG: "), and with `withSense` the
 * fields of the sense area the request points to.  Nothing calls them in
 * normal operation.
 */
struct sg_io_hdr;
struct cdrom_generic_command;
void CDROMSGLogSGIO(const struct sg_io_hdr *request, bool withSense);
void CDROMSGLogSendPacket(const struct cdrom_generic_command *request, bool withSense);

/* A host drive's control descriptor, when one is open (not the reopen marker). */
static inline bool
CDROMHasControl(const CDROMDevice *drive)
{
   return drive->controlHandle != NULL && drive->controlHandle != CDROM_CONTROL_REOPEN;
}

/*
 * Seconds of the clock that ages a host drive's cached "no medium" answer
 * and spaces eject-failure messages: a monotonic clock, or the one a test
 * installs (NULL restores the monotonic one).
 */
typedef uint32_t (*CDROMClockFn)(void);
uint32_t CDROMNowSeconds(void);
void CDROMSetClockForTest(CDROMClockFn clock);

/* The options copy of CDROM_Init. */
const CDROMLibOptions *CDROMOptions(void);

/* Sense helpers: setting a sense always writes the qualifier 0. */
void CDROMSetSense(CDROMResult *result, uint8_t key, uint8_t asc);
void CDROMClearSense(CDROMResult *result);

/*
 * Turns a back end's status into sense (written into `result`) and the
 * status handed on: CHECK_CONDITION when the sense key is set, else OK.
 */
CDROMStatus CDROMMapStatus(CDROMResult *result, CDROMStatus status);

/* Big-endian fields of a packet. */
uint16_t CDROMGet16(const uint8_t *p);
uint32_t CDROMGet24(const uint8_t *p);
uint32_t CDROMGet32(const uint8_t *p);
void CDROMPut16(uint8_t *p, uint16_t v);
void CDROMPut32(uint8_t *p, uint32_t v);

/* Frames of the two-second pregap before track 1. */
enum { CDROM_PREGAP_FRAMES = 150 };
/* The MSF address of block `lba`: (lba + pregap) modulo 2^24 frames. */
void CDROMPutMSF(uint32_t lba, uint8_t *minute, uint8_t *second, uint8_t *frame);
/*
 * READ CD (block address and 24-bit length) or READ CD MSF (start and end
 * address): the first block and the number of blocks, negative when the
 * end lies before the start.
 */
void CDROMReadCDRange(const uint8_t *cdb, bool msf, int64_t *start, int64_t *length);
/* READ TOC's format: cdb[2] bits 2..0, or else the older cdb[9] bits 7..6. */
int CDROMTOCFormat(const uint8_t *cdb);
/* Copies min(count, allocationLength) bytes of an answer; the transfer count. */
void CDROMCopyAnswer(CDROMResult *result, uint8_t *data, const uint8_t *answer, uint32_t count,
                     uint32_t allocationLength);

/* A completion that does nothing. */
void CDROMIgnoreDone(CDROMStatus status, void *doneData);

/*
 * The "not implemented" notice: tells the user once per opcode and sets
 * 05/24.
 */
void CDROMNotImplemented(const uint8_t *cdb, CDROMResult *result, int bugNumber);

/* Logging of a finished command (logCommands only). */
void CDROMLogResult(const CDROMDevice *drive, const CDROMResult *result, int direction,
                    const uint8_t *data);
/* Logs at most `limit` of the `count` bytes of `data`. */
void CDROMDumpData(const CDROMDevice *drive, int direction, const uint8_t *data, uint32_t count,
                   uint32_t limit);

/*
 * Fixed answers.  Each writes its whole answer into `out` (which holds at
 * least the size given) and returns its length.
 */
enum {
   CDROM_INQUIRY_SIZE = 96,
   CDROM_GET_CONFIGURATION_SIZE = 40,
   CDROM_DISC_INFO_SIZE = 34,
   CDROM_MODE_SENSE_MAX = 28,
   CDROM_SENSE_DATA_MAX = 256,
};
size_t CDROMInquiryData(uint8_t *out);
size_t CDROMConfigurationData(bool haveDrive, uint8_t *out);
size_t CDROMDiscInfoData(uint8_t *out);
/*
 * A mode sense answer for `pageCode` with page control `pageControl`
 * (0 to 2): 0 when the page is not supported.
 */
size_t CDROMModeSenseData(uint8_t pageCode, uint8_t pageControl, uint8_t mediumType,
                          bool locked, uint8_t *out);
