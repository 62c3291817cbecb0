/*
 * rukStandin.cpp --
 *
 *    The simulated machine process: see rukStandin.h.
 */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "checkpointdumper.h"
#include "diskLib.h"
#include "diskLibMaintain.h"
#include "fileIO.h"
#include "snapshot.h"
#include "snapshotInt.h"
#include "unixSocket.h"
#include "vmSchema.h"
#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"
#include "rukAutomation.h"
#include "vmdbSchemaDecl.h"
#include "vmdbVmCfg.h"
#include "vmhostStandin.h"
#include "rukStandin.h"
#include "duzDraw.h"

namespace {

/* Frames a second the local screen is drawn at. */
const int kDrawFps = 30;

const int kAcceptMs = 60000;      // bound of the wait for the host
const int kNoListenMs = 60000;
const uint64_t kStepUs = 100000;  // slow progress: one step
// With "slow" a power request reports 25, 50 and 75 percent at the first three steps and ends at
// the fourth, about 0.4 seconds after its start.
const int kSteps = 4;
// 600 steps of 100000 microseconds hold a consolidation for about a minute.
const int kHeldSteps = 600;      // "hold": steps of kStepUs before going on
const int kMaxMergeItems = 64;   // a list that never empties is a fault
const int kHoldTakeMs = 60000;   // "hold-mid-take": the wait to be killed
// 1500 tries with pauses of 20 ms wait about 30 seconds for the lock.
const int kLockTries = 1500;     // a snapshot data file another process reads
const int kLockPauseMs = 20;

/* The request being served on execState, one at a time. */
struct ExecJob {
   std::string req;      // its path
   std::string want;     // "poweredOn", "poweredOff", "suspended"
   int step = 0;
   bool active = false;
};

/* The consolidation being served, one work item per step. */
struct MergeJob {
   std::string inst;     // the command's element
   int items = 0;        // work items combined so far
   int held = 0;         // steps spent waiting for a cancel ("hold")
   bool active = false;
};

// RukStandin_Run keeps one of these on its stack and gives its address to the timers and to
// OnChange, so it must live as long as the loop runs. ExecJob and MergeJob hold what a request
// needs between two timer steps.
struct Standin {
   RukStandinOptions opts;
   // Ends in "/", like the request and command paths used below, so that names can simply be
   // appended.
   std::string vmRoot;   // "/vm/#<key>/"
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
   std::string cnxNode;
   ExecJob exec;
   MergeJob merge;
   // Set by ExecEnd and acted on in RukStandin_Run, outside the callbacks.
   bool crashPending = false;
   DuzDraw *draw = nullptr;   // "-G": the local screen's drawing

   bool Has(const char *sw) const { return opts.switches.count(sw) != 0; }
   std::string Path(const std::string &rel) const { return vmRoot + rel; }

