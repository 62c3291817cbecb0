/*
 * vmhsManage.cpp --
 *
 *    The tables of managed machines and projects, their records, and the
 *    deferred removal of entries.
 *
 *    Every lookup, insertion, mark and removal happens under the table's
 *    own recursive lock.  Callers only mark an entry and wake the wait
 *    queue; the removal callback does the database work on the poll loop,
 *    so a handler running in an entry's own context never frees it, and
 *    once the instance is stopping the same callback frees the instance.
 */

#include <stdlib.h>
#include <string.h>

#include "file.h"
#include "fileLock.h"
#include "msg.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmdbCnx.h"
#include "vmdbVmCfg.h"
#include "vmhsHostCmds.h"
#include "snapshot.h"
#include "vmhsInt.h"
#include "vmhsKeyLocator.h"

/* Taking projects under management arrives with their loader; until then
 * the caller gets this text. */

static void VMHSRemovalCb(void *data);

/* ---------------------------------------------------------------------
 * Tables and the wait queue.
 */

static bool
VMHSArmRemoval(VMHSState *state)
{
   // A descriptor of zero or more means "armed" and -1 "not armed"; VMHSDisarmRemoval goes by
   // that.
   state->removalFd = SyncWaitQ_Add(&state->removalQ);
   if (state->removalFd < 0) {
      return false;
   }
   if (VmdbPoll_AddWatch(state->poll, VMDB_POLL_READ, VMHSRemovalCb, state,
                         state->removalFd) < 0) {
      // Gives the queue's descriptor back, so that a failed call leaves nothing half set up for a
      // later disarm.
      SyncWaitQ_Remove(&state->removalQ, state->removalFd);
      state->removalFd = -1;
      return false;
   }
   return true;
}

static void
VMHSDisarmRemoval(VMHSState *state)
{
   // The test makes a second call harmless. The watch goes before the descriptor, so the poll loop
   // never watches one that the queue has already taken back.
   if (state->removalFd >= 0) {
      VmdbPoll_RemoveWatch(state->poll, VMDB_POLL_READ, VMHSRemovalCb, state);
      SyncWaitQ_Remove(&state->removalQ, state->removalFd);
      state->removalFd = -1;
   }
}

VmdbResult
VMHSTablesInit(VMHSState *state)
{
   // Each failure undoes the steps before it in reverse order, and locksReady stays false, so
   // VMHSTablesDestroy has nothing to do.
   if (!SyncRecMutex_Init(&state->vmLock, NULL)) {
      return VMDB_E_FAIL;
   }
   if (!SyncRecMutex_Init(&state->projLock, NULL)) {
      SyncRecMutex_Destroy(&state->vmLock);
      return VMDB_E_FAIL;
   }
   if (!SyncWaitQ_Init(&state->removalQ, NULL)) {
      SyncRecMutex_Destroy(&state->projLock);
      SyncRecMutex_Destroy(&state->vmLock);
      return VMDB_E_FAIL;
   }
   // Set before arming: if that fails, the caller gets an error but VMHSTablesDestroy still
   // destroys the locks and the queue.
   state->locksReady = true;
   return VMHSArmRemoval(state) ? VMDB_S_OK : VMDB_E_FAIL;
}

void
VMHSTablesDestroy(VMHSState *state)
{
   // Covers an instance whose setup failed early as well as a second call.
   if (!state->locksReady) {
      return;
   }
   VMHSDisarmRemoval(state);
   // The tables own their records and this function frees none, so the removal callback must have
   // emptied both before.
   ASSERT(state->vms.empty() && state->projs.empty());
   SyncWaitQ_Destroy(&state->removalQ);
   SyncRecMutex_Destroy(&state->projLock);
   SyncRecMutex_Destroy(&state->vmLock);
   state->locksReady = false;
}

void
VMHSWakeRemoval(VMHSState *state)
{
   SyncWaitQ_WakeUp(&state->removalQ);
}

