/*
 * morwickJob.cpp --
 *
 *    Job handles and their results (morwickJob.h).  Every field of a job
 *    is guarded by its handle's lock.
 */
#include "morwick/morwickJob.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickCallback.h"
#include "morwick/morwickPropertyList.h"
#include "morwick/morwickPropertyTables.h"
#include "util.h"

// One outcome of a job, kept in a singly linked list in the order added. Its property list holds
// at least the handle and error that MorwickJobAddResultLocked stores.
typedef struct MorwickJobResult {
   MorwickPropertyList props;
   struct MorwickJobResult *next;
} MorwickJobResult;

// The type data of a job handle. It keeps two separate records of progress: the list of results,
// and the count of parts by which completion is judged. Either can change without the other.
typedef struct MorwickJobRecord {
   // Back pointer used to lock, unlock and fire events. No reference is taken for it, since the
   // handle owns this record through typeData.
   MorwickHandleState *handle;
   MorwickJobResult *first;
   MorwickJobResult *last;
   // The result that the type slots and Morwick_JobGetResultError read. It starts as the first
   // result added and moves only through Morwick_JobSelectResult, while the setters below work on
   // `last`.
   MorwickJobResult *current;
   // True between MorwickJob_BeginParts and MorwickJob_EndParts, while parts are still being
   // announced. It holds back completion whatever the counts say.
   bool open;
   int32_t expectedParts;
   int32_t finishedParts;
   // Set once the completion events are delivered or being delivered, so that one run of the job
   // reports completion once. MorwickJobReset clears it.
   bool signalled;
   // Properties gathered before there is a result to carry them. The next result added takes them
   // over.
   MorwickPropertyList pending;
   // Whether waitEvent was initialised. It is created on demand, and must not be signalled,
   // consumed or destroyed before this is true.
   bool waitEventReady;
   SyncEvent waitEvent;
   /* The event of the thread in Morwick_JobWait, when the job has no
    * descriptor of its own. */
   SyncEvent *waiter;
   int64_t progressTotal;
   int64_t progressDone;
   // The highest percentage reported so far, which keeps Morwick_JobGetProgress from going
   // backwards.
   int32_t highestPercent;
} MorwickJobRecord;

/* ---- Results ---- */

static void
MorwickJobFreeResults(MorwickJobRecord *job)
{
   MorwickJobResult *r = job->first;
   while (r != nullptr) {
      // The link is read before the node holding it is freed.
      MorwickJobResult *next = r->next;
      MorwickPropertyList_Clear(&r->props);
      free(r);
      r = next;
   }
   // All three pointers go together: a stale `last` would make the next added result link itself
   // to freed memory.
   job->first = job->last = job->current = nullptr;
}

// Called through the freeTypeData slot when the handle is destroyed. Results, pending properties
// and the event belong to the record and go with it.
static void
MorwickJobDestroy(void *data)
{
   auto *job = (MorwickJobRecord *)data;
   MorwickJobFreeResults(job);
   MorwickPropertyList_Clear(&job->pending);
   if (job->waitEventReady) {
      SyncEvent_Destroy(&job->waitEvent);
   }
   free(job);
}