   // A missing value and a failed read both give "", which callers take as "not set"; OnChange
   // tells an unserved request by its empty status this way.
   std::string Get(const std::string &path)
   {
      char *value = nullptr;
      std::string s;
      if (Vmdb_AllocGet(ctx, nullptr, path.c_str(), &value) >= 0 && value != nullptr) {
         s = value;
      }
      free(value);
      return s;
   }
};

// `fmt` is used as a printf format and must take exactly one string. Variable text belongs in
// `arg`, where a percent sign is harmless.
void
Say(const char *fmt, const std::string &arg)
{
   fprintf(stderr, "tamric-ruk-standin: ");
   fprintf(stderr, fmt, arg.c_str());
   fputc('\n', stderr);
}

/* ---------------------------------------------------------------------
 * Requests.
 */

/* A request's final status, with `new` given up, in one transaction. */
VmdbResult
Finish(Standin *s, const std::string &node, const std::string &req, const char *status,
       VmdbResult code, const std::string &text, const char *execVal)
{
   // In one transaction the host sees the new state, the status and the freed `new` node together.
   // The first failure skips the remaining writes and ends the transaction as failed.
   VmdbResult res = Vmdb_BeginTransaction(s->ctx);
   // A null execVal leaves the machine's state as it was, as on errors and cancels. Otherwise
   // "poweredOn" makes the status "running", while "poweredOff" and "suspended" make it "stopped".
   if (res >= 0 && execVal != nullptr) {
      res = Vmdb_Set(s->ctx, s->Path("ruk/execState/val").c_str(), execVal);
      if (res >= 0) {
         res = Vmdb_Set(s->ctx, s->Path("status").c_str(),
                        strcmp(execVal, "poweredOn") == 0 ? "running" : "stopped");
      }
   }
   if (res >= 0) {
      res = Vmdb_Set(s->ctx, (req + "status").c_str(), status);
   }
   if (res >= 0 && strcmp(status, "error") == 0) {
      res = Vmdb_Set(s->ctx, (req + "status/error/id").c_str(), std::to_string(code).c_str());
      if (res >= 0) {
         res = Vmdb_Set(s->ctx, (req + "status/error/text").c_str(), text.c_str());
      }
   }
   if (res >= 0) {
      // Freeing `new` is what lets the next request in, so every path that serves a request has to
      // come through here.
      res = Vmdb_Unset(s->ctx, (node + "new").c_str());
   }
   VmdbResult end = Vmdb_EndTransaction(s->ctx, res >= 0);
   // The first failed write is reported in preference to the result of ending the transaction.
   return res < 0 ? res : end;
}

void ExecStep(void *data);
bool SaveSuspendState(Standin *s);
void DropSuspendState(Standin *s);

void
ExecEnd(Standin *s)
{
   ExecJob &job = s->exec;
   // Cleared before anything else, so that each return below leaves execState ready for another
   // request. The timer repeats until it is removed.
   job.active = false;
   VmdbPoll_RemoveTimer(s->poll, ExecStep, s);
   const std::string node = s->Path("ruk/execState/");
   // The cancel is read again here because a request without "slow" gets here without passing
   // through ExecStep. It also takes precedence over the failure switches.
   bool cancel = false;
   if (Vmdb_GetBool(s->ctx, (job.req + "cancel").c_str(), &cancel) >= 0 && cancel) {
      Finish(s, node, job.req, "canceled", 0, "", nullptr);
      return;
   }
   if (job.want == "poweredOn" && s->Has("fail-power-state")) {
      Finish(s, node, job.req, "error", 1,
             "Operation failed to change the VM to the expected power state", nullptr);
      return;
   }
   if (job.want == "poweredOn" && s->Has("fail-power-on")) {
      Finish(s, node, job.req, "error", VMDB_E_FAIL,
             "The simulated machine refused to power on.", nullptr);
      return;
   }
   // The state is saved before the status is written, so "suspended" is reported only when the
   // file exists and the configuration names it.
   if (job.want == "suspended" && !SaveSuspendState(s)) {
      Finish(s, node, job.req, "error", VMDB_E_FAIL,
             "The simulated machine could not save its state.", nullptr);
      return;
   } else if (job.want != "suspended") {
      DropSuspendState(s);   // resumed, or its saved state discarded
   }
   Finish(s, node, job.req, "done", 0, "", job.want.c_str());
   if (job.want == "poweredOn" && s->Has("crash-attached")) {
      s->crashPending = true;   // once the status has left
   }
}

void
ExecStep(void *data)
{
   Standin *s = (Standin *)data;
   ExecJob &job = s->exec;
   // Guards against a timer call that comes when no job is running.
   if (!job.active) {
      return;
   }
   bool cancel = false;
   Vmdb_GetBool(s->ctx, (job.req + "cancel").c_str(), &cancel);
   // Steps 1 to 3 write 25, 50 and 75; the fourth, or any step that finds a cancel, goes to
   // ExecEnd, which decides between "done", "canceled" and "error".
   if (++job.step < kSteps && !cancel) {
      Vmdb_SetInt(s->ctx, (job.req + "status/progress").c_str(), job.step * 100 / kSteps);
      return;
   }
   ExecEnd(s);
}

void
ServeExec(Standin *s, const std::string &req)
{
   if (s->exec.active) {
      return;   // the host refuses a second one while `new` holds the first
   }
   std::string want = s->Get(req + "val");
   bool reset = false;
   Vmdb_GetBool(s->ctx, (req + "param/reset").c_str(), &reset);
   // A reset overrides `val`: the machine ends up powered on, and no "off" state is shown in
   // between.
   if (reset) {
      want = "poweredOn";
   }
   // Checked before the job is filled in, so a refused request leaves no job behind.
   if (want != "poweredOn" && want != "poweredOff" && want != "suspended") {
      Finish(s, s->Path("ruk/execState/"), req, "error", VMDB_E_INVALID_ARG,
             "Invalid argument", nullptr);
      return;
   }
   s->exec.req = req;
   s->exec.want = want;
   s->exec.step = 0;
   s->exec.active = true;
   // "progress" and its first figure appear together, so the host does not see the status without
   // a percentage.
   VmdbResult res = Vmdb_BeginTransaction(s->ctx);
   if (res >= 0) {
      res = Vmdb_Set(s->ctx, (req + "status").c_str(), "progress");
   }
   if (res >= 0) {
      res = Vmdb_SetInt(s->ctx, (req + "status/progress").c_str(), 0);
   }
   Vmdb_EndTransaction(s->ctx, res >= 0);
   // Without "slow" the request ends within this call. It also does so when no timer can be had,
   // as it would otherwise stay in progress for good.
   if (!s->Has("slow") ||
       VmdbPoll_AddTimer(s->poll, ExecStep, s, kStepUs) < 0) {
      ExecEnd(s);
   }
}

/* 0xFFFFFFFF, however it was written, turns the check off. */
bool
GenerationMatches(const std::string &asked, int64_t current)
{
   char *end = nullptr;
   // The whole text must be a number: "" and "12x" do not match. 4294967295 and -1 are the same 32
   // bits written unsigned and signed, and both are accepted. Otherwise "3" matches only a current
   // generation of 3.
   long long v = strtoll(asked.c_str(), &end, 10);
   if (asked.empty() || end == nullptr || *end != '\0') {
      return false;
   }
   return v == 0xFFFFFFFFLL || v == -1 || v == current;
}

void
ServeCfg(Standin *s, const std::string &which, const std::string &req)
{
   const std::string node = s->Path("ruk/" + which + "/");
   int32_t generation = 0;
   Vmdb_GetInt(s->ctx, s->Path("ruk/cfgState/val/generationNo").c_str(), &generation);
   // Only cfgState requests are checked; rawCfgState requests go on whatever the generation is.
   if (which == "cfgState" &&
       !GenerationMatches(s->Get(req + "val/generationNo"), (uint32_t)generation)) {
      Finish(s, node, req, "error", VMDB_E_STALE, "Stale data", nullptr);
      return;
   }
   Vmdb_Set(s->ctx, (req + "status").c_str(), "progress");
   char *text = nullptr;
   // The configuration is first updated from the request under `new`, then loaded into the tree
   // again. The load runs only if the update succeeded, and `new` must still be set at this point;
   // Finish gives it up later.
   VmdbResult res = VmdbVmCfg_UpdateVM(s->ctx, s->vmRoot.c_str(), s->opts.cfgPath.c_str(), true,
                                       nullptr, nullptr, (node + "new").c_str(), &text);
   if (res >= 0) {
      free(text);
      // Reset because the next call writes its own text here, and the free below must not release
      // the first one twice.
      text = nullptr;
      res = VmdbVmCfg_LoadVM(s->ctx, s->vmRoot.c_str(), s->opts.cfgPath.c_str(), nullptr,
                             nullptr, &text);
   }
   if (res >= 0) {
      // Raised for both kinds of request, so a client that still holds the old number gets "Stale
      // data" at its next cfgState request.
      res = Vmdb_SetInt(s->ctx, s->Path("ruk/cfgState/val/generationNo").c_str(),
                        generation + 1);
   }
   // The configuration library's own text is preferred; the general text of the result code stands
   // in when there is none.
   std::string why = text != nullptr ? text : Vmdb_GetErrorText(res);
   free(text);
   Finish(s, node, req, res >= 0 ? "done" : "error", res, why, nullptr);
}

/* ---------------------------------------------------------------------
 * Snapshot commands ("ruk/snapshot/cmd/##").
 */

const char kScreen[] = "tamric-ruk-standin screen";

// The counterpart of Finish for snapshot commands. They have no `new` node to give up, and their
// error goes into "errCode" and "errMsg" instead of "id" and "text".
VmdbResult
CmdStatus(Standin *s, const std::string &inst, const char *status, VmdbResult code,
          const std::string &text)
{
   VmdbResult res = Vmdb_BeginTransaction(s->ctx);
   if (res >= 0) {
      res = Vmdb_Set(s->ctx, (inst + "status").c_str(), status);
   }
   if (res >= 0 && strcmp(status, "error") == 0) {
      res = Vmdb_SetInt(s->ctx, (inst + "status/error/errCode").c_str(), code);
      if (res >= 0) {
         res = Vmdb_Set(s->ctx, (inst + "status/error/errMsg").c_str(), text.c_str());
      }
   }
   VmdbResult end = Vmdb_EndTransaction(s->ctx, res >= 0);
   return res < 0 ? res : end;
}

/* "hold-after-branch": the take is held once its first child disk exists
 * and before the configuration names it. */
Standin *gHoldTake = nullptr;
// Globals, because the step hook is given only the step's name and no pointer of ours.
std::string gHoldTakeAt;   // the take command's element while held there

void
HoldAfterBranch(const char *step)
{
   // The hook is called with the names of other steps too; they pass straight through.
   if (gHoldTake == nullptr || strcmp(step, "branch.disk") != 0) {
      return;
   }
   Vmdb_SetInt(gHoldTake->ctx, (gHoldTakeAt + "status/inProgress/percentDone").c_str(), 75);
   // The main loop does not run while the process sits here, so the figure has to be pushed out by
   // hand.
   Vmdb_Flush(gHoldTake->db, nullptr);
   /* For a watcher that does not see the process's tree. */
   const char *record = getenv("TAMRIC_STANDIN_RECORD");
   if (record != nullptr) {
      FILE *f = fopen(record, "a");
      if (f != nullptr) {
         fputs("held=after-branch\n", f);
         fclose(f);
      }
   }
   // If nobody kills the process within a minute it leaves by itself, so a failed test leaves no
   // process behind.
   poll(nullptr, 0, kHoldTakeMs);   // until the test kills the process
   _exit(11);
}

/* The screen group of a checkpoint: the image a real process saves. */
bool
SaveScreen(Dumper *dumper)
{
   void *bytes = const_cast<char *>(kScreen);
   // Leaves out the terminating NUL of the text.
   uint64_t size = sizeof kScreen - 1;
   return Dumper_BeginSaveGroup(dumper, "MKSRUK") &&
          SnapshotDumpBlob(dumper, true, "imageData", &bytes, &size, 0) &&
          Dumper_EndSaveGroup(dumper);
}

/*
 * Suspending saves the machine's state as a real process does: a
 * checkpoint with its configuration and screen beside the configuration
 * file, named in the configuration ("checkpoint.vmState").  Leaving the
 * suspended state drops that file again; a state file the configuration
 * names otherwise (a snapshot's, read-only) is left alone.
 */
std::string
SuspendStatePath(const Standin *s)
{
   // "/a/vm.cfg" gives "/a/vm.rkss". In "/a.d/vm" the last dot belongs to the folder, so the
   // ending is appended: "/a.d/vm.rkss".
   const std::string &cfg = s->opts.cfgPath;
   size_t dot = cfg.rfind('.');
   size_t slash = cfg.rfind('/');
   bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
   return (ext ? cfg.substr(0, dot) : cfg) + ".rkss";
}

bool
SaveSuspendState(Standin *s)
{
   const std::string &cfg = s->opts.cfgPath;
   const std::string statePath = SuspendStatePath(s);
   // Switched off again below on success and on failure; the chain in between therefore only sets
   // `ok` and does not return.
   Snapshot_SetInVM(true);
   Dumper *dumper = Dumper_Allocate();
   bool ok = dumper != nullptr &&
             Dumper_BeginSave(dumper, 2, statePath.c_str(), false, 0, nullptr) &&
             Dumper_BeginSaveGroup(dumper, "Snapshot") &&
             Snapshot_IsSuccess(Snapshot_SaveConfigData(cfg.c_str(), dumper)) &&
             Dumper_EndSaveGroup(dumper) && SaveScreen(dumper) && Dumper_EndSave(dumper, 2);
   Dumper_Free(dumper);
   Snapshot_SetInVM(false);
   // The configuration names the file only after it has been written completely.
   ok = ok && Snapshot_IsSuccess(Snapshot_SetVMState(cfg.c_str(), statePath.c_str(), false));
   if (!ok) {
      // A partly written file, or one the configuration could not be made to name, is not left
      // behind.
      unlink(statePath.c_str());
   }
   return ok;
}

void
DropSuspendState(Standin *s)
{
   char *named = nullptr;
   bool readOnly = false;
   const std::string own = SuspendStatePath(s);
   // The file is dropped only if the configuration names one, it is not read-only, and its path is
   // exactly the one SaveSuspendState would use.
   if (Snapshot_IsSuccess(Snapshot_GetVMState(s->opts.cfgPath.c_str(), &named, &readOnly)) &&
       named != nullptr && !readOnly && own == named) {
      // The entry is cleared before the file is removed, so the configuration does not go on
      // naming a file that is gone.
      Snapshot_SetVMState(s->opts.cfgPath.c_str(), nullptr, false);
      unlink(own.c_str());
   }
   free(named);
}

/* The checkpoint of a running machine: its configuration and a screen
 * image, written where the library says, then committed. */
void
SnapTake(Standin *s, const std::string &inst)
{
   // Fails before the library is called, so there is no snapshot to take back.
   if (s->Has("fail-take")) {
      CmdStatus(s, inst, "error", VMDB_E_MESSAGE, "The simulated machine could not save its state.");
      return;
   }
   std::string in = inst + "op/take/in/";
   std::string name = s->Get(in + "displayName"), desc = s->Get(in + "description");
   Vmdb_Set(s->ctx, (inst + "status").c_str(), "inProgress");
   Vmdb_SetInt(s->ctx, (inst + "status/inProgress/percentDone").c_str(), 0);
   // The whole take runs inside this call without returning to the main loop, so the host would
   // otherwise not see "inProgress" until the end.
   Vmdb_Flush(s->db, nullptr);
   char *statePath = nullptr;
   SnapshotTakeHandle *handle = nullptr;
   Snapshot_SetInVM(true);
   /* The host reads the snapshot data when the status moves: a lock it
    * holds for that moment is waited out. */
   SnapshotError err = Snapshot_MakeError(SNAPSHOT_ERR_FILEIO, FILEIO_LOCK_FAILED);
   // `err` starts out as a lock failure so that the first pass is made. The loop ends at success,
   // at any other error, or after kLockTries.
   for (int i = 0; i < kLockTries && err.type == SNAPSHOT_ERR_FILEIO &&
                   err.code == FILEIO_LOCK_FAILED;
        i++) {
      if (i > 0) {
         poll(nullptr, 0, kLockPauseMs);
      }
      err = Snapshot_BeginTake(s->opts.cfgPath.c_str(), name.c_str(), desc.c_str(),
                               SNAPSHOT_TYPE_RUNNING, &statePath, &handle);
   }
   bool ok = Snapshot_IsSuccess(err);
   Dumper *dumper = ok ? Dumper_Allocate() : nullptr;
   /* The configuration group is published under the in-progress magic
    * before the screen is saved, as a process that saves in stages does. */
   ok = ok && dumper != nullptr && Dumper_BeginSave(dumper, 2, statePath, true, 0, nullptr) &&
        Dumper_BeginSaveGroup(dumper, "Snapshot") &&
        Snapshot_IsSuccess(Snapshot_SaveConfigData(s->opts.cfgPath.c_str(), dumper)) &&
        Dumper_EndSaveGroup(dumper) && Dumper_PartialSave(dumper, 1);
   // _exit runs no destructors or exit handlers, so nothing gets a chance to finish or remove the
   // file.
   if (ok && s->Has("exit-mid-take")) {
      _exit(9);   // the state file stays half written
   }
   if (ok && s->Has("hold-mid-take")) {
      Vmdb_SetInt(s->ctx, (inst + "status/inProgress/percentDone").c_str(), 50);
      // The main loop stands still here too, so the 50 percent must be flushed for a watcher to
      // see it.
      Vmdb_Flush(s->db, nullptr);
      poll(nullptr, 0, kHoldTakeMs);   // until the test kills the process
      _exit(10);
   }
   ok = ok && SaveScreen(dumper) && Dumper_EndSave(dumper, 2);
   if (dumper != nullptr) {
      Dumper_Free(dumper);
   }
   Snapshot_SetInVM(false);
   uint32_t uid = 0;
   // Once the library has given out a handle, the take must be ended with it, whether or not the
   // state was saved; `ok` tells the library which.
   if (handle != nullptr) {
      if (s->Has("hold-after-branch")) {
         gHoldTake = s;
         gHoldTakeAt = inst;
         // Set only now, so that steps before Snapshot_EndTake cannot trigger the hold.
         SnapshotSetStepHook(HoldAfterBranch);
      }
      SnapshotError end = Snapshot_EndTake(handle, ok, &uid);
      // An error from ending the take is reported only if all went well before; otherwise the
      // earlier cause is kept.
      if (ok && !Snapshot_IsSuccess(end)) {
         err = end;
         ok = false;
      }
   }
   free(statePath);
   if (!ok) {
      // A successful `err` at this point means that the dumper failed and not the snapshot
      // library, so a fixed text is used.
      CmdStatus(s, inst, "error", VMDB_E_MESSAGE,
                Snapshot_IsSuccess(err) ? "The state could not be written."
                                        : Snapshot_Err2String(err.type, err.code));
      return;
   }
   // Written before "done", so the host finds the number when it sees the status.
   Vmdb_SetInt(s->ctx, (inst + "op/take/out/snapshotUID").c_str(), (int32_t)uid);
   if (s->Has("odd-op")) {
      /* A process that names another of the schema's operations: the host
       * must not take its name for one whose output it copies. */
      Vmdb_Set(s->ctx, (inst + "op").c_str(), "collapse");
   }
   CmdStatus(s, inst, "done", 0, "");
}

/* ---------------------------------------------------------------------
 * Consolidation: the library's work items, combined here one per step, so
 * that progress goes out and a cancel comes in between them.
 */

bool
MergeCancelled(Standin *s)
{
   bool cancel = false;
   return Vmdb_GetBool(s->ctx, (s->merge.inst + "cancel").c_str(), &cancel) >= 0 && cancel;
}

void MergeStep(void *data);

void
MergeEnd(Standin *s, const char *status, VmdbResult code, const std::string &text)
{
   // Ends the job on every path. The repeating timer goes away before the status is written, so no
   // further step can follow the final status.
   s->merge.active = false;
   VmdbPoll_RemoveTimer(s->poll, MergeStep, s);
   CmdStatus(s, s->merge.inst, status, code, text);
}

// Called by DiskLib_Combine while it works; returning false on a cancel asks it to stop. With 1 of
// 4 units done the figure is 25, and a total of 0 is shown as 0 to avoid dividing by it.
bool
MergeProgress(void *data, uint64_t done, uint64_t total)
{
   Standin *s = (Standin *)data;
   int percent = total == 0 ? 0 : (int)(done * 100 / total);
   Vmdb_SetInt(s->ctx, (s->merge.inst + "status/inProgress/percentDone").c_str(), percent);
   return !MergeCancelled(s);
}

/* One run of the list merged into its top: opened as one chain from the
 * first file the process must open, the run's links combined into the
 * last, and the configuration repointed. */
std::string
MergeItem(Standin *s, const SnapshotConsolidateItem *item)
{
   // The result is an empty string on success and otherwise the text for the command's error.
   DiskLibHandle h = nullptr;
   uint32_t code = SnapshotConsolidateOpenDisks(item, 0, &h);
   if (DISKLIB_FAILED(code)) {
      return DiskLib_Err2String(code);
   }
   code = DiskLib_Combine(h, (uint32_t)item->currentDistance, (uint32_t)item->runLength,
                          MergeProgress, s, nullptr, nullptr);
   // Closed before the code is looked at, so a failed or cancelled combine does not keep the disks
   // open.
   DiskLib_Close(h);
   if (DISKLIB_FAILED(code)) {
      return DiskLib_Err2String(code);
   }
   // Reached only after a successful combine; marking the item done any earlier would let the
   // configuration leave out links whose data had not been merged.
   SnapshotError err = Snapshot_ConsolidateWorkItemDone(item);
   return Snapshot_IsSuccess(err) ? "" : Snapshot_Err2String(err.type, err.code);
}

void
MergeStep(void *data)
{
   Standin *s = (Standin *)data;
   MergeJob &job = s->merge;
   if (!job.active) {
      return;
   }
   // Looked at before any work, so a cancel that came in between two steps starts no further
   // merge.
   if (MergeCancelled(s)) {
      MergeEnd(s, "error", VMDB_E_CANCELLED, "Operation cancelled");
      return;
   }
   // Each held step writes 0 or 1 in turn and returns. Once job.held reaches 600, the
   // consolidation goes on as usual.
   if (s->Has("hold") && job.held < kHeldSteps) {
      /* A changing figure, so that the host looks at the cancel again. */
      Vmdb_SetInt(s->ctx, (job.inst + "status/inProgress/percentDone").c_str(), job.held++ % 2);
      return;
   }
   // The list is fetched anew at each step because every merge changes it; only its first item is
   // worked on.
   SnapshotConsolidateItem *item = nullptr;
   SnapshotError err = Snapshot_GetConsolidateList(s->opts.cfgPath.c_str(), &item);
   std::string why;
   if (!Snapshot_IsSuccess(err)) {
      why = Snapshot_Err2String(err.type, err.code);
   } else if (!item->valid) {
      Snapshot_FreeConsolidateList(item);
      MergeEnd(s, "done", 0, "");
      return;
   } else if (++job.items > kMaxMergeItems) {
      why = "The list of disks to merge does not end.";
   } else {
      why = MergeItem(s, item);
   }
   Snapshot_FreeConsolidateList(item);
   // The cancel is asked about before the error text, as a combine stopped by a cancel also comes
   // back with one. If neither applies, the job stays active and the timer brings the next item.
   if (MergeCancelled(s)) {
      MergeEnd(s, "error", VMDB_E_CANCELLED, "Operation cancelled");
   } else if (!why.empty()) {
      MergeEnd(s, "error", VMDB_E_MESSAGE, why);
   }
}

void
SnapConsolidate(Standin *s, const std::string &inst)
{
   // Only the new command gets the error; the running one goes on undisturbed.
   if (s->merge.active) {
      CmdStatus(s, inst, "error", VMDB_E_BAD_STATE, "A consolidation is already running.");
      return;
   }
   // A fresh job sets both counters back to 0, so the limits count for this command alone.
   s->merge = MergeJob();
   s->merge.inst = inst;
   s->merge.active = true;
   VmdbResult res = Vmdb_BeginTransaction(s->ctx);
   if (res >= 0) {
      res = Vmdb_Set(s->ctx, (inst + "status").c_str(), "inProgress");
   }
   if (res >= 0) {
      res = Vmdb_SetInt(s->ctx, (inst + "status/inProgress/percentDone").c_str(), 0);
   }
   Vmdb_EndTransaction(s->ctx, res >= 0);
   bool paced = s->Has("slow") || s->Has("hold");
   // Even without pacing the work goes through the timer, with the shortest period, so that the
   // main loop runs between two items.
   if (VmdbPoll_AddTimer(s->poll, MergeStep, s, paced ? kStepUs : 1) < 0) {
      MergeEnd(s, "error", VMDB_E_FAIL, "The consolidation could not be scheduled.");
   }
}

void
ServeSnapshotCmd(Standin *s, const std::string &inst)
{
   // A command that has a status was already taken up. This also stops a second start when
   // "odd-op" rewrites `op` during a take, since the status is "inProgress" by then.
   if (!s->Get(inst + "status").empty()) {
      return;
   }
   std::string op = s->Get(inst + "op");
   bool cancel = false;
   Vmdb_GetBool(s->ctx, (inst + "cancel").c_str(), &cancel);
   // A command cancelled before it was served is ended without being started.
   if (cancel) {
      CmdStatus(s, inst, "error", VMDB_E_CANCELLED, "Operation cancelled");
   } else if (op == "take") {
      SnapTake(s, inst);
   } else if (op == "stun" || op == "unstun") {
      // Only the flag in the tree changes; nothing in the simulation is halted.
      Vmdb_SetBool(s->ctx, s->Path("ruk/snapshot/stunned").c_str(), op == "stun");
      CmdStatus(s, inst, "done", 0, "");
   } else if (op == "consolidate") {
      SnapConsolidate(s, inst);
   } else {
      CmdStatus(s, inst, "error", VMDB_E_NOT_IMPLEMENTED, "Not implemented");
   }
}

/* Every registration is on a `new` node: a request was submitted. */
void
OnChange(uintptr_t data, uintptr_t reg, VmdbTuple *changes)
{
   Standin *s = (Standin *)data;
   // `reg` is the number BuildTree gave at registration: 3 for snapshot commands, 0 to 2 as an
   // index into kNodes.
   if (reg == 3) {
      for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
         std::string path = t->path != nullptr ? t->path : "";
         // A path ending in "cmd/#x/op" is cut to "cmd/#x/", the command's element with its slash.
         // Removals are skipped, as they ask for nothing.
         size_t at = path.rfind("/op");
         if (t->action != VMDB_ACTION_UNSET && at != std::string::npos) {
            ServeSnapshotCmd(s, path.substr(0, at + 1));
         }
      }
      return;
   }
   // The order must match the array of the same name in BuildTree, whose index arrives here as
   // `reg`.
   static const char *const kNodes[] = {"execState", "cfgState", "rawCfgState"};
   const std::string which = kNodes[reg];
   char req[VMDB_PATH_SIZE] = "";
   const std::string newNode = s->Path("ruk/" + which + "/new");
   // Finish unsets `new`, which is a change as well; the empty value ends the matter here.
   if (Vmdb_Get(s->ctx, newNode.c_str(), req, sizeof req) < 0 || req[0] == '\0') {
      return;
   }
   char abs[VMDB_PATH_SIZE];
   // `new` holds the path of the request. It is made absolute and must lie under this node's own
   // "req/#", or it is ignored.
   if (Vmdb_GetAbsPath(s->ctx, req, abs) < 0 ||
       strncmp(abs, s->Path("ruk/" + which + "/req/#").c_str(),
               s->Path("ruk/" + which + "/req/#").size()) != 0) {
      return;   // not one of this state's requests
   }
   std::string reqPath = abs;
   if (reqPath.back() != '/') {
      reqPath += '/';
   }
   if (!s->Get(reqPath + "status").empty()) {
      return;   // already served
   }
   if (which == "execState") {
      ServeExec(s, reqPath);
   } else {
      ServeCfg(s, which, reqPath);
   }
}