// Only sets the marks; nothing is removed until someone calls VMHSWakeRemoval. The two locks are
// taken one after the other, never together.
void
VMHSMarkAllForRemoval(VMHSState *state)
{
   SyncRecMutex_Lock(&state->vmLock);
   for (auto &e : state->vms) {
      e.second->marked = true;
   }
   SyncRecMutex_Unlock(&state->vmLock);
   SyncRecMutex_Lock(&state->projLock);
   for (auto &e : state->projs) {
      e.second->marked = true;
   }
   SyncRecMutex_Unlock(&state->projLock);
}

/* ---------------------------------------------------------------------
 * Records.
 */

/* A record's context on the base path, delivering on the instance's loop. */
static VmdbResult
VMHSRecordCtx(VMHSState *state, void *record, VmdbCtx **ctx)
{
   // On failure a context already allocated stays in *ctx. The callers pass the address of the
   // record's own field, so freeing the record frees it too.
   VmdbResult res = VMHSAllocCtx(state, ctx);
   if (res >= 0) {
      res = Vmdb_SetCtxParam(*ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)record);
   }
   if (res >= 0) {
      res = Vmdb_SetCtxParam(*ctx, VMDB_P_IGNORE_OWN, 1);
   }
   if (res >= 0) {
      res = Vmdb_PollRegister(*ctx, state->poll);
   }
   return res;
}

static void
VMHSRecordCtxFree(VmdbCtx *ctx)
{
   // A record that failed before it had a context comes through here with NULL.
   if (ctx != NULL) {
      Vmdb_PollUnregister(ctx);
      Vmdb_FreeCtx(ctx);
   }
}

VmdbResult
VMHSVMNew(VMHSState *state, const char *vmRoot, const char *cfgPath, uint32_t flags,
          uint32_t launchArg, VMHSVM **out)
{
   *out = NULL;
   // Zeroed memory lets VMHSVMFree take a record at any stage of construction, since whatever was
   // not reached is still NULL.
   VMHSVM *vm = (VMHSVM *)calloc(1, sizeof *vm);
   if (vm == NULL) {
      return VMDB_E_MEMORY;
   }
   vm->state = state;
   vm->flags = flags;
   vm->launchArg = launchArg;
   vm->basePath = strdup(state->basePath);
   vm->vmRoot = strdup(vmRoot);
   vm->cfgPath = strdup(cfgPath);
   VmdbResult res = vm->basePath == NULL || vm->vmRoot == NULL || vm->cfgPath == NULL
                    ? VMDB_E_MEMORY : VMDB_S_OK;
   if (res >= 0) {
      res = VMHSRecordCtx(state, vm, &vm->ctx);
   }
   if (res >= 0) {
      res = VMHSCmd_Init(vm->ctx, state, &vm->cmds);
   }
   if (res >= 0) {
      res = VMHSKeyStateCreate(vm, &vm->keyLocator);
   }
   if (res >= 0) {
      // Registered last, so that no callback can meet a record without its commands or key state.
      res = VMHSVMCb_RegisterCallbacks(vm);
   }
   if (res < 0) {
      VMHSVMFree(vm);
      return res;
   }
   *out = vm;
   return VMDB_S_OK;
}

void
VMHSVMFree(VMHSVM *vm)
{
   if (vm == NULL) {
      return;
   }
   // The commands were set up on the record's context, so they go before it.
   VMHSCmd_Free(vm->cmds);
   VMHSVMAttachFree(vm);
   VMHSRecordCtxFree(vm->ctx);
   KeyLocator_DestroyState(vm->keyLocator);
   free(vm->basePath);
   free(vm->vmRoot);
   free(vm->cfgPath);
   free(vm->cnxPath);
   free(vm->mountReqPath);
   free(vm->snapshotCmd);
   free(vm->snapshotStatus);
   free(vm->chkptReqPath);
   free(vm);
}