/* The current result's property list for the type slots. */
static OmnelError
MorwickJobCurrent(MorwickHandleState *h, const void *out, MorwickPropertyList **props)
{
   if (out == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   // A job without results, or one just reset, has no current result, so every typed read answers
   // OMNEL_E_BAD_VM_INDEX rather than a default value.
   auto *job = (MorwickJobRecord *)h->typeData;
   if (job == nullptr || job->current == nullptr) {
      return OMNEL_E_BAD_VM_INDEX;
   }
   *props = &job->current->props;
   return OMNEL_OK;
}

static OmnelError
MorwickJobGetString(MorwickHandleState *h, int32_t id, char **value)
{
   MorwickPropertyList *props;
   // The out value is cleared before anything can fail, so a caller that ignores the error reads
   // null and not an uninitialised pointer. The other typed getters do the same.
   if (value != nullptr) {
      *value = nullptr;
   }
   OmnelError err = MorwickJobCurrent(h, value, &props);
   return err ? err : MorwickPropertyList_GetString(props, id, 0, value);
}

static OmnelError
MorwickJobGetInt(MorwickHandleState *h, int32_t id, int32_t *value)
{
   MorwickPropertyList *props;
   if (value != nullptr) {
      *value = 0;
   }
   OmnelError err = MorwickJobCurrent(h, value, &props);
   return err ? err : MorwickPropertyList_GetInteger(props, id, 0, value);
}

static OmnelError
MorwickJobGetBool(MorwickHandleState *h, int32_t id, bool *value)
{
   MorwickPropertyList *props;
   if (value != nullptr) {
      *value = false;
   }
   OmnelError err = MorwickJobCurrent(h, value, &props);
   return err ? err : MorwickPropertyList_GetBool(props, id, 0, value);
}

static OmnelError
MorwickJobGetHandle(MorwickHandleState *h, int32_t id, MorwickHandle *value)
{
   MorwickPropertyList *props;
   if (value != nullptr) {
      *value = MORWICK_INVALID_HANDLE;
   }
   OmnelError err = MorwickJobCurrent(h, value, &props);
   return err ? err : MorwickPropertyList_GetHandle(props, id, 0, value);
}

static OmnelError
MorwickJobGetInt64(MorwickHandleState *h, int32_t id, int64_t *value)
{
   MorwickPropertyList *props;
   if (value != nullptr) {
      *value = 0;
   }
   OmnelError err = MorwickJobCurrent(h, value, &props);
   return err ? err : MorwickPropertyList_GetInt64(props, id, 0, value);
}

static OmnelError
MorwickJobGetBlob(MorwickHandleState *h, int32_t id, int32_t *size, uint8_t **data)
{
   MorwickPropertyList *props;
   if (data != nullptr) {
      *data = nullptr;
   }
   // Two out pointers must be checked but MorwickJobCurrent takes one. Passing null when `size` is
   // null makes either missing pointer end in OMNEL_E_INVALID_ARG.
   OmnelError err = MorwickJobCurrent(h, size ? (const void *)data : nullptr, &props);
   return err ? err : MorwickPropertyList_GetBlob(props, id, 0, size, data);
}

// The setter slots stay null, so a job's properties cannot be written through its type. Results
// are filled only by the MorwickJob_ functions below.
static const MorwickTypeOps kJobOps = {
   .getString = MorwickJobGetString,
   .getInt = MorwickJobGetInt,
   .getBool = MorwickJobGetBool,
   .getHandle = MorwickJobGetHandle,
   .getInt64 = MorwickJobGetInt64,
   .getBlob = MorwickJobGetBlob,
   .freeTypeData = MorwickJobDestroy,
};

void
MorwickJob_RegisterType(void)
{
   MorwickHandleTypes_Set(MORWICK_HANDLE_JOB, &kJobOps, morwickJobProperties);
}

/* ---- Creation and lookup ---- */

OmnelError
Morwick_CreateJob(MorwickHandle *id)
{
   if (id == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickHandleState *h = Morwick_AllocHandle(MORWICK_HANDLE_JOB, nullptr, nullptr, id);
   if (h == nullptr) {
      return OMNEL_E_TOO_MANY_HANDLES;
   }
   MorwickJobRecord *job = (MorwickJobRecord *)Util_SafeCalloc(1, sizeof *job);
   job->handle = h;
   // A plain job has a single part, so one MorwickJob_FinishPart completes it. With 0 here, the
   // new job would already count as complete (0 >= 0).
   job->expectedParts = 1;
   MorwickPropertyList_Init(&job->pending);
   // The record is attached under the handle's lock because every other reader of typeData in this
   // code takes it from the locked handle.
   MORWICK_LOCK(h);
   h->typeData = job;
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

// Creates a job whose completion and progress events both go to `proc`. A null `proc` gives a
// plain job. The caller gets the job's reference and releases it when done.
MorwickHandle
Morwick_CreateJobWithCallback(OmnelEventProc proc, void *clientData)
{
   MorwickHandle id = MORWICK_INVALID_HANDLE;
   if (Morwick_CreateJob(&id) != OMNEL_OK) {
      return MORWICK_INVALID_HANDLE;
   }
   if (proc != nullptr &&
       (Morwick_AddEventCallback(id, OMNEL_EVENT_JOB_COMPLETED, proc, clientData) != OMNEL_OK ||
        Morwick_AddEventCallback(id, OMNEL_EVENT_JOB_PROGRESS, proc, clientData) != OMNEL_OK)) {
      // If either registration fails, the new job is released, so the caller never holds a job
      // that reports only one of the two events.
      MORWICK_RELEASE(id);
      return MORWICK_INVALID_HANDLE;
   }
   return id;
}

/* The locked job record, or null for an id that is no job. */
static MorwickJobRecord *
MorwickJobLock(MorwickHandle id)
{
   void *data = nullptr;
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_HANDLE_JOB, &data);
   if (h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(h);
   // The record is read again from the locked handle, not taken from `data`, which was fetched
   // before the lock was held. A non-null answer must be paired with MorwickJobUnlock.
   return (MorwickJobRecord *)h->typeData;
}

static void
MorwickJobUnlock(MorwickJobRecord *job)
{
   // If the last reference went while the job was locked, this unlock destroys the handle and
   // frees `job`, so callers must not touch the record afterwards.
   MORWICK_UNLOCK(job->handle);
}

static bool
MorwickJobComplete(const MorwickJobRecord *job)
{
   // The comparison is >= because parts may still report after MorwickJob_ForceComplete. With 2
   // expected and 3 finished, the job stays complete.
   return !job->open && job->finishedParts >= job->expectedParts;
}

/* ---- Completion ---- */

/* Wakes whoever waits: a poller of the job's descriptor, a thread in
 * Morwick_JobWait, and a wait on the loop thread (option 0x8), which
 * sleeps in the loop's pass rather than on an event.  Job locked. */
static void
MorwickJobWake(MorwickJobRecord *job)
{
   // The descriptor's event stays signalled until something consumes it, so a poller that arrives
   // late still sees the job as done.
   if (job->waitEventReady) {
      SyncEvent_Signal(&job->waitEvent);
   }
   if (job->waiter != nullptr) {
      SyncEvent_Signal(job->waiter);
   }
   MorwickAsyncOps_WakeLoop(MorwickAsyncOps_GetCurrent());
}

/* Whether a waiter may go on: the job complete and its events delivered. */
static bool
MorwickJobSettled(const MorwickJobRecord *job)
{
   return !job->open && job->finishedParts >= job->expectedParts && job->signalled;
}

static void MorwickJobCheckCompletion(MorwickJobRecord *job, bool deferred);

// Runs on the queue to deliver the completion that MorwickJobCheckCompletion put off. It works in
// three steps: claim the delivery under the lock, call the callbacks unlocked, then lock again to
// wake the waiters and drop the reference.
static void
MorwickJobCompleteOp(MorwickAsyncOp *op)
{
   // The raw pointer is valid because the op's secondHandle holds a reference to the same handle
   // until the end of this function.
   auto *h = (MorwickHandleState *)op->words[0];
   /* Marked complete under the job's lock; its callbacks run after it is
    * let go, since they take the locks of the handles they act on, and a
    * thread holding one of those may be making a job.  Waiters are woken
    * once the callbacks have run. */
   MORWICK_LOCK(h);
   auto *job = (MorwickJobRecord *)h->typeData;
   // Checked again because the job may have changed since the op was queued. Several ops can be
   // queued for one completion, as `signalled` is set only here: the first delivers, and the rest
   // find it set. A job reopened by MorwickJob_BeginParts is no longer complete, so nothing is
   // delivered.
   bool deliver = job != nullptr && MorwickJobComplete(job) && !job->signalled;
   bool progress = false;
   if (deliver) {
      // Claimed before the lock is let go, so that another op or a late part cannot deliver the
      // same completion while the callbacks run.
      job->signalled = true;
      progress = Morwick_CountEventCallbacks(h, OMNEL_EVENT_JOB_PROGRESS) > 0;
      if (progress) {
         job->progressDone = job->progressTotal;
      }
   }
   MORWICK_UNLOCK(h);
   if (deliver) {
      if (progress) {
         MorwickCallEventCallbacks(h, OMNEL_EVENT_JOB_PROGRESS, MORWICK_INVALID_HANDLE);
      }
      MorwickCallEventCallbacks(h, OMNEL_EVENT_JOB_COMPLETED, MORWICK_INVALID_HANDLE);
   }
   /* The reference kept as second handle goes before the waiters are
    * woken, under the same lock: a waiter that then lets go of the job is
    * its last holder, so the job, and the handles its results hold, go
    * with that release and not later on this thread (a VM opened again
    * would otherwise find the old one still live). */
   MORWICK_LOCK(h);
   // The record is read again, since the lock was given up while the callbacks ran.
   job = (MorwickJobRecord *)h->typeData;
   if (deliver && job != nullptr) {
      MorwickJobWake(job);
   }
   MorwickHandle held = op->secondHandle;
   // The op gives up its claim before the release, so that it no longer names a reference it does
   // not have.
   op->secondHandle = MORWICK_INVALID_HANDLE;
   // If this was the last reference, the handle is still locked here, so its destruction waits for
   // the unlock below.
   MORWICK_RELEASE(held);
   MORWICK_UNLOCK(h);
   Morwick_DiscardAsyncOp(op);
}

// Empty because MorwickJobCompleteOp does all the work and discards the op itself.
static void
MorwickJobCompleteOpDone(OmnelError, MorwickAsyncOp *, MorwickHandle)
{
}

// Called with the job locked after each change that may complete it. With a current queue that is
// not caller-driven, delivery is handed to an op. Otherwise the callbacks run right here, on the
// calling thread and with the lock held.
static void
MorwickJobCheckCompletion(MorwickJobRecord *job, bool deferred)
{
   if (!MorwickJobComplete(job) || job->signalled) {
      return;
   }
   MorwickAsyncOpQueue *queue = MorwickAsyncOps_GetCurrent();
   if (!deferred && queue != nullptr && !MorwickAsyncOps_IsCallerDriven(queue)) {
      MorwickAsyncOp *op =
         Morwick_AllocAsyncOp(MORWICK_OP_DEFERRED, MorwickJobCompleteOp, MorwickJobCompleteOpDone,
                              queue, MORWICK_INVALID_HANDLE, MORWICK_INVALID_HANDLE);
      // The op carries a raw pointer to the handle, so it needs a reference of its own: the caller
      // may release the job before the queue runs the op.
      MORWICK_ADDREF(job->handle->id);
      op->secondHandle = job->handle->id;
      op->words[0] = (intptr_t)job->handle;
      /* Not through Morwick_StartAsyncOp's re-arm: the op has no job. */
      Morwick_StartAsyncOp(op);
      return;
   }
   // Set before the callbacks run. The handle's lock is recursive, so a callback may call back
   // into this job on the same thread, and a finished part reported from there must not start a
   // second delivery.
   job->signalled = true;
   if (Morwick_CountEventCallbacks(job->handle, OMNEL_EVENT_JOB_PROGRESS) > 0) {
      job->progressDone = job->progressTotal;
      MorwickCallEventCallbacks(job->handle, OMNEL_EVENT_JOB_PROGRESS, MORWICK_INVALID_HANDLE);
   }
   MorwickCallEventCallbacks(job->handle, OMNEL_EVENT_JOB_COMPLETED, MORWICK_INVALID_HANDLE);
   // Waiters are woken last, so a thread returning from Morwick_JobWait knows that the completion
   // callbacks have already run.
   MorwickJobWake(job);
}

/* ---- Parts and results ---- */

static MorwickJobResult *
MorwickJobAddResultLocked(MorwickJobRecord *job, MorwickHandle handle, OmnelError error)
{
   MorwickJobResult *result = (MorwickJobResult *)Util_SafeCalloc(1, sizeof *result);
   MorwickPropertyList_Init(&result->props);
   MorwickPropertyList_SetHandle(&result->props, MORWICK_JOB_HANDLE, handle);
   MorwickPropertyList_SetInt64(&result->props, MORWICK_JOB_ERROR, (int64_t)error);
   // Properties stored by MorwickJob_AppendPendingString move to this result, leaving later
   // results without them.
   MorwickPropertyList_MoveEntries(&job->pending, 0, &result->props);
   if (job->last != nullptr) {
      job->last->next = result;
   } else {
      job->first = result;
   }
   job->last = result;
   // Only the first result becomes current by itself. Results added later leave the reader's
   // selection where it was.
   if (job->current == nullptr) {
      job->current = result;
   }
   return result;
}

// Adds a result without counting a part as done, so one part may give several results. Completion
// needs a separate MorwickJob_PartDone.
void
MorwickJob_AddResult(MorwickHandle id, MorwickHandle handle, OmnelError error)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      MorwickJobAddResultLocked(job, handle, error);
      MorwickJobUnlock(job);
   }
}

void
MorwickJob_PartDone(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      job->finishedParts++;
      MorwickJobCheckCompletion(job, false);
      MorwickJobUnlock(job);
   }
}