/* ---------------------------------------------------------------------
 * Start.
 */

int
Accept(const std::string &sockName)
{
   int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (listener < 0) {
      return -1;
   }
   // Removes a socket file left by an earlier run, which would make the bind fail.
   unlink(sockName.c_str());
   if (UnixSocket_Bind(listener, sockName.c_str()) != 0 || listen(listener, 1) != 0) {
      char *why = UnixSocket_ErrorText(sockName.c_str(), errno);
      Say("cannot listen on %s", why);
      free(why);
      close(listener);
      return -1;
   }
   struct pollfd p = {listener, POLLIN, 0};
   int fd = -1;
   if (poll(&p, 1, kAcceptMs) > 0) {
      // Non-blocking, so that a slow host cannot stall the main loop.
      fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
   }
   // Only one host is served: the listener and its name go away after the first connection or
   // after the time limit, in which case the result is -1.
   close(listener);
   unlink(sockName.c_str());
   return fd;
}

bool
BuildTree(Standin *s)
{
   if (Vmdb_AllocDb(&s->db) < 0 || Vmdb_AllocCtx(s->db, &s->ctx) < 0) {
      return false;
   }
   s->poll = VmdbPollPlain_Alloc();
   /* The machine root refers to the host array. */
   if (VmdbSchema_DeclareNode(s->db, "/", "host2", 1, 0, 0, VMDB_TYPE_NONE, nullptr) < 0 ||
       VmdbSchema_DeclareNode(s->db, "/host2/", "#", 1, 0, 0, VMDB_TYPE_NONE, nullptr) < 0) {
      return false;
   }
   VmdbSchemaDeclCtx decl;
   if (VmdbSchemaDecl_InitCtx(&decl, s->db, "/") != VMDB_S_OK) {
      return false;
   }
   decl.protection[0] = 1;
   decl.version[0] = {0, 0};
   VmdbSchemaDeclVMRoot(&decl);
   if (decl.status != 0) {
      return false;
   }
   char *text = nullptr;
   VmdbResult res = VmdbVmCfg_LoadVM(s->ctx, s->vmRoot.c_str(), s->opts.cfgPath.c_str(),
                                     nullptr, nullptr, &text);
   // A configuration that cannot be loaded is reported but does not stop the start; the tree is
   // still built and the host can connect.
   if (res < 0) {
      Say("cannot load the configuration: %s",
          text != nullptr ? std::string(text) : std::string(Vmdb_GetErrorText(res)));
   }
   free(text);
   // The starting state goes in as one transaction: powered off, stopped, generation 0. A failure
   // in it ends the start.
   if (Vmdb_BeginTransaction(s->ctx) < 0) {
      return false;
   }
   res = Vmdb_Set(s->ctx, s->Path("cfgPath").c_str(), s->opts.cfgPath.c_str());
   if (res >= 0) {
      res = Vmdb_Set(s->ctx, s->Path("ruk/execState/val").c_str(), "poweredOff");
   }
   if (res >= 0) {
      res = Vmdb_Set(s->ctx, s->Path("status").c_str(), "stopped");
   }
   if (res >= 0) {
      res = Vmdb_SetInt(s->ctx, s->Path("ruk/cfgState/val/generationNo").c_str(), 0);
   }
   if (res >= 0 && s->opts.display) {
      res = Vmdb_SetBool(s->ctx, s->Path("duz/present").c_str(), true);
   }
   if (Vmdb_EndTransaction(s->ctx, res >= 0) < 0 || res < 0) {
      return false;
   }
   if (s->opts.display &&
       (s->draw = DuzDraw_Start(s->db, s->poll, s->Path("duz/"), kDrawFps)) == nullptr) {
      return false;
   }
   // The callback and its context are set before the registrations below, so OnChange has its
   // Standin from the first report on.
   if (Vmdb_SetCtxParam(s->ctx, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)OnChange) < 0 ||
       Vmdb_SetCtxParam(s->ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)s) < 0 ||
       Vmdb_PollRegister(s->ctx, s->poll) < 0) {
      return false;
   }
   static const char *const kNodes[] = {"execState", "cfgState", "rawCfgState"};
   for (uintptr_t i = 0; i < 3; i++) {
      // The index passed as the last argument comes back to OnChange as `reg`.
      if (Vmdb_RegisterCallback(s->ctx, s->Path(std::string("ruk/") + kNodes[i] + "/new").c_str(),
                                0, i) < 0) {
         return false;
      }
   }
   // One registration covers all commands, so OnChange needs the list of changes to learn from the
   // paths which command was meant.
   return Vmdb_RegisterCallback(s->ctx, s->Path("ruk/snapshot/cmd/##/op").c_str(),
                                VMDB_CB_CHANGES, 3) >= 0;
}