// Built like a machine record but without a key locator state. The caller owns the result until
// VMHSProjInsert accepts it.
VmdbResult
VMHSProjNew(VMHSState *state, const char *projRoot, const char *projPath, uint32_t flags,
            VMHSProj **out)
{
   *out = NULL;
   VMHSProj *proj = (VMHSProj *)calloc(1, sizeof *proj);
   if (proj == NULL) {
      return VMDB_E_MEMORY;
   }
   proj->state = state;
   proj->flags = flags;
   proj->basePath = strdup(state->basePath);
   proj->projRoot = strdup(projRoot);
   proj->projPath = strdup(projPath);
   VmdbResult res = proj->basePath == NULL || proj->projRoot == NULL || proj->projPath == NULL
                    ? VMDB_E_MEMORY : VMDB_S_OK;
   if (res >= 0) {
      res = VMHSRecordCtx(state, proj, &proj->ctx);
   }
   if (res >= 0) {
      res = VMHSCmd_Init(proj->ctx, state, &proj->cmds);
   }
   if (res >= 0) {
      res = VMHSPROJCb_RegisterCallbacks(proj);
   }
   if (res < 0) {
      VMHSProjFree(proj);
      return res;
   }
   *out = proj;
   return VMDB_S_OK;
}

void
VMHSProjFree(VMHSProj *proj)
{
   if (proj == NULL) {
      return;
   }
   VMHSCmd_Free(proj->cmds);
   VMHSRecordCtxFree(proj->ctx);
   free(proj->basePath);
   free(proj->projRoot);
   free(proj->projPath);
   free(proj->cnxPath);
   free(proj);
}

