/*
 * ipcInt.h --
 *
 *    Records of the IPC layer shared by its files: the state, the thread
 *    pool, connections, message buffers, the VM transfer state and the
 *    interface versions.  Nothing outside lib/ipc (and its tests) sees them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dazavo.h"
#include "ipc.h"
#include "ssl.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the wire header is laid out in host order");

/* I/O results of a connection's read and write operations. */
enum {
   IPC_IO_QUEUE_EMPTY = -3,
   IPC_IO_WOULD_BLOCK = -2,
   IPC_IO_ERROR = -1,
   IPC_IO_EOF = 0,
   IPC_IO_MESSAGE = 1,   /* read: a complete message came out */
};

typedef struct IPCMessageHeader {
   uint32_t magic;
   uint32_t length;
   uint32_t seq;
   uint16_t type;
   uint16_t pri;
   uint64_t ts;
} IPCMessageHeader;
static_assert(sizeof(IPCMessageHeader) == IPC_HEADER_SIZE, "wire header is 24 bytes");

struct IPCMessage {
   IPCMessage *next;
   IPCThread *thread;
   int sizeClass;
   uint32_t capacity;      /* payload bytes */
   uint32_t transferred;   /* header and payload bytes moved so far */
   IPCMessageHeader hdr;
   uint8_t payload[];      /* follows the header without a gap */
};

struct IPCFreeList {
   IPCMessage *head[IPC_SIZE_CLASSES];
};

typedef struct IPCSocketPart IPCSocketPart;

typedef struct IPCConnOps {
   void (*kindTag)(void);
   void (*reserved)(void);
   int (*getFd)(IPCConnection *conn);
   int (*read)(IPCThread *thread, IPCMessage **out);
   int (*write)(IPCThread *thread);
   void (*close)(IPCConnection *conn);
   void (*free)(IPCConnection *conn);
   int kind;
} IPCConnOps;

struct IPCSocketPart {
   IPCThread *thread;
   const IPCConnOps *ops;
   SSLSock ssl;            /* owns fd; NULL after close */
   int fd;                 /* -1 after close */
   bool encrypted;         /* a handshake was asked for (kinds 1001, 1002) */
};

typedef struct IPCNamedPart IPCNamedPart;

struct IPCConnection {
   const IPCConnOps *ops;
   IPCSocketPart *sock;     /* kind IPC_CONN_NAMED too: no descriptor (-1), no SSL */
   IPCNamedPart *named;     /* kind IPC_CONN_NAMED only (Windows) */
   char *userName;
   void *token;
   int64_t connectionStamp;
   int64_t lastReceive;
   bool noNegotiation;
};

typedef struct IPCInterfaceVersion {
   int major;
   int minor;
   const int16_t *out;
   int outLength;
   const int16_t *in;
   int inLength;
} IPCInterfaceVersion;

struct IPCThread {
   char *name;
   uint32_t module;
   uint32_t roleSet;
   int priority;
   int32_t id;
   int32_t logicalId;
   bool vanished;
   bool disposed;
   IPCConnection *connection;
   IPCMessage *inProgress;          /* stack, through next */
   IPCMessage *partialRead;
   IPCMessage *writeHead;
   IPCMessage *writeTail;
   bool writeArmed;
   int queuedPackets;
   int queuedBytes;
   IPCVanishCallback vanishCb;
   void *vanishData;
   IPCDisposeCallback disposeCb;
   void *disposeData;
   bool inUse;
   bool saidGoodbye;
   int queuedIncoming;
   uint32_t queuedIncomingBytes;    /* payload bytes of those messages */
   int callsInProgress;
   uint32_t capabilities;
   int64_t callTimeout;
   char *interfaceName;
   const IPCInterfaceVersion *iface;
   bool polling;
   bool negotiate;
   bool yieldAfterWrite;
   uint32_t generation;
};

typedef struct IPCState {
   bool initialized;
   IPCThread *myThread;
   uint32_t sequence;
   int threadCount;
   IPCThread pool[IPC_MAX_THREADS];
   bool ownsFreeList;
   IPCFreeList *freeList;
   IPCThread *peers[IPC_MAX_PEERS];
   IPCThread *callerThread;
   uint32_t callerCapabilities;
   int vanishedCount;
   int holdReads;
   IPCThread **frames[IPC_MAX_FRAMES];
   int frameCount;
   bool mustSpecifyDestination;
   int writeLimitPackets;
   int writeLimitBytes;
   uint32_t roleMask;
   int64_t timeout;
} IPCState;

typedef struct IPCFunctionEntry {
   const char *name;
   uint32_t roleSet;
   uint32_t threadClass;
   const char *signature;
   char *inSig;
   char *outSig;
   int outPtrCount;
   DAZavoHandler handler;
   DAZavoReturnHandler retHandler;
   DAZavoDoubleReturnHandler doubleHandler;
   DAZavoInt64ReturnHandler int64Handler;
   IPCThread *implicitDest;
   uint32_t implicitGeneration;
   int kind;
   bool destRequired;
} IPCFunctionEntry;

