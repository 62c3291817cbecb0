/*
 * morwickWorkingCopy.h --
 *
 *    Working copies of editable handles (type flag 0x4): a temporary
 *    handle of the same type with its own copy of the settings file, a
 *    private database context inside an open transaction and copies of the
 *    local properties.  Edits go to the copy; a commit (reported through a
 *    job) moves them into the source handle, a close discards them.
 *
 *    Edit states of a copy: 0 idle, 1 editing, 2 commit started, 3
 *    prepared, 4 applied to the source handle, 5 source file written.
 *    A source handle holds one reference on its copy and the copy one on
 *    its source.  The copy's lock is taken before the source handle's.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/morwickCallback.h"
#include "morwick/morwickHandles.h"

/* Codes of the editing protocol that the error table gives no text. */
#define MORWICK_E_NOT_EDITING_COPY ((OmnelError)7004)
#define MORWICK_E_COPY_OF_COPY ((OmnelError)7005)

OmnelError Morwick_CreateWorkingCopy(MorwickHandle handle, int32_t unused, int32_t options,
                                     MorwickHandle *copy);
MorwickHandle Morwick_CreateWorkingCopyAsync(MorwickHandle handle, int32_t unused,
                                             OmnelEventProc callback, void *clientData);
OmnelError Morwick_AttachWorkingCopy(MorwickHandle source, MorwickHandle temporary);
MorwickHandle Morwick_CommitWorkingCopy(MorwickHandle copy, OmnelEventProc callback,
                                        void *clientData);
OmnelError Morwick_CloseWorkingCopy(MorwickHandle copy);
MorwickHandle Morwick_GetWorkingCopy(MorwickHandle handle);
MorwickHandle Morwick_GetSourceHandle(MorwickHandle handle);
bool Morwick_IsTemporaryHandle(MorwickHandle handle);
OmnelError Morwick_SaveHandleAs(MorwickHandle handle, const char *path);
/*
 * Commits a working copy of the handle and waits for the commit's job; on
 * a library without worker threads the wait pumps the caller's loop.
 * 0 on success.
 */
OmnelError Morwick_SaveHandle(MorwickHandle handle);

/* Advances or ends a running commit (type code calls it when an
 * asynchronous step of theirs finished). */
void MorwickCommitStep(MorwickHandleState *copy, OmnelError error);
/* Gives the handle an event job whose completion resumes its commit. */
OmnelError MorwickWatchHandleJob(MorwickHandleState *h);

/* The settings file path of a handle, or of a working copy's source
 * handle; null when it has none.  Not a copy. */
const char *Morwick_GetHandleFilePath(MorwickHandleState *h);
/* The same-file search of Morwick_FindHandleByPath (mode 0): the handle
 * with a reference added, 0 when none. */
MorwickHandle Morwick_FindHandleByPath(int32_t type, const char *path);
