/*
 * nbdClient.h --
 *
 *    The network block device client that "nbd" extents read and write
 *    through.  This build speaks no network block device protocol: every
 *    operation of the built-in client answers NBD_ERR_NOT_IMPLEMENTED and
 *    stores nothing, so opening a disk by a network block device name fails
 *    with a clear error.  A client that connects plugs in its operations
 *    with NbdClient_SetOps (tests put a stand-in serving a file there).
 *
 *    A code of NBD_ERR_DISKLIB means the client failed inside the disk
 *    library and stored the library's own error in its DiskLibError
 *    out-argument; any other code is the client's own.
 */
#pragma once

#include <stdint.h>
#include <sys/uio.h>

#include "diskLib.h"

typedef enum NbdError {
   NBD_ERR_SUCCESS = 0,
   NBD_ERR_GENERIC = 1,
   NBD_ERR_INVALID_INPUT = 2,
   NBD_ERR_INSUFFICIENT_RESOURCES = 3,
   NBD_ERR_SYSTEM_CALL = 4,
   NBD_ERR_MALFORMED_NAME = 5,
   NBD_ERR_HANDSHAKE = 6,
   NBD_ERR_SOCKET_CREATION = 7,
   NBD_ERR_HOSTNAME_LOOKUP = 8,
   NBD_ERR_NETWORK_CONNECT = 9,
   NBD_ERR_SOCKET_IO = 10,
   NBD_ERR_DEVICE_SERVER = 11,
   NBD_ERR_LOST_CONNECTION = 12,
   NBD_ERR_HASHFILE_VOLUME = 13,
   NBD_ERR_HASHFILE_CREATION = 14,
   NBD_ERR_HASHFILE_INIT = 15,
   NBD_ERR_HASHFILE_IO = 16,
   NBD_ERR_WRITE_FAILED = 17,
   NBD_ERR_NOT_IMPLEMENTED = 18,
   NBD_ERR_DISKLIB = 19,
   NBD_ERR_MAX = 19,
} NbdError;

/*
 * What opening reports about the disk.  The two capacities are signed
 * sector counts, widened with their sign where they are used: the first
 * for the extent's information, the second for its legacy disk values.
 */
typedef struct NbdDiskInfo {
   uint64_t byteSize;
   int32_t capacity;
   int32_t legacyCapacity;
   uint32_t cylinders;
   uint32_t heads;
   uint32_t sectors;
} NbdDiskInfo;

typedef struct NbdConnection NbdConnection;

/* The operations of a client, in this order. */
typedef struct NbdClientOps {
   NbdError (*open)(const char *name, int reserved, uint32_t openFlags,
                    NbdConnection **connection, NbdDiskInfo *diskInfo, DiskLibError *diskLibError);
   NbdError (*close)(NbdConnection *connection, DiskLibError *diskLibError);
   NbdError (*read)(NbdConnection *connection, uint64_t startSector, struct iovec *entries,
                    uint32_t numEntries, DiskLibError *diskLibError);
   NbdError (*write)(NbdConnection *connection, uint64_t startSector, struct iovec *entries,
                     uint32_t numEntries, DiskLibError *diskLibError);
} NbdClientOps;

/* Installs `ops` (NULL: the built-in client) and returns the table it replaced. */
const NbdClientOps *NbdClient_SetOps(const NbdClientOps *ops);

NbdError NbdClient_Open(const char *name, int reserved, uint32_t openFlags,
                        NbdConnection **connection, NbdDiskInfo *diskInfo,
                        DiskLibError *diskLibError);
NbdError NbdClient_Close(NbdConnection *connection, DiskLibError *diskLibError);
NbdError NbdClient_Read(NbdConnection *connection, uint64_t startSector, struct iovec *entries,
                        uint32_t numEntries, DiskLibError *diskLibError);
NbdError NbdClient_Write(NbdConnection *connection, uint64_t startSector, struct iovec *entries,
                         uint32_t numEntries, DiskLibError *diskLibError);

/* The code's text in message-identifier form ("msg.nbd." and its name); never freed. */
const char *NbdClient_ErrorText(int code);
