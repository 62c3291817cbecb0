/*
 * ipc.h --
 *
 *    The legacy IPC layer: the per-process IPC state (common-state slot 1),
 *    the pool of 64 IPCThread records, the connections behind the peers and
 *    the framing of their messages, and the negotiation of protocol and
 *    interface versions.  An IPCThread is one end of a conversation: the
 *    process's own end, or one connected peer.  It is not an OS thread.
 *
 *    Invariants:
 *      - everything runs on the thread that runs the poll loop; no locks;
 *      - a thread is valid when it lies on a slot of the pool and is in use;
 *      - the own thread is declared first, has no connection and never
 *        negotiates; peers fill the peer slots from 0 without holes;
 *      - a freed pool slot keeps its generation and raises it by one, so a
 *        holder of a thread pointer can tell that the slot was reused;
 *      - every variable registered with IPCFramePush is cleared when the
 *        thread it holds is freed.
 *
 *    Wire header (24 bytes, little-endian, payload follows):
 *      u32 magic 0x12911776 | u32 length (<= 1,048,576) | u32 seq |
 *      u16 type (bit 15: reply) | u16 pri | u64 ts (0 from senders).
 *    A peer that sends anything else loses its connection; it never stops
 *    this process.
 *
 *    The typed calls that travel in messages are in dazavo.h.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef struct IPCThread IPCThread;
typedef struct IPCConnection IPCConnection;
typedef struct IPCFreeList IPCFreeList;
typedef struct IPCMessage IPCMessage;

#define IPC_MAX_THREADS 64
#define IPC_MAX_PEERS 63
#define IPC_MAX_FRAMES 512
#define IPC_MAX_PAYLOAD 1048576u
#define IPC_HEADER_SIZE 24u
#define IPC_MAGIC 0x12911776u
#define IPC_FREE_MAGIC 0xed6ee889u
#define IPC_SIZE_CLASSES 7
#define IPC_REPLY_BIT 0x8000u

/* Connection kinds. */
enum {
   IPC_CONN_SOCKET = 999,
   IPC_CONN_NAMED = 1000,       /* in-process channel: Windows only */
   IPC_CONN_SSL_SERVER = 1001,
   IPC_CONN_SSL_CLIENT = 1002,
};

/* Thread-class (module) bits and role bits the processes declare. */
enum {
   IPC_MODULE_RUK = 1,
   IPC_MODULE_UI = 2,
   IPC_MODULE_CONSOLE = 4,
   IPC_MODULE_DUZ = 8,
   IPC_MODULE_AIO = 16,
   IPC_MODULE_SERVERD = 32,
   IPC_MODULE_DUZ_CLIENT = 128,
};
enum {
   IPC_ROLE_RUK = 0x10000,
   IPC_ROLE_CONSOLE = 0x20000,
   IPC_ROLE_DUZ = 0x100000,
   IPC_ROLE_QUILLAN = 0x400000,
   IPC_ROLE_SERVERD = 0x800000,
};

typedef struct IPCInitInitParams {
   IPCFreeList *freeList;        /* shared list, or NULL to own one */
   bool mustSpecifyDestination;
} IPCInitInitParams;

typedef struct IPCInitParams {
   const char *name;             /* not copied by IPC_InitParams */
   uint32_t module;
   uint32_t roleSet;
   uint8_t negotiate;
} IPCInitParams;

typedef void (*IPCVanishCallback)(IPCThread *thread, void *data, bool unexpected);
typedef void (*IPCDisposeCallback)(IPCThread *thread, void *data);

/* Set-up and teardown. */
void IPC_InitInitParams(IPCInitInitParams *params, IPCFreeList *freeList,
                        bool mustSpecifyDestination);
bool IPC_Init(const IPCInitInitParams *params);
bool IPC_IsInitialized(void);
void IPC_InitParams(IPCInitParams *decl, const char *name, uint32_t module,
                    uint32_t roleSet, uint8_t negotiate);
IPCThread *IPC_DeclareThread(const IPCInitParams *decl, IPCConnection *connection);
bool IPC_RemoteInit(const IPCInitParams *decl);
void IPC_AttachInherited(const IPCInitParams *own, const IPCInitParams *second,
                         int fd1, int fd2, IPCThread **thread1, IPCThread **thread2);
void IPC_Exit(void);
void IPC_Destroy(void);
void IPC_DestroyFreeList(void);
void IPC_Cleanup(void);
bool IPC_Reset(void);
/* The state's free list, to share with another state through the init
 * parameters. */
IPCFreeList *IPC_GetFreeList(void);

