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

struct VmdbCnx {
   int32_t handle;
   int32_t attachNo;
   VmdbDb *db;
   SyncRecMutex lock;
   char nodePath[VMDB_PATH_SIZE];
   char typePath[VMDB_PATH_SIZE];
   char prefix[VMDB_PATH_SIZE];
   char *user;
   bool inTable;
   VmdbCnxType type;
   SyncMutex requestQueue;
   int32_t requestOp;
   int32_t holds;   // atomic
   bool destroyPending;
   pid_t ownerPid;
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
uint32_t VmdbCnxTimeoutMs(void);
VmdbResult VmdbCnxProcess(VmdbCnx *cnx);
void VmdbCnxClose(VmdbCnx *cnx, VmdbResult code);
VmdbResult VmdbCnxSendAsync(VmdbCnx *cnx);
bool VmdbCnxWriteArmed(VmdbCnx *cnx);
VmdbResult VmdbCnxRecvSection(VmdbCnx *cnx, uint32_t accepted, uint32_t *kind);
VmdbResult VmdbCnxWaitAndRecv(VmdbCnx *cnx, uint32_t accepted, uint32_t untilKind);
void VmdbCnxRunCallbacks(VmdbCnx *cnx);
void VmdbCnxCallback(uintptr_t data, uintptr_t regData, VmdbTuple *changes);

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
