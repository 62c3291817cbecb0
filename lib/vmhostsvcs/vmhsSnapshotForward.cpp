/*
 * vmhsSnapshotForward.cpp --
 *
 *    Snapshot operations that run elsewhere: forwarded to a running
 *    machine's process ("ruk/snapshot/cmd/##"), or chained through the
 *    machine's own commands (a hard power-off and power-on around a
 *    revert, a consolidation on a worker).  The host-side command stays in
 *    progress while a watcher on the other command's status carries its
 *    progress, cancellation and outcome across.
 */

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "runtimeHooks.h"
#include "str.h"
#include "vmdbPath.h"
#include "vmhsSnapshot.h"

// Lets a pending snapshot command wait on a second command without blocking. VMHSSnapshotStart
// creates that command in a transaction, has the caller's `fill` write its inputs, and registers a
// watcher on its status; the watcher later copies the outcome back and ends the pending command.
// The slot fields of the machine tie this together: snapshotCmd is the command being served, while
// snapshotStatus and snapshotWatcher name the one it waits for. A revert of a running machine
// passes through two such waits, power-off and then power-on, with VMHSSnapshotVMDetached running
// the revert between them.
#define VMHS_SNAP_MSG_TAKE_FAIL_POWER_ON                                                  \
   MSG_MAGIC "msg.snapshot.take.failPowerOn)Error taking snapshot: The virtual machine " \
             "powered off before the snapshot could be taken."
#define VMHS_SNAP_MSG_REVERT_FAIL_POWER_ON                                                 \
   MSG_MAGIC "msg.snapshot.revert.failPowerOn)The virtual machine was unable to power on " \
             "after restoring the snapshot.  The virtual machine will be left in a "        \
             "suspended state ready to resume from the snapshot."

// The pointer is also kept in vm->snapshotWatcher, where its identity records which step is
// pending: VMHSSnapshotVMDetached compares it to decide how to go on.
typedef void (*VMHSSnapshotWatcherFn)(VMHSVM *vm, VmdbTuple *changes);

static void VMHSSnapshotTakeWatcher(VMHSVM *vm, VmdbTuple *changes);
static void VMHSSnapshotProgressWatcher(VMHSVM *vm, VmdbTuple *changes);
static void VMHSSnapshotRevertOffWatcher(VMHSVM *vm, VmdbTuple *changes);
static void VMHSSnapshotRevertOnWatcher(VMHSVM *vm, VmdbTuple *changes);

/* A new command element of `area` below the VM root, in the open
 * transaction: its absolute path with "/" into `elem`. */
static VmdbResult
VMHSSnapshotNewCmd(VmdbCtx *ctx, const char *vmRoot, const char *area, const char *op,
                   char *elem)
{
   // `elem` must hold VMDB_PATH_SIZE bytes, and its content may be used only if the result is not
   // negative.
   char path[VMDB_PATH_SIZE], opNode[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMJoin(vmRoot, area, path);
   if (res >= 0) {
      res = VMHSSnapshotNewElem(ctx, path, elem);
   }
   if (res >= 0) {
      res = VMHSVMJoin(elem, "op", opNode);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, opNode, op);
   }
   return res;
}

// Ties the pending command to the status of another one. Only one watch can exist at a time, so a
// second step needs the first watch cleared beforehand; otherwise the result is VMDB_E_BAD_STATE.
static VmdbResult
VMHSSnapshotWatchStatus(VMHSVM *vm, const char *cmdElem, VMHSSnapshotWatcherFn fn)
{
   char status[VMDB_PATH_SIZE];
   if (vm->snapshotCmd == NULL || vm->snapshotWatcher != NULL) {
      return VMDB_E_BAD_STATE;
   }
   VmdbResult res = VMHSVMJoin(cmdElem, "status", status);
   /* Progress lives below the status value, which stays "inProgress"
    * while it moves: the progress watcher hears the whole subtree, or
    * neither later figures nor a later cancel would cross. */
   uint32_t flags = VMDB_CB_CHANGES;
   if (fn == VMHSSnapshotProgressWatcher) {
      flags |= VMDB_CB_RECURSIVE;
   }
   if (res >= 0) {
      res = VMHSVMRegisterCb(vm, status, flags, fn);
   }
   if (res >= 0) {
      // Recorded only after registration succeeded, so that VMHSSnapshotFinish does not unregister
      // a callback that was never set.
      vm->snapshotStatus = strdup(status);
      vm->snapshotWatcher = fn;
   }
   return res;
}

