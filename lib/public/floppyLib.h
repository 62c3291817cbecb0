/*
 * floppyLib.h --
 *
 *    The floppy library: the data-transfer and status commands of an
 *    emulated floppy disk controller (µPD765 / 82077 family) for up to four
 *    drives, carried out on behalf of a virtual machine whose controller
 *    emulation sends the decoded command.  The requester fills a controller
 *    state (FloppyController), selects the current drive and calls one
 *    operation; the library does the I/O on the drive's medium and writes
 *    the controller's result bytes, a status word and the drive's `last`.
 *
 *    A drive's medium is reached through a back end (FloppyBackEnd), one
 *    constant table of seven operations per kind of medium: image files
 *    (floppyImage.h) and, in later builds, the host's own floppy drive.
 *    The primitives below (open, close, transfer, control request, sync,
 *    size) are shared by the back ends and may be called only while the
 *    drive is busy, that is inside an operation.
 *
 *    Results (`last` of a drive, FloppyLibResult): 0 or more is the number
 *    of bytes transferred; negative values are the codes of the enum.  An
 *    operation given a completion function reports its result only to it,
 *    exactly once, possibly before the call returns (then the call answers
 *    what `last` holds); without one it runs synchronously.
 *
 *    Positions.  A command addresses cylinder C, head H and sector R
 *    (1-based) of 512-byte sectors; its byte position is
 *    ((C x heads + H) x sectorsPerTrack + R) x 512 - 512.  A command
 *    outside the drive's geometry never reaches the medium.
 *
 *    Buffers are 512-byte aligned; failing to allocate one is fatal.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "aiomgr.h"
#include "iovector.h"

#define FLOPPY_SECTOR_SIZE 512
/* One cylinder of 36 sectors on each of two heads. */
#define FLOPPY_BUFFER_SIZE (36 * 2 * FLOPPY_SECTOR_SIZE)
#define FLOPPY_MAX_DRIVES 4
#define FLOPPY_TYPE_SIZE 16
#define FLOPPY_PATH_SIZE 512
#define FLOPPY_COMMAND_SIZE 16
#define FLOPPY_RESULT_SIZE 16
/* Result bytes written after a data command. */
#define FLOPPY_DATA_RESULT_LENGTH 9

#define FLOPPY_TYPE_FILE "file"
#define FLOPPY_TYPE_DEVICE "device"

/* Results of the primitives and operations (a drive's `last`). */
typedef enum FloppyLibResult {
   FLOPPYLIB_OK = 0,            /* and every positive byte count */
   FLOPPYLIB_ERROR = -1,        /* `detail` holds the errno or file-layer result */
   FLOPPYLIB_PENDING = -2,      /* the completion comes later */
   FLOPPYLIB_EOF = -3,          /* never reported: turned into 0 */
   FLOPPYLIB_CANCELLED = -4,
   FLOPPYLIB_DISCONNECT = -5,   /* the user chose to disconnect the medium */
} FloppyLibResult;

/* Status word bits. */
enum {
   FLOPPY_STATUS_PENDING = 0x01,     /* set by the requester before a read */
   FLOPPY_STATUS_RESULT = 0x02,      /* the result bytes are valid */
   FLOPPY_STATUS_DATA = 0x04,        /* data were placed in the data buffer */
   FLOPPY_STATUS_MEDIUM = 0x08,      /* the command reached the medium */
   FLOPPY_STATUS_GONE = 0x10,        /* the drive is gone or to be disconnected */
   FLOPPY_STATUS_NO_MEDIUM = 0x20,   /* connecting failed: no usable medium */
   FLOPPY_STATUS_OPEN_FAILED = 0x40, /* connecting failed: cannot open the medium */
};

/* Transfer modes of a data command. */
enum {
   FLOPPY_MODE_VERIFY = 0,   /* read into a scratch buffer and discard */
   FLOPPY_MODE_READ = 1,     /* read into the data buffer */
   FLOPPY_MODE_WRITE = 2,    /* write from the data buffer */
};

