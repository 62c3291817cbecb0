/*
 * morwickVMPowerOps.cpp --
 *
 *    Powering a VM handle on, off, resetting and suspending it, and
 *    following the power state its process publishes (morwickVM.h).
 *    Power-on is a "powerOn" command of the machine's "cmd/##" array, which
 *    the host services carry out; the others are requests on the channel.
 */
#include "morwick/morwickVM.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "file.h"
#include "morwick/morwickCallback.h"
#include "morwick/morwickErrors.h"
#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickPropertyList.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickUIHelper.h"
#include "morwick/morwickVMConnection.h"
#include "morwickMsg.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmdb.h"

namespace {

// The request body after the message header is a single 32-bit word of power options, which
// PowerOpStart writes at offset MORWICK_MSG_HEADER_SIZE.
const uint32_t kPowerRequestSize = MORWICK_MSG_HEADER_SIZE + 4;
const int32_t kPropReadOnly = 107;
const int32_t kPropPowerOnExtra = 5100;
const int32_t kPropPowerOnTime = 5101;
const char kPowerFailedText[] = "Operation failed to change the VM to the expected power state";
// Bit tested in the flags of a reply by MorwickVM_ApplyPowerReply; when it is set, the channel is
// kept even after a hard power-off or suspend.
const uint32_t kResponseKeepChannel = 0x1;

// What one power operation needs: the state bit that marks it as in progress, and the two settings
// that can decide between soft and hard.
struct PowerOpInfo {
   uint32_t transitional;
   // Both setting paths are relative, so they resolve against the context's current path, which
   // has to be the VM's valuePath.
   const char *powerType;
   // Null for power-on. AdjustOptions reads this field only for power-off, reset and suspend, the
   // operations that go through PowerOpStart.
   const char *toolScript;
};

// Indexed directly by op code, so the rows must stay in the order power on, power off, reset,
// suspend. SendPowerOnCommand also takes row 0 for the power-on setting.
const PowerOpInfo kPowerOps[] = {
   {MORWICK_VM_POWERING_ON, "ruk/cfgState/val/powerType/powerOn", nullptr},
   {MORWICK_VM_POWERING_OFF, "ruk/cfgState/val/powerType/powerOff",
    "ruk/cfgState/val/toolScripts/beforePowerOff"},
   {MORWICK_VM_RESETTING, "ruk/cfgState/val/powerType/reset",
    "ruk/cfgState/val/toolScripts/afterPowerOn"},
   {MORWICK_VM_SUSPENDING, "ruk/cfgState/val/powerType/suspend",
    "ruk/cfgState/val/toolScripts/beforeSuspend"},
};

// Looks up a VM handle and returns its record with the handle locked, so the caller must unlock
// *h. A null result means that no lock is held, even though *h itself may be non-null; callers
// therefore test the record and not *h.
MorwickVMRecord *
LockVM(MorwickHandle vm, MorwickHandleState **h)
{
   void *data = nullptr;
   *h = Morwick_GetHandleState(vm, MORWICK_HANDLE_VM, &data);
   if (*h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(*h);
   // The record is taken from typeData again under the lock, not from the pointer the lookup gave.
   // A record without a host is refused because the callers go through rec->host to reach the
   // operation queue.
   auto *rec = (MorwickVMRecord *)(*h)->typeData;
   if (rec == nullptr || rec->host == nullptr) {
      MORWICK_UNLOCK(*h);
      return nullptr;
   }
   return rec;
}

bool
HasChannel(const MorwickVMRecord *rec)
{
   return rec->channel != nullptr && MorwickVMConnection_IsOpen(rec->channel);
}

/* The one result of a call that completes without an operation. */
MorwickHandle
Complete(MorwickHandle job, MorwickHandle vm, OmnelError error)
{
   MorwickJob_FinishPart(job, vm, error);
   return job;
}

// Completion step shared by all four operations. It locks the VM by itself, so the start functions
// release their lock before they finish an operation. A VM that can no longer be locked still gets
// its job completed.
void
PowerOpDone(OmnelError error, MorwickAsyncOp *op, MorwickHandle job)
{
   MorwickHandleState *h = nullptr;
   MorwickVMRecord *rec = LockVM(op->vmHandle, &h);
   if (rec != nullptr) {
      if (op->opCode >= MORWICK_OP_POWER_OFF && op->opCode <= MORWICK_OP_SUSPEND) {
         // Clears the in-progress bit whatever the result, so a failed power-off, reset or suspend
         // does not leave the VM marked as changing.
         rec->powerState &= ~kPowerOps[op->opCode].transitional;
      }
      MORWICK_UNLOCK(h);
   }
   if (job != MORWICK_INVALID_HANDLE) {
      MorwickJob_AddResult(job, op->vmHandle, error);
      // On failure op->buffer can hold the host's message, put there by
      // MorwickVMOnPowerCommandStatus. The result and the text are stored before the part is
      // marked done, so they are in place when the job completes.
      if (error != OMNEL_OK && op->buffer != nullptr) {
         MorwickJob_SetResultString(job, MORWICK_JOB_ERROR_TEXT, op->buffer);
      }
      MorwickJob_PartDone(job);
   }
}

/* The power-on command, in one transaction of the VM's context. */
OmnelError
SendPowerOnCommand(MorwickHandleState *h, MorwickVMRecord *rec, uint32_t options)
{
   // Runs with the VM locked. Success means only that the command was posted: the operation stays
   // open until MorwickVMOnPowerCommandStatus sees the command's status.
   VmdbCtx *ctx = h->dbCtx;
   if (ctx == nullptr || h->valuePath == nullptr) {
      return RUKI_VMDB_ERROR;
   }
   char element[VMDB_PATH_SIZE];
   char absolute[VMDB_PATH_SIZE];
   if (Vmdb_BeginTransaction(ctx) < 0) {
      return RUKI_VMDB_ERROR;
   }
   bool ok = Vmdb_SetCurrentPath(ctx, h->valuePath) >= 0 &&
             Vmdb_NewArrayIndex(ctx, "cmd/##", element) >= 0 &&
             Vmdb_GetAbsPath(ctx, element, absolute) >= 0;
   std::string command = ok ? absolute : "";
   // The command path is kept with a trailing slash so that "status" and "op" can be appended
   // directly: ".../cmd/5" becomes ".../cmd/5/", then ".../cmd/5/status". The ok test comes first
   // because back() on an empty string is undefined.
   if (ok && command.back() != '/') {
      command += '/';
   }
   char soft[64] = "default";
   // Soft wins if both soft and hard are given. The stored power type is read only when neither is
   // given, the power-type option is set and the tool-script option is not; in the remaining cases
   // the command carries "default".
   if (options & MORWICK_POWER_SOFT) {
      strcpy(soft, "soft");
   } else if (options & MORWICK_POWER_HARD) {
      strcpy(soft, "hard");
   } else if (ok && (options & MORWICK_POWER_FROM_POWER_TYPE) &&
              !(options & MORWICK_POWER_FROM_TOOL_SCRIPT)) {
      ok = Vmdb_Get(ctx, kPowerOps[0].powerType, soft, sizeof soft) >= 0;
   }
   // The callback goes on the status before the op is written, so no status change of the new
   // command can be missed. It is recursive because the error code and text arrive in entries
   // below "status".
   ok = ok &&
        Vmdb_RegisterCallback(ctx, (command + "status").c_str(),
                              VMDB_CB_RECURSIVE | VMDB_CB_CHANGES,
                              MORWICK_VM_WATCH_POWER_COMMAND) >= 0 &&
        Vmdb_Set(ctx, (command + "op").c_str(), "powerOn") >= 0 &&
        Vmdb_Set(ctx, (command + "op/powerOn/in/softOption").c_str(), soft) >= 0;
   // The transaction is ended on the failure path too, since it was opened above. An empty command
   // means no element path was obtained, and so no callback was registered that needs removing.
   if (Vmdb_EndTransaction(ctx, ok) < 0 || !ok) {
      if (!command.empty()) {
         (void)Vmdb_UnregisterCallback(ctx, (command + "status").c_str(),
                                       MORWICK_VM_WATCH_POWER_COMMAND);
      }
      return RUKI_VMDB_ERROR;
   }
   // The previous path is released first; the record owns the copy until the status handler frees
   // it.
   free(rec->powerCommandPath);
   rec->powerCommandPath = UTIL_STRDUP(command.c_str());
   return MorwickUIHelper_PowerOnHook() ? OMNEL_OK : OMNEL_E_FAIL;
}

// Alternative to SendPowerOnCommand: starts the GUI program with the VM's configuration path and
// then tries to connect the channel. The result of the connection attempt does not affect the
// return value; only a missing program or a failed launch is an error.
OmnelError
LaunchGui(MorwickVMRecord *rec)
{
   char *program = MorwickVM_FindGuiProgram();
   if (program == nullptr) {
      return OMNEL_E_CANNOT_CONNECT_TO_VM;
   }
   Log("Using '%s' as path to GUI\n", program);
   const char *argv[] = {program, "-q", "-x", rec->configPath, nullptr};
   bool started = MorwickUIHelper_Launch(program, argv, false, true);
   // Freed only after the launch, because argv[0] points at the same string.
   free(program);
   if (!started) {
      return OMNEL_E_FAIL;
   }
   (void)MorwickVM_ConnectChannel(rec, false);
   return OMNEL_OK;
}

// Start function of a power-on. It finishes the operation itself only on failure; after a good
// start the operation stays active so that the status handler can find and finish it.
void
PowerOnStart(MorwickAsyncOp *op)
{
   uint32_t options = (uint32_t)op->words[0];
   if (options & MORWICK_POWER_ONLY_IF_RUNNING) {
      Morwick_AsyncOpFinish(OMNEL_E_VM_NOT_RUNNING, op);
      return;
   }
   MorwickHandleState *h = nullptr;
   MorwickVMRecord *rec = LockVM(op->vmHandle, &h);
   if (rec == nullptr) {
      Morwick_AsyncOpFinish(OMNEL_E_INVALID_ARG, op);
      return;
   }
   rec->powerState |= MORWICK_VM_POWERING_ON;
   OmnelError err = (options & MORWICK_POWER_WITH_GUI) ? LaunchGui(rec)
                                                        : SendPowerOnCommand(h, rec, options);
   if (err != OMNEL_OK) {
      // The power-on bit is cleared here because PowerOpDone clears only those of the other three
      // operations.
      rec->powerState &= ~(uint32_t)MORWICK_VM_POWERING_ON;
   }
   MORWICK_UNLOCK(h);
   if (err != OMNEL_OK) {
      Morwick_AsyncOpFinish(err, op);
   }
}

/* The soft/hard choice a power request carries, from the options and,
 * for 0x10 and 0x20, from the machine's settings. */
uint32_t
AdjustOptions(MorwickHandleState *h, MorwickVMRecord *rec, int32_t code, uint32_t options,
              bool *failed)
{
   *failed = false;
   // "Try soft" is turned into plain soft and overrides hard: TRY_SOFT with HARD leaves just SOFT.
   if (options & MORWICK_POWER_TRY_SOFT) {
      options = (options | MORWICK_POWER_SOFT) &
                ~(uint32_t)(MORWICK_POWER_HARD | MORWICK_POWER_TRY_SOFT);
   }
   // An explicit choice beats the machine's settings, so the two "from" options are dropped and
   // the lookups below are skipped.
   if (options & (MORWICK_POWER_SOFT | MORWICK_POWER_HARD)) {
      options &= ~(uint32_t)(MORWICK_POWER_FROM_TOOL_SCRIPT | MORWICK_POWER_FROM_POWER_TYPE);
   }
   // Without a database context, or for a VM opened with MORWICK_VM_OPEN_IN_DATABASE, the settings
   // are not consulted and any "from" options go out unresolved.
   if ((rec->openFlags & MORWICK_VM_OPEN_IN_DATABASE) || h->dbCtx == nullptr) {
      return options;
   }
   if (options & MORWICK_POWER_FROM_POWER_TYPE) {
      if (h->valuePath == nullptr || Vmdb_SetCurrentPath(h->dbCtx, h->valuePath) < 0) {
         *failed = true;
         return options;
      }
      // The buffer starts empty, so a setting that cannot be read takes the same route as an
      // unknown value: it falls through to the tool-script setting below.
      char type[64] = "";
      (void)Vmdb_Get(h->dbCtx, kPowerOps[code].powerType, type, sizeof type);
      if (strcasecmp(type, "hard") == 0) {
         options |= MORWICK_POWER_HARD;
      } else if (strcasecmp(type, "soft") == 0) {
         options |= MORWICK_POWER_SOFT;
      } else {
         options |= MORWICK_POWER_FROM_TOOL_SCRIPT;
      }
   }
   if (options & MORWICK_POWER_FROM_TOOL_SCRIPT) {
      bool scripts = false;
      (void)Vmdb_GetBool(h->dbCtx, kPowerOps[code].toolScript, &scripts);
      // A script to run calls for a soft operation. For example, a power-off whose power type is
      // neither "hard" nor "soft" becomes soft if beforePowerOff is true, and hard if it is false
      // or cannot be read.
      options |= scripts ? MORWICK_POWER_SOFT : MORWICK_POWER_HARD;
   }
   return options;
}

// Start function for power-off, reset and suspend: it marks the VM as changing, settles soft or
// hard and sends the request. The operation is left open after sending; its outcome is applied
// when a reply or a command status arrives.
void
PowerOpStart(MorwickAsyncOp *op)
{
   MorwickHandleState *h = nullptr;
   MorwickVMRecord *rec = LockVM(op->vmHandle, &h);
   if (rec == nullptr) {
      Morwick_AsyncOpFinish(OMNEL_E_INVALID_ARG, op);
      return;
   }
   // Operations still pending on this VM are ended as "not running" before its power state
   // changes. The current op is passed along because it has to survive the call and is used below.
   MorwickAsyncOps_FinishVMOps(op->queue, op->vmHandle, op, OMNEL_E_VM_NOT_RUNNING);
   rec->powerState |= kPowerOps[op->opCode].transitional;
   Morwick_FireEvent(h, OMNEL_EVENT_POWER_STATE_CHANGED, MORWICK_INVALID_HANDLE);
   bool failed = false;
   uint32_t options = AdjustOptions(h, rec, op->opCode, (uint32_t)op->words[0], &failed);
   // The settled options are stored back because MorwickVM_ApplyPowerReply reads them from the
   // operation to decide whether the channel closes.
   op->words[0] = (intptr_t)options;
   MORWICK_UNLOCK(h);
   if (failed) {
      Morwick_AsyncOpFinish(OMNEL_E_CANNOT_CONNECT_TO_VM, op);
      return;
   }
   // An operation owns its request buffer, so an earlier one is released before the new one
   // replaces it.
   free(op->request);
   op->request = MorwickMsg_AllocRequest(kPowerRequestSize, (uint32_t)op->opCode, 0, 0);
   MorwickMsg_PutU32(op->request, MORWICK_MSG_HEADER_SIZE, options);
   MorwickGuest_SendRequest(op);
}

// Must be called with the VM locked, and releases that lock itself; callers return its result
// directly without unlocking. The operation is started after the unlock because PowerOpStart takes
// the lock again.
MorwickHandle
StartPowerOp(MorwickHandle job, MorwickHandleState *h, int32_t code, uint32_t options,
             MorwickAsyncOpStartFn start)
{
   auto *rec = (MorwickVMRecord *)h->typeData;
   MorwickAsyncOp *op = Morwick_AllocAsyncOp(code, start, PowerOpDone, rec->host->global->queue,
                                             h->id, job);
   op->words[0] = (intptr_t)options;
   MORWICK_UNLOCK(h);
   Morwick_StartAsyncOp(op);
   return job;
}

/* Reads the optional power-on properties of a PropertyList handle. */
char *
PowerOnExtra(MorwickHandle list)
{
   if (list == MORWICK_INVALID_HANDLE) {
      return nullptr;
   }
   char *extra = nullptr;
   int64_t when = 0;
   // A failed read resets the pointer, so the caller can pass the result to free() on each of its
   // paths.
   if (Morwick_GetProperties(list, kPropPowerOnExtra, &extra, 0) != OMNEL_OK) {
      extra = nullptr;
   }
   (void)Morwick_GetProperties(list, kPropPowerOnTime, &when, 0);
   return extra;
}

} // namespace

// Failures after the job exists are reported through the job; an invalid handle is returned only
// when the job itself could not be created. The power-off, reset and suspend calls keep the same
// rule.
MorwickHandle
Morwick_PowerOnVM(MorwickHandle vm, uint32_t options, MorwickHandle propertyList,
                  MorwickVMJobProc callback, void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   char *extra = PowerOnExtra(propertyList);
   MorwickHandleState *h = nullptr;
   MorwickVMRecord *rec = LockVM(vm, &h);
   if (rec == nullptr) {
      free(extra);
      return Complete(job, MORWICK_INVALID_HANDLE, OMNEL_E_INVALID_ARG);
   }
   OmnelError done = 1000000; /* none yet */
   // Powering on a VM that is on, or on its way there, succeeds at once without queuing a second
   // operation.
   if (rec->powerState & (MORWICK_VM_POWERING_ON | MORWICK_VM_POWERED_ON)) {
      done = OMNEL_OK;
   } else if (h->hostOps == nullptr && HasChannel(rec)) {
      // With no host operations, an open channel is taken as proof that the VM's process is
      // already running.
      done = OMNEL_OK;
   } else if (h->hostOps == nullptr && (options & MORWICK_POWER_ONLY_IF_RUNNING)) {
      done = OMNEL_E_VM_NOT_RUNNING;
   }
   bool readOnly = false;
   // Tested only if nothing above settled the result, so a read-only VM that is already on still
   // reports OMNEL_OK, while a stopped one is refused.
   if (done == 1000000 && Morwick_GetProperties(vm, kPropReadOnly, &readOnly, 0) == OMNEL_OK &&
       readOnly) {
      done = OMNEL_E_CANNOT_START_READ_ONLY_VM;
   }
   if (done != 1000000) {
      MORWICK_UNLOCK(h);
      free(extra);
      return Complete(job, MORWICK_INVALID_HANDLE, done);
   }
   // Set under the lock before the operation starts, so that a second power-on call arriving
   // meanwhile sees the bit and completes straight away.
   rec->powerState |= MORWICK_VM_POWERING_ON;
   Morwick_FireEvent(h, OMNEL_EVENT_POWER_STATE_CHANGED, MORWICK_INVALID_HANDLE);
   rec->powerOptions = options;
   MorwickAsyncOp *op = Morwick_AllocAsyncOp(MORWICK_OP_POWER_ON, PowerOnStart, PowerOpDone,
                                             rec->host->global->queue, vm, job);
   op->words[0] = (intptr_t)options;
   free(extra); /* read for the record; no request sends it */
   MORWICK_UNLOCK(h);
   Morwick_StartAsyncOp(op);
   return job;
}

MorwickHandle
Morwick_PowerOffVM(MorwickHandle vm, uint32_t options, MorwickVMJobProc callback,
                   void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   MorwickHandleState *h = nullptr;
   MorwickVMRecord *rec = LockVM(vm, &h);
   if (rec == nullptr) {
      return Complete(job, MORWICK_INVALID_HANDLE, OMNEL_E_INVALID_ARG);
   }
   uint32_t state = rec->powerState;
   // A VM that is still powering on may be powered off, whereas reset and suspend insist on the
   // powered-on bit.
   if (!(state & (MORWICK_VM_POWERING_ON | MORWICK_VM_POWERED_ON))) {
      MORWICK_UNLOCK(h);
      return Complete(job, vm, OMNEL_E_VM_NOT_RUNNING);
   }
   // A request is sent only if there is a way to deliver it and no power-off is under way. With
   // POWERED_ON and POWERING_OFF both set, a second call completes with OMNEL_OK and sends
   // nothing.
   if ((HasChannel(rec) || h->hostOps != nullptr) &&
       !(state & (MORWICK_VM_POWERING_OFF | MORWICK_VM_POWERED_OFF))) {
      return StartPowerOp(job, h, MORWICK_OP_POWER_OFF, options, PowerOpStart);
   }
   MORWICK_UNLOCK(h);
   return Complete(job, vm, OMNEL_OK);
}

MorwickHandle
Morwick_ResetVM(MorwickHandle vm, uint32_t options, MorwickVMJobProc callback, void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   MorwickHandleState *h = nullptr;
   MorwickVMRecord *rec = LockVM(vm, &h);
   if (rec == nullptr) {
      return Complete(job, MORWICK_INVALID_HANDLE, OMNEL_E_INVALID_ARG);
   }
   if (!(rec->powerState & MORWICK_VM_POWERED_ON)) {
      MorwickJob_FinishPart(job, MORWICK_INVALID_HANDLE, OMNEL_E_VM_NOT_RUNNING);
      /* The caller learns the state did not move. */
      Morwick_FireEvent(h, OMNEL_EVENT_POWER_STATE_CHANGED, MORWICK_INVALID_HANDLE);
      MORWICK_UNLOCK(h);
      return job;
   }
   if (HasChannel(rec) || h->hostOps != nullptr) {
      // The guest tools stop with the reset, so the bit is dropped now; MorwickVMOnExecState sets
      // it again when the tools report "running".
      rec->powerState &= ~(uint32_t)MORWICK_VM_TOOLS_RUNNING;
      return StartPowerOp(job, h, MORWICK_OP_RESET, options, PowerOpStart);
   }
   MORWICK_UNLOCK(h);
   return Complete(job, MORWICK_INVALID_HANDLE, OMNEL_OK);
}

MorwickHandle
Morwick_SuspendVM(MorwickHandle vm, uint32_t options, MorwickVMJobProc callback, void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   MorwickHandleState *h = nullptr;
   MorwickVMRecord *rec = LockVM(vm, &h);
   if (rec == nullptr) {
      return Complete(job, MORWICK_INVALID_HANDLE, OMNEL_E_INVALID_ARG);
   }
   if (!(rec->powerState & MORWICK_VM_POWERED_ON)) {
      MORWICK_UNLOCK(h);
      return Complete(job, MORWICK_INVALID_HANDLE, OMNEL_E_VM_NOT_RUNNING);
   }
   if (HasChannel(rec) || h->hostOps != nullptr) {
      return StartPowerOp(job, h, MORWICK_OP_SUSPEND, options, PowerOpStart);
   }
   MORWICK_UNLOCK(h);
   return Complete(job, MORWICK_INVALID_HANDLE, OMNEL_OK);
}

// Applies a reply to the power state and tells the caller through *close whether to drop the
// channel. Only power-off and suspend can ask for that, and only if the options were not soft: a
// hard power-off with reply flags 0 gives true, with flags 1 false.
void
MorwickVM_ApplyPowerReply(MorwickVMRecord *rec, MorwickAsyncOp *op, const uint8_t *response,
                          bool *close)
{
   *close = false;
   // A reply with an error changes nothing here.
   if (MorwickMsg_GetU32(response, MORWICK_MSG_OFF_RSP_ERROR) != 0) {
      return;
   }
   uint32_t options = (uint32_t)op->words[0];
   // With this option a power-off or suspend loses its in-progress bit but the lasting state bits
   // stay as they were.
   bool keep = (options & MORWICK_POWER_KEEP_STATE) != 0;
   uint32_t &state = rec->powerState;
   switch (op->opCode) {
   case MORWICK_OP_POWER_ON:
      state = (state & ~(uint32_t)MORWICK_VM_POWERING_ON) | MORWICK_VM_POWERED_ON;
      return;
   case MORWICK_OP_POWER_OFF:
      state &= ~(uint32_t)MORWICK_VM_POWERING_OFF;
      if (!keep) {
         state &= ~(uint32_t)(MORWICK_VM_POWERED_ON | MORWICK_VM_TOOLS_RUNNING |
                              MORWICK_VM_QUESTION_WAITING);
         state |= MORWICK_VM_POWERED_OFF;
      }
      break;
   case MORWICK_OP_RESET:
      state &= ~(uint32_t)MORWICK_VM_RESETTING;
      // Returns before the close decision, since the VM goes on running after a reset and its
      // channel is still needed.
      return;
   case MORWICK_OP_SUSPEND:
      state &= ~(uint32_t)MORWICK_VM_SUSPENDING;
      if (!keep) {
         state &= ~(uint32_t)(MORWICK_VM_POWERED_ON | MORWICK_VM_SUSPENDING |
                              MORWICK_VM_TOOLS_RUNNING | MORWICK_VM_QUESTION_WAITING);
         state |= MORWICK_VM_SUSPENDED;
      }
      break;
   default:
      return;
   }
   *close = !(options & (MORWICK_POWER_SOFT | MORWICK_POWER_TRY_SOFT)) &&
            !(MorwickMsg_GetU32(response, MORWICK_MSG_OFF_RSP_FLAGS) & kResponseKeepChannel);
}

namespace {

/* The value a change carries for `path`'s entry, else as read now: the
 * host services remove the element in the change that ends it. */
bool
ChangedValue(VmdbCtx *ctx, VmdbTuple *changes, const std::string &path, std::string *value)
{
   // The first change whose path matches exactly and that has a value wins. Only without one is
   // the database read, where a missing value becomes an empty string; false means that this read
   // failed.
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      if (t->path != nullptr && t->value != nullptr && path == t->path) {
         *value = t->value;
         return true;
      }
   }
   char *read = nullptr;
   if (Vmdb_AllocGet(ctx, nullptr, path.c_str(), &read) < 0) {
      free(read);
      return false;
   }
   *value = read != nullptr ? read : "";
   free(read);
   return true;
}

} // namespace

