/*
 * vmhsInt.h --
 *
 *    The records of the host services: an instance, a managed machine, a
 *    managed project, the command registry and its entries.
 *
 *    Lifetime of an instance: the instance itself holds one reference and
 *    every running worker thread one more.  The removal callback on the
 *    poll loop tears everything down after VMHS_Exit and drops the
 *    instance's reference; whoever drops the last one frees the record, so
 *    a worker that is still leaving never touches freed memory.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "dictionary.h"
#include "sync.h"
#include "vmdbCmdMod.h"
#include "vmdbPoll.h"
#include "vmhs.h"

#define LGPFX "VMHS: "
#define VMHS_CLIENT_ROOT "/host2/#_client/"
#define VMHS_ERROR_SIZE 4096
#define VMHS_CMD_ERROR_SIZE 1024

typedef struct VMHSVM VMHSVM;
struct KeyLocatorState;

/* Where a managed machine's process stands. */
typedef enum VMHSVMAttachState {
   VMHS_VM_DETACHED = 0,     // no process: the subtree comes from the file
   VMHS_VM_LAUNCHING = 1,    // the launch function was asked to start one
   VMHS_VM_MOUNTING = 2,     // connected; the mount request is pending
   VMHS_VM_ATTACHED = 3,     // the process's subtrees are mounted
   VMHS_VM_UNMOUNTING = 4,   // the unmount request is pending
} VMHSVMAttachState;

/* Something that waits for a machine's launch: (record, succeeded, error
 * text, data). */
typedef void (*VMHSVMLaunchCbFn)(VMHSVM *vm, bool succeeded, const char *errText, void *data);
typedef struct VMHSVMLaunchCb {
   void *data;
   VMHSVMLaunchCbFn fn;
   struct VMHSVMLaunchCb *next;
} VMHSVMLaunchCb;
typedef struct VMHSProj VMHSProj;

/* A registered function of an instance's own context. */
typedef void (*VMHSCallbackFn)(VmdbCtx *ctx, void *data, VmdbTuple *changes);
typedef struct VMHSCallback {
   VMHSCallbackFn fn;
   void *data;
} VMHSCallback;

typedef void (*VMHSPumpFn)(void);

struct VMHSRukChild;

struct VMHSState {
   VmdbCtx *ctx;
   VmdbCmdMod *cmdMod;
   SyncWaitQ removalQ;
   int removalFd;              // -1 while none is watched
   std::atomic<bool> exiting;
   char *hostId;
   char *rootPath;
   char *userPath;
   char *appDataPath;
   char *basePath;
   VmdbPoll *poll;
   SyncRecMutex vmLock;
   SyncRecMutex projLock;
   std::map<std::string, VMHSVM *> vms;
   std::map<std::string, VMHSProj *> projs;
   VMHSLaunchFn launchFn;
   VMHSPumpFn pumpFn;
   char **rukArgs;
   uint32_t flags;
   char *lastError;
   VMHSCmdRegistry *cmds;
   int32_t workerCount;        // under workerLock
   std::mutex workerLock;
   std::condition_variable workerDone;
   int32_t workerLimit;
   bool locksReady;
   bool ownsVMs;               // a host daemon's instance: power commands, file locks
   VMHSCmdGuardFn cmdGuard = nullptr;   // passed by every command before it runs
   void *cmdGuardData = nullptr;
   VmdbSecPolicy *secPolicy;   // installed on the database by this instance
   VMHSCallback nicCountCb;    // recounts the host's physical adapters
   VMHSCallback settingsCb;    // requests of the host's settings
   VMHSCallback userStateCb;   // requests of the user's preferences and hints
   struct KeyLocatorState *keyLocator; // the instance's own keys (preferences, settings), cached
   struct HostDeviceInfoCallbacks *hostDevCallbacks;   // hot-plug listener, start to exit
   struct VMHSRukChild *rukChildren;   // started processes not yet reaped (poll loop only)
   std::atomic<int> refs;
};

struct VMHSVM {
   bool marked;
   bool removeSubtree;
   uint32_t attachState;
   uint32_t flags;
   VMHSState *state;
   VmdbCtx *ctx;
   char *basePath;
   char *vmRoot;
   char *cfgPath;
   char *cnxPath;
   char *mountReqPath;
   VMHSCmdRegistry *cmds;
   uint32_t launchArg;
   bool cfgLockHeld;           // this record took the file's lock
   struct KeyLocatorState *keyLocator;   // this machine's keys, cached
   char missingKeySource[16];  // "passphrase", "ldap" ... of the last failed load
   char *powerOnReqPath;       // the request that asked for the launch, until forwarded
   char *powerOnSoftOption;
   char *powerOnCmdPath;       // the command that made that request ("" when none)
   char *upgradeJobPath;       // the upgrade job that asked for the launch
   bool held;                  // one reference on the database while in transition
   bool callbacksReady;        // the record's change callbacks are registered
   VMHSVMLaunchCb *launchCbs;  // after-launch queue, in order of arrival
   char *snapshotCmd;          // operation path of the one snapshot command in progress
   char *snapshotStatus;       // the status node watched for it, or NULL
   void (*snapshotWatcher)(VMHSVM *vm, VmdbTuple *changes);
   char *chkptReqPath;         // the checkpoint request an undo point operation or the
                               // power-on after its revert works for, or NULL
};

