/*
 * vmdbCnxInt.h --
 *
 *    The connection record shared by the connection files: the object and
 *    its processing (vmdbCnx.cpp), subscribing, publishing and transactions
 *    (vmdbCnxSub.cpp).  Everything here runs under the connection's lock.
 */
#pragma once

#include "sync.h"
#include "vmdbCnx.h"
#include "vmdbInt.h"
#include "vmdbMsg.h"
#include "vmdbPipe2.h"

/* A pending asynchronous transaction of a subscriber. */
typedef struct VmdbCnxAsync {
   struct VmdbCnxAsync *next;
   char root[VMDB_PATH_SIZE];
   void *ownerData;
   VmdbTuple *list;   // the commit's tuples (heap strings)
   VmdbTuple *base;   // the array they lie in, freed with them
} VmdbCnxAsync;

/*
 * What every attachment sees of a connection, in the database's memory: the
 * hold count, what the core asks of it, and the slot through which another
 * process hands the serving one a request (vmdbCnxForward.cpp).  Only the
 * serving process (ownerPid) may follow `local`.
 */
struct VmdbCnxShared {
   int32_t holds;            // atomic: the table's hold and every holder's
   int32_t ownerPid;
   VmdbU64 ownerStart;       // with ownerPid, names the serving process
   int32_t attachNo;
   uint8_t type;             // VmdbCnxType
   uint8_t inTable;
   uint8_t destroyPending;   // the serving half is gone: the requester frees this
   int32_t peerMajor;        // copies of the serving half's, for the core
   int32_t peerMinor;
   MemOffset user;           // string, or 0
   MemOffset waiter;         // the serving attachment's wait-queue waiter
   VmdbU64 local;            // VmdbCnx * in the serving process
   char nodePath[VMDB_PATH_SIZE];
   VmdbU64 queue;            // atomic: 0 free, else the holder's process identity
                             // (sync.h) with its request as the tag
   SyncWaitQ replyQueue;     // woken when a forwarded request has run
   int32_t requestOp;        // 0 none
   uint32_t requestState;    // atomic: VMDB_CNX_FWD_*
   MemOffset requestArgs;    // a forwarded request's arguments (one block)
   int32_t requestResult;
};

struct VmdbCnx {
   int32_t handle;
   VmdbDb *db;
   VmdbCnxShared *sh;
   SyncRecMutex lock;
   char nodePath[VMDB_PATH_SIZE];
   char typePath[VMDB_PATH_SIZE];
   char prefix[VMDB_PATH_SIZE];
   char *user;
   VmdbCnxType type;
   VmdbPipe2 *adapter;
   VmdbPoll *poll;
   bool timer;
   /* Subscriber: mount points and the remote paths; publisher: published. */
   char **local;
   char **remote;
   uint32_t count;
   uint32_t capacity;
   VmdbCtx *ctx;
   int32_t stallTicks;
   int32_t peerMajor;
   int32_t peerMinor;
   VmdbCnxAsync *asyncHead;
   VmdbCnxAsync *asyncTail;
   bool inFlight;
   bool callbacksRunning;
   bool gotStatus;
   VmdbResult status;
   /* Publisher: schema paths declared under a published path since the
    * last change was sent, none a prefix of another (heap tree, or NULL for
    * none); under the database lock. */
   RbtStr *pendingSchema;
};

/* vmdbCnx.cpp */
/* The connection a value of the database's connection or mount table names
 * when this process serves it; NULL for one another process serves (its
 * record there is not memory of this process).  Under the database lock. */
VmdbCnx *VmdbCnxFromTable(VmdbDb *db, MemValue value);
/* The value a table keeps for a connection. */
MemValue VmdbCnxTableValue(VmdbCnx *cnx);
/* Runs request `op` (1 synchronous and 4 asynchronous commit, 2 shutdown,
 * 3 flush) under the connection's lock. */
