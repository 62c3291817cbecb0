/*
 * morwickScript.h --
 *
 *    Scripts of a VM or a team: named pieces of automation code in the
 *    "scripts" directory beside the owner's file.  A script (handle type
 *    10, editable) is either a settings file whose group "VMScript" holds
 *    the code and its settings, or a plain file whose whole text is the
 *    code, kept in memory as a settings record without a path.
 *
 *    A script name given by a caller is one path component: a name with
 *    "/", or "." or "..", is refused with 3.  A plain script's commit
 *    replaces its file whole (a new file renamed over it); a plain file
 *    that went missing answers 7 and is not made again.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/morwickHandles.h"

typedef struct MorwickScriptRecord {
   uint8_t plain;
   char *plainPath;
   MorwickHandle metadata;
} MorwickScriptRecord;

typedef struct MorwickScriptList {
   char *directory;
   int32_t count;
   MorwickHandle *scripts;
} MorwickScriptList;

enum {
   MORWICK_SCRIPT_PLAIN = 0x1,
};

void MorwickScript_RegisterType(void);

OmnelError MorwickScript_Create(MorwickHandle host, const char *path, int32_t options,
                                MorwickHandle *script);
OmnelError MorwickScript_Open(MorwickHandle host, const char *path, MorwickHandle *script);
OmnelError MorwickScript_Delete(MorwickHandle script);

OmnelError MorwickScript_AddToOwner(MorwickHandle owner, const char *name, int32_t options,
                                    MorwickHandle *script);
OmnelError MorwickScript_RemoveFromOwner(MorwickHandle owner, MorwickHandle script);
OmnelError MorwickScript_GetNumScripts(MorwickHandle owner, int32_t *count);
OmnelError MorwickScript_GetScript(MorwickHandle owner, int32_t index, MorwickHandle *script);

OmnelError MorwickScriptList_Load(MorwickHandleState *owner, MorwickScriptList *list);
void MorwickScriptList_Free(MorwickScriptList *list);
void MorwickScriptList_DeleteAll(MorwickScriptList *list);
OmnelError MorwickScriptList_Flush(MorwickScriptList *list);
void MorwickScriptList_Close(MorwickScriptList *list);
OmnelError MorwickScriptList_CopyForWorkingCopy(const MorwickScriptList *source,
                                                MorwickScriptList *copy);

/* Removes a VM's scripts directory: its ".xml" and ".rkac" entries, then
 * the directory when empty. */
void MorwickScript_DeleteDirectory(const char *vmDirectory);

/* Whether a caller's script name is one usable path component. */
bool MorwickScript_IsValidName(const char *name);
