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
   MorwickHandleState *handleState;
} MorwickVMRecord;

/* Open flags the extended file's handling reads. */
enum {
   MORWICK_VM_OPEN_NEW_EXTENDED_FILE = 0x40,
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
 * A VM handle over a readied extended file (sharing the parent's lock):
 * the record with the configuration path and open flags, and the "VM"
 * group loaded, or made and saved for a new file.  Failure leaves no
 * handle; the caller decides about a new file.
 */
OmnelError MorwickVM_CreateHandle(MorwickHandleState *parent, MorwickFile *file,
                                  const char *configPath, uint32_t openFlags, bool created,
                                  MorwickHandle *vm);