// Ends the active power operation once its command reports "done" or "error". It finds the command
// by its path, collects the error, removes the callback and the command element, updates the power
// state and then finishes the operation. Other status values are ignored, and handling stops after
// the first finished command in the batch.
void
MorwickVMOnPowerCommandStatus(MorwickVMRecord *rec, VmdbTuple *changes)
{
   MorwickHandleState *h = rec->handleState;
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      std::string path = t->path != nullptr ? t->path : "";
      const std::string tail = "/status/";
      // The length test comes first because the subtraction is unsigned and would wrap for a path
      // shorter than the tail.
      if (path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(),
                                                    tail) != 0) {
         continue;
      }
      std::string status;
      if (!ChangedValue(h->dbCtx, changes, path, &status)) {
         continue;
      }
      bool done = strncasecmp(status.c_str(), "done", 4) == 0;
      if (!done && strncasecmp(status.c_str(), "error", 5) != 0) {
         continue;
      }
      // Cuts the tail but keeps its leading slash: ".../cmd/5/status/" gives ".../cmd/5/", the
      // form the paths below are built on.
      std::string command = path.substr(0, path.size() - tail.size() + 1);
      OmnelError error = OMNEL_OK;
      char *message = nullptr;
      if (!done) {
         std::string codeText, text;
         // Stays at the general failure code if the command carries no readable error code.
         int32_t code = VMDB_E_FAIL;
         if (ChangedValue(h->dbCtx, changes, command + "status/error/errCode/", &codeText)) {
            code = (int32_t)strtol(codeText.c_str(), nullptr, 10);
         }
         if (ChangedValue(h->dbCtx, changes, command + "status/error/errMsg/", &text) &&
             !text.empty()) {
            message = UTIL_STRDUP(text.substr(0, 1023).c_str());
         }
         // For these two codes the message text decides the error; without a message, or with one
         // that has no translation, it is a plain failure.
         if (code == -57 || code == -44) {
            if (message == nullptr || !MorwickTranslateVMMessage(message, &error)) {
               error = OMNEL_E_FAIL;
            }
         } else if (code == 1 && message != nullptr && strstr(message, kPowerFailedText)) {
            error = OMNEL_E_FAIL;
         } else {
            error = MorwickTranslateVmdbError(code);
         }
         MorwickVM_ClearQuestions(rec);
      }
      static const int32_t kCodes[] = {MORWICK_OP_POWER_ON, MORWICK_OP_POWER_OFF,
                                       MORWICK_OP_RESET, MORWICK_OP_SUSPEND};
      MorwickAsyncOp *op =
         MorwickAsyncOps_FindActive(rec->host->global->queue, h->id, kCodes, 4);
      (void)Vmdb_UnregisterCallback(h->dbCtx, (command + "status").c_str(),
                                    MORWICK_VM_WATCH_POWER_COMMAND);
      (void)Vmdb_LocalArrayUnset(h->dbCtx, command.c_str(), false);
      free(rec->powerCommandPath);
      rec->powerCommandPath = nullptr;
      // The callback and the command element are already cleaned up, so with no operation waiting
      // only the message is left to release.
      if (op == nullptr) {
         free(message);
         return;
      }
      // All four in-progress bits are cleared whichever operation ended; the lasting state is set
      // below on success only. A successful reset needs no further change, as the VM stays on.
      rec->powerState &= ~(uint32_t)(MORWICK_VM_POWERING_OFF | MORWICK_VM_POWERING_ON |
                                     MORWICK_VM_SUSPENDING | MORWICK_VM_RESETTING);
      bool waitForChannel = false;
      if (error == OMNEL_OK) {
         if (op->opCode == MORWICK_OP_POWER_ON) {
            if (rec->channel == nullptr || !MorwickVMConnection_IsOpen(rec->channel)) {
               (void)MorwickVM_ConnectChannel(rec, false);
            }
            rec->powerState &= ~(uint32_t)(MORWICK_VM_POWERED_OFF | MORWICK_VM_SUSPENDED);
            rec->powerState |= MORWICK_VM_POWERED_ON;
            MorwickVM_MarkChannelPowerOn(rec);
            // While a channel request is pending, the power-on is not finished here even though
            // the state already says powered on.
            waitForChannel = MorwickVM_ChannelRequestPending(rec);
         } else if (op->opCode == MORWICK_OP_POWER_OFF) {
            rec->powerState = (rec->powerState | MORWICK_VM_POWERED_OFF) &
                              ~(uint32_t)(MORWICK_VM_POWERED_ON | MORWICK_VM_SUSPENDED);
         } else if (op->opCode == MORWICK_OP_SUSPEND) {
            rec->powerState = (rec->powerState | MORWICK_VM_SUSPENDED) &
                              ~(uint32_t)(MORWICK_VM_POWERED_ON | MORWICK_VM_POWERED_OFF);
         }
      }
      if (error != OMNEL_OK && message != nullptr) {
         free(op->buffer);
         // Ownership of the text moves to the operation, where PowerOpDone picks it up; clearing
         // the local pointer keeps the free() below from releasing it.
         op->buffer = message;
         message = nullptr;
      }
      free(message);
      if (!waitForChannel) {
         // Comes after the state update, so whoever is told of the completion finds the new power
         // state.
         Morwick_AsyncOpFinish(error, op);
      }
      Morwick_FireEvent(h, OMNEL_EVENT_POWER_STATE_CHANGED, MORWICK_INVALID_HANDLE);
      return;
   }
}

