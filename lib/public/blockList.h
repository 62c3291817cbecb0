/*
 * blockList.h --
 *
 *    The block-list client: where on which storage units (LUNs) the bytes
 *    of a named virtual disk or file lie.  A caller opens a client for a
 *    protocol and a server, asks it for the map of a name, opens the map's
 *    LUNs through callbacks of its own, turns byte offsets into (LUN,
 *    offset, contiguous length) and keeps the map's lease alive.
 *
 *    Maps come from a mapper back end: "slave" runs the map program and
 *    reads its output, "file" reads the same text from a map file.  The
 *    map text is
 *
 *       Mapping for file NAME (SIZE bytes in Size):
 *       [DISKOFFSET:LENGTH] --> [DEVICE/LUN:(FIRST --> LAST)]
 *       ...                     (ascending, gapless, ending at SIZE)
 *       NUM_PROPERTIES: N
 *       PROPERTY: NAME --- VALUE
 *       ...
 *
 *    Lines before the "Mapping for file" line of the name asked for are
 *    skipped.  A map is checked whole before it is handed out: its extents
 *    start at 0, follow each other without gap or overlap and end at the
 *    size, so that BlockList_MapOffset always finds one extent.
 *
 *    The map program is found through the setting "blockList.mapProgram",
 *    an absolute path; it is never looked up on PATH, and its arguments
 *    reach it as they are, without a shell.
 *
 *    The protocol table and the back ends' kept server name and map file
 *    path are process-wide and unlocked: the client is used from one
 *    thread.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum BlockListError {
   BLOCKLIST_SUCCESS = 0,
   BLOCKLIST_ERROR = 1,
   BLOCKLIST_CONNECT_FAILED = 2,
   BLOCKLIST_VERSION_MISMATCH = 3,
   BLOCKLIST_NO_SUCH_NAME = 4,
   BLOCKLIST_LOCKED = 5,
   BLOCKLIST_TIMEOUT = 6,
   BLOCKLIST_INVALID_HANDLE = 7,
   BLOCKLIST_INVALID_REQUEST = 8,
   BLOCKLIST_LEASE_EXPIRED = 9,
   BLOCKLIST_INVALID_REPLY = 10,
   BLOCKLIST_INCOMPLETE_MAP = 11,
   BLOCKLIST_NO_MEMORY = 12,
   BLOCKLIST_INVALID_MAP_TYPE = 13,
   BLOCKLIST_RPC_FAILURE = 14,
   BLOCKLIST_RENEW_FAILED = 15,
   BLOCKLIST_IO_NOT_ENDED = 16,
   BLOCKLIST_IO_STARTED = 17,
   BLOCKLIST_LUN_OPEN_FAILED = 18,
   BLOCKLIST_LUN_CLOSE_FAILED = 19,
   BLOCKLIST_BEYOND_END = 20,
   BLOCKLIST_NOT_KERNEL_FILE = 21,
   BLOCKLIST_BAD_COW_HIERARCHY = 22,
   BLOCKLIST_NOT_INITIALIZED = 23,
   BLOCKLIST_INVALID_ARGUMENT = 24,
   BLOCKLIST_ALREADY_INITIALIZED = 25,
   BLOCKLIST_INVALID_SCSI_ID = 26,
   BLOCKLIST_ERROR_MAX = 26,
} BlockListError;

/* EndIO's answer outside states 1 and 3. */
#define BLOCKLIST_BAD_STATE (-1)

typedef enum BlockListProtocol {
   BLOCKLIST_PROTOCOL_DEFAULT = 0,
   BLOCKLIST_PROTOCOL_FILE = 1,
   BLOCKLIST_PROTOCOL_ONC = 2,
   BLOCKLIST_PROTOCOL_SERVICE = 3,
   BLOCKLIST_PROTOCOL_SLAVE = 4,
   BLOCKLIST_PROTOCOL_DUNMORE = 5,
   BLOCKLIST_PROTOCOL_COUNT = 6,
} BlockListProtocol;

typedef enum BlockListMapType {
   BLOCKLIST_MAP_FILE = 1,
   BLOCKLIST_MAP_VIRTUAL_DISK = 2,
} BlockListMapType;