void
MorwickJob_FinishPart(MorwickHandle id, MorwickHandle handle, OmnelError error)
{
   // The result goes in before the part is counted, so whoever is woken by the completion finds it
   // in the list.
   MorwickJob_AddResult(id, handle, error);
   MorwickJob_PartDone(id);
}

/* Adds a result with one more property set by `set`, then marks the part done. */
#define MORWICK_JOB_FINISH_WITH(id, handle, error, set)                                         \
   do {                                                                                        \
      MorwickJobRecord *job_ = MorwickJobLock(id);                                             \
      if (job_ != nullptr) {                                                                   \
         MorwickPropertyList *props = &MorwickJobAddResultLocked(job_, handle, error)->props;  \
         set;                                                                                  \
         job_->finishedParts++;                                                                \
         MorwickJobCheckCompletion(job_, false);                                               \
         MorwickJobUnlock(job_);                                                               \
      }                                                                                        \
   } while (0)

// The `props` in the macro argument is the macro's own local, the new result's list. Result, extra
// property and part count change under one lock, so nobody sees the job complete without the
// property. The three variants below work the same way.
void
MorwickJob_FinishPartWithInteger(MorwickHandle id, MorwickHandle handle, OmnelError error,
                                 int32_t prop, int32_t value)
{
   MORWICK_JOB_FINISH_WITH(id, handle, error, MorwickPropertyList_SetInteger(props, prop, value));
}