/* Creates the other command with `fill` writing its inputs, and watches
 * it, in one transaction committed last. */
template <typename Fill>
static VmdbResult
VMHSSnapshotStart(VMHSVM *vm, VmdbCtx *ctx, const char *area, const char *op,
                  VMHSSnapshotWatcherFn fn, bool watchAfterCommit, Fill fill)
{
   // Success means only that the other command was started. On failure the pending command has
   // already been ended here, so callers return the result as it is and must not finish again.
   char saved[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE];
   Vmdb_GetCurrentPath(ctx, saved);
   VmdbResult res = Vmdb_BeginTransaction(ctx);
   if (res >= 0) {
      res = VMHSSnapshotNewCmd(ctx, vm->vmRoot, area, op, elem);
   }
   /* A step in the machine's own commands runs for the requester. */
   if (res >= 0 && strncmp(area, "cmd/", 4) == 0) {
      // The test looks at the first four characters: "cmd/##" matches, while "ruk/snapshot/cmd/##"
      // begins with "ruk/" and does not.
      res = VMHSCmdCarryUser(ctx, vm->snapshotCmd, elem);
   }
   if (res >= 0) {
      res = fill(elem);
   }
   if (res >= 0 && !watchAfterCommit) {
      // In the usual order the watcher is in place before the commit lets others see the command,
      // so an early status change is not missed.
      res = VMHSSnapshotWatchStatus(vm, elem, fn);
   }
   // Put back on success and failure alike, because callers go on using relative paths.
   Vmdb_SetCurrentPath(ctx, saved);
   if (res >= 0) {
      res = Vmdb_EndTransaction(ctx, true);
   }
   if (res >= 0 && watchAfterCommit) {
      res = VMHSSnapshotWatchStatus(vm, elem, fn);
   }
   if (res < 0) {
      // A failure before the commit leaves the transaction open; abandoning it takes the
      // half-built command away before the pending one is ended.
      if (!Vmdb_IsOutsideTransaction(ctx)) {
         Vmdb_EndTransaction(ctx, false);
      }
      return VMHSSnapshotFinish(vm, ctx, res, NULL);
   }
   return VMDB_S_OK;
}


/* A requester that cancelled before the other command exists has that
 * command made cancelled from the start: progress, which carries later
 * cancels across, may never come before the work is done. */
static bool
VMHSSnapshotCancelAsked(VmdbCtx *ctx)
{
   // Relative to the operation node, "../../cancel" is the flag on the command element. The
   // current path must therefore still be that of the pending command, and a missing flag means no
   // cancel.
   bool cancel = false;
   return Vmdb_GetBool(ctx, "../../cancel", &cancel) >= 0 && cancel;
}

static VmdbResult
VMHSSnapshotSetCancel(VmdbCtx *ctx, const char *elem, bool cancel)
{
   return cancel ? VMHSVMSetIn(ctx, elem, "cancel", "1") : VMDB_S_OK;
}

// For operations without inputs or outputs: "stun", "unstun" and "consolidate". The progress
// watcher passes on percentages and later cancels, and ends the command.
VmdbResult
VMHSSnapshotForward(VMHSVM *vm, VmdbCtx *ctx, const char *opPath, const char *rukOp)
{
   (void)opPath;
   bool cancel = VMHSSnapshotCancelAsked(ctx);
   return VMHSSnapshotStart(vm, ctx, "ruk/snapshot/cmd/##", rukOp, VMHSSnapshotProgressWatcher,
                            false, [&](const char *elem) {
                               return VMHSSnapshotSetCancel(ctx, elem, cancel);
                            });
}

/* Inputs are read before the transaction opens: it may write only the
 * process's tree. */
VmdbResult
VMHSSnapshotForwardTake(VMHSVM *vm, VmdbCtx *ctx, const char *opPath)
{
   (void)opPath;
   // A missing name or description goes out as an empty string, and a missing saveDeviceState as
   // "0".
   char name[VMDB_PATH_SIZE] = "", desc[VMDB_PATH_SIZE] = "";
   bool save = false;
   Vmdb_Get(ctx, "in/displayName", name, sizeof name);
   Vmdb_Get(ctx, "in/description", desc, sizeof desc);
   Vmdb_GetBool(ctx, "in/saveDeviceState", &save);
   return VMHSSnapshotStart(vm, ctx, "ruk/snapshot/cmd/##", "take", VMHSSnapshotTakeWatcher,
                            false, [&](const char *elem) {
                               // The inputs sit below a node named after the operation.
                               // VMHSSnapshotTakeWatcher relies on the same layout when it reads
                               // the new id from "op/take/out".
                               VmdbResult res =
                                  VMHSVMSetIn(ctx, elem, "op/take/in/displayName", name);
                               if (res >= 0) {
                                  res = VMHSVMSetIn(ctx, elem, "op/take/in/description",
                                                          desc);
                               }
                               if (res >= 0) {
                                  res = VMHSVMSetIn(ctx, elem,
                                                          "op/take/in/saveDeviceState",
                                                          save ? "1" : "0");
                               }
                               return res;
                            });
}

