/*
 * vmhs.h --
 *
 *    The host services: the serving side of a host's tree database, run
 *    inside the process that owns the database (the console for its local
 *    host, the automation library for its own connections).
 *
 *    What an instance keeps: its own database context on the caller's base
 *    path, the command registry of the host's own command areas, the tables
 *    of managed machines ("/vm/#<key>/") and projects ("/proj/#<key>/"),
 *    the count of worker threads that run commands, and a last error text.
 *
 *    What a caller may rely on:
 *      - VMHS_Init/VMHS_InitEx declare the schema once per database, start
 *        an instance and hand out a state that only VMHS_Exit gives up; a
 *        failed start leaves nothing behind;
 *      - the root path (VMHS_GetRootPath) names the host's subtree:
 *        "/host2/#_client/" for a single-user instance; below it
 *        "setup/..." says where the programs it starts are, and
 *        "util/file/cmd/##" serves the file commands;
 *      - a managed machine's "cfgStatus" reads "locked" while its
 *        configuration loads or is locked, "ok" once loaded and "unmanaged"
 *        after it has been given up (unless its subtree was removed);
 *      - removal is always deferred: unmanaging marks an entry and wakes
 *        the instance; the work happens later on the poll loop, and
 *        VMHS_Exit frees the state there too, once every worker has ended;
 *      - texts handed out by VMHS_GetLastError belong to the state.
 *
 *    Commands.  A requester creates an element of an area's "cmd" array
 *    ("##" form), writes the arguments under "op/<operation>/in" and selects
 *    the operation; the registered handler runs on the poll loop, or on a
 *    worker thread of its own (at most VMHS_MAX_WORKERS per instance), and
 *    ends the element with "status" "done", or "error" with
 *    "status/error/errCode" and "status/error/errMsg"; "inProgress" with
 *    "status/inProgress/percentDone" while it runs.  Nothing a requester
 *    does to the tree stops the process: failures fail the one command.
 *
 *    Result codes are the database's (vmdbPath.h); -44 (VMDB_E_MESSAGE)
 *    means that a user-readable text is the state's last error.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>

#include "vmdb.h"

typedef struct VMHSState VMHSState;
typedef struct VMHSCmdRegistry VMHSCmdRegistry;

/* Flags of an instance. */
#define VMHS_SINGLE_USER 1   // one user: "/host2/#_client/", file locks, no impersonation
#define VMHS_USE_SELINUX 2   // the SELinux forms of the policy and of the launch
#define VMHS_DAEMON 4        // no user session: reduced service
#define VMHS_NO_EFFECT 16    // accepted and ignored

/* Management flags of a machine. */
#define VMHS_VM_START 0x1u
#define VMHS_VM_NO_DUZ 0x80000000u

#define VMHS_MAX_WORKERS 10
#define VMHS_TOO_MANY_WORKERS_TEXT \
   "Too many concurrent operations in progress. Please try again later"

/* Starts a machine's process: (state, VM root, configuration path, argument). */
typedef VmdbResult (*VMHSLaunchFn)(VMHSState *state, const char *vmRoot, const char *cfgPath,
                                   uint32_t launchArg);

/* ---------------------------------------------------------------------
 * Instances.
 */

/* VMHS_InitEx without base path and error text. */
VmdbResult VMHS_Init(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, uint32_t flags,
                     VMHSState **state);
/*
 * Starts an instance on `db` under `basePath` (NULL: "/"), with `poll` (one
 * reference kept).  On failure *state is NULL and, for -44, *errorText (when
 * given) receives an allocated copy of the text; the caller frees it.
 */
VmdbResult VMHS_InitEx(VmdbDb *db, VmdbPoll *poll, VMHSLaunchFn launch, const char *basePath,
                       uint32_t flags, VMHSState **state, char **errorText);
/* Stops an instance (NULL is ignored); returns once no worker runs.  The
 * state must not be used afterwards. */
void VMHS_Exit(VMHSState *state);
/* 0 and the root path copied into `buf` (VMDB_PATH_SIZE bytes); -9 without
 * a state or root path. */
VmdbResult VMHS_GetRootPath(VMHSState *state, char *buf);
/* Allocated copy of the host identifier, or NULL. */
char *VMHS_GetHostId(VMHSState *state);
const char *VMHS_GetLastError(VMHSState *state);
/* Replaces the last error with the formatted text (at most 4096 bytes);
 * a NULL format clears it.  The console knows it as VMHS_SetLastError. */
void VMHSSetLastError(VMHSState *state, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));
#define VMHS_SetLastError VMHSSetLastError
void VMHSClearLastError(VMHSState *state);
/* Declares the host services' schema on `db` from `rootPath` ("/"). */
VmdbResult VMHS_InstallSchema(VmdbDb *db, const char *rootPath, uint32_t flags);
/* Runs the host setup again: host identifier, root path, "setup/" nodes,
 * disk library options and tips from the host's configuration files. */