void
MorwickJob_FinishPartWithString(MorwickHandle id, MorwickHandle handle, OmnelError error,
                                int32_t prop, const char *value)
{
   MORWICK_JOB_FINISH_WITH(id, handle, error, MorwickPropertyList_SetString(props, prop, value));
}

void
MorwickJob_FinishPartWithBool(MorwickHandle id, MorwickHandle handle, OmnelError error,
                              int32_t prop, bool value)
{
   MORWICK_JOB_FINISH_WITH(id, handle, error, MorwickPropertyList_SetBool(props, prop, value));
}

void
MorwickJob_FinishPartWithHandle(MorwickHandle id, MorwickHandle handle, OmnelError error,
                                int32_t prop, MorwickHandle value)
{
   MORWICK_JOB_FINISH_WITH(id, handle, error, MorwickPropertyList_SetHandle(props, prop, value));
}

/* Runs `set` on the last result's list; nothing without a result. */
#define MORWICK_JOB_ON_LAST(id, set)                                                            \
   do {                                                                                        \
      MorwickJobRecord *job_ = MorwickJobLock(id);                                             \
      if (job_ != nullptr) {                                                                   \
         if (job_->last != nullptr) {                                                          \
            MorwickPropertyList *props = &job_->last->props;                                   \
            set;                                                                               \
         }                                                                                     \
         MorwickJobUnlock(job_);                                                               \
      }                                                                                        \
   } while (0)