typedef enum BlockListMapState {
   BLOCKLIST_STATE_MAPPED = 0,
   BLOCKLIST_STATE_IO_STARTED = 1,
   BLOCKLIST_STATE_IO_ENDED = 2,
   BLOCKLIST_STATE_CLOSED = 3,
} BlockListMapState;

/* The one LUN type there is. */
#define BLOCKLIST_LUN_TYPE 1
/* A device of this name stands for zeros. */
#define BLOCKLIST_ZERO_DEVICE "<ZERO>"
#define BLOCKLIST_MAX_LUN_NAME 121
#define BLOCKLIST_MAX_DEVICE_NAME 107
#define BLOCKLIST_MAX_LINE 2047

typedef struct BlockListExtent {
   uint64_t diskOffset;
   uint64_t lunOffset;
   uint64_t length;
   struct BlockListExtent *next;
} BlockListExtent;

typedef struct BlockListLun {
   char name[BLOCKLIST_MAX_LUN_NAME + 1];
   int type;
   BlockListExtent *extents;
   struct BlockListLun *next;
} BlockListLun;

typedef struct BlockListProperty {
   char *name;
   char *value;
   struct BlockListProperty *next;
} BlockListProperty;

typedef struct BlockListMapRequest {
   BlockListMapType type;
   const char *name;
} BlockListMapRequest;

typedef struct BlockListMapResult {
   int status;
   BlockListProperty *properties;
   void *backendPrivate;
   uint32_t reserved;
   uint64_t size;
   uint32_t blockSize;
   BlockListLun *luns;
} BlockListMapResult;

typedef struct BlockListProtocolOps {
   int (*open)(const char *protocolName, const char *server, const char *option1,
               const char *option2, void **priv);
   void (*close)(void *priv);
   void (*printError)(int code);
   int (*map)(void *priv, const BlockListMapRequest *request, BlockListMapResult *result);
   int (*unmap)(void *priv, BlockListMapResult *result);
   int (*renew)(void *priv, BlockListMapResult *result);
} BlockListProtocolOps;

typedef struct BlockListMap BlockListMap;
typedef struct BlockListClient BlockListClient;

typedef int (*BlockListOpenLunFn)(BlockListMap *map, int type, const char *name, void **lunHandle);
typedef int (*BlockListCloseLunFn)(BlockListMap *map, int type, const char *name, void *lunHandle,
                                   int reason);

int BlockList_RegisterProtocol(BlockListProtocol identifier, const BlockListProtocolOps *ops);
int BlockList_Open(BlockListProtocol protocol, const char *server, const char *option1,
                   const char *option2, BlockListClient **client);
void BlockList_Close(BlockListClient *client);

int BlockList_GetMap(BlockListClient *client, const char *name, int mapType, void *userData,
                     BlockListOpenLunFn openLun, BlockListCloseLunFn closeLun, BlockListMap **map);
int BlockList_FreeMap(BlockListClient *client, BlockListMap *map);
int BlockList_StartIO(BlockListMap *map);
int BlockList_EndIO(BlockListMap *map);
int BlockList_RenewLease(BlockListClient *client, BlockListMap *map);
int BlockList_MapOffset(BlockListMap *map, uint64_t offset, void **lunHandle, uint64_t *lunOffset,
                        uint64_t *length);

uint32_t BlockList_GetBlockSize(const BlockListMap *map);
uint64_t BlockList_GetSize(const BlockListMap *map);
void *BlockList_GetUserData(const BlockListMap *map);
BlockListMapState BlockList_GetState(const BlockListMap *map);
/* A new array of copies ending in an empty entry ("" ); free with
 * BlockList_FreeStrings. */
char **BlockList_GetPropertyNames(const BlockListMap *map);
/* A new copy of the first value whose name equals `name`, or NULL. */
char *BlockList_GetProperty(const BlockListMap *map, const char *name);
void BlockList_FreeStrings(char **strings);

/* The code's text; never freed.  Codes outside 0..26 answer a text of
 * their own rather than stopping: they can come from the map program. */
const char *BlockList_ErrorText(int code);
/* The short text of a failed map request's log line, or NULL. */
const char *BlockList_ShortErrorText(int code);

#ifdef __cplusplus
}
#endif