// Follows the execution state and the guest tools status that the VM publishes. Each changed path
// is read again from the database, so the current value counts and not the one in the change; a
// path that cannot be read is skipped.
void
MorwickVMOnExecState(MorwickVMRecord *rec, VmdbTuple *changes)
{
   MorwickHandleState *h = rec->handleState;
   bool recognised = false;
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      std::string path = t->path != nullptr ? t->path : "";
      char value[1024] = "";
      if (Vmdb_Get(h->dbCtx, path.c_str(), value, sizeof value) < 0) {
         continue;
      }
      auto endsWith = [&](const char *tail) {
         size_t n = strlen(tail);
         return path.size() >= n && path.compare(path.size() - n, n, tail) == 0;
      };
      if (endsWith("ruk/execState/val/")) {
         uint32_t state = 0;
         if (strncasecmp(value, "poweredOn", 9) == 0) {
            state = MORWICK_VM_POWERED_ON;
         } else if (strncasecmp(value, "poweredOff", 10) == 0) {
            state = MORWICK_VM_POWERED_OFF;
         } else if (strncasecmp(value, "suspended", 9) == 0) {
            state = MORWICK_VM_SUSPENDED;
         }
         // An unknown value leaves the power state alone and causes no event.
         if (state != 0) {
            recognised = true;
            // Only the tools and question bits survive; in-progress bits and the old lasting state
            // are replaced. For example, POWERING_ON with TOOLS_RUNNING and the value "poweredOn"
            // becomes POWERED_ON with TOOLS_RUNNING.
            rec->powerState = (rec->powerState & (MORWICK_VM_TOOLS_RUNNING |
                                                  MORWICK_VM_QUESTION_WAITING)) |
                              state;
            if (state == MORWICK_VM_POWERED_ON &&
                (rec->channel == nullptr || !MorwickVMConnection_IsOpen(rec->channel))) {
               (void)MorwickVM_ConnectChannel(rec, false);
            }
         }
      } else if (endsWith("ruk/guestTools/runningStatus/")) {
         if (strncasecmp(value, "running", 7) == 0) {
            rec->powerState |= MORWICK_VM_TOOLS_RUNNING;
         } else if (strncasecmp(value, "notRunning", 10) == 0) {
            rec->powerState &= ~(uint32_t)MORWICK_VM_TOOLS_RUNNING;
         }
      }
   }
   // One event covers the whole batch, and a change of the tools status alone fires none.
   if (recognised) {
      Morwick_FireEvent(h, OMNEL_EVENT_POWER_STATE_CHANGED, MORWICK_INVALID_HANDLE);
   }
}