// Changes the last result added, which need not be the current one: with three results and none
// selected, this writes to the third while readers see the first. To be there when a waiter wakes,
// it must run before the part is marked done.
void
MorwickJob_SetResultInteger(MorwickHandle id, int32_t prop, int32_t value)
{
   MORWICK_JOB_ON_LAST(id, MorwickPropertyList_SetInteger(props, prop, value));
}

void
MorwickJob_SetResultString(MorwickHandle id, int32_t prop, const char *value)
{
   MORWICK_JOB_ON_LAST(id, MorwickPropertyList_SetString(props, prop, value));
}

void
MorwickJob_SetResultBool(MorwickHandle id, int32_t prop, bool value)
{
   MORWICK_JOB_ON_LAST(id, MorwickPropertyList_SetBool(props, prop, value));
}

void
MorwickJob_SetResultHandle(MorwickHandle id, int32_t prop, MorwickHandle value)
{
   MORWICK_JOB_ON_LAST(id, MorwickPropertyList_SetHandle(props, prop, value));
}

void
MorwickJob_SetResultInt64(MorwickHandle id, int32_t prop, int64_t value)
{
   MORWICK_JOB_ON_LAST(id, MorwickPropertyList_SetInt64(props, prop, value));
}

static void
MorwickJobAppendString(MorwickPropertyList *props, int32_t prop, const char *value)
{
   MorwickPropertyValue *entry;
   // A new entry is created rather than an existing value replaced, so one property id can carry
   // several strings, counted by MorwickJob_CountResultProperty and read by index with
   // MorwickJob_GetResultStringAt.
   MorwickPropertyList_CreateProperty(props, prop, MORWICK_PROP_STRING, &entry);
   // The entry gets its own copy, so the caller keeps ownership of `value`. A null string is
   // stored as null.
   entry->value.strValue = value ? UTIL_STRDUP(value) : nullptr;
}

void
MorwickJob_AppendResultString(MorwickHandle id, int32_t prop, const char *value)
{
   MORWICK_JOB_ON_LAST(id, MorwickJobAppendString(props, prop, value));
}

void
MorwickJob_AppendPendingString(MorwickHandle id, int32_t prop, const char *value)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      MorwickJobAppendString(&job->pending, prop, value);
      MorwickJobUnlock(job);
   }
}

// Drops the results and the finished count of the previous run. It leaves `open`, `expectedParts`
// and the pending properties alone, so each caller must set the first two for the new run.
static void
MorwickJobReset(MorwickJobRecord *job)
{
   MorwickJobFreeResults(job);
   job->finishedParts = 0;
   job->signalled = false;
}

