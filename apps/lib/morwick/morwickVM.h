/*
 * morwickVM.h --
 *
 *    The VM handle (type 3): a machine's configuration file (".ruk"), its
 *    extended file (".rukf", a settings file whose group "VM" holds the
 *    library's own data: "VMId", "rukPathName", client metadata and the
 *    scripts), its entry in the host's database and, while it runs, the
 *    channel to its process.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickFile.h"
#include "morwick/morwickHandles.h"
#include "morwick/morwickScript.h"

typedef struct MorwickVMRecord {
   char *configPath;
   MorwickHandle metadataHandle;
   MorwickScriptList scripts;
   uint32_t powerState;
   uint32_t openFlags;
   char *upgradeMessageId;
   char *upgradeMessageText;
   MorwickHandle openJob;
   char *databasePath; /* given by an opener of an entry already there */
   bool watching;
   int32_t generationNumber;
   char *commandPath; /* a working copy's pending setCfgState element */
   /* The channel to the running machine process and its pending connect
    * request (morwickVMChannel.cpp). */
   struct MorwickVMChannel *channel;
   struct MorwickVMChannelRequest *channelRequest;
   uint32_t powerOptions;    /* of the last power-on */
   char *powerCommandPath;   /* the power-on's "cmd/##" element */
   uint32_t questionCounter;
   struct MorwickVMQuestion *questions; /* newest first */
   struct MorwickHostRecord *host;
   MorwickHandleState *handleState;
   /* The direct connection to the machine process's own database (open
    * flag 0x10): its connection node, what of it stands, and whether it
    * failed during the open. */
   char *mountRoot;
   uint32_t mountState;
   bool directConnectFailed;
} MorwickVMRecord;

/* mountState bits. */
enum {
   MORWICK_VM_MOUNT_CONNECTED = 0x2,
   MORWICK_VM_MOUNT_MOUNTED = 0x4,
};

/* Open flags the extended file's handling reads. */
enum {
   MORWICK_VM_OPEN_IN_DATABASE = 0x1,
   MORWICK_VM_OPEN_MANAGE_FLAG = 0x2,
   MORWICK_VM_OPEN_SKIP_VERSION = 0x4,
   MORWICK_VM_OPEN_NEW_EXTENDED_FILE = 0x40,
   MORWICK_VM_OPEN_REFUSE_SECOND = 0x80,
};

/* Open flags of the channel and questions. */
enum {
   MORWICK_VM_OPEN_DIRECT_MOUNT = 0x10,
   MORWICK_VM_OPEN_NO_CHANNEL_WAIT = 0x20,
   MORWICK_VM_OPEN_NO_CHANNEL = 0x100,
   MORWICK_VM_OPEN_NO_AUTO_ANSWER = 0x200,
};

/* Power-state bits (property 129). */
enum {
   MORWICK_VM_POWERING_OFF = 0x1,
   MORWICK_VM_POWERED_OFF = 0x2,
   MORWICK_VM_POWERING_ON = 0x4,
   MORWICK_VM_POWERED_ON = 0x8,
   MORWICK_VM_SUSPENDING = 0x10,
   MORWICK_VM_SUSPENDED = 0x20,
   MORWICK_VM_TOOLS_RUNNING = 0x40,
   MORWICK_VM_RESETTING = 0x80,
   MORWICK_VM_QUESTION_WAITING = 0x100,
};

/* Power options. */
enum {
   MORWICK_POWER_SOFT = 0x1,
   MORWICK_POWER_HARD = 0x2,
   MORWICK_POWER_TRY_SOFT = 0x4,
   MORWICK_POWER_KEEP_STATE = 0x8,
   MORWICK_POWER_FROM_TOOL_SCRIPT = 0x10,
   MORWICK_POWER_FROM_POWER_TYPE = 0x20,
   MORWICK_POWER_ONLY_IF_RUNNING = 0x100,
   MORWICK_POWER_WITH_GUI = 0x200,
};

