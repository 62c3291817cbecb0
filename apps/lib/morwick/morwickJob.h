/*
 * morwickJob.h --
 *
 *    Jobs: the handle (type 6) that an asynchronous public operation
 *    returns at once.  A job counts the parts of work still outstanding,
 *    carries one result (a property list with 3000 the error and 3001 the
 *    handle concerned) per finished part, keeps progress figures, raises
 *    event 3 (progress) and event 2 (completed) exactly once per assembly,
 *    and can be waited on from any thread.  A completed job is re-armed
 *    (old results dropped) when a new operation starts on it.
 *
 *    Completion is delivered by the runner of the operation queue, never
 *    inside the call that finished the last part, except caller-driven.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "morwick/morwickHandles.h"
#include "morwick/morwickSync.h"

/* Result property ids. */
enum {
   MORWICK_JOB_ERROR = 3000,
   MORWICK_JOB_HANDLE = 3001,
   MORWICK_JOB_ERROR_TEXT = 3002,
   MORWICK_JOB_RESULT_HANDLE = 3010,
   MORWICK_JOB_BOOL_RESULT = 3011,
   MORWICK_JOB_MESSAGES = 3045,
};

void MorwickJob_RegisterType(void);

OmnelError Morwick_CreateJob(MorwickHandle *id);
MorwickHandle Morwick_CreateJobWithCallback(void (*proc)(MorwickHandle, uint32_t, MorwickHandle,
                                                         void *),
                                            void *clientData);
/* Waits, then reads the listed result properties (id, out pointer(s), ..., 0). */
OmnelError Morwick_JobWait(MorwickHandle job, int32_t firstId, ...);
OmnelError Morwick_JobIsDone(MorwickHandle job, bool *done);
int Morwick_JobGetWaitDescriptor(MorwickHandle job);
OmnelError Morwick_JobGetResultError(MorwickHandle job);
OmnelError Morwick_JobGetNumResults(MorwickHandle job, int32_t *count);
OmnelError Morwick_JobSelectResult(MorwickHandle job, int32_t index);
int32_t Morwick_JobGetCurrentResultIndex(MorwickHandle job);
OmnelError Morwick_JobGetProgress(MorwickHandle job, int32_t *percent);
int32_t MorwickJob_CountResultProperty(MorwickHandle job, int32_t id);
OmnelError MorwickJob_GetResultStringAt(MorwickHandle job, int32_t id, int32_t index,
                                        char **text);

void MorwickJob_AddResult(MorwickHandle job, MorwickHandle handle, OmnelError error);
void MorwickJob_PartDone(MorwickHandle job);
void MorwickJob_FinishPart(MorwickHandle job, MorwickHandle handle, OmnelError error);
void MorwickJob_FinishPartWithInteger(MorwickHandle job, MorwickHandle handle, OmnelError error,
                                      int32_t id, int32_t value);
void MorwickJob_FinishPartWithString(MorwickHandle job, MorwickHandle handle, OmnelError error,
                                     int32_t id, const char *value);
void MorwickJob_FinishPartWithBool(MorwickHandle job, MorwickHandle handle, OmnelError error,
                                   int32_t id, bool value);
void MorwickJob_FinishPartWithHandle(MorwickHandle job, MorwickHandle handle, OmnelError error,
                                     int32_t id, MorwickHandle value);
void MorwickJob_SetResultInteger(MorwickHandle job, int32_t id, int32_t value);
void MorwickJob_SetResultString(MorwickHandle job, int32_t id, const char *value);
void MorwickJob_SetResultBool(MorwickHandle job, int32_t id, bool value);
void MorwickJob_SetResultHandle(MorwickHandle job, int32_t id, MorwickHandle value);
void MorwickJob_SetResultInt64(MorwickHandle job, int32_t id, int64_t value);
void MorwickJob_AppendResultString(MorwickHandle job, int32_t id, const char *value);
void MorwickJob_AppendPendingString(MorwickHandle job, int32_t id, const char *value);
void MorwickJob_BeginParts(MorwickHandle job);
void MorwickJob_AddPart(MorwickHandle job);
void MorwickJob_EndParts(MorwickHandle job);
void MorwickJob_ForceComplete(MorwickHandle job);
void MorwickJob_Rearm(MorwickHandle job);
void MorwickJob_SetProgressTotal(MorwickHandle job, int64_t total);
void MorwickJob_SetProgressDone(MorwickHandle job, int64_t done);
void MorwickJob_FireEvent(MorwickHandle job, uint32_t eventType);