/* Disk-change states. */
enum {
   FLOPPY_CHANGE_NONE = 0,
   FLOPPY_CHANGE_NEW = 1,
   FLOPPY_CHANGE_NO_MEDIUM = 2,
};

/* Controller opcodes the library interprets (bit 7 of a data command: multi-track). */
enum {
   FLOPPY_OP_MULTITRACK = 0x80,
   FLOPPY_OP_READ_TRACK = 0x42,
   FLOPPY_OP_READ_ID = 0x4A,
};

/* ST0, ST1 and ST2 bits of the results written here. */
enum {
   FLOPPY_ST0_ABNORMAL = 0x40,
   FLOPPY_ST0_HEAD_DRIVE = 0x07,
   FLOPPY_ST1_MISSING_MARK = 0x01,
   FLOPPY_ST1_NOT_WRITABLE = 0x02,
   FLOPPY_ST1_NO_DATA = 0x04,
   FLOPPY_ST2_MISSING_MARK = 0x01,
   FLOPPY_ST3_READY_TWO_SIDED = 0x28,
   FLOPPY_ST3_WRITE_PROTECTED = 0x40,
};

/* Which I/O back-end name a medium is opened with. */
typedef enum FloppyMediumKind {
   FLOPPY_KIND_DEVICE = 0,
   FLOPPY_KIND_IMAGE = 1,
} FloppyMediumKind;

typedef struct FloppyController FloppyController;
typedef struct FloppyDrive FloppyDrive;

/* Completion of an operation or primitive: done(last, doneData). */
typedef void (*FloppyDoneFn)(int32_t last, void *doneData);

/* One medium kind; every operation works on the controller's current drive. */
typedef struct FloppyBackEnd {
   void (*read)(FloppyController *controller, FloppyDoneFn done, void *doneData);
   void (*write)(FloppyController *controller, FloppyDoneFn done, void *doneData);
   void (*senseStatus)(FloppyController *controller);
   void (*format)(FloppyController *controller, FloppyDoneFn done, void *doneData);
   void (*passThrough)(FloppyController *controller, FloppyDoneFn done, void *doneData);
   void (*disconnect)(FloppyController *controller);
   void (*diskChange)(FloppyController *controller, FloppyDoneFn done, void *doneData);
} FloppyBackEnd;

/* A row of the requester's command table. */
typedef struct FloppyCommand {
   uint8_t opcode;          /* bit 7: multi-track */
   uint8_t commandLength;
   uint8_t resultLength;    /* raw pass-through writes it back */
   uint8_t flag;            /* 1: no data phase */
} FloppyCommand;

struct FloppyDrive {
   void *owner;                       /* the requester's device object */
   const FloppyBackEnd *backEnd;
   uint32_t number;                   /* 0..3 */
   AIOMgrHandle *handle;              /* the open medium, or NULL */
   IOVector request;                  /* the transfer in progress */
   struct iovec requestEntry;
   uint8_t *bounce;                   /* 512-aligned copy of an unaligned transfer */
   uint8_t *callerBuffer;
   uint32_t callerLength;
   int32_t last;
   int32_t detail;                    /* errno or file-layer result behind a -1, else -1 */
   uint8_t enabled, connected, readOnly, busy, cancel;
   int32_t generation;
   char type[FLOPPY_TYPE_SIZE];       /* "file" or "device" */
   char path[FLOPPY_PATH_SIZE];
   uint32_t sectorsPerTrack, sector, heads, head, cylinders, cylinder;
   uint64_t size;                     /* bytes */
   uint32_t change;                   /* FLOPPY_CHANGE_* */
   uint32_t position;                 /* byte offset of the next transfer */
   uint8_t cache;                     /* track cache switch */
   int32_t cacheStart, cacheEnd;      /* -1 when empty */
   uint8_t *cacheBuffer;              /* FLOPPY_BUFFER_SIZE, allocated while the cache is on */