// The condition of the main loop: it ends when the connection's node is gone or its "lastError" is
// not 0, or cannot be read.
bool
ConnectionOpen(Standin *s)
{
   int32_t lastError = 0;
   return Vmdb_PathExists(s->ctx, s->cnxNode.c_str()) == VMDB_S_OK &&
          Vmdb_GetInt(s->ctx, (s->cnxNode + "lastError").c_str(), &lastError) >= 0 &&
          lastError == 0;
}

}  // namespace

bool
RukStandin_ParseArgs(int argc, char **argv, RukStandinOptions *opts)
{
   std::string pipeArg;
   int i = 1;
   // Options come first and the configuration path must be the last argument. Unknown options are
   // skipped without a value, so with "-x foo vm.cfg" the scan stops at "foo" and the arguments
   // are refused.
   for (; i < argc; i++) {
      if (strcmp(argv[i], "-G") == 0) {
         opts->display = true;
      } else if (strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
         opts->switches.insert(argv[++i]);
      } else if (strcmp(argv[i], "-@") == 0 && i + 1 < argc) {
         pipeArg = argv[++i];
      } else if (argv[i][0] != '-') {
         break;
      }
   }
   if (i != argc - 1 || pipeArg.empty()) {
      return false;
   }
   opts->cfgPath = argv[i];
   opts->sockName = VmHost_OptionStr(pipeArg, "pipe");
   opts->key = VmHost_OptionStr(pipeArg, "vm");
   const char *env = getenv("TAMRIC_RUK_STANDIN_SWITCHES");
   std::stringstream ss(env != nullptr ? env : "");
   std::string sw;
   // Adds to the switches given with "-s". Empty pieces are dropped: "slow,,hold" gives "slow" and
   // "hold".
   while (std::getline(ss, sw, ',')) {
      if (!sw.empty()) {
         opts->switches.insert(sw);
      }
   }
   // The key becomes one element of the path "/vm/#key/", so a "/" or "#" in it would change the
   // path's structure.
   return !opts->sockName.empty() && !opts->key.empty() &&
          opts->key.find_first_of("/#") == std::string::npos;
}