// Builds the path of the GUI program from the first directory known: TAMRIC_BINDIR, then the
// program directory of the global state, then TAMRICINSTALL. It returns null if there is none;
// otherwise the caller frees the string, as LaunchGui does.
char *
MorwickVM_FindGuiProgram(void)
{
   const char *dir = getenv("TAMRIC_BINDIR");
   const char *programDir = nullptr;
   MorwickGlobalState *global = Morwick_GetGlobalState();
   if (global != nullptr) {
      programDir = global->programDir;
   }
   if (dir == nullptr) {
      dir = programDir;
   }
   if (dir == nullptr) {
      dir = getenv("TAMRICINSTALL");
   }
   if (dir == nullptr) {
      return nullptr;
   }
   std::string value = dir;
   // The slash makes the split below treat the last component as part of the directory. The
   // directory "/opt/app" thus gives "/opt/app/tamric", while a file "/opt/app/run" loses its own
   // name and gives the same result.
   if (File_IsDirectory(dir) && !value.empty() && value.back() != '/') {
      value += '/';
   }
   char *volume = nullptr, *directory = nullptr, *base = nullptr;
   File_SplitName(value.c_str(), &volume, &directory, &base);
   std::string program = std::string(volume != nullptr ? volume : "") +
                         (directory != nullptr ? directory : "") + "tamric";
   free(volume);
   free(directory);
   free(base);
   return UTIL_STRDUP(program.c_str());
}

MorwickHandle
Morwick_CreateVM(MorwickHandle, const char *, uint32_t, MorwickHandle, MorwickVMJobProc callback,
                 void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job != MORWICK_INVALID_HANDLE) {
      /* The host agent that makes the configuration is not there yet. */
      MorwickJob_FinishPartWithHandle(job, MORWICK_INVALID_HANDLE, OMNEL_E_NOT_SUPPORTED,
                                      MORWICK_JOB_RESULT_HANDLE, MORWICK_INVALID_HANDLE);
   }
   return job;
}
