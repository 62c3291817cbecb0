/*
 * remoteDevice.h --
 *
 *    Remote devices: a CD-ROM drive, a CD-ROM image, a floppy drive or a
 *    floppy image of this machine, offered to a virtual machine that runs
 *    elsewhere.  The machine's device emulation sends each command over a
 *    socket; this side opens the local medium, executes the commands
 *    through the CD-ROM library (cdrom.h) or the floppy library
 *    (floppyLib.h) and sends the results back, until either side ends the
 *    session.  Everything runs on the poll loop; nothing takes a lock.
 *
 *    Wire format.  Every message, both ways, starts with a 20-byte
 *    little-endian header: magic 0xFEEDF00D, version 1 (u16), 0 (u16),
 *    type (u32), code (u32), payload length (u32).  Types: 0 open (this
 *    side, first; payload the device name with its zero byte), 1 close,
 *    2 error (code non-zero, no payload), 3 data (a request from the peer,
 *    its reply from this side).  Request and reply records:
 *      CD-ROM, 304 bytes and data: version (<= 1), a word echoed, the
 *        12-byte packet, sense key, ASC, ASCQ, pad, transfer count (u16),
 *        pad, direction (u32), 256 bytes of full sense, reply status (u32)
 *        at 288, elapsed microseconds (u64) at 292, data length (u32) at
 *        300, data at 304;
 *      floppy, 112 bytes and data: version, a word echoed, operation
 *        (u32) at 8, command flag at 12, last/detail/change at 16/20/24
 *        (reply), nine controller words at 28, command bytes at 64, result
 *        bytes at 80, command-table index (i32) at 96, elapsed
 *        microseconds at 100, data length at 108, data at 112.
 *
 *    Guarantees toward the peer, whose messages are outside input:
 *      - a payload is accepted only when its length is the record's plus
 *        the record's own data length, and data lengths are at most 64 KiB
 *        (CD-ROM) and 36,864 bytes (floppy); storage is reserved only for a
 *        payload within those bounds;
 *      - floppy requests name a command-table row 0 to 29 (only with the
 *        command flag; -1 without it), an operation 0 to 5, no disk-change
 *        query with the command flag, and no command for a drive that is
 *        not connected; the command-table row is copied per request;
 *      - a reply carries only data the command produced.
 *    A request that breaks these gets the error message
 *    REMOTEDEVICE_ERR_BAD_REQUEST and the session ends.
 *
 *    The media are opened through the I/O manager (aiomgr.h), which the
 *    caller has set up (the disk library's start-up does).
 *
 *    Ownership.  A handle lives from RemoteDevice_Open until its session
 *    has ended: the completion callback runs exactly once, after the local
 *    medium has been released, and the handle is freed when it returns.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* Device types of a configuration. */
typedef enum RemoteDeviceType {
   REMOTEDEVICE_CDROM = 0,               /* host CD-ROM drive */
   REMOTEDEVICE_CDROM_IMAGE = 1,         /* CD-ROM image file */
   REMOTEDEVICE_CDROM_RAW = 2,           /* host drive, generic pass-through */
   REMOTEDEVICE_CDROM_RAW_EXCLUSIVE = 3, /* the same, held exclusively */
   REMOTEDEVICE_FLOPPY = 4,
   REMOTEDEVICE_NUM_TYPES = 5,
} RemoteDeviceType;

typedef struct RemoteDeviceConfig {
   uint32_t type;          /* RemoteDeviceType */
   const char *path;       /* device node or image file */
   const char *fileType;   /* floppy only: "device" or "file" */
   uint32_t drive;         /* floppy only: 0 to 3 */
} RemoteDeviceConfig;

/* Transport kinds. */
enum {
   REMOTEDEVICE_TCP = 0,       /* host, port */
   REMOTEDEVICE_SERVICE = 1,   /* the machine's "remoteDevice" service via authentication */
   REMOTEDEVICE_FD = 2,        /* a connected descriptor, which the session takes over */
};

typedef struct RemoteDeviceTransport {
   uint32_t kind;
   const char *name;       /* device name sent to the peer */
   const char *host;       /* kinds 0 and 1 (NULL in kind 1: this machine) */
   uint32_t port;          /* kinds 0 and 1 (0 in kind 1: 902) */
   int fd;                 /* kind 2 */
   bool useSSL;            /* kind 2 */
   const char *user;       /* kind 1 */
   const char *password;   /* kind 1 */
   const char *cfgPath;    /* kind 1: the machine's configuration file */
} RemoteDeviceTransport;

/* Message types. */
enum {
   REMOTEDEVICE_MSG_OPEN = 0,
   REMOTEDEVICE_MSG_CLOSE = 1,
   REMOTEDEVICE_MSG_ERROR = 2,
   REMOTEDEVICE_MSG_DATA = 3,
};

/* Codes of the error messages this side sends. */
enum {
   REMOTEDEVICE_ERR_BAD_MAGIC = 3,
   REMOTEDEVICE_ERR_VERSION = 4,
   REMOTEDEVICE_ERR_NO_MEMORY = 7,
   REMOTEDEVICE_ERR_BAD_TYPE = 8,
   REMOTEDEVICE_ERR_BAD_REQUEST = 9,
};

/* How a session ended: the completion callback's status. */
typedef enum RemoteDeviceStatus {
   REMOTEDEVICE_CLOSED = 0,          /* this side closed it (code 0) */
   REMOTEDEVICE_PEER_CLOSED = 1,     /* the peer closed it (code 0) */
   REMOTEDEVICE_CONNECTION = 2,      /* no connection, or it failed (code: the error or 0) */
   REMOTEDEVICE_ERROR_SENT = 3,      /* this side sent an error (its code) */
   REMOTEDEVICE_ERROR_RECEIVED = 4,  /* the peer sent an error (its code) */
} RemoteDeviceStatus;

#define REMOTEDEVICE_MAGIC 0xFEEDF00Du
#define REMOTEDEVICE_VERSION 1
#define REMOTEDEVICE_HEADER_SIZE 20
#define REMOTEDEVICE_CDROM_RECORD 304
#define REMOTEDEVICE_FLOPPY_RECORD 112
#define REMOTEDEVICE_CDROM_MAX_DATA 65536
#define REMOTEDEVICE_FLOPPY_MAX_DATA 36864
#define REMOTEDEVICE_FLOPPY_COMMANDS 30

typedef struct RemoteDevice RemoteDevice;

typedef void (*RemoteDeviceDoneFn)(void *data, int status, int code);

/* The status's text ("closed by the peer", ...). */
const char *RemoteDevice_StatusText(int status);

/* Opens the local medium; NULL (with a log line) when it cannot be used. */
RemoteDevice *RemoteDevice_Open(const RemoteDeviceConfig *config);

/*
 * Starts the session and returns at once; `done` runs exactly once, when
 * the session has ended or could not be started.  `device` belongs to the
 * session from here on (and a kind-2 descriptor with it).
 */
void RemoteDevice_Connect(const RemoteDeviceTransport *transport, RemoteDevice *device,
                          RemoteDeviceDoneFn done, void *doneData);