void
MorwickJob_BeginParts(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      MorwickJobReset(job);
      // Counting starts from 0 because each MorwickJob_AddPart adds one. While `open` is set, a
      // part that finishes early cannot complete the job: with 1 announced and 1 finished, the job
      // still waits for MorwickJob_EndParts.
      job->expectedParts = 0;
      job->open = true;
      MorwickJobUnlock(job);
   }
}

void
MorwickJob_AddPart(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      // Outside a BeginParts/EndParts pair the call is ignored, so the number of parts cannot grow
      // once the job can complete.
      if (job->open) {
         job->expectedParts++;
      }
      MorwickJobUnlock(job);
   }
}

void
MorwickJob_EndParts(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      job->open = false;
      // Completion is checked here too, because all parts may have finished while the job was
      // open. With no parts added, the job completes at once and has no result.
      MorwickJobCheckCompletion(job, false);
      MorwickJobUnlock(job);
   }
}

// Completes the job whatever is outstanding. No result is added for the missing parts, and one
// that reports later only raises the finished count.
void
MorwickJob_ForceComplete(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      job->open = false;
      job->finishedParts = job->expectedParts;
      MorwickJobCheckCompletion(job, false);
      MorwickJobUnlock(job);
   }
}

void
MorwickJob_Rearm(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      // Only a job whose completion was delivered is reset. A new job, or one still running, keeps
      // its results and counts.
      if (job->signalled) {
         MorwickJobReset(job);
         job->open = false;
         job->expectedParts = 1;
         if (job->waitEventReady) {
            // Consumes the old completion signal without blocking. Otherwise a poller of the
            // descriptor would take the new run for finished.
            SyncEvent_TryWait(&job->waitEvent);
         }
         MorwickPropertyList_Clear(&job->pending);
      }
      MorwickJobUnlock(job);
   }
}

/* ---- Progress ---- */

void
MorwickJob_SetProgressTotal(MorwickHandle id, int64_t total)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      job->progressTotal = total;
      MorwickJobUnlock(job);
   }
}

void
MorwickJob_SetProgressDone(MorwickHandle id, int64_t done)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      job->progressDone = done;
      Morwick_FireEvent(job->handle, OMNEL_EVENT_JOB_PROGRESS, MORWICK_INVALID_HANDLE);
      MorwickJobUnlock(job);
   }
}

void
MorwickJob_FireEvent(MorwickHandle id, uint32_t eventType)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job != nullptr) {
      Morwick_FireEvent(job->handle, eventType, MORWICK_INVALID_HANDLE);
      MorwickJobUnlock(job);
   }
}