// Forks a running machine into the clones the client listed. The take watcher serves here as well,
// since the process reports a snapshot id for a fork in the same way, below "op/fork/out".
VmdbResult
VMHSSnapshotForwardFork(VMHSVM *vm, VmdbCtx *ctx, const char *opPath)
{
   (void)opPath;
   bool disconnect = false;
   // Each pair holds the configuration file and the display name. They are copied into strings
   // because the buffers in the loop are reused for each element.
   std::vector<std::pair<std::string, std::string>> clones;
   char child[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
   Vmdb_GetBool(ctx, "in/disconnectRemovable", &disconnect);
   for (VmdbResult r = VMHSSnapshotNextElem(ctx, "in/clones/#", NULL, child); r == VMDB_S_OK;
        r = VMHSSnapshotNextElem(ctx, "in/clones/#", child, child)) {
      char file[VMDB_PATH_SIZE] = "", name[VMDB_PATH_SIZE] = "";
      Str_Snprintf(path, sizeof path, "%scfgFile", child);
      Vmdb_Get(ctx, path, file, sizeof file);
      Str_Snprintf(path, sizeof path, "%sdisplayName", child);
      Vmdb_Get(ctx, path, name, sizeof name);
      clones.emplace_back(file, name);
   }
   Log("vmhsSnapshot: preparing to fork off %d VMs\n", (int)clones.size());
   if (clones.empty()) {
      // An empty list is refused before the other command exists, so there is nothing to roll
      // back.
      return VMHSSnapshotFinish(vm, ctx, VMDB_E_INVALID_ARG, NULL);
   }
   return VMHSSnapshotStart(
      vm, ctx, "ruk/snapshot/cmd/##", "fork", VMHSSnapshotTakeWatcher, false,
      [&](const char *elem) {
         char array[VMDB_PATH_SIZE], item[VMDB_PATH_SIZE];
         VmdbResult res = VMHSVMSetIn(ctx, elem, "op/fork/in/disconnectRemovable",
                                            disconnect ? "1" : "0");
         if (res >= 0) {
            res = VMHSVMJoin(elem, "op/fork/in/clones/#", array);
         }
         // After a failure the remaining passes do nothing, and the error returned makes
         // VMHSSnapshotStart abandon the transaction: the process sees the complete list or no
         // command at all.
         for (const auto &c : clones) {
            if (res >= 0) {
               res = VMHSSnapshotNewElem(ctx, array, item);
            }
            if (res >= 0) {
               res = VMHSVMSetIn(ctx, item, "cfgFile", c.first.c_str());
            }
            if (res >= 0) {
               res = VMHSVMSetIn(ctx, item, "displayName", c.second.c_str());
            }
         }
         return res;
      });
}

// First step of reverting a running machine. The pending command keeps its inputs, such as the
// snapshot id, in the database, where VMHSSnapshotRevertOff reads them after the process has gone.
VmdbResult
VMHSSnapshotPowerOffForRevert(VMHSVM *vm, VmdbCtx *ctx, const char *opPath)
{
   (void)opPath;
   char path[VMDB_PATH_SIZE];
   if (VMHSVMJoin(vm->vmRoot, "ruk/snapshot/powerOffActionEnabled", path) >= 0) {
      // Written ahead of the transaction, so the setting is in place before the power-off command
      // appears. Its result is ignored and the power-off goes ahead regardless.
      Vmdb_SetBool(ctx, path, false);
   }
   return VMHSSnapshotStart(vm, ctx, "cmd/##", "powerOff", VMHSSnapshotRevertOffWatcher, false,
                            [&](const char *elem) {
                               return VMHSVMSetIn(ctx, elem, "op/powerOff/in/softOption",
                                                  "hard");
                            });
}

// Last step of a revert to a running snapshot. It needs an empty watch slot:
// VMHSSnapshotVMDetached clears the power-off watch before this point, and a revert of a detached
// machine never had one.
VmdbResult
VMHSSnapshotPowerOnAfterRevert(VMHSVM *vm, VmdbCtx *ctx)
{
   // The one start that registers its watcher after the commit; there are no inputs, so `fill` has
   // nothing to write.
   return VMHSSnapshotStart(vm, ctx, "cmd/##", "powerOn", VMHSSnapshotRevertOnWatcher, true,
                            [](const char *) { return VMDB_S_OK; });
}

// Consolidation for a detached machine, queued among the machine's own commands, so it runs in the
// requester's name. Progress and cancel cross over just as for a forwarded command.
VmdbResult
VMHSSnapshotChainConsolidate(VMHSVM *vm, VmdbCtx *ctx, const char *opPath)
{
   (void)opPath;
   bool cancel = VMHSSnapshotCancelAsked(ctx);
   return VMHSSnapshotStart(vm, ctx, "cmd/##", "poweredOffConsolidate",
                            VMHSSnapshotProgressWatcher, false, [&](const char *elem) {
                               return VMHSSnapshotSetCancel(ctx, elem, cancel);
                            });
}

/* ---------------------------------------------------------------------
 * Watchers: each reads the watched status itself, whatever the delivery
 * reports, so a batch of changes is seen in its final form.
 */

typedef struct VMHSSnapshotSeen {
   char status[VMDB_PATH_SIZE];   // "done", "error", or another value
   char elem[VMDB_PATH_SIZE];     // the other command's element
   // Set only for the status "error", where it is always negative; otherwise it stays zero and
   // errMsg empty.
   int32_t errCode;
   char errMsg[VMHS_CMD_ERROR_SIZE];
} VMHSSnapshotSeen;

// Takes a snapshot of the watched status for the watchers. It also leaves the current path on the
// status node, which the relative paths in VMHSSnapshotProgressWatcher depend on.
static bool
VMHSSnapshotRead(VMHSVM *vm, VmdbCtx *ctx, VMHSSnapshotSeen *seen)
{
   memset(seen, 0, sizeof *seen);
   if (vm->snapshotStatus == NULL || VMHSCmdPathUp(vm->snapshotStatus, 1, seen->elem) < 0) {
      // A delivery can find the watch already cleared; the caller then has nothing to do.
      return false;
   }
   Vmdb_SetCurrentPath(ctx, vm->snapshotStatus);
   Vmdb_Get(ctx, vm->snapshotStatus, seen->status, sizeof seen->status);
   if (strcmp(seen->status, "error") == 0) {
      // The code is passed on as the result of the pending command, where zero or more would read
      // as success. A missing code, 0 or 5 therefore all become VMDB_E_FAIL.
      if (Vmdb_GetInt(ctx, "error/errCode", &seen->errCode) < 0 || seen->errCode >= 0) {
         seen->errCode = VMDB_E_FAIL;
      }
      Vmdb_Get(ctx, "error/errMsg", seen->errMsg, sizeof seen->errMsg);
   }
   return true;
}

static void
VMHSSnapshotDropElem(VmdbCtx *ctx, const char *elem)
{
   /* This process made the element: it is ours to take away. */
   Vmdb_LocalArrayUnset(ctx, elem, true);
}

/* Ends the pending command from a watcher with the other command's outcome. */
static void
VMHSSnapshotEndFrom(VMHSVM *vm, VmdbCtx *ctx, const VMHSSnapshotSeen *seen, VmdbResult res)
{
   // Finishing comes first because it unregisters the watcher, so removing the element cannot call
   // it again. `seen` is a copy and stays valid although the status path is freed here. The
   // message is passed on only for a reported error, not when a local step failed after "done".
   VMHSSnapshotFinish(vm, ctx, res,
                      strcmp(seen->status, "error") == 0 && seen->errMsg[0] != '\0'
                         ? seen->errMsg
                         : NULL);
   VMHSSnapshotDropElem(ctx, seen->elem);
}

template <typename Body>
static void
VMHSSnapshotWithCtx(VMHSVM *vm, const char *who, Body body)
{
   // Every watcher works on a context cloned for that one call. A return inside `body` leaves only
   // the body, so the context is still freed.
   VmdbCtx *ctx = NULL;
   if (VMHSVMClone(vm, &ctx) < 0) {
      Log("%s failed: %s\n", who, Vmdb_GetErrorText(VMDB_E_MEMORY));
      return;
   }
   body(ctx);
   Vmdb_FreeCtx(ctx);
}

/* The operations whose output a take watcher copies: a name read from
 * the watched command is formatted into a path only when it is one. */
static bool
VMHSSnapshotKnownOutputOp(const char *op)
{
   return strcmp(op, "take") == 0 || strcmp(op, "fork") == 0;
}

// Ends a forwarded take or fork, copying the new snapshot id across. The tree is published again
// at each delivery that finds a watch, whatever the status says.
static void
VMHSSnapshotTakeWatcher(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   VMHSSnapshotWithCtx(vm, "VMHSSnapshotTakeWatcher", [&](VmdbCtx *ctx) {
      VMHSSnapshotSeen seen;
      if (!VMHSSnapshotRead(vm, ctx, &seen)) {
         return;
      }
      VMHSSnapshotPublishTree(ctx, vm->vmRoot, NULL);
      // Set again in case publishing moved the current path, since "../op" below must resolve from
      // the status node.
      Vmdb_SetCurrentPath(ctx, vm->snapshotStatus);
      if (strcmp(seen.status, "done") == 0) {
         char op[VMDB_PATH_SIZE] = "", path[VMDB_PATH_SIZE];
         int32_t uid = 0;
         VmdbResult res = Vmdb_Get(ctx, "../op", op, sizeof op);
         if (res >= 0 && !VMHSSnapshotKnownOutputOp(op)) {
            Log("VMHSSnapshotTakeWatcher: unknown operation \"%s\"\n", op);
            res = VMDB_E_INVALID_ARG;
         }
         if (res >= 0) {
            // For a take this becomes "../op/take/out/snapshotUID", which from the status node
            // leads to the output of the same command element.
            res = Str_Snprintf(path, sizeof path, "../op/%s/out/snapshotUID", op) < 0
                     ? VMDB_E_INVALID_PATH
                     : Vmdb_GetInt(ctx, path, &uid);
         }
         if (res >= 0) {
            // The output belongs to the pending command, so the path moves there before the
            // relative write. If any step of the copy fails, the command ends with that error even
            // though the snapshot was reported done.
            Vmdb_SetCurrentPath(ctx, vm->snapshotCmd);
            res = Vmdb_SetInt(ctx, "out/snapshotUID", uid);
         }
         VMHSSnapshotEndFrom(vm, ctx, &seen, res);
      } else if (strcmp(seen.status, "error") == 0) {
         VMHSSnapshotEndFrom(vm, ctx, &seen, seen.errCode);
      }
   });
}

// Called for changes anywhere below the status, so most of its work is passing figures one way and
// a cancel the other. Only "done", "error" or a failure to pass something on ends the pending
// command.
static void
VMHSSnapshotProgressWatcher(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   VMHSSnapshotWithCtx(vm, "VMHSSnapshotProgressWatcher", [&](VmdbCtx *ctx) {
      VMHSSnapshotSeen seen;
      if (!VMHSSnapshotRead(vm, ctx, &seen)) {
         return;
      }
      if (strcmp(seen.status, "done") == 0) {
         VMHSSnapshotEndFrom(vm, ctx, &seen, VMDB_S_OK);
         return;
      }
      if (strcmp(seen.status, "error") == 0) {
         VMHSSnapshotEndFrom(vm, ctx, &seen, seen.errCode);
         return;
      }
      int32_t percent = 0;
      bool cancel = false;
      char cmd[VMDB_PATH_SIZE];
      Str_Strcpy(cmd, vm->snapshotCmd, sizeof cmd);
      VmdbResult res = Vmdb_GetInt(ctx, "inProgress/percentDone", &percent);
      if (res < 0) {
         return;   // not reporting progress yet
      }
      res = VMHSCmd_Progress(ctx, cmd, percent);
      if (res >= 0) {
         // The cancel flag is that of the pending command, so the path leaves the watched status
         // here.
         Vmdb_SetCurrentPath(ctx, cmd);
         if (Vmdb_GetBool(ctx, "../../cancel", &cancel) < 0) {
            cancel = false;
         }
      }
      if (res >= 0 && cancel) {
         char path[VMDB_PATH_SIZE];
         // The flag lies beside "status", not below it, so writing it does not wake this watcher
         // again.
         res = VMHSVMJoin(seen.elem, "cancel", path);
         if (res >= 0) {
            res = Vmdb_SetBool(ctx, path, true);
         }
      }
      if (res < 0) {
         // If progress or the cancel cannot be carried across, waiting stops and the pending
         // command ends with that error.
         VMHSSnapshotEndFrom(vm, ctx, &seen, res);
      }
   });
}

// Handles only a power-off that failed: the revert is given up and the snapshot is not touched.
static void
VMHSSnapshotRevertOffWatcher(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   VMHSSnapshotWithCtx(vm, "VMHSSnapshotRevertOffWatcher", [&](VmdbCtx *ctx) {
      VMHSSnapshotSeen seen;
      if (!VMHSSnapshotRead(vm, ctx, &seen)) {
         return;
      }
      /* "done" waits for the process to go (VMHSSnapshotVMDetached). */
      if (strcmp(seen.status, "error") == 0) {
         VMHSSnapshotEndFrom(vm, ctx, &seen, seen.errCode);
      }
   });
}

// The revert itself is complete by now, so the outcome of the power-on becomes the outcome of the
// whole command.
static void
VMHSSnapshotRevertOnWatcher(VMHSVM *vm, VmdbTuple *changes)
{
   (void)changes;
   VMHSSnapshotWithCtx(vm, "VMHSSnapshotRevertOnWatcher", [&](VmdbCtx *ctx) {
      VMHSSnapshotSeen seen;
      if (!VMHSSnapshotRead(vm, ctx, &seen)) {
         return;
      }
      if (strcmp(seen.status, "done") == 0) {
         VMHSSnapshotEndFrom(vm, ctx, &seen, VMDB_S_OK);
      } else if (strcmp(seen.status, "error") == 0) {
         VMHSSnapshotEndFrom(vm, ctx, &seen, seen.errCode);
      }
   });
}

// Continues or ends the pending command when the machine's process has gone. For a take or fork
// this is a failure, during the power-off of a revert it is the awaited signal, and during the
// power-on it means that the machine did not come up.
void
VMHSSnapshotVMDetached(VMHSVM *vm)
{
   if (vm->snapshotCmd == NULL || vm->snapshotWatcher == NULL) {
      return;
   }
   VMHSSnapshotWithCtx(vm, "VMHSSnapshotVMDetached", [&](VmdbCtx *ctx) {
      VMHSSnapshotWatcherFn fn = vm->snapshotWatcher;
      if (fn == VMHSSnapshotTakeWatcher) {
         char elem[VMDB_PATH_SIZE] = "";
         VMHSCmdPathUp(vm->snapshotStatus, 1, elem);
         char *text = VMHSVMMsgText(VMHS_SNAP_MSG_TAKE_FAIL_POWER_ON);
         VMHSSnapshotFinish(vm, ctx, VMDB_E_MESSAGE, text);
         free(text);
      } else if (fn == VMHSSnapshotRevertOffWatcher) {
         // The order matters. The element path is derived from snapshotStatus before that is
         // freed, and the callback is unregistered before its element is removed. Clearing both
         // watch fields lets VMHSSnapshotWatchStatus accept the later power-on, while snapshotCmd
         // stays set because the same command goes on.
         char elem[VMDB_PATH_SIZE] = "", cmd[VMDB_PATH_SIZE], cfgPath[VMDB_PATH_SIZE] = "";
         VMHSCmdPathUp(vm->snapshotStatus, 1, elem);
         VMHSVMUnregisterCb(vm, vm->snapshotStatus, fn);
         free(vm->snapshotStatus);
         vm->snapshotStatus = NULL;
         vm->snapshotWatcher = NULL;
         VMHSSnapshotDropElem(ctx, elem);
         Str_Strcpy(cmd, vm->snapshotCmd, sizeof cmd);
         Vmdb_SetCurrentPath(ctx, vm->vmRoot);
         Vmdb_Get(ctx, "cfgPath", cfgPath, sizeof cfgPath);
         // VMHSSnapshotRevertOff reads "in/snapshotUID" relative to the current path, which was
         // moved to the VM root for cfgPath.
         Vmdb_SetCurrentPath(ctx, cmd);
         VMHSSnapshotRevertOff(vm, ctx, cfgPath);
      } else if (fn == VMHSSnapshotRevertOnWatcher) {
         // The snapshot has been restored at this point, so the message tells the client that only
         // the power-on failed.
         char *text = VMHSVMMsgText(VMHS_SNAP_MSG_REVERT_FAIL_POWER_ON);
         VMHSSnapshotFinish(vm, ctx, VMDB_E_MESSAGE, text);
         free(text);
      }
   });
}