VmdbResult VMHS_RefreshHostSetup(VMHSState *state);
/* Fills the host's "info" subtree again (name, system, memory, processors,
 * adapter count); -9 without a state. */
VmdbResult VMHS_RefreshHostInfo(VMHSState *state);
/* The worker limit (VMHS_MAX_WORKERS at start). */
void VMHS_SetMaxWorkers(VMHSState *state, int32_t limit);
/*
 * For a host daemon whose multi-user instance owns the machines it manages:
 * machines managed from now on get the power commands (as in a single-user
 * instance) and their configuration file's lock, so that a console and the
 * daemon never write one file at once.
 */
void VMHS_SetOwnsVMs(VMHSState *state, bool owns);
/*
 * A check every command of the instance (the host's and its machines' and
 * projects') passes before its handler runs, for a host that limits what
 * its users may name.  Called on the poll loop with a context of the
 * instance and the command's absolute path; a negative result ends the
 * command with that code and `*text` (allocated, may stay NULL).  NULL
 * removes it.
 */
typedef VmdbResult (*VMHSCmdGuardFn)(VmdbCtx *ctx, const char *cmdPath, char **text,
                                     void *data);
void VMHS_SetCmdGuard(VMHSState *state, VMHSCmdGuardFn fn, void *data);

/* ---------------------------------------------------------------------
 * Managed machines and projects.
 */

/* The VM root of a configuration file into `vmRoot` (VMDB_PATH_SIZE
 * bytes); -6 without a path, 1 without a state. */
VmdbResult VMHS_GetVMKey(VMHSState *state, const char *cfgPath, char *vmRoot);
/* 0 managed now, 1 already managed, negative on failure. */
VmdbResult VMHS_ManageVM(VMHSState *state, const char *cfgPath, uint32_t flags,
                         uint32_t launchArg, char *vmRoot);
VmdbResult VMHS_IsVMCfgLocked(VMHSState *state, const char *vmRoot, bool *locked);
/* Loads a locked (encrypted) machine with `password`: 0 unlocked, 1 when
 * not managed or not locked, -54 for a wrong password (still locked). */
VmdbResult VMHS_UnlockVMCfg(VMHSState *state, const char *vmRoot, const char *password);
/* 0 marked for removal, 1 not managed.  With `removeSubtree` the whole VM
 * root goes; otherwise its "cfgStatus" reads "unmanaged". */
VmdbResult VMHS_UnmanageVM(VMHSState *state, const char *vmRoot, bool removeSubtree);
VmdbResult VMHS_ManageProj(VMHSState *state, const char *projFile, uint32_t flags,
                           char *projRoot);
VmdbResult VMHS_UnmanageProj(VMHSState *state, const char *projRoot);
/* 0 poweredOff (or unreadable), 1 poweredOn, 2 suspended. */
int VMHSGetExecState(VmdbCtx *ctx, const char *vmRoot);
/*
 * Attaches the connected process of a managed machine: mounts "ruk" and the
 * further subtrees `names` (NULL-terminated; "duz", "msg", "led", "guest",
 * "status") of the process's tree at the same paths below the VM root, over
 * the subscriber connection at `cnxPath`.  The mount completes later on the
 * loop ("rukMounted" turns true).  -2 for a machine that is not managed,
 * -43 while a process is mounting, attached or being unmounted.
 */
VmdbResult VMHS_AttachVM(VMHSState *state, const char *vmRoot, const char *cnxPath,
                         const char *const *names);
/* VMHS_AttachVM with the answers of the automation library's callers:
 * -ENOENT for a machine that is not managed, -EIDRM while it is removed. */
VmdbResult VMHS_MountVMProcess(VMHSState *state, const char *vmRoot, const char *cnxPath,
                               const char *const *names);
/* `args` ends with NULL; NULL or an empty list clears the list, and more
 * than VMHS_MAX_RUK_ARGS entries clear it and answer -6. */
#define VMHS_MAX_RUK_ARGS 100
VmdbResult VMHS_SetRukArgs(VMHSState *state, const char *const *args);
/* Loads the message catalog of `locale` for "tamric". */
VmdbResult VMHS_SetLocale(VMHSState *state, const char *locale);

/* ---------------------------------------------------------------------
 * Commands.
 */

typedef VmdbResult (*VMHSCmdFn)(VmdbCtx *ctx, const char *cmdPath);
typedef VmdbResult (*VMHSCmdDataFn)(VmdbCtx *ctx, const char *cmdPath, void *data);

typedef enum VMHSCmdStatusKind {
   VMHS_CMD_ERROR = 0,
   VMHS_CMD_DONE = 1,
   VMHS_CMD_IN_PROGRESS = 2,
} VMHSCmdStatusKind;

