/*
 * morwickWorkingCopy.cpp --
 *
 *    Working copies: creating, attaching, committing and closing them, and
 *    saving an editable handle's file (morwickWorkingCopy.h).
 */
#include "morwick/morwickWorkingCopy.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickFile.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickPropertyList.h"
#include "util.h"
#include "vmdb.h"

namespace {

bool
Editable(const MorwickHandleState *h)
{
   // The flag belongs to the handle's type, so it is the same for a source and its copy, which
   // share one type.
   return (HandleTypeTable[h->type].flags & MORWICK_TF_EDITABLE) != 0;
}

/* The lookup of a handle the caller names; 1000 when it names none. */
MorwickHandleState *
LiveHandle(MorwickHandle id)
{
   return Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
}

/* Undoes the links of a copy made by create (both references dropped). */
void
Unlink(MorwickHandleState *source, MorwickHandleState *copy)
{
   // Both links are cleared before the references go. The copy outlives this call because
   // Morwick_CreateWorkingCopy still holds the reference from its allocation and drops it
   // afterwards.
   source->workingCopy = nullptr;
   copy->source = nullptr;
   copy->temporary = false;
   MORWICK_RELEASE(copy->id);
   MORWICK_RELEASE(source->id);
}

/* The job callback of an event job: the handle's commit goes on. */
void
EventJobDone(MorwickHandle, uint32_t eventType, MorwickHandle, void *clientData)
{
   if (eventType != OMNEL_EVENT_JOB_COMPLETED) {
      return;
   }
   // The client data is the handle's id, stored as a pointer-sized integer by
   // MorwickWatchHandleJob, and not a pointer to the handle state.
   MorwickHandle id = (MorwickHandle)(intptr_t)clientData;
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_ANY, nullptr);
   if (h != nullptr) {
      // The commit resumes at the editState it stopped in. The job's own result is not consulted.
      MorwickCommitStep(h, OMNEL_OK);
   }
}

} // namespace

const char *
Morwick_GetHandleFilePath(MorwickHandleState *h)
{
   if (h == nullptr) {
      return nullptr;
   }
   // A copy linked to a source reports the source's path. A temporary handle without a source
   // falls back to its own file.
   MorwickHandleState *owner = h->temporary && h->source != nullptr ? h->source : h;
   return owner->file != nullptr ? MorwickFile_GetPath(owner->file) : nullptr;
}

