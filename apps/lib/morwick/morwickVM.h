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
   struct MorwickHostRecord *host;
   MorwickHandleState *handleState;
} MorwickVMRecord;

/* Open flags the extended file's handling reads. */
enum {
   MORWICK_VM_OPEN_IN_DATABASE = 0x1,
   MORWICK_VM_OPEN_MANAGE_FLAG = 0x2,
   MORWICK_VM_OPEN_SKIP_VERSION = 0x4,
   MORWICK_VM_OPEN_NEW_EXTENDED_FILE = 0x40,
   MORWICK_VM_OPEN_REFUSE_SECOND = 0x80,
};

/* Power-state bits (property 129). */
enum {
   MORWICK_VM_POWERED_OFF = 0x2,
   MORWICK_VM_POWERED_ON = 0x8,
   MORWICK_VM_SUSPENDED = 0x20,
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
/* Power state from "ruk/execState/val"; 16 when it cannot be read. */
OmnelError MorwickVM_ReadPowerState(MorwickVMRecord *record);
/* The close's part on the database: watchers off, and for a machine this
 * handle managed, the host services asked to unload it, waited for at
 * most "morwick.vm.unloadTimeoutMs" (60000). */
void MorwickVM_CloseDatabase(MorwickHandleState *vm, MorwickVMRecord *record);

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