struct VMHSProj {
   bool marked;
   uint32_t flags;
   VMHSState *state;
   VmdbCtx *ctx;
   char *basePath;
   char *projRoot;
   char *projPath;
   char *cnxPath;
   VMHSCmdRegistry *cmds;
   bool fileLockHeld;          // this record took the project file's lock
};

struct VMHSCmdEntry {
   VMHSCmdFn fn;
   VMHSCmdDataFn dataFn;
   bool onWorker;
   bool impersonate;
   std::string path;
   void *data;
};

/* Operation name -> entry, per area ("cmd/" node). */
typedef std::map<std::string, VMHSCmdEntry> VMHSCmdOps;

struct VMHSCmdRegistry {
   VmdbCtx *ctx;
   std::map<std::string, VMHSCmdOps> areas;
   VMHSState *owner;
};

/* vmhsState.cpp */
void VMHSStateAddRef(VMHSState *state);
void VMHSStateRelease(VMHSState *state);
void VMHSStateTearDown(VMHSState *state);
/* A context on the instance's base path, not registered with the loop. */
VmdbResult VMHSAllocCtx(VMHSState *state, VmdbCtx **ctx);

/* vmhsManage.cpp */
VmdbResult VMHSTablesInit(VMHSState *state);
void VMHSTablesDestroy(VMHSState *state);
VmdbResult VMHSVMNew(VMHSState *state, const char *vmRoot, const char *cfgPath, uint32_t flags,
                     uint32_t launchArg, VMHSVM **out);
void VMHSVMFree(VMHSVM *vm);
VmdbResult VMHSProjNew(VMHSState *state, const char *projRoot, const char *projPath,
                       uint32_t flags, VMHSProj **out);
void VMHSProjFree(VMHSProj *proj);
/* Enters a new record in its table (the caller gives it up on success);
 * 1 when the key is already there. */
VmdbResult VMHSVMInsert(VMHSState *state, VMHSVM *vm);
VmdbResult VMHSProjInsert(VMHSState *state, VMHSProj *proj);
void VMHSMarkAllForRemoval(VMHSState *state);
void VMHSWakeRemoval(VMHSState *state);

/* vmhsVMLoad.cpp: a detached machine's subtree from its file, or its
 * defaults alone (for a file that needs a key). */
struct KeySafeUserRing;
VmdbResult VMHSVMLoadConfig(VMHSVM *vm, struct KeySafeUserRing *userRing, char **errText);
VmdbResult VMHSVMLoadConfigDefaults(VMHSVM *vm);
/* vmhsSnapshot*.cpp: the snapshot tree follows every load; a pending
 * snapshot command learns that the machine's process has gone. */
VmdbResult VMHSVMLoadSnapshot(VMHSVM *vm, char **msg);
void VMHSSnapshotVMDetached(VMHSVM *vm);
int VMHSSnapshot_RegisterCallbacks(VMHSVM *vm);
/* Takes a disk command's defragmentation of a machine with snapshot data. */
bool VMHSSnapshotDefragment(VmdbCtx *ctx, const char *opPath);

/* vmhsLaunch.cpp: starting a managed machine's process. */
VmdbResult VMHSLaunchVM(VMHSState *state, const char *vmRoot, const char *cfgPath,
                        uint32_t launchArg);
/* Starts the process and hands out a database pipe connected to it (one
 * reference for the caller). */
VmdbResult VMHSHostExecRUK(VMHSState *state, const char *exePath, char **extraArgs,
                           const char *cfgPath, bool useSELinux, bool noDuz,
                           struct VmdbPipe **pipe);
void VMHS_SetPumpFn(VMHSState *state, VMHSPumpFn fn);
/* Finishes what waited for a launch that failed; always 0. */
VmdbResult VMHSVMLaunchFailed(VMHSState *state, const char *vmRoot, VmdbResult result,
                              const char *errText);
/* -43 unless the record is detached or launching. */
VmdbResult VMHSVM_AddLaunchCallback(VMHSVM *vm, VMHSVMLaunchCbFn fn, void *data);
void VMHSVMRunLaunchCallbacks(VMHSVM *vm, bool succeeded, const char *errText);
/* Stops watching for the end of started processes (the instance goes). */
void VMHSRukChildrenForget(VMHSState *state);
/* vmhsLaunchCnx.cpp: a running machine's database through the
 * authentication service's "ruk-vmdb" service. */
VmdbResult VMHSConnectRukVmdb(VMHSState *state, const char *cfgPath, struct VmdbPipe **pipe);