OmnelError
Morwick_JobGetProgress(MorwickHandle id, int32_t *percent)
{
   if (percent == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   int32_t value = 0;
   // Completion decides first, so a job that never set a progress total still reports 100 when
   // done.
   if (MorwickJobComplete(job)) {
      value = 100;
   } else if (job->progressDone < job->progressTotal && job->progressTotal != 0) {
      // The fraction is cut off, not rounded: 1 of 3 gives 33. Working in double keeps the
      // multiplication by 100 from overflowing an int64.
      value = (int32_t)(100.0 * (double)job->progressDone / (double)job->progressTotal);
   }
   // If the total grows from 3 to 10 with 1 done, the plain figure drops from 33 to 10, but the
   // caller still gets 33.
   if (value < job->highestPercent) {
      value = job->highestPercent;
   }
   job->highestPercent = value;
   *percent = value;
   MorwickJobUnlock(job);
   return OMNEL_OK;
}

/* ---- Public accessors ---- */

OmnelError
Morwick_JobIsDone(MorwickHandle id, bool *done)
{
   if (done == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *done = MorwickJobComplete(job);
   MorwickJobUnlock(job);
   return OMNEL_OK;
}

static bool
MorwickJobEnsureWaitEvent(MorwickJobRecord *job)
{
   if (!job->waitEventReady) {
      job->waitEventReady = SyncEvent_Init(&job->waitEvent);
      // MorwickJobWake signals only an event that exists. A job that settled before its event was
      // made must therefore be signalled here, or its poller would wait for ever.
      if (job->waitEventReady && MorwickJobSettled(job)) {
         SyncEvent_Signal(&job->waitEvent);
      }
   }
   return job->waitEventReady;
}

// Creates the event on the first request. The descriptor belongs to the job and goes with it, so
// the caller must keep a reference while polling. The answer is -1 for an id that is no job or an
// event that could not be made.
int
Morwick_JobGetWaitDescriptor(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return -1;
   }
   int fd = MorwickJobEnsureWaitEvent(job) ? SyncEvent_GetHandle(&job->waitEvent) : -1;
   MorwickJobUnlock(job);
   return fd;
}

static OmnelError
MorwickJobCurrentError(MorwickJobRecord *job)
{
   int64_t error = 0;
   if (job->current == nullptr) {
      return OMNEL_E_BAD_VM_INDEX;
   }
   MorwickPropertyList_GetInt64(&job->current->props, MORWICK_JOB_ERROR, 0, &error);
   return (OmnelError)error;
}

// Does not wait: a job without a result answers OMNEL_E_BAD_VM_INDEX, which looks the same as a
// result that carries that error.
OmnelError
Morwick_JobGetResultError(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   OmnelError err = MorwickJobCurrentError(job);
   MorwickJobUnlock(job);
   return err;
}

OmnelError
Morwick_JobGetNumResults(MorwickHandle id, int32_t *count)
{
   if (count == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   *count = job->finishedParts;
   MorwickJobUnlock(job);
   return OMNEL_OK;
}

OmnelError
Morwick_JobSelectResult(MorwickHandle id, int32_t index)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MorwickJobResult *r = job->first;
   // Walks `index` links from the first result. With 3 results, index 2 reaches the third, while
   // index 3 runs off the end, gives OMNEL_E_BAD_VM_INDEX and leaves the selection unchanged.
   for (int32_t i = 0; r != nullptr && i < index; i++) {
      r = r->next;
   }
   OmnelError err = OMNEL_E_BAD_VM_INDEX;
   if (r != nullptr) {
      job->current = r;
      err = OMNEL_OK;
   }
   MorwickJobUnlock(job);
   return err;
}

int32_t
Morwick_JobGetCurrentResultIndex(MorwickHandle id)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return -1;
   }
   // Stays -1 when the job has no results, the same answer as for an id that is no job.
   int32_t index = -1;
   int32_t i = 0;
   for (MorwickJobResult *r = job->first; r != nullptr; r = r->next, i++) {
      if (r == job->current) {
         index = i;
         break;
      }
   }
   MorwickJobUnlock(job);
   return index;
}

int32_t
MorwickJob_CountResultProperty(MorwickHandle id, int32_t prop)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return 0;
   }
   // Looks at the last result, not the selected one, as MorwickJob_GetResultStringAt does, so a
   // count from here fits the indexes used there.
   int32_t count = job->last ? MorwickPropertyList_CountId(&job->last->props, prop) : 0;
   MorwickJobUnlock(job);
   return count;
}

OmnelError
MorwickJob_GetResultStringAt(MorwickHandle id, int32_t prop, int32_t index, char **text)
{
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   OmnelError err = job->last ? MorwickPropertyList_GetString(&job->last->props, prop, index, text)
                              : OMNEL_E_BAD_VM_INDEX;
   MorwickJobUnlock(job);
   return err;
}

/* The value type of a result property, as the Job property table declares it. */
static uint32_t
MorwickJobPropertyType(int32_t id)
{
   switch (id) {
   case 3000: case 3028: case 3029: case 3040:
      return MORWICK_PROP_INT64;
   case 3001: case 3010:
      return MORWICK_PROP_HANDLE;
   case 3002: case 3005: case 3006: case 3007: case 3012: case 3031: case 3032:
   case 3035: case 3036: case 3037: case 3045:
      return MORWICK_PROP_STRING;
   case 3011: case 3013: case 3014: case 3034:
      return MORWICK_PROP_BOOL;
   case 3038: case 3039: case 3044:
      return MORWICK_PROP_BLOB;
   case 3003: case 3004: case 3030: case 3041: case 3042: case 3043:
      return MORWICK_PROP_INT32;
   default:
      // Ids 3015 to 3024 are integers: 3020 gives MORWICK_PROP_INT32. An id in no group, such as
      // 3025, gives MORWICK_PROP_ANY, which MorwickJobReadProperties refuses.
      return id >= 3015 && id <= 3024 ? MORWICK_PROP_INT32 : MORWICK_PROP_ANY;
   }
}

