/*
 * morwickVMOpen.cpp --
 *
 *    Opening a VM handle: the extended file, the handle, the host services
 *    managing the machine, the handle's database context and watchers, the
 *    version check and the power state; and the database side of its close
 *    (morwickVM.h).
 */
#include "morwick/morwickVM.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "file.h"
#include "fileLock.h"
#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickCallback.h"
#include "morwick/morwickErrors.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickUIHelper.h"
#include "morwick/morwickWorkingCopy.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmdb.h"
#include "vmhs.h"

namespace {

// Opens a VM handle, ties it to the machine's entry in the library's database, and undoes that tie
// on close. MorwickVM_Open checks the path and readies the file and the handle, then queues
// OpenStart, which gets the entry from the host services or a given path, sets up the context and
// the watches, and reads the version and the power state. While an open is unfinished its job sits
// in openJob, and MorwickVM_FinishOpen completes it. Later changes arrive in DatabaseCallback,
// which routes them by watcher id under the handle's lock. MorwickVM_CloseDatabase takes the
// watches and the context down.
const char kUnloadTimeoutKey[] = "morwick.vm.unloadTimeoutMs";
// One minute, used when the preference names no other limit.
const int32_t kDefaultUnloadTimeoutMs = 60000;
const uint32_t kManageOption = 0x80000000u;

const MorwickVMWatcher kWatchEntry = MORWICK_VM_WATCH_ENTRY;
const MorwickVMWatcher kWatchCommandStatus = MORWICK_VM_WATCH_CONFIG_COMMAND;

/* The watchers a VM registers, relative to its entry.  The display's
 * messages may not be there yet: their watches are tried, not required. */
const struct {
   // Two rows may share an id, as "msg" and "duz/msg" do: changes in either tree then reach the
   // same case in DatabaseCallback.
   MorwickVMWatcher id;
   // The empty path is the entry itself, which OpenContext makes the current path of the context.
   const char *path;
   uint32_t flags;
   bool required;
} kWatchers[] = {
   {kWatchEntry, "", VMDB_CB_CHANGES, true},
   {MORWICK_VM_WATCH_EXEC_STATE, "ruk/execState/val", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, true},
   {MORWICK_VM_WATCH_GUEST_TOOLS, "ruk/guestTools", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, true},
   {MORWICK_VM_WATCH_MESSAGE_EVENT, "msg/event/#/type", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES,
    true},
   {MORWICK_VM_WATCH_MESSAGE_ROOT, "msg", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, true},
   {MORWICK_VM_WATCH_BUSY_PROGRESS, "status/busy/progress", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES,
    false},
   {MORWICK_VM_WATCH_MESSAGE_EVENT, "duz/msg/event/#/type", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES,
    false},
   {MORWICK_VM_WATCH_MESSAGE_ROOT, "duz/msg", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, false},
};

int64_t
NowMs()
{
   // The monotonic clock keeps a change of the system time from stretching or cutting the unload
   // wait. 2 s and 500000000 ns give 2000 + 500 = 2500.
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

void
MorwickVM_FinishOpen(MorwickVMRecord *rec, OmnelError error)
{
   // The job is taken out of the record before it is finished, so an open ends once: a second call
   // finds no job and returns.
   MorwickHandle job = rec->openJob;
   if (job == MORWICK_INVALID_HANDLE) {
      return;
   }
   rec->openJob = MORWICK_INVALID_HANDLE;
   MorwickHandle vm = rec->handleState->id;
   MorwickHandle result = error == OMNEL_OK ? vm : MORWICK_INVALID_HANDLE;
   MorwickJob_FinishPartWithHandle(job, result, error, MORWICK_JOB_RESULT_HANDLE, result);
   // Pairs with the MORWICK_ADDREF(job) in MorwickVM_Open.
   MORWICK_RELEASE(job);
   /* The creation reference; the job's result holds its own. */
   MORWICK_RELEASE(vm);
}

namespace {

OmnelError WatchDatabase(MorwickHandleState *vm, MorwickVMRecord *rec, bool *pending);

/* The machine process's tree, mounted directly, is there once the host
 * services say so: the open then goes on as over their own tree. */
void
MorwickVMOnMounted(MorwickHandleState *vm, MorwickVMRecord *rec)
{
   // StartManage calls this directly and the watch calls it on changes, so it can come too early
   // or too late. Without an open job there is nothing left to continue.
   if (vm->dbCtx == nullptr || vm->valuePath == nullptr || rec->openJob == MORWICK_INVALID_HANDLE) {
      return;
   }
   bool mounted = false;
   // A value that cannot be read counts as not mounted yet; the watch stays and the next change
   // tries again.
   if (Vmdb_GetBool(vm->dbCtx, (std::string(vm->valuePath) + "rukMounted").c_str(), &mounted) < 0 ||
       !mounted) {
      return;
   }
   (void)Vmdb_UnregisterCallback(vm->dbCtx, "rukMounted", (uintptr_t)MORWICK_VM_WATCH_MOUNTED);
   bool pending = false;
   // The mount's own watch is gone by now, so a further change of "rukMounted" does not register
   // the other watches a second time.
   OmnelError err = WatchDatabase(vm, rec, &pending);
   // When pending is true, a commit is naming the new extended file and ExtendedEntryCommitted
   // finishes the open instead.
   if (err != OMNEL_OK || !pending) {
      MorwickVM_FinishOpen(rec, err);
   }
}

/* Runs a watcher on the VM it names, if that VM is still the same one. */
void
DatabaseCallback(uintptr_t vmId, uintptr_t watcher, VmdbTuple *changes)
{
   void *data = nullptr;
   // The callback context carries the handle's id, not its address, so a call that comes after the
   // handle is gone finds nothing and returns.
   MorwickHandleState *h = Morwick_GetHandleState((MorwickHandle)vmId, MORWICK_HANDLE_VM, &data);
   if (h == nullptr) {
      return;
   }
   MORWICK_LOCK(h);
   /* A handle on its way out keeps its record only until the close has
    * passed the lock (FreeTypeData). */
   if (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & MORWICK_HF_DESTROYING) {
      MORWICK_UNLOCK(h);
      return;
   }
   // Read under the lock; the pointer in data was fetched before the lock was held.
   auto *rec = (MorwickVMRecord *)h->typeData;
   bool powerChanged = false;
   // Applies to a working copy whose command is out. Once commandPath is cleared, a late change of
   // the status has no effect here.
   if (rec != nullptr && rec->handleState == h && watcher == kWatchCommandStatus &&
       rec->commandPath != nullptr && h->dbCtx != nullptr) {
      char status[64] = "";
      (void)Vmdb_Get(h->dbCtx, (std::string(rec->commandPath) + "status").c_str(), status,
                     sizeof status);
      bool done = strcmp(status, "done") == 0;

      // Any other status, an empty one included, leaves the command and the waiting commit as they
      // are.
      if (done || strcmp(status, "error") == 0) {
         // Removed before the commit goes on, so that CloseWorkingCopy later finds commandPath
         // null and has no command left to remove.
         MorwickVM_RemoveConfigCommand(h, rec, true);
         MorwickCommitStep(h, done ? OMNEL_OK : RUKI_VMDB_ERROR);
      }
   } else if (rec != nullptr && rec->handleState == h &&
              watcher == (uintptr_t)MORWICK_VM_WATCH_MOUNTED) {
      // This branch cannot ask for rec->watching, because WatchDatabase sets that flag only after
      // the mount.
      MorwickVMOnMounted(h, rec);
   } else if (rec != nullptr && rec->handleState == h && rec->watching) {
      switch ((MorwickVMWatcher)watcher) {
      case MORWICK_VM_WATCH_EXEC_STATE:
      case MORWICK_VM_WATCH_GUEST_TOOLS:
         MorwickVMOnExecState(rec, changes);
         break;
      case MORWICK_VM_WATCH_MESSAGE_EVENT:
         MorwickVMOnMessageEvent(rec, changes);
         break;
      case MORWICK_VM_WATCH_MESSAGE_ROOT:
         MorwickVM_ScanMessages(rec, false);
         break;
      case MORWICK_VM_WATCH_POWER_COMMAND:
         MorwickVMOnPowerCommandStatus(rec, changes);
         break;
      case MORWICK_VM_WATCH_BUSY_PROGRESS:
         MorwickVMOnBusyProgress(rec, changes);
         break;
      case kWatchEntry:
      default:
         /* The entry's removal is handled with the machine's deletion. */
         break;
      }
   }
   if (powerChanged) {
      Morwick_FireEvent(h, OMNEL_EVENT_POWER_STATE_CHANGED, MORWICK_INVALID_HANDLE);
   }
   MORWICK_UNLOCK(h);
}

OmnelError
OpenContext(MorwickHandleState *vm, MorwickVMRecord *rec, const char *path)
{
   free(vm->valuePath);
   vm->valuePath = UTIL_STRDUP(path);
   // The path must end in a slash, since names are appended to it as they are: "X/" gives
   // "X/ruk/cfgState/".
   std::string request = std::string(path) + "ruk/cfgState/";
   free(vm->requestPath);
   vm->requestPath = UTIL_STRDUP(request.c_str());
   MorwickGlobalState *global = rec->host->global;
   // The handle gets a context of its own, cloned from the host's, because the callback function,
   // the id it is called with and the current path are set per context. The chain stops at the
   // first failure, and the error paths of the callers end in MorwickVM_CloseDatabase, which frees
   // the context.
   if (Vmdb_CloneCtx(rec->host->ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_CURPATH,
                     &vm->dbCtx) < 0 ||
       Vmdb_PollRegister(vm->dbCtx, global->poll) < 0 ||
       Vmdb_SetCtxParam(vm->dbCtx, VMDB_P_CALLBACK_FN, (uintptr_t)DatabaseCallback) < 0 ||
       Vmdb_SetCtxParam(vm->dbCtx, VMDB_P_CALLBACK_CTX, (uintptr_t)vm->id) < 0 ||
       Vmdb_SetCurrentPath(vm->dbCtx, path) < 0) {
      return RUKI_VMDB_ERROR;
   }
   return OMNEL_OK;
}

/* The commit that names a new extended file in the configuration ends
 * the open with its result. */
void
ExtendedEntryCommitted(MorwickHandle job, uint32_t eventType, MorwickHandle, void *data)
{
   // Other events of the commit's job pass by; only its completion settles the open.
   if (eventType != OMNEL_EVENT_JOB_COMPLETED) {
      return;
   }
   auto vmId = (MorwickHandle)(intptr_t)data;
   void *typeData = nullptr;
   MorwickHandleState *vm = Morwick_GetHandleState(vmId, MORWICK_HANDLE_VM, &typeData);
   OmnelError err = Morwick_JobGetResultError(job);
   if (vm == nullptr) {
      return;
   }
   MORWICK_LOCK(vm);
   auto *rec = (MorwickVMRecord *)vm->typeData;
   if (rec != nullptr) {
      if (err != OMNEL_OK) {
         // This commit is started only for an extended file that the open itself made, so the file
         // goes when its name could not be recorded. The database side is closed first.
         MorwickVM_CloseDatabase(vm, rec);
         (void)MorwickFile_DeleteFile(vm->file);
      }
      MorwickVM_FinishOpen(rec, err);
   }
   MORWICK_UNLOCK(vm);
}

// Names the extended file through a working copy of the VM itself: the name is set among the
// copy's requested values and the commit carries it. OMNEL_OK means only that the commit is under
// way; ExtendedEntryCommitted gets its result and finishes the open.
OmnelError
RecordExtendedConfigFile(MorwickHandleState *vm, MorwickVMRecord *rec)
{
   const char *path = MorwickFile_GetPath(vm->file);
   // A file without a path has no name to record, which is not an error.
   if (path == nullptr) {
      return OMNEL_OK;
   }
   const char *slash = strrchr(path, '/');
   MorwickHandle copy = MORWICK_INVALID_HANDLE;
   OmnelError err = Morwick_CreateWorkingCopy(vm->id, 0, 0, &copy);
   if (err != OMNEL_OK) {
      return err;
   }
   MorwickHandleState *c = Morwick_GetHandleState(copy, MORWICK_HANDLE_VM, nullptr);
   // MorwickVM_StartConfigCommand has pointed the copy's requestPath at its command,
   // "op/setCfgState/", so the value set here becomes part of that command's input.
   if (c == nullptr || c->requestPath == nullptr ||
       Vmdb_Set(c->dbCtx, (std::string(c->requestPath) + "in/val/extendedConfigFile").c_str(),
                slash != nullptr ? slash + 1 : path) < 0) {
      (void)Morwick_CloseWorkingCopy(copy);
      MORWICK_RELEASE(copy);
      return RUKI_VMDB_ERROR;
   }
   MorwickHandle job =
      Morwick_CommitWorkingCopy(copy, ExtendedEntryCommitted, (void *)(intptr_t)vm->id);
   MORWICK_RELEASE(copy);
   if (job == MORWICK_INVALID_HANDLE) {
      return OMNEL_E_FAIL;
   }
   MORWICK_RELEASE(job);
   (void)rec;
   return OMNEL_OK;
}

// Registers the watches before it reads the present state, so a change that falls between the two
// is still reported. OMNEL_OK with *pending true means that the open is not over yet: a commit was
// started and will finish it.
OmnelError
WatchDatabase(MorwickHandleState *vm, MorwickVMRecord *rec, bool *pending)
{
   *pending = false;
   for (const auto &w : kWatchers) {
      if (Vmdb_RegisterCallback(vm->dbCtx, w.path, w.flags, (uintptr_t)w.id) < 0 &&
          w.required) {
         return RUKI_VMDB_ERROR;
      }
   }
   // Set before the checks below, so that after a refusal MorwickVM_CloseDatabase takes the
   // watches down again.
   rec->watching = true;
   if (!(rec->openFlags & MORWICK_VM_OPEN_SKIP_VERSION)) {
      int32_t version = 0;
      if (Vmdb_GetInt(vm->dbCtx, "ruk/cfgVersion", &version) < 0) {
         return RUKI_VMDB_ERROR;
      }
      // Version 7 is refused and version 8 passes. The refusal also deletes the extended file if
      // this open made it.
      if (version <= 7) {
         return MorwickVM_RefuseOldVersion(vm, rec);
      }
   }
   (void)MorwickVM_ReadPowerState(rec);
   MorwickVM_ScanMessages(rec, true);
   // Only a file made by this open still needs naming in the configuration. An open that found its
   // file ends here without a commit.
   if (rec->openFlags & MORWICK_VM_OPEN_NEW_EXTENDED_FILE) {
      OmnelError err = RecordExtendedConfigFile(vm, rec);
      *pending = err == OMNEL_OK;
      return err;
   }
   return OMNEL_OK;
}

/* A new extended file of a machine opened without the host services (flag
 * 0x1, no entry yet) is named straight in its configuration file. */
OmnelError
WriteExtendedConfigEntry(MorwickHandleState *vm, MorwickVMRecord *rec)
{
   const int kConfigLevel = 18;
   const char *path = MorwickFile_GetPath(vm->file);
   if (path == nullptr) {
      return OMNEL_OK;
   }
   Dictionary *dict = Dictionary_Create();
   if (dict == nullptr) {
      return OMNEL_E_FAIL;
   }
   OmnelError err = OMNEL_OK;
   const char *slash = strrchr(path, '/');
   const char *base = slash != nullptr ? slash + 1 : path;
   // The whole configuration is loaded, one entry is set and everything is written back to the
   // same path. When the load fails nothing is written, so the file keeps its contents.
   if (!Dictionary_Load(dict, rec->configPath, kConfigLevel)) {
      Warning("MORWICK: the configuration %s cannot be read to name its extended file\n",
              rec->configPath);
      err = OMNEL_E_CANNOT_READ_VM_CONFIG;
   } else if (!Dictionary_Set(dict, &base, DICT_STRING, "extendedConfigFile") ||
              !Dictionary_Write(dict, rec->configPath)) {
      Warning("MORWICK: the configuration %s could not be written\n", rec->configPath);
      err = OMNEL_E_FAIL;
   }
   Dictionary_Free(dict);
   return err;
}

/* The host services take the machine on; the database path is theirs. */
OmnelError
StartManage(MorwickHandleState *vm, MorwickVMRecord *rec, bool *pending)
{
   MorwickGlobalState *global = rec->host->global;
   if (global->hostServices == nullptr) {
      return OMNEL_E_NOT_SUPPORTED;
   }
   char root[VMDB_PATH_SIZE] = "";
   uint32_t flags = (rec->openFlags & MORWICK_VM_OPEN_MANAGE_FLAG) ? kManageOption : 0;
   // On success root holds the path of the machine's entry, which the direct mount and OpenContext
   // both build on.
   VmdbResult r = VMHS_ManageVM(global->hostServices, rec->configPath, flags, 0, root);
   if (r < 0) {
      if (r == -44 || r == -57) {
         // For these two results the file lock decides. If it can be taken, nobody else holds the
         // configuration: the lock is given back and the translated error stands. If not, the
         // answer is that the file is locked.
         int locked = FileLock_Lock(rec->configPath, false);
         if (locked == 1) {
            FileLock_Unlock(rec->configPath, false);
         } else {
            /* The caller learns which file is held. */
            MorwickJob_AppendPendingString(rec->openJob, MORWICK_JOB_MESSAGES, rec->configPath);
            return OMNEL_E_FILE_ALREADY_LOCKED;
         }
      }
      return MorwickTranslateVmdbError(r);
   }
   /* A machine process running here may be asked for its own tree; when
    * that fails, the open goes on over the host services' tree. */
   bool mounting = false;
   if ((rec->openFlags & MORWICK_VM_OPEN_DIRECT_MOUNT) &&
       MorwickTestAutomation_IsListening(0, rec->configPath)) {
      rec->directConnectFailed = MorwickVM_MountProcessDatabase(rec, root) != OMNEL_OK;
      mounting = !rec->directConnectFailed;
   }
   OmnelError err = OpenContext(vm, rec, root);
   if (err != OMNEL_OK || !mounting) {
      // Without a direct mount there is nothing to wait for, so the watches are registered at
      // once.
      return err == OMNEL_OK ? WatchDatabase(vm, rec, pending) : err;
   }
   // Registered before the direct check below: a mount that completes in between is then seen by
   // one or the other.
   if (Vmdb_RegisterCallback(vm->dbCtx, "rukMounted", VMDB_CB_RECURSIVE | VMDB_CB_CHANGES,
                             (uintptr_t)MORWICK_VM_WATCH_MOUNTED) < 0) {
      return RUKI_VMDB_ERROR;
   }
   *pending = true;
   /* The host services' loop may have finished the mount already. */
   MorwickVMOnMounted(vm, rec);
   // pending stays true even if the call above has already gone through. From here
   // MorwickVMOnMounted, or the commit it starts, ends the open, and OpenStart must not.
   return OMNEL_OK;
}

// Runs from the operation queue and does the part of the open that needs the database. There are
// three ways in: the host services provide the entry, the caller gave its path, or there is no
// entry at all and just a new extended file is written into the configuration.
void
OpenStart(MorwickAsyncOp *op)
{
   auto vmId = (MorwickHandle)op->words[0];
   void *data = nullptr;
   MorwickHandleState *vm = Morwick_GetHandleState(vmId, MORWICK_HANDLE_VM, &data);
   if (vm != nullptr) {
      MORWICK_LOCK(vm);
      auto *rec = (MorwickVMRecord *)vm->typeData;
      OmnelError err = OMNEL_OK;
      bool pending = false;
      if (!(rec->openFlags & MORWICK_VM_OPEN_IN_DATABASE)) {
         err = StartManage(vm, rec, &pending);
      } else if (rec->databasePath != nullptr) {
         __atomic_fetch_or(&vm->flags, (uint32_t)MORWICK_HF_DB_HANDED_OUT, __ATOMIC_ACQ_REL);
         err = OpenContext(vm, rec, rec->databasePath);
         // OpenContext keeps its own copy in vm->valuePath, so this one is no longer needed.
         free(rec->databasePath);
         rec->databasePath = nullptr;
         if (err == OMNEL_OK) {
            err = WatchDatabase(vm, rec, &pending);
         }
      } else if (rec->openFlags & MORWICK_VM_OPEN_NEW_EXTENDED_FILE) {
         err = WriteExtendedConfigEntry(vm, rec);
      }
      if (err != OMNEL_OK) {
         /* A failed open leaves nothing behind once its job completes:
          * the host services let go of the machine first. */
         MorwickVM_CloseDatabase(vm, rec);
         // An extended file that was there before the open stays on disk.
         if (rec->openFlags & MORWICK_VM_OPEN_NEW_EXTENDED_FILE) {
            (void)MorwickFile_DeleteFile(vm->file);
         }
      }
      /* A machine process that runs here gets its channel; a failed
       * attempt leaves the machine opened as not running. */
      bool reach = err == OMNEL_OK && !(rec->openFlags & MORWICK_VM_OPEN_NO_CHANNEL) &&
                   MorwickTestAutomation_IsListening(0, rec->configPath);
      // When a channel is to be made, the open is not finished here; !pending passes on whether a
      // mount or a commit is still out.
      if (reach) {
         (void)MorwickVM_ConnectChannel(rec, !pending);
      } else if (err != OMNEL_OK || !pending) {
         MorwickVM_FinishOpen(rec, err);
      }
      MORWICK_UNLOCK(vm);
   }
   // Succeeds even when the open failed or the VM is gone, because the open's own error travels
   // through openJob.
   Morwick_AsyncOpFinish(OMNEL_OK, op);
}

// Nothing is left to do here, as the result of the open does not travel through the operation.
void
OpenStartDone(OmnelError, MorwickAsyncOp *, MorwickHandle)
{
}

// Finishes the job with the error and returns it, so a caller of MorwickVM_Open learns of a
// failure through the job and not through a missing one. The path is added to the job's messages
// before the job is finished.
MorwickHandle
FailOpen(MorwickHandle job, OmnelError error, const char *path)
{
   if (path != nullptr) {
      MorwickJob_AppendPendingString(job, MORWICK_JOB_MESSAGES, path);
   }
   MorwickJob_FinishPartWithHandle(job, MORWICK_INVALID_HANDLE, error, MORWICK_JOB_RESULT_HANDLE,
                                   MORWICK_INVALID_HANDLE);
   return job;
}

} // namespace

MorwickHandle
Morwick_OpenVM(MorwickHandle host, const char *configPath, OmnelEventProc callback,
               void *clientData)
{
   return MorwickVM_Open(host, configPath, 0, nullptr, callback, clientData);
}

// Returns the invalid handle only when no job can be made; later failures are reported through the
// job. The checks, the file and the handle are done before the return, and the database part is
// left to OpenStart.
MorwickHandle
MorwickVM_Open(MorwickHandle host, const char *configPath, uint32_t flags,
               const char *databasePath, OmnelEventProc callback, void *clientData)
{
   MorwickHandle job = Morwick_CreateJobWithCallback(callback, clientData);
   if (job == MORWICK_INVALID_HANDLE) {
      return MORWICK_INVALID_HANDLE;
   }
   void *data = nullptr;
   MorwickHandleState *hostState = Morwick_GetHandleState(host, MORWICK_HANDLE_HOST, &data);
   if (configPath == nullptr || hostState == nullptr) {
      return FailOpen(job, OMNEL_E_INVALID_ARG, nullptr);
   }
   auto *hostRecord = (MorwickHostRecord *)data;
   if (!File_Exists(configPath)) {
      return FailOpen(job, OMNEL_E_VM_NOT_FOUND, configPath);
   }
   char *extended = nullptr;
   OmnelError err = MorwickVM_ExtendedPathForConfig(configPath, &extended);
   if (err != OMNEL_OK) {
      return FailOpen(job, err, configPath);
   }
   // A machine that is already open is recognised by its extended path, and the job answers with
   // that same handle. Apart from the refusal flag, the flags and the database path of this second
   // open are not used.
   MorwickHandle open = Morwick_FindHandleByPath(MORWICK_HANDLE_VM, extended);
   if (open != MORWICK_INVALID_HANDLE) {
      free(extended);
      if (flags & MORWICK_VM_OPEN_REFUSE_SECOND) {
         MORWICK_RELEASE(open);
         return FailOpen(job, OMNEL_E_VM_ALREADY_LOADED, nullptr);
      }
      MorwickJob_FinishPartWithHandle(job, open, OMNEL_OK, MORWICK_JOB_RESULT_HANDLE, open);
      MORWICK_RELEASE(open);
      return job;
   }
   MorwickFile *file = nullptr;
   bool created = false;
   err = MorwickVM_ReadyExtendedFile(extended, &file, &created);
   if (err != OMNEL_OK) {
      // FailOpen reads the path, so the path is freed only after it.
      FailOpen(job, err, extended);
      free(extended);
      return job;
   }
   MorwickHandle vm = MORWICK_INVALID_HANDLE;
   err = MorwickVM_CreateHandle(hostState, file, configPath, flags, created, &vm);
   if (err != OMNEL_OK) {
      // A file that existed before this open holds its owner's settings and is kept.
      if (created) {
         (void)MorwickFile_DeleteFile(file);
      }
      MorwickFile_Release(file);
      FailOpen(job, err, created ? extended : configPath);
      free(extended);
      return job;
   }
   // The handle holds the file by now; this drops the reference that came from
   // MorwickVM_ReadyExtendedFile.
   MorwickFile_Release(file);
   free(extended);

   MorwickHandleState *h = Morwick_GetHandleState(vm, MORWICK_HANDLE_VM, nullptr);
   MORWICK_LOCK(h);
   auto *rec = (MorwickVMRecord *)h->typeData;
   rec->host = hostRecord;
   // The first reference leaves with the return value, so the record needs one of its own until
   // the open ends.
   MORWICK_ADDREF(job);
   rec->openJob = job;
   // OpenStart runs later, when the caller's string may be gone.
   rec->databasePath = databasePath != nullptr ? UTIL_STRDUP(databasePath) : nullptr;
   MorwickAsyncOp *op = Morwick_AllocAsyncOp(MORWICK_OP_DEFERRED, OpenStart, OpenStartDone,
                                             hostRecord->global->queue, MORWICK_INVALID_HANDLE,
                                             MORWICK_INVALID_HANDLE);
   if (op == nullptr) {
      if (created) {
         (void)MorwickFile_DeleteFile(h->file);
      }
      MorwickVM_FinishOpen(rec, OMNEL_E_FAIL);
      MORWICK_UNLOCK(h);
      return job;
   }
   // OpenStart looks the VM up by this id, so a handle that has gone by then is noticed instead of
   // touched.
   op->words[0] = vm;
   MORWICK_UNLOCK(h);
   // Started after the unlock because OpenStart takes the same lock. The record is complete by
   // then.
   Morwick_StartAsyncOp(op);
   return job;
}

// Turns a percentage that starts anew with each phase into one running figure on the operation's
// job. busyProgress and busyPhase on the operation carry the last value and the phase count from
// one change to the next.
void
MorwickVMOnBusyProgress(MorwickVMRecord *rec, VmdbTuple *changes)
{
   /* Snapshot and upgrade work first, then the power operations. */
   static const int32_t kCodes[] = {39, 27, 24, 40, MORWICK_OP_SUSPEND, MORWICK_OP_RESET, 25, 16,
                                    MORWICK_OP_POWER_ON};
   const int32_t kPhaseStarts = 14;
   const int32_t kPhaseEnds = 85;
   MorwickHandleState *h = rec->handleState;
   if (h == nullptr || h->dbCtx == nullptr || rec->host == nullptr) {
      return;
   }
   for (VmdbTuple *t = changes; t != nullptr; t = t->next) {
      if (t->action != VMDB_ACTION_SET || t->path == nullptr) {
         continue;
      }
      /* Each change with the value it set: several may come together. */
      int32_t value = 0;
      if (t->value != nullptr) {
         char *end = nullptr;
         long parsed = strtol(t->value, &end, 10);
         // The whole text has to be a number from 0 to 100: "42" is used, while an empty text,
         // "42%" and "101" skip this change and go on to the next.
         if (end == t->value || *end != '\0' || parsed < 0 || parsed > 100) {
            continue;
         }
         value = (int32_t)parsed;
      } else if (Vmdb_GetInt(h->dbCtx, t->path, &value) < 0) {
         continue;
      }
      MorwickAsyncOp *op = nullptr;
      // The order of the codes is the order of preference: the first one with an active operation
      // that has a job gets the progress.
      for (int32_t code : kCodes) {
         op = MorwickAsyncOps_FindActive(rec->host->global->queue, h->id, &code, 1);
         if (op != nullptr && op->job != MORWICK_INVALID_HANDLE) {
            break;
         }
         // Cleared so that an operation without a job, found for the last code, is not taken as
         // the match after the loop.
         op = nullptr;
      }
      if (op == nullptr) {
         continue;
      }
      // The number of times the percentage runs through for this operation; a code not named here
      // has one phase.
      int32_t phases = op->opCode == 39 ? 3 : (op->opCode == 24 || op->opCode == 40) ? 2 : 1;
      // A fall from above 85 to 14 or less starts the next phase, as 90 followed by 5 does. A
      // smaller step back, such as 60 to 10, leaves the phase as it is.
      if (value <= kPhaseStarts && op->busyProgress > kPhaseEnds) {
         op->busyPhase++;
      }
      op->busyProgress = value;
      // With two phases the total is 200. A value of 5 in the second phase, where busyPhase is 1,
      // gives 100 * 1 + 5 = 105 done.
      MorwickJob_SetProgressTotal(op->job, 100 * (int64_t)phases);
      MorwickJob_SetProgressDone(op->job, 100 * (int64_t)op->busyPhase + value);
   }
}

OmnelError
Morwick_VMAttachDatabase(MorwickHandle vmId, const char *databasePath)
{
   void *data = nullptr;
   MorwickHandleState *vm = Morwick_GetHandleState(vmId, MORWICK_HANDLE_VM, &data);
   if (vm == nullptr || databasePath == nullptr || databasePath[0] == '\0') {
      return OMNEL_E_INVALID_ARG;
   }
   MORWICK_LOCK(vm);
   auto *rec = (MorwickVMRecord *)vm->typeData;
   /* A handle that has its entry keeps it. */
   if (rec == nullptr || rec->host == nullptr || vm->temporary || vm->dbCtx != nullptr) {
      MORWICK_UNLOCK(vm);
      return OMNEL_E_INVALID_ARG;
   }
   /* This handle does not manage the machine: its close leaves it there.
    * A new extended file was the open's to name: nothing is committed. */
   rec->openFlags |= MORWICK_VM_OPEN_IN_DATABASE;
   rec->openFlags &= ~(uint32_t)MORWICK_VM_OPEN_NEW_EXTENDED_FILE;
   __atomic_fetch_or(&vm->flags, (uint32_t)MORWICK_HF_DB_HANDED_OUT, __ATOMIC_ACQ_REL);
   OmnelError err = OpenContext(vm, rec, databasePath);
   // Needed only for the call: with the new-file flag cleared above, WatchDatabase starts no
   // commit and leaves this false.
   bool pending = false;
   if (err == OMNEL_OK) {
      err = WatchDatabase(vm, rec, &pending);
   }
   if (err != OMNEL_OK) {
      // Sets dbCtx back to null, which the check above requires before another attach can be
      // tried.
      MorwickVM_CloseDatabase(vm, rec);
   }
   MORWICK_UNLOCK(vm);
   return err;
}

OmnelError
MorwickVM_SetUpgradeMessage(MorwickHandle vmId, const char *id, const char *text)
{
   void *data = nullptr;
   MorwickHandleState *vm = Morwick_GetHandleState(vmId, MORWICK_HANDLE_VM, &data);
   if (vm == nullptr) {
      return OMNEL_E_INVALID_ARG;
   }
   MORWICK_LOCK(vm);
   auto *rec = (MorwickVMRecord *)vm->typeData;
   if (rec == nullptr) {
      MORWICK_UNLOCK(vm);
      return OMNEL_E_INVALID_ARG;
   }
   free(rec->upgradeMessageId);
   free(rec->upgradeMessageText);
   // A null argument clears its text, and GetString then answers null for that property.
   rec->upgradeMessageId = id != nullptr ? UTIL_STRDUP(id) : nullptr;
   rec->upgradeMessageText = text != nullptr ? UTIL_STRDUP(text) : nullptr;
   MORWICK_UNLOCK(vm);
   return OMNEL_OK;
}

OmnelError
MorwickVM_ReadPowerState(MorwickVMRecord *rec)
{
   MorwickHandleState *h = rec->handleState;
   if (h == nullptr || h->dbCtx == nullptr) {
      // Without a context there is nothing to read; that counts as success and the stored state
      // stays.
      return OMNEL_OK;
   }
   char state[256] = "";
   if (h->valuePath == nullptr ||
       Vmdb_Get(h->dbCtx, (std::string(h->valuePath) + "ruk/execState/val").c_str(), state,
                sizeof state) < 0) {
      return RUKI_VMDB_ERROR;
   }
   // Compared without regard to case. A word other than these three leaves the power state as it
   // was and still returns OMNEL_OK.
   if (strcasecmp(state, "poweredOn") == 0) {
      rec->powerState = MORWICK_VM_POWERED_ON;
   } else if (strcasecmp(state, "poweredOff") == 0) {
      rec->powerState = MORWICK_VM_POWERED_OFF;
   } else if (strcasecmp(state, "suspended") == 0) {
      rec->powerState = MORWICK_VM_SUSPENDED;
   }
   return OMNEL_OK;
}

void
MorwickVM_CloseDatabase(MorwickHandleState *vm, MorwickVMRecord *rec)
{
   // A null context means already closed. A failed open, MorwickVM_ForgetHost and FreeTypeData may
   // all come here for the same handle, and the later calls do nothing.
   if (vm->dbCtx == nullptr) {
      return;
   }
   // These watches go before the unload, so the changes it makes do not come back to this handle
   // through them.
   if (rec->watching) {
      for (const auto &w : kWatchers) {
         (void)Vmdb_UnregisterCallback(vm->dbCtx, w.path, (uintptr_t)w.id);
      }
      rec->watching = false;
   }
   MorwickGlobalState *global = rec->host != nullptr ? rec->host->global : nullptr;
   // Only the handle that had the machine managed ends that. A working copy, or a handle on a
   // given database path, leaves the machine with the host services.
   if (!vm->temporary && !(rec->openFlags & MORWICK_VM_OPEN_IN_DATABASE) && global != nullptr &&
       global->hostServices != nullptr && vm->valuePath != nullptr) {
      std::string versionPath = std::string(vm->valuePath) + "ruk/cfgVersion";
      char version[256] = "";
      // Read before the unmanage, as the mark that the machine is still loaded: the loop below
      // goes on only while the entry still compares equal to it. If it could not be read there is
      // nothing to compare and no wait.
      bool known = Vmdb_Get(vm->dbCtx, versionPath.c_str(), version, sizeof version) >= 0;
      (void)VMHS_UnmanageVM(global->hostServices, vm->valuePath, true);
      int32_t limit = Preference_GetLong(kDefaultUnloadTimeoutMs, kUnloadTimeoutKey);
      // A limit of zero or less puts the deadline at the present moment, so the loop gives up at
      // its first check if the machine is still loaded.
      int64_t deadline = NowMs() + (limit > 0 ? limit : 0);
      /* The host services unload on their loop: a thread that is that
       * loop runs it, any other waits for it. */
      while (known && Vmdb_TestEqual(vm->dbCtx, versionPath.c_str(), version) == 0) {
         if (NowMs() >= deadline) {
            Warning("MORWICK: the host services did not unload %s within %d ms; closing "
                    "anyway\n",
                    rec->configPath, limit);
            break;
         }
         if (MorwickAsyncOps_MustPump(global->queue)) {
            MorwickAsyncOps_Pump(global->queue);
         } else if (MorwickAsyncOps_IsWorkerThread(global->queue)) {
            MorwickAsyncOps_NestedPass(global->queue, 10);
         } else {
            usleep(1000);
         }
      }
   }
   (void)Vmdb_UnregisterCallback(vm->dbCtx, "rukMounted", (uintptr_t)MORWICK_VM_WATCH_MOUNTED);
   // InitWorkingCopy does not copy the mount fields, so the mount is the source's alone to drop.
   if (!vm->temporary) {
      MorwickVM_DropProcessDatabase(rec);
   }
   // Taken off the poll object while the context still exists; freeing comes after.
   Vmdb_PollUnregister(vm->dbCtx);
   Vmdb_FreeCtx(vm->dbCtx);
   vm->dbCtx = nullptr;
}

void
MorwickVM_ForgetHost(MorwickHostRecord *host)
{
   // Carries the host and the list of matches through the callback's single data pointer.
   struct Found {
      MorwickHostRecord *host;
      std::vector<MorwickHandle> ids;
   } found{host, {}};
   // The walk only collects ids. Closing can wait for an unload and drop references, which has no
   // place inside a walk over the handle table.
   MorwickHandleTable_ForEach(
      [](MorwickHandleState *h, void *data) {
         auto *f = static_cast<Found *>(data);
         if (h->type == MORWICK_HANDLE_VM && h->typeData != nullptr &&
             static_cast<MorwickVMRecord *>(h->typeData)->host == f->host) {
            f->ids.push_back(h->id);
         }
      },
      &found);
   /* Copies first: they share their source's channel. */
   for (int pass = 0; pass < 2; pass++) {
      for (MorwickHandle id : found.ids) {
         void *data = nullptr;
         MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_HANDLE_VM, &data);
         // Pass 0 skips handles that are not temporary and pass 1 skips those that are. The lookup
         // by id also passes over handles that went away since the walk.
         if (h == nullptr || h->temporary != (pass == 0)) {
            continue;
         }
         // Keeps the handle alive until after the unlock below.
         MORWICK_ADDREF(id);
         MORWICK_LOCK(h);
         auto *rec = (MorwickVMRecord *)h->typeData;
         // Asked again under the lock, as the host may have changed since the walk. A handle being
         // destroyed is left to FreeTypeData.
         if (rec != nullptr && rec->host == host &&
             !(__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & MORWICK_HF_DESTROYING)) {
            MorwickVM_CloseDatabase(h, rec);
            if (!h->temporary) {
               MorwickVM_CloseChannel(rec);
            }
            rec->powerState &= ~(uint32_t)MORWICK_VM_POWERED_ON;
            // Cleared last: MorwickVM_CloseDatabase needs the host to unmanage the machine and to
            // drop the mount.
            rec->host = nullptr;
         }
         MORWICK_UNLOCK(h);
         MORWICK_RELEASE(id);
      }
   }
}

// Prepares a setCfgState command with its status watch and generation number in the copy's
// context. It takes effect when PrepareCommit ends the copy's transaction. Without a context or an
// entry path there is no command, and the commit does not wait for one.
OmnelError
MorwickVM_StartConfigCommand(MorwickHandleState *copy, MorwickVMRecord *rec)
{
   if (copy->dbCtx == nullptr || copy->valuePath == nullptr) {
      return OMNEL_OK;
   }
   VmdbCtx *ctx = copy->dbCtx;
   // DatabaseCallback finds its handle by this id. It must be the copy's, or the command's status
   // would be handled on another handle.
   if (Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)copy->id) < 0 ||
       Vmdb_SetCurrentPath(ctx, copy->valuePath) < 0) {
      return RUKI_VMDB_ERROR;
   }
   /* The generation as committed, outside the copy's transaction. */
   VmdbCtx *outside = nullptr;
   OmnelError err = OMNEL_OK;
   if (Vmdb_CloneCtx(ctx, VMDB_CLONE_USER | VMDB_CLONE_CALLBACKS | VMDB_CLONE_CURPATH,
                     &outside) < 0 ||
       Vmdb_GetInt(outside, "ruk/cfgState/val/generationNo", &rec->generationNumber) < 0) {
      err = RUKI_VMDB_ERROR;
   }
   // The clone may exist although reading the number failed, so it is freed on both outcomes.
   if (outside != nullptr) {
      Vmdb_FreeCtx(outside);
   }
   char element[VMDB_PATH_SIZE];
   char absolute[VMDB_PATH_SIZE];
   // The new element's path is made absolute because commandPath is kept and extended later, when
   // it should not depend on the current path.
   if (err == OMNEL_OK && (Vmdb_NewArrayIndex(ctx, "cmd/##", element) < 0 ||
                           Vmdb_GetAbsPath(ctx, element, absolute) < 0)) {
      err = RUKI_VMDB_ERROR;
   }
   if (err != OMNEL_OK) {
      return err;
   }
   std::string command = absolute;
   // Names are appended to the path as they are, so it has to end in a slash: "X" becomes "X/",
   // and its status is "X/status".
   if (command.empty() || command.back() != '/') {
      command += '/';
   }
   std::string request = command + "op/setCfgState/";
   if (Vmdb_Set(ctx, (command + "op").c_str(), "setCfgState") < 0 ||
       Vmdb_RegisterCallback(ctx, (command + "status").c_str(),
                             VMDB_CB_RECURSIVE | VMDB_CB_CHANGES, kWatchCommandStatus) < 0 ||
       Vmdb_SetInt(ctx, (request + "in/val/generationNo").c_str(), rec->generationNumber) < 0) {
      return RUKI_VMDB_ERROR;
   }
   // Stored only once the whole command is in place, because PrepareCommit takes a commandPath to
   // mean that there is a command to wait for.
   rec->commandPath = UTIL_STRDUP(command.c_str());
   free(copy->requestPath);
   // From now on the copy's requested values are written beneath this command.
   copy->requestPath = UTIL_STRDUP(request.c_str());
   return OMNEL_OK;
}

void
MorwickVM_RemoveConfigCommand(MorwickHandleState *copy, MorwickVMRecord *rec, bool unset)
{
   // Covers a copy that had no command and one whose command is already removed, so a repeated
   // call does nothing.
   if (rec->commandPath == nullptr || copy->dbCtx == nullptr) {
      return;
   }
   std::string command = rec->commandPath;
   (void)Vmdb_UnregisterCallback(copy->dbCtx, (command + "status").c_str(), kWatchCommandStatus);
   // Asked for by DatabaseCallback once the command has reported; CloseWorkingCopy leaves the
   // element alone.
   if (unset) {
      /* The element is ours alone; a failure leaves it for the host
       * services to clear with the machine. */
      (void)Vmdb_LocalArrayUnset(copy->dbCtx, command.c_str(), false);
   }
   free(rec->commandPath);
   // Null marks the command as gone for the tests in PrepareCommit and DatabaseCallback.
   rec->commandPath = nullptr;
}