/* Operation codes of the power operations, the channel's state requests
 * and the open; 0 to 3 are also the opcodes of the power requests. */
enum {
   MORWICK_OP_POWER_ON = 0,
   MORWICK_OP_POWER_OFF = 1,
   MORWICK_OP_RESET = 2,
   MORWICK_OP_SUSPEND = 3,
   MORWICK_OP_VM_STATE = 50,
   MORWICK_OP_TOOLS_STATE = 62,
};

/* The watcher ids a VM's context names its callbacks by. */
enum MorwickVMWatcher {
   MORWICK_VM_WATCH_ENTRY = 1,
   MORWICK_VM_WATCH_EXEC_STATE = 2,
   MORWICK_VM_WATCH_GUEST_TOOLS = 3,
   MORWICK_VM_WATCH_CONFIG_COMMAND = 4,
   MORWICK_VM_WATCH_MESSAGE_EVENT = 5,
   MORWICK_VM_WATCH_MESSAGE_ROOT = 6,
   MORWICK_VM_WATCH_POWER_COMMAND = 7,
   MORWICK_VM_WATCH_MOUNTED = 8,
   MORWICK_VM_WATCH_BUSY_PROGRESS = 9,
};

/*
 * The extended-file path of a configuration path: everything from the
 * last "." replaced by ".rukf" (appended when there is none), normalised.
 * 3 for a null path or a result of 512 bytes or more.
 */
OmnelError MorwickVM_ExtendedPathForConfig(const char *configPath, char **extendedPath);
OmnelError MorwickVM_ConfigPathForExtended(const char *extendedPath, char **configPath);

/*
 * Readies the extended file of an open: a missing file is created (flag
 * 0x40 in *created); a corrupt one (not a settings file) is renamed aside
 * with a log line and a new one created; one that cannot be read (access,
 * I/O) fails with 13 or 7 and is left as it is; a settings file of another
 * type answers 9.
 */
OmnelError MorwickVM_ReadyExtendedFile(const char *extendedPath, MorwickFile **file,
                                       bool *created);
/* The "VM" group's data of an existing file into the record: metadata
 * (opened or re-attached) and scripts. */
OmnelError MorwickVM_LoadExtendedFile(MorwickHandleState *vm, MorwickVMRecord *record);
/* A new file's "VM" group: VMId, metadata, scripts, rukPathName; saved. */
OmnelError MorwickVM_InitExtendedFile(MorwickHandleState *vm, MorwickVMRecord *record);

/* The refusal of a configuration of version 7 or lower (4001): the
 * extended file goes only when this open made it. */
OmnelError MorwickVM_RefuseOldVersion(MorwickHandleState *vm, MorwickVMRecord *record);

MorwickScriptList *MorwickVM_GetScriptList(MorwickVMRecord *record);

void MorwickVM_RegisterType(void);

/*
 * Opening a VM: a job whose one result carries the error (3000) and the
 * VM handle (3001, 3010).  The host services manage the machine (open
 * flag 0x1: its entry is already in the database at databasePath); a
 * second open of the same machine gives the same handle (4004 with flag
 * 0x80).  A machine that is not running opens powered off.
 */
MorwickHandle Morwick_OpenVM(MorwickHandle host, const char *configPath,
                             void (*callback)(MorwickHandle, uint32_t, MorwickHandle, void *),
                             void *clientData);
MorwickHandle MorwickVM_Open(MorwickHandle host, const char *configPath, uint32_t flags,
                             const char *databasePath,
                             void (*callback)(MorwickHandle, uint32_t, MorwickHandle, void *),
                             void *clientData);
/*
 * The machine's "status/busy/progress" (0-100 per phase) as the progress of
 * the first active operation of the VM with a job, searched by code in the
 * order 39, 27, 24, 40, 3, 2, 25, 16, 0: the job's total is 100 for each
 * of the operation's phases (3 for code 39, 2 for 24 and 40, else 1), and
 * a value that falls from above 85 to 14 or less starts the next phase.
 * Record locked.
 */