VmdbResult VmdbCnxDoRequest(VmdbCnx *cnx, int op, const char *root, VmdbTuple *list);
/* Frees the serving half; the shared record too unless `keepShared`. */
void VmdbCnxDestroy(VmdbCnx *cnx, bool keepShared);
void VmdbCnxLock(VmdbCnx *cnx);
void VmdbCnxUnlock(VmdbCnx *cnx);
uint32_t VmdbCnxTimeoutMs(void);
VmdbResult VmdbCnxProcess(VmdbCnx *cnx);
void VmdbCnxClose(VmdbCnx *cnx, VmdbResult code);
VmdbResult VmdbCnxSendAsync(VmdbCnx *cnx);
bool VmdbCnxWriteArmed(VmdbCnx *cnx);
VmdbResult VmdbCnxRecvSection(VmdbCnx *cnx, uint32_t accepted, uint32_t *kind);
VmdbResult VmdbCnxWaitAndRecv(VmdbCnx *cnx, uint32_t accepted, uint32_t untilKind);
void VmdbCnxRunCallbacks(VmdbCnx *cnx);
void VmdbCnxCallback(uintptr_t data, uintptr_t regData, VmdbTuple *changes);

/* vmdbCnxForward.cpp: the shared record and requests from any attachment. */
#define VMDB_CNX_FWD_NONE 0
#define VMDB_CNX_FWD_POSTED 1     // arguments stored, the server woken
#define VMDB_CNX_FWD_RUNNING 2    // the server has taken them
#define VMDB_CNX_FWD_DONE 3       // result stored, the requester being woken
#define VMDB_CNX_FWD_RELEASED 4   // the server is done with the record
VmdbCnxShared *VmdbCnxShared_Alloc(VmdbDb *db, VmdbCnx *cnx);
void VmdbCnxShared_Free(VmdbDb *db, VmdbCnxShared *sh);
/* Registers the serving attachment's waiter for forwarded requests. */
VmdbResult VmdbCnxShared_RegisterServer(VmdbCnx *cnx);
void VmdbCnxShared_UnregisterServer(VmdbCnx *cnx);
/* Mirrors what the core reads (peer version, user) into the shared record. */
void VmdbCnxShared_Update(VmdbCnx *cnx);
/* One request, from whatever attachment `db` is: run here when this process
 * serves the connection, else handed to the serving process. */
VmdbResult VmdbCnxRequest(VmdbDb *db, VmdbCnxShared *sh, int op, const char *root,
                          VmdbTuple *list);
/* Frees a list of tuples with strings of their own, lying in one array. */
void VmdbCnxFreeHeapList(VmdbTuple *list);

/* vmdbCnxSub.cpp */
extern const VmdbMsgHandlers vmdbCnxHandlers;
VmdbResult VmdbCnxApplyMountState(VmdbCnx *cnx);
VmdbResult VmdbCnxUpdateMountStateVal(VmdbCnx *cnx);
void VmdbCnxRemovePaths(VmdbCnx *cnx, char **paths, uint32_t count, bool unset);
VmdbResult VmdbCnxSendTuples(VmdbCnx *cnx, const char *root, VmdbTuple *list);
VmdbResult VmdbCnxWriteOldestAsync(VmdbCnx *cnx);
VmdbResult VmdbCnxCommitSync(VmdbCnx *cnx, const char *root, VmdbTuple *list);
VmdbResult VmdbCnxCommitAsync(VmdbCnx *cnx, const char *root, VmdbTuple *list);
void VmdbCnxFreeAsync(VmdbCnxAsync *a);
/* The local mount path of a remote path (toRemote false) or the reverse. */
const char *VmdbCnxMapPath(VmdbCnx *cnx, const char *path, bool toRemote);
/* Drops the pending schema paths (destruction; takes the database lock). */
void VmdbCnxFreePendingSchema(VmdbCnx *cnx);
void VmdbCnxSchemaDeclared(VmdbDb *db, const char *schemaPath);