/* Reads (id, out...) pairs from the current result, as Morwick_GetProperties does. */
static OmnelError
MorwickJobReadProperties(MorwickJobRecord *job, int32_t id, va_list args)
{
   MorwickHandleState *h = job->handle;
   // The list ends at the first id that is 0 or negative, so callers must close it with one. Each
   // out pointer must have exactly the type its id calls for, since va_arg cannot check it.
   for (; id > 0; id = va_arg(args, int32_t)) {
      OmnelError err;
      switch (MorwickJobPropertyType(id)) {
      case MORWICK_PROP_INT32:
         err = MorwickJobGetInt(h, id, va_arg(args, int32_t *));
         break;
      case MORWICK_PROP_STRING:
         err = MorwickJobGetString(h, id, va_arg(args, char **));
         break;
      case MORWICK_PROP_BOOL:
         err = MorwickJobGetBool(h, id, va_arg(args, bool *));
         break;
      case MORWICK_PROP_HANDLE:
         err = MorwickJobGetHandle(h, id, va_arg(args, MorwickHandle *));
         break;
      case MORWICK_PROP_INT64:
         err = MorwickJobGetInt64(h, id, va_arg(args, int64_t *));
         break;
      case MORWICK_PROP_BLOB: {
         // A blob takes two arguments, size and then data. The size is fetched in its own
         // statement because C++ does not fix the order in which call arguments are evaluated.
         int32_t *size = va_arg(args, int32_t *);
         err = MorwickJobGetBlob(h, id, size, va_arg(args, uint8_t **));
         break;
      }
      default:
         // Reading cannot skip an unknown id, as the number and type of its out arguments are
         // unknown.
         return OMNEL_E_UNRECOGNIZED_PROPERTY;
      }
      if (err != OMNEL_OK) {
         // The first failure ends the reading. Values already stored stay, and the out pointers
         // after the failed one are not touched.
         return err;
      }
   }
   return OMNEL_OK;
}

// Blocks until the job is settled, then returns the current result's error and, on success, reads
// the listed properties. The lock is given up while waiting and no reference is taken here, so the
// caller must hold one to the job throughout.
OmnelError
Morwick_JobWait(MorwickHandle id, int32_t firstId, ...)
{
   MorwickAsyncOpQueue *queue = MorwickAsyncOps_GetCurrent();
   if (queue != nullptr && MorwickAsyncOps_IsCallerDriven(queue)) {
      /* Only this thread could complete the job: waiting would never end. */
      return OMNEL_E_NOT_SUPPORTED;
   }
   /* One event per waiting thread, kept for its later waits: a job makes
    * a descriptor of its own only when a caller asks for one. */
   static thread_local struct ThreadWaitEvent {
      SyncEvent event;
      bool ready = SyncEvent_Init(&event);
      ~ThreadWaitEvent()
      {
         if (ready) {
            SyncEvent_Destroy(&event);
         }
      }
   } threadEvent;
   MorwickJobRecord *job = MorwickJobLock(id);
   if (job == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   SyncEvent *event = nullptr;
   // The job has one `waiter` slot. If another thread has it, if the job already has its own
   // event, or if this thread's event could not be made, the wait uses the job's event instead.
   if (job->waitEventReady || !threadEvent.ready || job->waiter != nullptr) {
      if (!MorwickJobEnsureWaitEvent(job)) {
         MorwickJobUnlock(job);
         return OMNEL_E_FAIL;
      }
      event = &job->waitEvent;
   } else {
      event = &threadEvent.event;
      job->waiter = event;
   }
   bool pumps = MorwickAsyncOps_MustPump(queue);
   // The condition is checked again under the lock after every wake-up, so a stale signal, or a
   // pump pass that did not finish the job, only costs another round.
   while (!MorwickJobSettled(job)) {
      /* Consumed under the job's lock, where it is signalled: a wake-up
       * after the check above is still there for the wait below. */
      SyncEvent_TryWait(event);
      MorwickJobUnlock(job);
      if (pumps) {
         /* Without workers the queue only moves when somebody pumps it;
          * the pass ends early on the wake-up (MorwickJobWake). */
         MorwickAsyncOps_Pump(queue);
      } else {
         SyncEvent_Wait(event);
      }
      MORWICK_LOCK(job->handle);
   }
   // The event belongs to this thread and outlives the wait, so the job must let go of it before
   // the unlock. Otherwise a later completion would signal it for nothing, or after the thread has
   // ended.
   if (job->waiter == event) {
      job->waiter = nullptr;
   }
   OmnelError err = MorwickJobCurrentError(job);
   // Properties are read only from a successful result; on an error the caller's out pointers are
   // left untouched.
   if (err == OMNEL_OK && firstId > 0) {
      va_list args;
      va_start(args, firstId);
      err = MorwickJobReadProperties(job, firstId, args);
      va_end(args);
   }
   MorwickJobUnlock(job);
   return err;
}