void MorwickVMOnBusyProgress(MorwickVMRecord *record, VmdbTuple *changes);
/*
 * Gives an open VM its entry in the database once another party (the
 * server host proxy, for machines of a remote server) knows it: the
 * handle's context on `databasePath`, the database handed out (handle
 * flag 0x200) and the watchers registered, the version checked and the
 * power state read as on an open.  3 for a handle that is no open VM, a
 * working copy, one that has its entry already, or a missing path; 16 for
 * database failures (the handle is then left without an entry).
 */
OmnelError Morwick_VMAttachDatabase(MorwickHandle vm, const char *databasePath);
/* Properties 130 and 131, both replaced (either may be null): what the
 * virtual-hardware upgrade tells of itself.  3 for a handle that is no VM. */
OmnelError MorwickVM_SetUpgradeMessage(MorwickHandle vm, const char *id, const char *text);
/* Power state from "ruk/execState/val"; 16 when it cannot be read. */
OmnelError MorwickVM_ReadPowerState(MorwickVMRecord *record);
/* The close's part on the database: watchers off, and for a machine this
 * handle managed, the host services asked to unload it, waited for at
 * most "morwick.vm.unloadTimeoutMs" (60000). */
void MorwickVM_CloseDatabase(MorwickHandleState *vm, MorwickVMRecord *record);
/* At the host's disconnect: closes the database and channel of every
 * machine handle (working copies too) opened through it and leaves them
 * without a host, so that a handle the caller still holds touches nothing
 * of the host when it goes; its calls then fail. */
void MorwickVM_ForgetHost(struct MorwickHostRecord *host);

/*
 * A working copy's configuration command: inside the copy's transaction a
 * new "cmd/##" element with op "setCfgState" and the generation read when
 * the copy was made; the copy's writes go under its "op/setCfgState/".
 * The commit ends the transaction and waits for the command's status:
 * "done" resumes the commit, "error" (a stale generation among others)
 * ends it with 16.
 */
OmnelError MorwickVM_StartConfigCommand(MorwickHandleState *copy, MorwickVMRecord *record);
void MorwickVM_RemoveConfigCommand(MorwickHandleState *copy, MorwickVMRecord *record,
                                   bool unset);
/*
 * A VM handle over a readied extended file (sharing the parent's lock):
 * the record with the configuration path and open flags, and the "VM"
 * group loaded, or made and saved for a new file.  Failure leaves no
 * handle; the caller decides about a new file.
 */
OmnelError MorwickVM_CreateHandle(MorwickHandleState *parent, MorwickFile *file,
                                  const char *configPath, uint32_t openFlags, bool created,
                                  MorwickHandle *vm);

/* ---- Direct mount of the machine process's database (morwickVMMount.cpp) ---- */

/*
 * Connects straight to the database of the machine process of the
 * record's configuration (service "ruk-vmdb" of the local authentication
 * service) and has the host services mount its subtrees under the VM's
 * entry at `vmRoot`; the mount completes on their loop ("rukMounted").
 * 1 on any failure, with nothing left behind; a connection that demands
 * SSL is refused.
 */
OmnelError MorwickVM_MountProcessDatabase(MorwickVMRecord *record, const char *vmRoot);
/* Drops the direct connection, if any. */
void MorwickVM_DropProcessDatabase(MorwickVMRecord *record);

/* ---- Channel to the machine process (morwickVMChannel.cpp) ---- */

/*
 * Queues a connect request for the VM: a thread of its own connects to the
 * process's "testAutomation-fd" socket and hands it one end of a socket
 * pair; the poll loop attaches the other end as the channel and asks for
 * the states 50 and 62.  With continueOpen the open completes when the
 * attempt ends, whatever its outcome.  0; 1 or 2 when the machinery
 * cannot be made (the open then goes on at once).
 */
int MorwickVM_ConnectChannel(MorwickVMRecord *record, bool continueOpen);
/* The library stops: the connect machinery leaves `poll`, and requests
 * that completed but were never taken are dropped. */