/*
 * A call of this process waiting for its reply, on the caller's stack.  A
 * reply is taken only when it comes from the thread the call went to and
 * carries the call's seq; anything else is dropped.
 */
typedef struct DAZavoWait {
   struct DAZavoWait *next;
   IPCThread *thread;
   uint32_t generation;
   uint32_t seq;
   IPCMessage *reply;                /* set once, by the first matching reply */
} DAZavoWait;

/*
 * What a peer may have queued before its interface is known (such
 * messages wait for the negotiation): more, and it is disconnected.
 */
#define DAZAVO_MAX_EARLY_MESSAGES 32
#define DAZAVO_MAX_EARLY_BYTES IPC_MAX_PAYLOAD

typedef struct DAZavoState {
   IPCFunctionEntry table[DAZAVO_MAX_MESSAGES];
   int safeCall;
   int depth;
   int dispatchLock;
   IPCMessage *queueHead;            /* requests only: replies go to their wait */
   IPCMessage *queueTail;
   DAZavoWait *waits;                /* innermost first */
   uint8_t allowedCount;
   IPCThread *const *allowed;
   bool callbackRegistered;
} DAZavoState;

/* Decoded values that need storage of their own while a handler runs. */
typedef struct DAZavoScratch {
   void *blocks[DAZAVO_MAX_ARGS];
   int count;
} DAZavoScratch;

/* ipcState.cpp */
IPCState *IPCGetState(void);          /* NULL when there is none */
IPCState *IPCState_(void);            /* must exist */
void IPCThreadVanish(IPCThread *thread);
void IPCThreadDispose(IPCThread *thread);
void IPCThreadFree(IPCThread *thread);
void IPCDefaultVanishCallback(IPCThread *thread, void *data, bool unexpected);
void IPCDefaultDisposeCallback(IPCThread *thread, void *data);
int IPCThreadPriority(const char *name);

/* ipcConnection.cpp */
int IPCMsgSizeClass(uint32_t bytes);
IPCMessage *IPCMsgAlloc(uint32_t bytes);
IPCMessage *IPCMsgGrow(IPCMessage *msg, uint32_t bytes, uint32_t used);
void IPCMsgFree(IPCMessage *msg);
bool IPCThreadSend(IPCMessage *msg);
void IPCThreadFlush(IPCThread *thread);
void IPCDumpInput(IPCThread *thread, IPCMessage *msg, uint32_t bytesRead);
void IPCReadLoop(IPCThread *thread);
IPCFreeList *IPCFreeListCreate(void);
void IPCFreeListDestroy(IPCFreeList *list);
void IPCConnectionFree(IPCConnection *conn);

#ifdef _WIN32
/* ipcNamedWin32.cpp: connections over the in-process channel. */
IPCConnection *IPCNamedConnectionNew(const char *name, bool noNegotiation);
int IPCNamedStartPolling(IPCThread *thread);
#endif

/* ipcSeams.cpp: the edges to the poll loop, the clock and the thread table. */
void IPCPollIterateBlocking(void);
int64_t IPCRealTimeUS(void);
int64_t IPCTimeOfDayUS(void);
[[noreturn]] void IPCExitThread(void);
void IPCHexDump(const char *prefix, const void *data, size_t length);
void IPCBacktrace(void);

/* dazavo.cpp */
DAZavoState *DAZavoGetState(void);
void DAZavoCreateState(void);
bool DAZavoTranslateIn(IPCThread *thread, int wire, int *local);
const char *DAZavoEntryName(int number);
/* Releases every queued message of the thread; the count released. */
int DAZavoDropQueued(IPCThread *thread);
/* Marshalling, also reached by the tests and the fuzz target. */
IPCMessage *DAZavoMarshalV(IPCMessage *msg, const char *sig, va_list *args);
bool DAZavoUnmarshalInputs(const char *sig, const uint8_t *payload, uint32_t length,
                           DAZavoArgs *args, DAZavoScratch *scratch);
void DAZavoScratchFree(DAZavoScratch *scratch);
bool DAZavoUnmarshalOutputs(const char *sig, const uint8_t *payload, uint32_t length,
                            void *const *outputs);
IPCMessage *DAZavoMarshalOutputs(IPCMessage *msg, const char *sig, void *const *outputs);

/* dazavoTable.cpp: whether the standard table declares the number. */
bool DAZavoIsDeclaredNumber(int number);

/* ipcVersion.cpp */
const IPCInterfaceVersion *IPCCurrentInterface(void);
const IPCInterfaceVersion *IPCInterfaceVersions(int *count);