// Each stage runs only while `err` is still OK, so the first failure skips the rest and falls
// through to the releases at the end. On success the caller owns one reference to the copy and the
// source's workingCopy link holds another.
OmnelError
Morwick_CreateWorkingCopy(MorwickHandle handle, int32_t, int32_t options, MorwickHandle *out)
{
   if (out == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *out = MORWICK_INVALID_HANDLE;
   MorwickHandleState *h = LiveHandle(handle);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   MORWICK_LOCK(h);
   OmnelError err = OMNEL_OK;
   MorwickFile *file = nullptr;
   MorwickHandleState *copy = nullptr;
   MorwickHandleState *parent = nullptr;
   MorwickHandle copyId = MORWICK_INVALID_HANDLE;
   // The order decides which error the caller sees: a copy cannot be copied, and a source has at
   // most one copy at a time.
   if (h->temporary) {
      err = MORWICK_E_COPY_OF_COPY;
   } else if (h->workingCopy != nullptr || h->editState != 0) {
      err = RUKI_HANDLE_WORKING_COPY_EXISTS;
   } else if (h->flags & MORWICK_HF_BUSY) {
      err = OMNEL_E_OBJECT_IS_BUSY;
   } else if ((err = MorwickFile_CheckAccess(h->file, 2)) != OMNEL_OK) {
      /* the file's own code */
   } else if (!Editable(h)) {
      err = OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   }
   // The copy gets a file of its own with the same contents, so edits leave the source's file
   // alone until a commit copies them back. A handle without a file gets a copy without one.
   if (err == OMNEL_OK && h->file != nullptr) {
      err = MorwickFile_Create(nullptr, h->file->handleType, &file);
      if (err == OMNEL_OK) {
         err = MorwickFile_CopyFrom(file, h->file);
      }
   }
   /* A child of an editable handle is copied under its parent's copy; a
    * handle under a host stays under it and gets a context of its own. */
   bool editableParent = h->parent != nullptr && Editable(h->parent);
   if (err == OMNEL_OK && editableParent) {
      // The parent must have its working copy before the child can get one; otherwise the call
      // fails.
      parent = h->parent->workingCopy;
      if (parent == nullptr) {
         err = OMNEL_E_FAIL;
      }
   } else if (err == OMNEL_OK) {
      parent = h->parent;
   }
   if (err == OMNEL_OK) {
      copy = Morwick_AllocHandle(h->type, file, parent, &copyId);
      if (copy == nullptr) {
         err = OMNEL_E_TOO_MANY_HANDLES;
      }
   }
   if (err == OMNEL_OK) {
      MORWICK_LOCK(copy);
      copy->localMask = h->localMask;
      MorwickPropertyList_CopyInto(&h->localList, &copy->localList, true);
      // A child of an editable parent gets no context of its own here. For the others a
      // transaction is opened on the clone, which Morwick_CloseWorkingCopy ends with false if the
      // copy was never committed.
      if (h->dbCtx != nullptr && !editableParent) {
         if (Vmdb_CloneCtx(h->dbCtx, 15, &copy->dbCtx) < VMDB_S_OK ||
             Vmdb_BeginTransaction(copy->dbCtx) < VMDB_S_OK) {
            err = RUKI_VMDB_ERROR;
         }
      }
      if (err == OMNEL_OK && h->valuePath != nullptr) {
         copy->valuePath = UTIL_STRDUP(h->valuePath);
      }
      if (err == OMNEL_OK && h->requestPath != nullptr) {
         copy->requestPath = UTIL_STRDUP(h->requestPath);
      }
      if (err == OMNEL_OK) {
         // State and links are complete before initWorkingCopy runs, so the hook sees a fully
         // linked pair.
         copy->editState = 1;
         copy->source = h;
         copy->temporary = true;
         // The pair holds references both ways: the copy keeps its source alive, and the source
         // keeps its copy. Whoever clears a link must release the matching reference.
         MORWICK_ADDREF(h->id);
         h->workingCopy = copy;
         MORWICK_ADDREF(copyId);
         if (h->ops != nullptr && h->ops->initWorkingCopy != nullptr) {
            err = h->ops->initWorkingCopy(h, copy, options);
            if (err != OMNEL_OK) {
               // Only the links are undone here; the allocation's reference is released below,
               // together with the other failures.
               Unlink(h, copy);
            }
         }
      }
      MORWICK_UNLOCK(copy);
      if (err != OMNEL_OK) {
         MORWICK_RELEASE(copyId);
      }
   }
   if (err == OMNEL_OK) {
      *out = copyId;
   }
   MORWICK_UNLOCK(h);
   // Drops this function's own reference to the new file, on success as well as on failure.
   if (file != nullptr) {
      MorwickFile_Release(file);
   }
   return err;
}

// The copy is made before this returns, and only the result is delivered through the job. An
// invalid handle means that no job could be created; other errors are found in the job.
MorwickHandle
Morwick_CreateWorkingCopyAsync(MorwickHandle handle, int32_t unused, OmnelEventProc callback,
                               void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   MorwickHandle copy = MORWICK_INVALID_HANDLE;
   OmnelError err = Morwick_CreateWorkingCopy(handle, unused, 0, &copy);
   MorwickJob_FinishPartWithHandle(job, handle, err, MORWICK_JOB_RESULT_HANDLE, copy);
   // The job has been given the handle by now, so the reference from the creation is released.
   if (copy != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(copy);
   }
   return job;
}

OmnelError
Morwick_AttachWorkingCopy(MorwickHandle sourceId, MorwickHandle temporaryId)
{
   MorwickHandleState *copy = LiveHandle(temporaryId);
   if (copy == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   // Without a source the handle is only marked as a copy being edited. Morwick_CommitWorkingCopy
   // refuses such a handle, since there is nothing to commit to.
   if (sourceId == MORWICK_INVALID_HANDLE) {
      MORWICK_LOCK(copy);
      copy->temporary = true;
      copy->editState = 1;
      MORWICK_UNLOCK(copy);
      return OMNEL_OK;
   }
   MorwickHandleState *source = LiveHandle(sourceId);
   if (source == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   OmnelError err = OMNEL_OK;
   MORWICK_LOCK(source);
   MORWICK_LOCK(copy);
   if (source->workingCopy != nullptr) {
      err = RUKI_HANDLE_WORKING_COPY_EXISTS;
   } else {
      copy->temporary = true;
      copy->editState = 1;
      copy->source = source;
      // The same two references as in Morwick_CreateWorkingCopy, so closing and committing can
      // release them without knowing how the pair was made.
      MORWICK_ADDREF(sourceId);
      source->workingCopy = copy;
      MORWICK_ADDREF(temporaryId);
   }
   MORWICK_UNLOCK(copy);
   MORWICK_UNLOCK(source);
   return err;
}

// Apart from a failure to create the job, errors are reported by finishing the job, not by the
// return value. A commit without asynchronous steps has already ended when this returns.
MorwickHandle
Morwick_CommitWorkingCopy(MorwickHandle copyId, OmnelEventProc callback, void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   MorwickHandleState *copy = LiveHandle(copyId);
   if (copy == nullptr) {
      MorwickJob_FinishPart(job, copyId, OMNEL_E_INVALID_HANDLE);
      return job;
   }
   MORWICK_LOCK(copy);
   OmnelError err = OMNEL_OK;
   // Only state 1 can start a commit. States 2 to 5 mean one is under way and 0 that it has ended,
   // so a copy is committed at most once.
   if (copy->source == nullptr || !copy->temporary || copy->editState != 1) {
      err = MORWICK_E_NOT_EDITING_COPY;
   } else if ((err = MorwickFile_CheckAccess(copy->source->file, 2)) != OMNEL_OK) {
      // The path is added to the job's messages so that the caller can tell which file refused
      // access.
      MorwickJob_AppendPendingString(job, MORWICK_JOB_MESSAGES,
                                     MorwickFile_GetPath(copy->source->file));
   } else if (!Editable(copy)) {
      err = OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   }
   if (err != OMNEL_OK) {
      MorwickJob_FinishPart(job, copyId, err);
   } else {
      if (copy->commitJob != MORWICK_INVALID_HANDLE) {
         MORWICK_RELEASE(copy->commitJob);
      }
      // The copy keeps its own reference to the job, released in MorwickCommitEnd; the other one
      // goes to the caller.
      MORWICK_ADDREF(job);
      copy->commitJob = job;
      copy->opFlags |= 0x1;
      copy->source->opFlags |= 0x1;
      // Must be set before the step below, which chooses its work by editState and calls
      // prepareCommit only if commitFlag is set.
      copy->editState = 2;
      copy->commitFlag = true;
      MorwickCommitStep(copy, OMNEL_OK);
   }
   MORWICK_UNLOCK(copy);
   return job;
}

/* Ends a commit: both handles idle and told, the job completed. */
static void
MorwickCommitEnd(MorwickHandleState *copy, OmnelError error, MorwickHandle result)
{
   MorwickHandleState *source = copy->source;
   // The flags and states are reset before the events fire, so a callback finds the handle idle.
   copy->opFlags &= ~0x1u;
   copy->editState = 0;
   Morwick_FireEvent(copy, OMNEL_EVENT_HANDLE_CHANGED, MORWICK_INVALID_HANDLE);
   MorwickHandle sourceId = MORWICK_INVALID_HANDLE;
   if (source != nullptr) {
      sourceId = source->id;
      MORWICK_LOCK(source);
      source->opFlags &= ~0x1u;
      source->editState = 0;
      Morwick_FireEvent(source, OMNEL_EVENT_HANDLE_CHANGED, MORWICK_INVALID_HANDLE);
      // Checked because the source's link may no longer lead to this copy. The reference is
      // released only if the link still held it.
      if (source->workingCopy == copy) {
         source->workingCopy = nullptr;
         MORWICK_RELEASE(copy->id);
      }
      MORWICK_UNLOCK(source);
   }
   MorwickHandle job = copy->commitJob;
   // Cleared before the job is finished, so that whatever runs on its completion no longer finds
   // it on the copy.
   copy->commitJob = MORWICK_INVALID_HANDLE;
   if (job != MORWICK_INVALID_HANDLE) {
      MorwickJob_FinishPartWithHandle(job, sourceId, error, MORWICK_JOB_RESULT_HANDLE, result);
      MORWICK_RELEASE(job);
   }
   // The copy's reference to its source goes last, as the source is used up to this point. A later
   // close then finds no source to release.
   if (copy->temporary && source != nullptr) {
      copy->source = nullptr;
      MORWICK_RELEASE(sourceId);
   }
}

// Runs the commit from the state stored in editState until it ends, fails or has to wait. Each
// state stores its successor before calling a hook that may wait: if prepareCommit sets `pending`
// in state 2, editState is already 3, and the next call goes on with copying the file.
void
MorwickCommitStep(MorwickHandleState *copy, OmnelError error)
{
   MORWICK_LOCK(copy);
   MorwickHandleState *source = copy->source;
   MorwickHandle result = MORWICK_INVALID_HANDLE;
   bool pending = false;
   while (error == OMNEL_OK && !pending) {
      switch (copy->editState) {
      case 2:
         copy->editState = 3;
         if (copy->commitFlag && copy->ops != nullptr && copy->ops->prepareCommit != nullptr) {
            error = copy->ops->prepareCommit(copy, 1, &pending);
         }
         // Goes back to the loop condition, which stops on an error or a pending hook and
         // otherwise enters the next state.
         continue;
      case 3:
         // The source is checked again in each state that uses it, because a close during a wait
         // clears the link.
         if (source == nullptr) {
            error = OMNEL_E_FAIL;
            continue;
         }
         MORWICK_LOCK(source);
         if (copy->file != nullptr && source->file != nullptr) {
            error = MorwickFile_CopyFrom(source->file, copy->file);
         }
         if (error == OMNEL_OK) {
            // Moved on only after the file contents were copied, so a wait in applyWorkingCopy
            // resumes with the save.
            copy->editState = 4;
            if (source->ops != nullptr && source->ops->applyWorkingCopy != nullptr) {
               error = source->ops->applyWorkingCopy(source, &result, &pending);
            }
         }
         MORWICK_UNLOCK(source);
         continue;
      case 4:
         if (source == nullptr) {
            error = OMNEL_E_FAIL;
            continue;
         }
         MORWICK_LOCK(source);
         // A source without a file has nothing to write, and the commit goes on.
         error = source->file != nullptr ? MorwickFile_Save(source->file) : OMNEL_OK;
         MORWICK_UNLOCK(source);
         if (error != OMNEL_OK) {
            continue;
         }
         copy->editState = 5;
         if (copy->ops != nullptr && copy->ops->afterSourceWritten != nullptr) {
            error = copy->ops->afterSourceWritten(copy);
            // Success from this hook means waiting: the commit stays in state 5 until
            // MorwickCommitStep is called again. Without the hook the loop goes straight on to
            // state 5.
            pending = error == OMNEL_OK;
         }
         continue;
      case 5:
         // Morwick_CloseWorkingCopy calls this hook as well, so one copy can see it twice, as
         // happens in Morwick_SaveHandle.
         if (copy->ops != nullptr && copy->ops->commitDone != nullptr) {
            copy->ops->commitDone(copy);
         }
         break;
      default:
         break;
      }
      break;
   }
   // An error ends the commit even if a hook also set `pending`. With `pending` alone the job
   // stays open for a later call.
   if (!pending || error != OMNEL_OK) {
      /* A call outside a commit (a stray resume) changes nothing. */
      if (copy->editState >= 2 || error != OMNEL_OK) {
         MorwickCommitEnd(copy, error, result);
      }
   }
   // Released only after MorwickCommitEnd has passed the handle to the job.
   if (result != MORWICK_INVALID_HANDLE) {
      MORWICK_RELEASE(result);
   }
   MORWICK_UNLOCK(copy);
}

OmnelError
MorwickWatchHandleJob(MorwickHandleState *h)
{
   MORWICK_LOCK(h);
   OmnelError err = OMNEL_OK;
   // An event job already on the handle is used again. When it completes, EventJobDone carries the
   // handle's commit on.
   if (h->eventJob == MORWICK_INVALID_HANDLE) {
      h->eventJob = Morwick_CreateJobWithCallback(nullptr, nullptr);
   }
   if (h->eventJob == MORWICK_INVALID_HANDLE) {
      err = OMNEL_E_OUT_OF_MEMORY;
   } else {
      err = Morwick_AddEventCallback(h->eventJob, OMNEL_EVENT_JOB_COMPLETED, EventJobDone,
                                     (void *)(intptr_t)h->id);
   }
   MORWICK_UNLOCK(h);
   return err;
}

OmnelError
Morwick_CloseWorkingCopy(MorwickHandle copyId)
{
   MorwickHandleState *copy = LiveHandle(copyId);
   if (copy == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   MORWICK_LOCK(copy);
   if (!copy->temporary) {
      MORWICK_UNLOCK(copy);
      return MORWICK_E_NOT_EDITING_COPY;
   }
   OmnelError result = OMNEL_OK;
   // The transaction is dropped only for a copy with a context of its own that is still in state
   // 1; after a finished commit the state is 0 and this is skipped. A failure is kept for the
   // return value, but the closing goes on.
   if (copy->dbCtx != nullptr && (copy->parent == nullptr || !Editable(copy->parent)) &&
       copy->editState == 1 &&
       !Vmdb_IsOutsideTransaction(copy->dbCtx) &&
       Vmdb_EndTransaction(copy->dbCtx, false) < VMDB_S_OK) {
      result = RUKI_VMDB_ERROR;
   }
   MorwickHandleState *source = copy->source;
   if (source != nullptr) {
      MORWICK_LOCK(source);
      if (source->workingCopy == copy) {
         source->workingCopy = nullptr;
         MORWICK_RELEASE(copyId);
      }
      copy->source = nullptr;
      MORWICK_UNLOCK(source);
      // Releases the reference the copy held on its source, after the source is unlocked. A
      // committed copy has no source left and does not get here.
      MORWICK_RELEASE(source->id);
   }
   if (copy->ops != nullptr && copy->ops->commitDone != nullptr) {
      copy->ops->commitDone(copy);
   }
   copy->source = nullptr;
   MORWICK_UNLOCK(copy);
   // Done after unlocking. The caller's own reference is not dropped here, so Morwick_SaveHandle
   // still releases the copy after closing it.
   Morwick_MarkHandleDeleted(copyId);
   return result;
}

/* The handle `link` of `handle` names, with a reference for the caller. */
static MorwickHandle
LinkedHandle(MorwickHandle handle, MorwickHandleState *MorwickHandleState::*link)
{
   MorwickHandleState *h = LiveHandle(handle);
   if (h == nullptr) {
      return MORWICK_INVALID_HANDLE;
   }
   MORWICK_LOCK(h);
   MorwickHandleState *linked = h->*link;
   MorwickHandle id = linked != nullptr ? linked->id : MORWICK_INVALID_HANDLE;
   // The reference is taken while the handle is still locked, before the link can be cleared and
   // its reference released.
   if (id != MORWICK_INVALID_HANDLE) {
      MORWICK_ADDREF(id);
   }
   MORWICK_UNLOCK(h);
   return id;
}

MorwickHandle
Morwick_GetWorkingCopy(MorwickHandle handle)
{
   return LinkedHandle(handle, &MorwickHandleState::workingCopy);
}

MorwickHandle
Morwick_GetSourceHandle(MorwickHandle handle)
{
   return LinkedHandle(handle, &MorwickHandleState::source);
}

// An unknown handle also gives false, so false does not prove that the handle exists.
bool
Morwick_IsTemporaryHandle(MorwickHandle handle)
{
   MorwickHandleState *h = LiveHandle(handle);
   if (h == nullptr) {
      return false;
   }
   MORWICK_LOCK(h);
   bool temporary = h->temporary;
   MORWICK_UNLOCK(h);
   return temporary;
}

OmnelError
Morwick_SaveHandleAs(MorwickHandle handle, const char *path)
{
   MorwickHandleState *h = LiveHandle(handle);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   if (path == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MORWICK_LOCK(h);
   OmnelError err = OMNEL_OK;
   if (!Editable(h) || h->file == nullptr) {
      err = OMNEL_E_NOT_SUPPORTED_ON_HANDLE_TYPE;
   } else if ((err = MorwickFile_SetPath(h->file, path)) == OMNEL_OK) {
      // The hook runs between setting the new path and writing, so it can still change what is
      // saved. An error from it prevents the write.
      if (h->ops != nullptr && h->ops->beforeSaveAs != nullptr) {
         err = h->ops->beforeSaveAs(h);
      }
      if (err == OMNEL_OK) {
         err = MorwickFile_Save(h->file);
      }
   }
   MORWICK_UNLOCK(h);
   return err;
}

// Saving is a working copy committed at once, so the same checks and hooks apply as for an edit.
// It fails with RUKI_HANDLE_WORKING_COPY_EXISTS while the handle already has a copy.
OmnelError
Morwick_SaveHandle(MorwickHandle handle)
{
   MorwickHandle copy = MORWICK_INVALID_HANDLE;
   OmnelError err = Morwick_CreateWorkingCopy(handle, 0, 0, &copy);
   if (err != OMNEL_OK) {
      return err;
   }
   MorwickHandle job = Morwick_CommitWorkingCopy(copy, nullptr, nullptr);
   if (job == MORWICK_INVALID_HANDLE) {
      err = OMNEL_E_OUT_OF_MEMORY;
   } else {
      err = Morwick_JobWait(job, 0);
      if (err == OMNEL_E_NOT_SUPPORTED) {
         /* Caller-driven: a commit without asynchronous steps is done. */
         bool done = false;
         // A job that is still unfinished is reported as not supported, because nothing here can
         // drive it to its end.
         err = Morwick_JobIsDone(job, &done) == OMNEL_OK && done ? Morwick_JobGetResultError(job)
                                                                 : OMNEL_E_NOT_SUPPORTED;
      }
      MORWICK_RELEASE(job);
   }
   // The close result is ignored so that `err` remains the outcome of the commit. If no job was
   // created, this is also what detaches the unused copy from the source.
   Morwick_CloseWorkingCopy(copy);
   MORWICK_RELEASE(copy);
   return err;
}