/* Threads. */
bool IPCThreadCheck(const IPCThread *thread);
void IPC_Disconnect(IPCThread *thread);
void IPC_ThreadFarewell(IPCThread *thread);
void IPC_DisconnectOthers(IPCThread *keep);
void IPC_SetVanishCallback(IPCThread *thread, IPCVanishCallback fn, void *data);
void IPC_GetVanishCallback(IPCThread *thread, IPCVanishCallback *fn, void **data);
void IPC_SetDisposeCallback(IPCThread *thread, IPCDisposeCallback fn, void *data);
void IPC_GetDisposeCallback(IPCThread *thread, IPCDisposeCallback *fn, void **data);
void IPC_SetThreadCapabilities(IPCThread *thread, uint32_t bits);
uint32_t IPC_GetThreadCapabilities(IPCThread *thread);
uint32_t IPC_GetCallerCapabilities(void);
void IPC_SetThreadTimeout(IPCThread *thread, int64_t microseconds);
int64_t IPC_GetTimeout(void);
void IPC_SyncMyID(IPCThread *thread);
void IPC_SyncThreadIDs(IPCThread *thread);

/* Lookups and accessors. */
IPCThread *IPC_GetMyThread(void);
IPCThread *IPC_FindThreadByID(int32_t id);
/* The first thread whose module holds every bit; NULL without IPC state. */
IPCThread *IPC_FindThreadByClass(uint32_t bits);
IPCThread *IPC_GetPeerThread(int index);
int IPC_CountThreadsWithRole(uint32_t bits);
const char *IPC_GetCurrentThreadName(void);
uint32_t IPC_GetCurrentModule(void);
int32_t IPC_GetCurrentThreadID(void);
uint32_t IPC_GetCurrentRoleSet(void);
IPCThread *IPC_CallerThread(void);
int32_t IPC_CallerID(void);
uint32_t IPC_GetCallerModule(void);
const char *IPC_GetThreadName(IPCThread *thread);
int32_t IPC_GetThreadID(IPCThread *thread);
const char *IPC_GetThreadUsername(IPCThread *thread);
void *IPC_GetThreadToken(IPCThread *thread);
const char *IPC_GetThreadIDUsername(int32_t id);
int IPC_GetThreadInterfaceVersion(IPCThread *thread, int *minor);
int64_t IPC_GetConnectionStamp(IPCThread *thread);
int64_t IPC_GetLastReceiveTime(IPCThread *thread);
void IPC_GetThreadParams(IPCThread *thread, IPCInitParams *decl);

/* Frames: a caller's variable that holds a thread, cleared if it is freed. */
void IPCFramePush(IPCThread **variable);
void IPCFramePop(IPCThread **variable);
int IPCThreadCallBegin(IPCThread *thread);
int IPCThreadCallEnd(IPCThread *thread);
void *IPCNamedObjectNew(size_t size, const char *name);
void IPCNamedObjectFree(void *object);

/* Connections and framing. */
void IPC_SetYieldAfterWrite(IPCThread *thread, bool flag);
void IPC_SetWriteBufferLimits(int packets, int bytes);
void IPC_GetWriteQueueSize(IPCThread *thread, int *packets, int *bytes);
void IPC_HoldReads(bool hold);
int IPC_ThreadStartPolling(IPCThread *thread);
int IPC_GetThreadFd(IPCThread *thread);
IPCConnection *IPCConnection_New(int kind, int fd, bool noNegotiation);
/*
 * As IPCConnection_New, for a stream whose far end is the host `peerName`: a
 * client handshake (IPC_CONN_SSL_CLIENT) checks the server's certificate
 * against that name.  IPCConnection_New checks it against "localhost".
 *
 * On Windows, kind IPC_CONN_NAMED joins two IPC threads of this process
 * without a descriptor (`fd` is -1): the first call with a `peerName` makes
 * the channel, the second with the same name returns its other end.
 * Messages sent before the second end exists wait for it.
 */
IPCConnection *IPCConnection_NewToPeer(int kind, int fd, bool noNegotiation,
                                       const char *peerName);
/* Closes and frees a connection that no thread took (a refused declaration). */
void IPCConnection_Free(IPCConnection *conn);

/* Version negotiation. */
#define IPC_PROTOCOL_MAJOR 2
#define IPC_PROTOCOL_MINOR 1
#define IPC_VERSION_STRING "Tamric IPC Version 11.4 BETAbuild-23869"
/* Handlers of messages 1, 2 and 3 (registered by IPC_RegisterCoreHandlers). */
int32_t IPC_InitialMessage(int32_t *minor);
bool IPC_QueryInterface(const char *name, int32_t triedMajor, int32_t triedMinor,
                        int32_t *major, int32_t *minor, int32_t *third);
void IPC_Farewell(void);
/* Registers the core handlers (1, 2, 3, 201, 202, 203) with thread class 0. */
void IPC_RegisterCoreHandlers(void);
bool IPC_CheckInitial(IPCThread *thread);
bool IPC_VersionNegotiateThread(IPCThread *thread, const char *name, int *major, int *minor);
int IPCCompareVersions(int major1, int minor1, int major2, int minor2);