/* vmhsVMCmd*.cpp: the machine's commands, requests and change callbacks. */
VmdbResult VMHSVMCb_RegisterCallbacks(VMHSVM *vm);
/* "<base><rel>" into `out` (VMDB_PATH_SIZE bytes); -16 when it does not fit. */
VmdbResult VMHSVMJoin(const char *base, const char *rel, char *out);
/* A record's change callback: (record, changes of one delivery). */
typedef void (*VMHSVMCbFn)(VMHSVM *vm, VmdbTuple *changes);
VmdbResult VMHSVMRegisterCb(VMHSVM *vm, const char *path, uint32_t flags, VMHSVMCbFn fn);
void VMHSVMUnregisterCb(VMHSVM *vm, const char *path, VMHSVMCbFn fn);
void VMHSVMCbReqStatus(VMHSVM *vm, VmdbTuple *changes);
void VMHSVMCbReqUnset(VMHSVM *vm, VmdbTuple *changes);
void VMHSVMCbCfgStateNew(VMHSVM *vm, VmdbTuple *changes);
/* Sets a command instance's error (at most 1,024 bytes of text); with
 * `ownTransaction` it refuses an open one (-21) and runs in its own. */
VmdbResult VMHSVMCmdSetError(VmdbCtx *ctx, const char *cmdPath, bool ownTransaction,
                             VmdbResult code, const char *fmt, ...)
   __attribute__((format(printf, 5, 6)));
/* True when `path` (absolute, normalized into `out`) is `vmRoot` + `area`
 * or below it: request paths written by peers are followed only there. */
bool VMHSVMPathWithin(const char *vmRoot, const char *area, const char *path, char *out);
/* The request a written "new" names, when it is an element of its own
 * state's requests (absolute, into `req`). */
bool VMHSVMWrittenReq(const VmdbTuple *t, char *req);
/* Runs the file work as the machine's owner in a multi-user instance;
 * false when that user cannot be taken on. */
bool VMHSVMActAsOwner(VMHSVM *vm, VmdbCtx *ctx);

/* vmhsAttach*.cpp: the machine's process, attached and detached. */
void VMHSVMCbExecStateNew(VMHSVM *vm, VmdbTuple *changes);
void VMHSVMCbUpgradeJobRun(VMHSVM *vm, VmdbTuple *changes);
void VMHSVMCbMigrateCmd(VMHSVM *vm, VmdbTuple *changes);
/* A launch or mount that failed, or a connection lost while mounting:
 * the pending power-on request, its command and upgrade job end with
 * `code`, the record is detached and rebuilt and the launch queue learns
 * of the failure. */
void VMHSVMAttachFailed(VMHSVM *vm, VmdbResult code, const char *text);
VmdbResult VMHSVMAttach(VMHSVM *vm, const char *cnxPath, const char *const *extraPaths);
VmdbResult VMHSVMUnmount(VMHSVM *vm);
void VMHSVMSetHold(VMHSVM *vm, bool hold);
/* Enters `to`, taking or dropping the hold as the new state asks. */
void VMHSVMSetAttachState(VMHSVM *vm, VMHSVMAttachState to);
/* The record of a managed machine (under the table lock), or NULL. */
VMHSVM *VMHSFindVM(VMHSState *state, const char *vmRoot);
/* Gives up what the attachment keeps when the record goes. */
void VMHSVMAttachFree(VMHSVM *vm);

/* vmhsWorker.cpp */
int32_t VMHSWorkerCount(VMHSState *state);
/* Waits until no worker runs. */
void VMHSWorkerWaitAll(VMHSState *state);

/* Writes the session that `cause` is served for as the "user" of the command
 * element `elem` this process writes for it; nothing when it has none. */
VmdbResult VMHSCmdCarryUser(VmdbCtx *ctx, const char *cause, const char *elem);

/* vmhsCmd.cpp: "%s" of a path that is `levels` components above `path`. */
VmdbResult VMHSCmdPathUp(const char *path, int levels, char *out);
/* Begins a transaction when none is open; *own tells whether it did. */
VmdbResult VMHSBeginOwn(VmdbCtx *ctx, bool *own);
/* Ends a transaction begun by VMHSBeginOwn: commit on success. */
VmdbResult VMHSEndOwn(VmdbCtx *ctx, bool own, VmdbResult res);

/* vmhsSetup.cpp */
VmdbResult VMHSHostSetup(VMHSState *state);
/* 1 when no policy file is configured. */
VmdbResult VMHSInitSecPolicy(VMHSState *state);
void VMHSHostSetupDiskLibOptions(Dictionary *dict);
void VMHSHostSetupTips(Dictionary *dict);

/* vmhsUtilFile.cpp: the handlers of the file commands. */
VmdbResult VMHSCbUtilFileGetWritablePath(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilFileLs(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilFileMv(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilFileStat(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilFileMkdir(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilFileParse(VmdbCtx *ctx, const char *cmdPath);