/* The registry of the host's own command areas. */
VMHSCmdRegistry *VMHSGetCmdRegistry(VMHSState *state);

/* A registry on a clone of `ctx`, served by `owner`'s workers; -7. */
VmdbResult VMHSCmd_Init(VmdbCtx *ctx, VMHSState *owner, VMHSCmdRegistry **out);
void VMHSCmd_Free(VMHSCmdRegistry *reg);
/* The path against which registrations resolve; -35 without a registry. */
VmdbResult VMHSCmd_SetCurrentPath(VMHSCmdRegistry *reg, const char *path);
/*
 * Registers `path` (an area's "cmd/##/op/<operation>").  Exactly one of the
 * handlers; a data handler never runs on a worker; a plain one takes no
 * data (anything else stops the process).
 */
VmdbResult VMHSCmd_Register(VMHSCmdRegistry *reg, const char *path, VMHSCmdFn fn,
                            VMHSCmdDataFn dataFn, bool impersonate, bool onWorker,
                            void *data);
VmdbResult VMHSCmd_RegisterHandler(VMHSCmdRegistry *reg, const char *path, VMHSCmdFn fn,
                                   bool impersonate, bool onWorker);
VmdbResult VMHSCmd_RegisterDataHandler(VMHSCmdRegistry *reg, const char *path,
                                       VMHSCmdDataFn fn, bool impersonate, void *data);
/* 0 removed, 1 unknown. */
VmdbResult VMHSCmd_Unregister(VMHSCmdRegistry *reg, const char *path);

/* Writes a command's status in one transaction (joins an open one). */
VmdbResult VMHSCmdSetStatus(VmdbCtx *ctx, const char *cmdPath, VMHSCmdStatusKind kind,
                            VmdbResult code, const char *text, int32_t percent);
VmdbResult VMHSCmd_Done(VmdbCtx *ctx, const char *cmdPath);
/* Formats the text into at most 1024 bytes and logs it first. */
VmdbResult VMHSCmd_Error(VmdbCtx *ctx, const char *cmdPath, VmdbResult code, const char *fmt,
                         ...) __attribute__((format(printf, 4, 5)));
VmdbResult VMHSCmd_Progress(VmdbCtx *ctx, const char *cmdPath, int32_t percent);

/*
 * Who sent a command: the user name (allocated) of the connection through
 * which it was written, or of the command's own user when a privileged
 * session of the per-user policy asked for another.  *second is cleared.
 * -6 when no user sent it, -37 when the user cannot be named.
 */
VmdbResult VMHSGetCmdUser(VmdbCtx *ctx, const char *cmdPath, char **user, char **second);
/* The same, answering the session itself. */
VmdbResult VMHSGetCmdSession(VmdbCtx *ctx, const char *cmdPath, char **session);
/* Runs `fn` on a new thread with its own context; -43 at the limit or
 * while the instance stops. */
VmdbResult VMHSWorker_Start(VMHSState *state, const char *cmdPath, const char *user,
                            const char *second, VMHSCmdFn fn);
bool VMHSImpersonate(VMHSState *state, const char *user);
void VMHSUnimpersonate(VMHSState *state);

/* ---------------------------------------------------------------------
 * Finishing commands, requests and jobs; busy marks of a machine.
 */

/* Leave a status alone that is already final; open their own transaction
 * when none is open. */
VmdbResult VMHSSetOpStatus(VmdbCtx *ctx, const char *opPath, VmdbResult code,
                           const char *text);
VmdbResult VMHSSetOpResult(VmdbCtx *ctx, const char *opPath, VmdbResult code);
VmdbResult VMHSSetReqStatus(VmdbCtx *ctx, const char *reqPath, VmdbResult result,
                            const char *text);
VmdbResult VMHSSetJobStatus(VmdbCtx *ctx, const char *jobPath, VmdbResult result,
                            const char *text);
VmdbResult VMHSSetBusy(VmdbCtx *ctx, const char *vmRoot, const char *cmdPath, bool busy);
/* 0 busy, positive not busy, negative on error. */
VmdbResult VMHSIsBusy(VmdbCtx *ctx, const char *vmRoot);

/* ---------------------------------------------------------------------
 * File utility commands ("util/file/" under the root path).
 */

VmdbResult VMHSUtilFile_RegisterCallbacks(VMHSState *state);
/* Creates a directory and its missing ancestors (mode 0755). */
VmdbResult VMHSUtilFileMakeDirs(const char *path);
/* The directory part of a file path; -16 when it is empty. */
VmdbResult VMHSUtilFileMakeParentDirs(const char *filePath);
VmdbResult VMHSUtilFileErrnoToResult(int error);