   /* The library's own bookkeeping of the operation in progress. */
   FloppyController *controller;      /* the state this drive belongs to */
   AIOMgrError lastCode;              /* the I/O manager's code behind `last` */
   FloppyDoneFn transferDone;
   void *transferDoneData;
   FloppyDoneFn opDone;
   void *opDoneData;
   uint8_t transferWrite;
   uint8_t *scratch;                  /* verify reads */
};

struct FloppyController {
   uint8_t data[FLOPPY_BUFFER_SIZE] __attribute__((aligned(FLOPPY_SECTOR_SIZE)));
   FloppyDrive drives[FLOPPY_MAX_DRIVES];
   FloppyDrive *current;
   uint32_t status;                   /* FLOPPY_STATUS_* */
   uint32_t rawDrive;
   uint32_t rawFlags;
   uint32_t transferMode;             /* FLOPPY_MODE_* */
   uint32_t transferLength;
   FloppyCommand *command;
   uint8_t commandBytes[FLOPPY_COMMAND_SIZE];
   uint8_t result[FLOPPY_RESULT_SIZE];
};

/* The text of a result code ("bytes transferred" for 0 and above). */
const char *FloppyLib_ResultText(int32_t result);

/*
 * Fixes the I/O back-end names once per process: "Simple" for both with
 * `useSimple`, else "floppy.aiomgr" (default "Generic") for host drives and
 * "floppy.image.aiomgr" (default "RukSimple") for images.
 */
void FloppyLib_Init(bool useSimple);

/* A zeroed, 512-aligned controller state with drives numbered 0..3; FloppyLib_DestroyController frees it. */
FloppyController *FloppyLib_CreateController(void);
/* Frees the state; every drive must be closed and idle. */
void FloppyLib_DestroyController(FloppyController *controller);

/* Operations on the current drive, through its back end. */
int32_t FloppyLib_Read(FloppyController *controller, FloppyDoneFn done, void *doneData);
int32_t FloppyLib_Write(FloppyController *controller, FloppyDoneFn done, void *doneData);
int32_t FloppyLib_Format(FloppyController *controller, FloppyDoneFn done, void *doneData);
int32_t FloppyLib_PassThrough(FloppyController *controller, FloppyDoneFn done, void *doneData);
int32_t FloppyLib_DiskChange(FloppyController *controller, FloppyDoneFn done, void *doneData);
int32_t FloppyLib_SenseDriveStatus(FloppyController *controller);
int32_t FloppyLib_Disconnect(FloppyController *controller);

/*
 * Primitives shared by the back ends; each requires the drive to be busy
 * and answers the drive's `last`.
 *
 * Open: access 1 read, 2 write, 3 both (plus the I/O manager's flags);
 * action 0 an existing file, 3 a new one; `kind` picks the back-end name.
 */
int32_t FloppyLib_Open(FloppyDrive *drive, int access, int action, FloppyMediumKind kind);
void FloppyLib_Close(FloppyDrive *drive);
/*
 * Moves `length` bytes between `buffer` and the medium at the drive's
 * position, which advances on success; `last` becomes `length`.  Reads
 * from an image past its end give zeros.
 */
int32_t FloppyLib_Transfer(FloppyDrive *drive, bool write, void *buffer, uint32_t length,
                           FloppyDoneFn done, void *doneData);
/* A control request on the handle; `privileged` runs it as root where the program may. */
int32_t FloppyLib_Ioctl(FloppyDrive *drive, unsigned long request, void *argument,
                        bool privileged, FloppyDoneFn done, void *doneData);
int32_t FloppyLib_Sync(FloppyDrive *drive);
/* False without an open medium. */
bool FloppyLib_GetSize(FloppyDrive *drive, uint64_t *size);

/* Result bytes of a data command that reached its end after `sectors` sectors. */
void FloppyLib_SuccessResult(FloppyController *controller, uint32_t sectors);
/* Result bytes of a failed command: ST1 one of FLOPPY_ST1_*. */
void FloppyLib_ErrorResult(FloppyController *controller, uint8_t st1);