int
RukStandin_Run(const RukStandinOptions &opts)
{
   // Each failed stage of the start returns a number of its own from 3 to 9, by which the parent
   // can tell how far the process got.
   if (opts.switches.count("exit-early") != 0) {
      return 3;
   }
   if (opts.switches.count("no-listen") != 0) {
      poll(nullptr, 0, kNoListenMs);
      return 4;
   }
   // The host is waited for before the tree is built, so a slow load of the configuration does not
   // delay its connection.
   int fd = Accept(opts.sockName);
   if (fd < 0) {
      return 5;
   }
   /* Disks are opened through plain files: scratch folders may not take
    * unbuffered I/O. */
   if (!DiskLib_Init()) {
      return 9;
   }
   DiskLib_Options()->bufferedAioMgr = "Simple";
   DiskLib_Options()->unbufferedAioMgr = "Simple";
   Standin s;
   s.opts = opts;
   s.vmRoot = "/vm/#" + opts.key + "/";
   if (!BuildTree(&s)) {
      Say("cannot build the tree of %s", s.vmRoot);
      return 6;
   }
   VmdbPipe *pipe = VmdbPipe_AllocOnFd(fd);
   if (pipe == nullptr) {
      return 7;
   }
   VmdbPipe_AddRef(pipe);
   char node[VMDB_PATH_SIZE];
   if (Vmdb_Connect(s.db, VMDB_CNX_PUB, pipe, s.poll, nullptr, node) < 0) {
      return 8;
   }
   s.cnxNode = node;
   if (s.cnxNode.back() != '/') {
      s.cnxNode += '/';
   }
   /* What a real process writes and the simulation does not: the test's. */
   VmHost_ListenControl(s.poll, s.db, s.ctx, opts.key);
   RukAutomation_Start(s.poll, s.db, s.vmRoot, opts.cfgPath, opts.switches);
   while (ConnectionOpen(&s)) {
      VmdbPollPlain_RunOnce(s.poll, 100);
      // ExecEnd set this during the pass just made. The flush sends the "done" status out before
      // the abort, and the default SIGABRT action makes sure that the process really dies by the
      // signal.
      if (s.crashPending) {
         Vmdb_Flush(s.db, nullptr);
         signal(SIGABRT, SIG_DFL);
         abort();
      }
   }
   return 0;
}