void MorwickVM_ChannelShutdown(VmdbPoll *poll);
/* Marks a pending request as ending the active power-on. */
void MorwickVM_MarkChannelPowerOn(MorwickVMRecord *record);
bool MorwickVM_ChannelRequestPending(const MorwickVMRecord *record);
/* Closes the channel (a handle's close, a hard power-off or suspend). */
void MorwickVM_CloseChannel(MorwickVMRecord *record);
/* Asks for the tools state (operation 62); job may be 0. */
OmnelError MorwickVM_RequestToolsState(MorwickVMRecord *record, MorwickHandle job);
/* The start function of every request sent on the channel: op->request
 * holds the whole message; 3008 without a channel or on a failed send. */
void MorwickGuest_SendRequest(MorwickAsyncOp *op);
/* The open ends here once the machine was seen; record locked. */
void MorwickVM_FinishOpen(MorwickVMRecord *record, OmnelError error);

/* ---- Power (morwickVMPowerOps.cpp) ---- */

typedef void (*MorwickVMJobProc)(MorwickHandle, uint32_t, MorwickHandle, void *);
MorwickHandle Morwick_PowerOnVM(MorwickHandle vm, uint32_t options, MorwickHandle propertyList,
                                MorwickVMJobProc callback, void *clientData);
MorwickHandle Morwick_PowerOffVM(MorwickHandle vm, uint32_t options, MorwickVMJobProc callback,
                                 void *clientData);
MorwickHandle Morwick_ResetVM(MorwickHandle vm, uint32_t options, MorwickVMJobProc callback,
                              void *clientData);
MorwickHandle Morwick_SuspendVM(MorwickHandle vm, uint32_t options, MorwickVMJobProc callback,
                                void *clientData);
/* A reply to a power request: the power-state bits it sets; *close when
 * the channel goes with it.  Record locked. */
void MorwickVM_ApplyPowerReply(MorwickVMRecord *record, MorwickAsyncOp *op,
                               const uint8_t *response, bool *close);
/* Watchers: the power-on command's status and the execution state. */
void MorwickVMOnPowerCommandStatus(MorwickVMRecord *record, VmdbTuple *changes);
void MorwickVMOnExecState(MorwickVMRecord *record, VmdbTuple *changes);
/* The GUI program: TAMRIC_BINDIR, the program directory or TAMRICINSTALL,
 * joined with "tamric"; null when none is set. */
char *MorwickVM_FindGuiProgram(void);
/* Creating a machine needs the host agent: 6 until it is there. */
MorwickHandle Morwick_CreateVM(MorwickHandle host, const char *configPath, uint32_t flags,
                               MorwickHandle propertyList, MorwickVMJobProc callback,
                               void *clientData);

/* ---- Questions (morwickVMQuestions.cpp) ---- */

typedef struct MorwickVMQuestion {
   char *text;
   char *type;
   char *choiceType;
   int32_t defaultChoice;
   bool prompt;
   char *messageId;
   char *choices;
   char *questionId;
   char *path;
   struct MorwickVMQuestion *next;
} MorwickVMQuestion;

OmnelError Morwick_VMGetQuestions(MorwickHandle vm, MorwickHandle **questions, int32_t *count);
OmnelError Morwick_VMAnswerQuestion(MorwickHandle vm, const char *questionId, int32_t choice);
/* Posts the element at the context's current path. */
void MorwickVM_PostQuestion(MorwickVMRecord *record);
void MorwickVM_ScanMessages(MorwickVMRecord *record, bool post);
void MorwickVM_ClearQuestions(MorwickVMRecord *record);
void MorwickVMOnMessageEvent(MorwickVMRecord *record, VmdbTuple *changes);
/* The choice list text of a message element (exposed for its tests):
 * false when the custom choices cannot be reached. */
bool MorwickVM_BuildChoices(VmdbCtx *ctx, const char *type, const char *choiceType,
                            int32_t cancelChoice, char **choices);