VmdbResult
VMHSVMInsert(VMHSState *state, VMHSVM *vm)
{
   SyncRecMutex_Lock(&state->vmLock);
   // emplace never replaces: if the root is already there, the existing record stays, the answer
   // is VMDB_S_FALSE and the new record still belongs to the caller. The key is a copy of the
   // string and does not depend on the record's memory.
   bool fresh = state->vms.emplace(vm->vmRoot, vm).second;
   SyncRecMutex_Unlock(&state->vmLock);
   return fresh ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult
VMHSProjInsert(VMHSState *state, VMHSProj *proj)
{
   SyncRecMutex_Lock(&state->projLock);
   bool fresh = state->projs.emplace(proj->projRoot, proj).second;
   SyncRecMutex_Unlock(&state->projLock);
   return fresh ? VMDB_S_OK : VMDB_S_FALSE;
}

/* ---------------------------------------------------------------------
 * Managing and unmanaging.
 */

/* Drops the connection of an entry, keeping going when that fails. */
static void
VMHSDropConnection(VMHSState *state, char **cnxPath)
{
   if (*cnxPath == NULL) {
      return;
   }
   Vmdb_Disconnect(Vmdb_GetDb(state->ctx), *cnxPath);
   // Removes the path only if disconnecting left it in place; a failure is logged and the entry is
   // treated as disconnected all the same.
   if (Vmdb_PathExists(state->ctx, *cnxPath) == VMDB_S_OK) {
      VmdbResult res = Vmdb_Unset(state->ctx, *cnxPath);
      if (res < 0) {
         Warning("Failed to remove connection: %s\n", Vmdb_GetErrorText(res));
      }
   }
   free(*cnxPath);
   *cnxPath = NULL;
}

/*
 * An entry that is already in its table: a marked one is taken back (its
 * connection dropped) and answers 0, any other 1.  -2 when there is none.
 */
template <typename Rec>
static VmdbResult
VMHSTakeBack(VMHSState *state, SyncRecMutex *lock, std::map<std::string, Rec *> &table,
             const char *key)
{
   // Finding the entry and clearing its mark happen under one hold of the lock, so the removal
   // callback either has removed the entry already or finds it unmarked and keeps it.
   VmdbResult res = VMDB_E_NOT_FOUND;
   SyncRecMutex_Lock(lock);
   auto it = table.find(key);
   if (it != table.end()) {
      Rec *rec = it->second;
      res = VMDB_S_FALSE;
      if (rec->marked) {
         VMHSDropConnection(state, &rec->cnxPath);
         rec->marked = false;
         // The record and its file lock stay as they were; nothing is loaded again.
         res = VMDB_S_OK;
      }
   }
   SyncRecMutex_Unlock(lock);
   return res;
}

/* Marks an entry for removal and wakes the removal callback; 1 when there
 * is no such entry. */
template <typename Rec, typename Fn>
static VmdbResult
VMHSMark(VMHSState *state, SyncRecMutex *lock, std::map<std::string, Rec *> &table,
         const char *key, Fn also)
{
   SyncRecMutex_Lock(lock);
   auto it = table.find(key);
   bool found = it != table.end();
   if (found) {
      it->second->marked = true;
      // Runs under the same lock as the mark, so the callback never sees a marked entry without
      // its settings.
      also(it->second);
   }
   SyncRecMutex_Unlock(lock);
   if (!found) {
      return VMDB_S_FALSE;
   }
   // Woken after the lock is released, so the callback need not wait for this caller.
   VMHSWakeRemoval(state);
   return VMDB_S_OK;
}

/* Configuration files of managed machines are locked in a single-user
 * instance (and by a daemon that owns its machines), so that another
 * console does not manage the same machine. */
static bool
VMHSLocksVMFiles(const VMHSState *state)
{
   return ((state->flags & VMHS_SINGLE_USER) != 0 && (state->flags & VMHS_DAEMON) == 0) ||
          state->ownsVMs;
}

/*
 * Enters a new record and loads its file, under the machine table lock.
 * *inserted tells whether the record is in the table (the table owns it
 * then, also on failure until the caller takes it out).
 */
static VmdbResult
VMHSVMEnterAndLoad(VMHSState *state, VMHSVM *vm, bool *inserted)
{
   *inserted = false;
   // The caller already holds vmLock and VMHSVMInsert takes it again, which works only because the
   // mutex is recursive.
   VmdbResult res = VMHSVMInsert(state, vm);
   if (res != VMDB_S_OK) {
      return res;   // appeared meanwhile: answer as for a managed machine
   }
   *inserted = true;
   char status[VMDB_PATH_SIZE];
   // No separator is added, so vmRoot has to end in a slash.
   Str_Snprintf(status, sizeof status, "%scfgStatus", vm->vmRoot);
   // Shown as locked while the file loads, and set to "ok" only after the load has succeeded.
   res = Vmdb_Set(vm->ctx, status, "locked");
   char *text = NULL;
   if (res >= 0) {
      /* A host that was killed in the middle of a snapshot left files no
       * configuration names; they go before the machine is shown. */
      Snapshot_RemoveLeftovers(vm->cfgPath);
      res = VMHSVMLoadConfig(vm, NULL, &text);
   }
   // Text is kept whatever the result, as the load may leave a message even when it succeeds.
   if (text != NULL && *text != '\0') {
      VMHSSetLastError(state, "%s", text);
   }
   free(text);
   // A missing key is not a failure: if the defaults load, the result is a success and the machine
   // stays in the table, locked.
   if (res == VMDB_E_KEY_NEEDED) {
      /* An encrypted file: shown locked until a password unlocks it. */
      res = VMHSVMLoadConfigDefaults(vm);
      if (res >= 0) {
         res = Vmdb_Set(vm->ctx, status, "locked");
      }
      if (res >= 0 && vm->missingKeySource[0] != '\0') {
         char reason[VMDB_PATH_SIZE];
         Str_Snprintf(reason, sizeof reason, "%scfgStatus/locked/reason", vm->vmRoot);
         res = Vmdb_Set(vm->ctx, reason, vm->missingKeySource);
      }
   } else if (res >= 0) {
      res = Vmdb_Set(vm->ctx, status, "ok");
   }
   if (res < 0) {
      Vmdb_Unset(vm->ctx, status);
   }
   return res;
}

// Puts a machine under management and returns its root in vmRoot. Answers VMDB_S_OK for a new or
// taken-back machine, VMDB_S_FALSE for one already managed, and a negative value on failure.
VmdbResult
VMHS_ManageVM(VMHSState *state, const char *cfgPath, uint32_t flags, uint32_t launchArg,
              char *vmRoot)
{
   if (state == NULL || vmRoot == NULL) {
      return VMDB_E_POINTER;
   }
   VMHSClearLastError(state);
   VmdbResult res = VMHS_GetVMKey(state, cfgPath, vmRoot);
   if (res < 0) {
      Warning("VMHS_ManageVM failed: ret = %s\n", Vmdb_GetErrorText(res));
      return res;
   }
   // An entry already in the table ends the call here, before any file lock, load or launch.
   res = VMHSTakeBack(state, &state->vmLock, state->vms, vmRoot);
   if (res != VMDB_E_NOT_FOUND) {
      return res;
   }

   // The full path is what gets locked and stored, so the later unlock through vm->cfgPath names
   // the same file. Messages and launchFn get the path as the caller gave it.
   char *abs = File_FullPath(cfgPath);
   if (abs == NULL) {
      return VMDB_E_MEMORY;
   }
   res = VMDB_S_OK;
   bool locked = false;
   if (VMHSLocksVMFiles(state)) {
      int got = FileLock_Lock(abs, false);
      if (got == 0) {
         char *text = Msg_Format(MSG_MAGIC "msg.vmhs.vmAlreadyInUse)Failed to obtain a write "
                                           "lock on the virtual machine's configuration "
                                           "file:\n%s\n\nThis virtual machine may already be "
                                           "in use.\n",
                                 cfgPath);
         if (text != NULL && *text != '\0') {
            VMHSSetLastError(state, "%s", text);
         }
         free(text);
         res = VMDB_E_MESSAGE;
      } else {
         /* A lock that cannot be made does not stop the machine; only one
          * that was taken is released later. */
         locked = got == 1;
      }
   }
   VMHSVM *vm = NULL;
   if (res >= 0) {
      res = VMHSVMNew(state, vmRoot, abs, flags, launchArg, &vm);
   }
   bool inserted = false;
   if (res >= 0) {
      // Held from insertion to the end of the load, so no one else finds a half-loaded machine in
      // the table, and a failed one is out again before the lock is released.
      SyncRecMutex_Lock(&state->vmLock);
      res = VMHSVMEnterAndLoad(state, vm, &inserted);
      if (res < 0 && inserted) {
         state->vms.erase(vm->vmRoot);
      }
      SyncRecMutex_Unlock(&state->vmLock);
      if (res >= 0 && inserted) {
         vm->cfgLockHeld = locked;
         // From here VMHSRemoveVM releases the file lock; clearing the local flag keeps the
         // cleanup below from doing it as well.
         locked = false;   // released with the entry
      }
   }
   // Any record the table did not keep is freed here; vm is NULL if it was never built, which
   // VMHSVMFree accepts.
   if (!inserted || res < 0) {
      VMHSVMFree(vm);
   }
   if (locked) {
      FileLock_Unlock(abs, false);
   }
   free(abs);
   if (res < 0) {
      if (res == VMDB_E_MESSAGE && state->lastError != NULL) {
         Warning("VMHS_ManageVM failed: %s\n", state->lastError);
      } else {
         Warning("VMHS_ManageVM failed: ret = %s\n", Vmdb_GetErrorText(res));
      }
      // Emptied so that a caller cannot go on with the root of a machine that is not managed.
      vmRoot[0] = '\0';
      return res;
   }
   if (!inserted) {
      return VMDB_S_FALSE;   // managed by another call meanwhile
   }
   // Called without vmLock, and only for a machine this call has added.
   if ((flags & VMHS_VM_START) != 0 && state->launchFn != NULL) {
      state->launchFn(state, vmRoot, cfgPath, launchArg);
   }
   return VMDB_S_OK;
}

VmdbResult
VMHS_UnmanageVM(VMHSState *state, const char *vmRoot, bool removeSubtree)
{
   if (state == NULL || vmRoot == NULL) {
      return VMDB_E_POINTER;
   }
   // Returns before the machine is gone: the removal callback does the work later, and a
   // VMHS_ManageVM call that comes first takes the entry back.
   return VMHSMark(state, &state->vmLock, state->vms, vmRoot,
                   [&](VMHSVM *vm) { vm->removeSubtree = removeSubtree; });
}

VmdbResult
VMHS_ManageProj(VMHSState *state, const char *projFile, uint32_t flags, char *projRoot)
{
   if (state == NULL || projRoot == NULL) {
      return VMDB_E_POINTER;
   }
   projRoot[0] = '\0';
   VMHSClearLastError(state);
   if (projFile == NULL || projFile[0] == '\0') {
      return VMDB_E_INVALID_ARG;
   }
   char *abs = File_FullPath(projFile);
   // The root is derived from the full path and the host's id, so it is known before the project
   // file is loaded.
   VmdbResult res = abs != NULL ? VmdbVmCfg_GetProjRoot(abs, state->hostId, projRoot)
                                : VMDB_E_MEMORY;
   if (res < 0) {
      free(abs);
      Warning("VMHS_ManageProj failed: ret = %s\n", Vmdb_GetErrorText(res));
      return res;
   }
   res = VMHSTakeBack(state, &state->projLock, state->projs, projRoot);
   if (res != VMDB_E_NOT_FOUND) {
      free(abs);
      return res;
   }
   res = VMDB_S_OK;
   bool locked = false;
   // Unlike VMHSLocksVMFiles this looks at the single-user flag alone; neither the daemon flag nor
   // ownsVMs counts.
   if (state->flags & VMHS_SINGLE_USER) {
      int got = FileLock_Lock(abs, false);
      if (got == 0) {
         char *text = Msg_Format(MSG_MAGIC "msg.vmhs.projAlreadyInUse)Failed to obtain a write "
                                           "lock on the package's configuration file:\n%s\n\n"
                                           "This package may already be in use.\n",
                                 projFile);
         VMHSSetLastError(state, "%s", text != NULL ? text : "");
         free(text);
         res = VMDB_E_MESSAGE;
      } else {
         locked = got == 1;
      }
   }
   VMHSProj *proj = NULL;
   if (res >= 0) {
      res = VMHSProjNew(state, projRoot, abs, flags, &proj);
   }
   bool inserted = false;
   if (res >= 0) {
      SyncRecMutex_Lock(&state->projLock);
      // A project entered meanwhile by another call leaves res at VMDB_S_OK and inserted false,
      // which becomes VMDB_S_FALSE at the end.
      inserted = VMHSProjInsert(state, proj) == VMDB_S_OK;
      if (inserted) {
         char *text = NULL;
         res = VMHSPROJLoadProj(proj, &text);
         // A missing file gets its own text and turns into VMDB_E_MESSAGE. Any other failure does
         // so only if the loader left a text; otherwise its code is passed on.
         if (res == VMDB_E_FILE_NOT_FOUND) {
            char *notFound = Msg_Format(MSG_MAGIC "msg.vmhs.projNotFound)The project file "
                                                  "could not be found.\n");
            VMHSSetLastError(state, "%s", notFound != NULL ? notFound : "");
            free(notFound);
            res = VMDB_E_MESSAGE;
         } else if (res < 0 && text != NULL) {
            VMHSSetLastError(state, "%s", text);
            res = VMDB_E_MESSAGE;
         }
         free(text);
         if (res < 0) {
            state->projs.erase(proj->projRoot);
            // Also removes what a partial load may have written below the project's root.
            Vmdb_Unset(state->ctx, projRoot);
         }
      }
      SyncRecMutex_Unlock(&state->projLock);
      if (res >= 0 && inserted) {
         // The entry takes over the file lock, which the removal callback releases through
         // proj->projPath.
         proj->fileLockHeld = locked;
         locked = false;   // released with the entry
      }
   }
   if (!inserted || res < 0) {
      VMHSProjFree(proj);
   }
   if (locked) {
      FileLock_Unlock(abs, false);
   }
   free(abs);
   if (res < 0) {
      if (res == VMDB_E_MESSAGE && state->lastError != NULL) {
         Warning("VMHS_ManageProj failed: %s\n", state->lastError);
      } else {
         Warning("VMHS_ManageProj failed: ret = %s\n", Vmdb_GetErrorText(res));
      }
      projRoot[0] = '\0';
      return res;
   }
   return inserted ? VMDB_S_OK : VMDB_S_FALSE;
}

VmdbResult
VMHS_UnmanageProj(VMHSState *state, const char *projRoot)
{
   if (state == NULL || projRoot == NULL) {
      return VMDB_E_POINTER;
   }
   return VMHSMark(state, &state->projLock, state->projs, projRoot, [](VMHSProj *) {});
}

/* ---------------------------------------------------------------------
 * The removal callback.
 */

static void
VMHSRemoveVM(VMHSState *state, VMHSVM *vm)
{
   // cfgLockHeld is set only when this instance took the lock, so a machine managed without one
   // leaves the file's lock alone.
   if (vm->cfgLockHeld) {
      FileLock_Unlock(vm->cfgPath, false);
      vm->cfgLockHeld = false;
   }
   VMHSDropConnection(state, &vm->cnxPath);
   VmdbResult res;
   // Either the whole subtree goes, or it stays readable with its cfgStatus set to "unmanaged".
   // VMHS_UnmanageVM makes the choice.
   if (vm->removeSubtree) {
      res = Vmdb_Unset(state->ctx, vm->vmRoot);
   } else {
      char path[VMDB_PATH_SIZE];
      // A path that does not fit the buffer counts as an error, so a shortened path is never
      // written.
      res = Str_Snprintf(path, sizeof path, "%scfgStatus", vm->vmRoot) < 0
            ? VMDB_E_INVALID_PATH : Vmdb_Set(state->ctx, path, "unmanaged");
   }
   if (res < 0) {
      Warning(LGPFX "Cannot release %s: %s\n", vm->vmRoot, Vmdb_GetErrorText(res));
   }
}

static void
VMHSRemovalCb(void *data)
{
   VMHSState *state = (VMHSState *)data;

   /* Re-arm first: a wake-up that comes while we work runs us again. */
   VMHSDisarmRemoval(state);
   // If this fails the current pass still finishes, but later wake-ups no longer reach the
   // callback.
   if (!VMHSArmRemoval(state)) {
      Warning(LGPFX "Cannot watch for removals any more\n");
   }

   SyncRecMutex_Lock(&state->vmLock);
   for (auto it = state->vms.begin(); it != state->vms.end();) {
      VMHSVM *vm = it->second;
      if (!vm->marked) {
         ++it;
         continue;
      }
      VMHSRemoveVM(state, vm);
      // The entry leaves the table before its record is freed, so the table never holds a dangling
      // pointer; erase returns the next position, which keeps the loop valid.
      it = state->vms.erase(it);
      VMHSVMFree(vm);
   }
   SyncRecMutex_Unlock(&state->vmLock);

   // Taken only after vmLock has been released, the same one-at-a-time order as in
   // VMHSMarkAllForRemoval.
   SyncRecMutex_Lock(&state->projLock);
   for (auto it = state->projs.begin(); it != state->projs.end();) {
      VMHSProj *proj = it->second;
      if (!proj->marked) {
         ++it;
         continue;
      }
      if (proj->fileLockHeld) {
         FileLock_Unlock(proj->projPath, false);
         proj->fileLockHeld = false;
      }
      VMHSDropConnection(state, &proj->cnxPath);
      // A project's subtree always goes; there is no "unmanaged" state as for machines. A failure
      // is logged and the entry is dropped regardless.
      VmdbResult res = Vmdb_Unset(state->ctx, proj->projRoot);
      if (res < 0) {
         Warning(LGPFX "Cannot release %s: %s\n", proj->projRoot, Vmdb_GetErrorText(res));
      }
      it = state->projs.erase(it);
      VMHSProjFree(proj);
   }
   SyncRecMutex_Unlock(&state->projLock);

   // Has to stay the last step, with both locks released, because state must not be touched once
   // the instance has been torn down.
   if (state->exiting) {
      VMHSStateTearDown(state);
   }
}
