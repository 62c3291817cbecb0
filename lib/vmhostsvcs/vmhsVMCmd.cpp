/*
 * vmhsVMCmd.cpp --
 *
 *    A managed machine's own command area and the glue between its commands
 *    and its state requests: the registrations made once per record, the
 *    callbacks that copy a request's outcome into the command that asked for
 *    it, the message answers and the user commands.
 *
 *    Request elements and messages are written by peers (clients and the
 *    machine's process), so every path read from them ("param/cmdPath",
 *    "in/msgPath") is followed only inside this machine's command or message
 *    area; anything else is logged and left alone.
 */

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "msg.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmhsChkptState.h"
#include "vmhsInt.h"
#include "vmhsVMCmd.h"
#include "vmdbPath.h"
#include "vmuserSecPolicy.h"

// Connects a machine record with the database. VMHSVMCb_RegisterCallbacks installs one dispatcher,
// then the callbacks on the machine's state, then its commands. A request names its command in
// "param/cmdPath"; when its status changes, VMHSVMCbReqStatus copies the outcome into that command
// and removes a finished request. That removal triggers VMHSVMCbReqUnset, which fails a command
// only if it has no status yet, so the outcome must be written before the request goes. Paths
// supplied by peers pass through VMHSVMPathWithin first.
#define VMHSVM_CB_NEW (VMDB_CB_CHANGES | VMDB_CB_HOLDABLE)

/* ---------------------------------------------------------------------
 * The record's change callbacks: the registration's data is the handler.
 */

static void
VMHSVMCallback(uintptr_t data, uintptr_t regData, VmdbTuple *changes)
{
   // regData is the function pointer that VMHSVMRegisterCb cast to an integer. The compiler cannot
   // check that cast, so anything registered on this context must have the VMHSVMCbFn signature.
   VMHSVM *vm = (VMHSVM *)data;
   VMHSVMCbFn fn = (VMHSVMCbFn)regData;
   if (vm != NULL && fn != NULL) {
      fn(vm, changes);
   }
}

/* `path` relative to the VM root unless it begins with "/", as the node
 * path the database reports changes on (with its trailing "/"). */
static VmdbResult
VMHSVMAbs(VMHSVM *vm, const char *path, char *out)
{
   // With root "/vm/#1/", "ruk/cfgState/new" becomes "/vm/#1/ruk/cfgState/new/". The root has to
   // end in "/", as no separator is put between the two parts.
   size_t len = strlen(path);
   const char *slash = len > 0 && path[len - 1] == '/' ? "" : "/";
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s%s", path[0] == '/' ? "" : vm->vmRoot, path,
                       slash) < 0
          ? VMDB_E_INVALID_PATH : VMDB_S_OK;
}

VmdbResult
VMHSVMRegisterCb(VMHSVM *vm, const char *path, uint32_t flags, VMHSVMCbFn fn)
{
   char abs[VMDB_PATH_SIZE];
   VmdbResult res = VMHSVMAbs(vm, path, abs);
   if (res >= 0) {
      res = Vmdb_RegisterCallback(vm->ctx, abs, flags, (uintptr_t)fn);
   }
   return res;
}

// Needs the same path and function as the registration, since both identify it. A path too long to
// build is passed over silently; it could not have been registered either.
void
VMHSVMUnregisterCb(VMHSVM *vm, const char *path, VMHSVMCbFn fn)
{
   char abs[VMDB_PATH_SIZE];
   if (VMHSVMAbs(vm, path, abs) >= 0) {
      Vmdb_UnregisterCallback(vm->ctx, abs, (uintptr_t)fn);
   }
}

// Fills the table entries of states for which a change needs no work here.
static void
VMHSVMCbIgnore(VMHSVM *vm, VmdbTuple *changes)
{
   (void)vm;
   (void)changes;
}

/* ---------------------------------------------------------------------
 * Small helpers of the handlers.
 */

VmdbResult
VMHSVMJoin(const char *base, const char *rel, char *out)
{
   // Adds no separator, so base must end in "/". out must have room for VMDB_PATH_SIZE bytes.
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", base, rel) < 0 ? VMDB_E_INVALID_PATH
                                                                 : VMDB_S_OK;
}

// Tells whether a path lies in one area of a machine and puts its resolved form into out. Callers
// must go on with out, not with the path they were given. When the answer is false, out holds
// nothing usable.
bool
VMHSVMPathWithin(const char *vmRoot, const char *area, const char *path, char *out)
{
   char base[VMDB_PATH_SIZE];
   // The comparison is made on plain text. The area "cmd/##" therefore covers every element whose
   // name starts that way, such as "cmd/##5/". A path like "/vm/#1/msg/../../#2/" is resolved
   // first and then fails the prefix test.
   if (path == NULL || path[0] != '/' ||
       Str_Snprintf(base, sizeof base, "%s%s", vmRoot, area) < 0 ||
       VmdbPath_GetAbsPath("/", path, out) < 0) {
      return false;
   }
   /* ".." is resolved by the join; what is left must sit below. */
   return strncmp(out, base, strlen(base)) == 0 && strstr(out, "/../") == NULL;
}

// Cuts a path down to its machine: "/vm/#1/cmd/##5/op/reset/" gives "/vm/#1/". Handlers that get
// no record find their machine this way.
VmdbResult
VMHSVMRoot(const char *path, char *vmRoot)
{
   return VmdbPath_MatchPrefix(path, "/vm/#/", vmRoot);
}

// The caller frees the returned text, as VMHSVMCmdFailMsg does.
char *
VMHSVMMsgText(const char *msg)
{
   return Msg_GetString(msg);
}

// Reports a failure and returns the given code, so a handler can end with a single return
// statement. A null or empty text is replaced by the general text of the code.
VmdbResult
VMHSVMCmdFail(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *text)
{
   // An open transaction is rolled back first. Half-finished writes are dropped, and the error
   // report does not get lost with them.
   if (!Vmdb_IsOutsideTransaction(ctx)) {
      Vmdb_EndTransaction(ctx, false);
   }
   const char *msg = text != NULL && text[0] != '\0' ? text : Vmdb_GetErrorText(code);
   Log("Cmd %s failed: %s\n", opPath, msg);
   VMHSCmd_Error(ctx, opPath, code, "%s", msg);
   return code;
}

// Every failure reported this way carries VMDB_E_BAD_STATE; only the text differs.
VmdbResult
VMHSVMCmdFailMsg(VmdbCtx *ctx, const char *opPath, const char *msg)
{
   char *text = VMHSVMMsgText(msg);
   VmdbResult res = VMHSVMCmdFail(ctx, opPath, VMDB_E_BAD_STATE, text);
   free(text);
   return res;
}

// Writes an error status straight into a command. With ownTransaction the writes form a
// transaction of their own; without it they become part of whatever the caller has open.
VmdbResult
VMHSVMCmdSetError(VmdbCtx *ctx, const char *cmdPath, bool ownTransaction, VmdbResult code,
                  const char *fmt, ...)
{
   char text[VMHS_CMD_ERROR_SIZE];
   char saved[VMDB_PATH_SIZE];
   va_list args;
   va_start(args, fmt);
   Str_Vsnprintf(text, sizeof text, fmt, args);
   va_end(args);
   // A transaction of its own cannot start inside another, so the call is refused before anything
   // is written.
   if (ownTransaction && !Vmdb_IsOutsideTransaction(ctx)) {
      return VMDB_E_IN_TRANSACTION;
   }
   // The caller's current path is saved here and put back at the end, even when a write fails.
   Vmdb_GetCurrentPath(ctx, saved);
   VmdbResult res = ownTransaction ? Vmdb_BeginTransaction(ctx) : VMDB_S_OK;
   if (res >= 0) {
      // The status names below are relative to this path.
      res = Vmdb_SetCurrentPath(ctx, cmdPath);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "status", "error");
   }
   if (res >= 0) {
      res = Vmdb_SetInt(ctx, "status/error/errCode", code);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "status/error/errMsg", text);
   }
   if (res >= 0) {
      res = Vmdb_LocalArrayUnset(ctx, cmdPath, false);
   }
   if (ownTransaction) {
      // Commits only if every write succeeded. An earlier error takes precedence over the result
      // of ending the transaction.
      VmdbResult end = Vmdb_EndTransaction(ctx, res >= 0);
      res = res < 0 ? res : end;
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

/* A clone of the record's context that acts for the same user. */
VmdbResult
VMHSVMClone(VMHSVM *vm, VmdbCtx **clone)
{
   // The caller owns the clone and releases it with Vmdb_FreeCtx.
   return Vmdb_CloneCtx(vm->ctx, VMDB_CLONE_USER | VMDB_CLONE_CURPATH, clone);
}

/* ---------------------------------------------------------------------
 * A request's outcome copied into its command.
 */

/*
 * The command instance named by a request's "param/cmdPath", when it is a
 * command element of this machine's own area: its operation path into
 * `opPath` ("" when the command has no operation any more).
 */
static bool
VMHSVMReqCommand(VmdbCtx *ctx, VMHSVM *vm, const char *cmdPath, char *inst, char *opPath)
{
   // Emptied first, so a true result with an empty opPath means that the command is valid but has
   // no usable operation. Callers have to check both.
   opPath[0] = '\0';
   if (!VMHSVMPathWithin(vm->vmRoot, "cmd/##", cmdPath, inst) ||
       !VmdbPath_IsCmdInstance(inst)) {
      Log("VMHS: ignoring request of %s naming %s\n", vm->vmRoot, cmdPath);
      return false;
   }
   char path[VMDB_PATH_SIZE], op[VMDB_PATH_SIZE] = "";
   // The operation name becomes one element of a path, so a name containing "/" is refused.
   // "/vm/#1/cmd/##5/" with "reset" gives "/vm/#1/cmd/##5/op/reset/".
   if (Str_Snprintf(path, sizeof path, "%sop", inst) >= 0 &&
       Vmdb_Get(ctx, path, op, sizeof op) >= 0 && op[0] != '\0' && strchr(op, '/') == NULL) {
      Str_Snprintf(opPath, VMDB_PATH_SIZE, "%sop/%s/", inst, op);
   }
   return true;
}

static void
VMHSVMReqStatusOne(VMHSVM *vm, VmdbCtx *ctx, const VmdbTuple *t)
{
   char req[VMDB_PATH_SIZE], path[VMDB_PATH_SIZE];
   char cmdPath[VMHSVM_CMD_PATH_SIZE] = "", status[64] = "";
   // The parent of the status node is the request itself. Removals are ignored here;
   // VMHSVMCbReqUnset deals with them.
   if (t->action != VMDB_ACTION_SET || VmdbPath_GetParent(t->path, req) < 0) {
      return;
   }
   VmdbResult res = Str_Snprintf(path, sizeof path, "%sparam/cmdPath", req) < 0
                    ? VMDB_E_INVALID_PATH : VMDB_S_OK;
   // A request without a command path is no error: there is no command to update, but the request
   // is still removed once it is finished.
   if (res >= 0 && Vmdb_Get(ctx, path, cmdPath, sizeof cmdPath) < 0) {
      cmdPath[0] = '\0';
   }
   if (res >= 0) {
      // The status is read from the database now rather than taken from the change.
      res = Vmdb_Get(ctx, t->path, status, sizeof status);
   }
   if (res < 0 || status[0] == '\0') {
      if (res < 0) {
         Log("VMHSVMCbReqStatus failed: %s\n", Vmdb_GetErrorText(res));
      }
      return;
   }
   // Anything but progress and the three final words is logged and ignored, and the request stays.
   bool progress = strcmp(status, "progress") == 0;
   bool final = strcmp(status, "done") == 0 || strcmp(status, "error") == 0 ||
                strcmp(status, "canceled") == 0;
   if (!progress && !final) {
      Log("VMHSVMCbReqStatus: ignoring status %s of %s\n", status, req);
      return;
   }
   char inst[VMDB_PATH_SIZE], opPath[VMDB_PATH_SIZE] = "";
   // The tests run in order and stop at the first failure, so inst and opPath are used only after
   // the command has been checked.
   bool cmd = cmdPath[0] != '\0' && VMHSVMReqCommand(ctx, vm, cmdPath, inst, opPath) &&
              opPath[0] != '\0';
   if (cmd && final) {
      // The busy mark goes before the outcome is written, so a client that reacts to the outcome
      // does not find the machine still busy.
      VMHSSetBusy(ctx, vm->vmRoot, opPath, false);
   }
   if (cmd) {
      char name[VMDB_PATH_SIZE] = "";
      VmdbPath_GetName(opPath, name);
      if (strcmp(status, "done") == 0) {
         res = VMHSCmd_Done(ctx, opPath);
      } else if (strcmp(status, "canceled") == 0) {
         // A cancelled request completes its command normally; only the log tells the difference.
         Log("VMHSVMCbReqStatus cancelled: %s\n", name);
         res = VMHSCmd_Done(ctx, opPath);
      } else if (strcmp(status, "error") == 0) {
         char id[32] = "";
         char text[VMHS_CMD_ERROR_SIZE] = "";
         Str_Snprintf(path, sizeof path, "%sstatus/error/id", req);
         Vmdb_Get(ctx, path, id, sizeof id);
         char *end = NULL;
         long code = strtol(id, &end, 10);
         // The id must be a whole nonzero number within 32 bits. "-6" is taken as it is, while "",
         // "12x" and "0" become VMDB_E_FAIL. Zero is excluded because it would not read as a
         // failure.
         if (id[0] == '\0' || *end != '\0' || code == 0 || code < INT32_MIN || code > INT32_MAX) {
            code = VMDB_E_FAIL;
         }
         Str_Snprintf(path, sizeof path, "%sstatus/error/text", req);
         // Without a text of its own, the error gets the general text of its code.
         if (Vmdb_Get(ctx, path, text, sizeof text) < 0 || text[0] == '\0') {
            Str_Strcpy(text, Vmdb_GetErrorText((VmdbResult)code), sizeof text);
         }
         res = VMHSCmd_Error(ctx, opPath, (VmdbResult)code, "%s", text);
      } else {
         // Stays 0 if the request gives no readable percentage.
         int32_t percent = 0;
         Str_Snprintf(path, sizeof path, "%sstatus/progress", req);
         Vmdb_GetInt(ctx, path, &percent);
         res = VMHSCmd_Progress(ctx, opPath, percent);
      }
   }
   if (final) {
      // This comes last because the error id, text and percentage are read from below the request.
      // It also happens when no command was found, so finished requests do not pile up.
      VmdbResult unset = Vmdb_Unset(ctx, req);
      res = res < 0 ? res : unset;
   }
   if (res < 0) {
      Log("VMHSVMCbReqStatus failed: %s\n", Vmdb_GetErrorText(res));
   }
}

// Handles a batch of status changes on a clone, which leaves the current path of the record's own
// context alone. A change that fails is logged and the next one is still handled.
void
VMHSVMCbReqStatus(VMHSVM *vm, VmdbTuple *changes)
{
   VmdbCtx *ctx = NULL;
   if (VMHSVMClone(vm, &ctx) < 0) {
      Log("VMHSVMCbReqStatus failed: %s\n", Vmdb_GetErrorText(VMDB_E_MEMORY));
      return;
   }
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      VMHSVMReqStatusOne(vm, ctx, t);
   }
   Vmdb_FreeCtx(ctx);
}

// Fails commands whose request disappeared before giving an outcome. The request can no longer be
// read by then, so the command path is taken from the value carried by the removal.
void
VMHSVMCbReqUnset(VMHSVM *vm, VmdbTuple *changes)
{
   VmdbCtx *ctx = NULL;
   if (VMHSVMClone(vm, &ctx) < 0) {
      Log("VMHSVMCbReqUnset failed: %s\n", Vmdb_GetErrorText(VMDB_E_MEMORY));
      return;
   }
   for (VmdbTuple *t = changes; t != NULL; t = t->next) {
      if (t->action != VMDB_ACTION_UNSET || t->value == NULL || t->value[0] == '\0') {
         continue;
      }
      /* The request that launched the process moves into the process's
       * tree with its command; the local copy going away is no loss. */
      if (vm->powerOnCmdPath != NULL && strcmp(vm->powerOnCmdPath, t->value) == 0) {
         continue;
      }
      char inst[VMDB_PATH_SIZE], opPath[VMDB_PATH_SIZE], status[VMDB_PATH_SIZE];
      // The command may have been removed together with its request; then there is nobody left to
      // tell.
      if (!VMHSVMReqCommand(ctx, vm, t->value, inst, opPath) || opPath[0] == '\0' ||
          Vmdb_PathExists(ctx, inst) != VMDB_S_OK) {
         continue;
      }
      Str_Snprintf(status, sizeof status, "%sstatus", inst);
      // A command with a status already has its answer. The normal removal of a finished request
      // ends here.
      if (Vmdb_IsSet(ctx, status) == VMDB_S_OK) {
         continue;
      }
      // No outcome will arrive any more, so the busy mark has to be cleared here as well.
      VMHSSetBusy(ctx, vm->vmRoot, opPath, false);
      VmdbResult res = VMHSCmd_Error(ctx, opPath, VMDB_E_NO_PEER, "%s",
                                     Vmdb_GetErrorText(VMDB_E_NO_PEER));
      if (res < 0) {
         Log("VMHSVMCbReqUnset failed: %s\n", Vmdb_GetErrorText(res));
      }
   }
   Vmdb_FreeCtx(ctx);
}

/* ---------------------------------------------------------------------
 * Answers to messages, user commands.
 */

static VmdbResult
VMHSVMCbAnswerMsg(VmdbCtx *ctx, const char *opPath)
{
   char vmRoot[VMDB_PATH_SIZE], within[VMDB_PATH_SIZE];
   // The machine is derived from the command's own path, not from an argument, so the message is
   // later checked against the machine that received the command.
   if (VMHSVMRoot(opPath, vmRoot) < 0 ||
       !VMHSVMPathWithin(vmRoot, "cmd/##", opPath, within)) {
      return VMHSVMCmdFail(ctx, opPath, VMDB_E_INVALID_ARG, NULL);
   }
   // A missing choice, data or flag is passed on as empty or false. Only the message path is
   // required.
   char choice[VMDB_PATH_SIZE] = "", data[VMDB_PATH_SIZE] = "";
   char msgPath[VMHSVM_CMD_PATH_SIZE] = "", msg[VMDB_PATH_SIZE];
   bool suppress = false, password = false;
   Vmdb_Get(ctx, "in/choice", choice, sizeof choice);
   Vmdb_Get(ctx, "in/data", data, sizeof data);
   Vmdb_GetBool(ctx, "in/suppress", &suppress);
   Vmdb_GetBool(ctx, "in/password", &password);
   VmdbResult res = Vmdb_Get(ctx, "in/msgPath", msgPath, sizeof msgPath);
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   /* Only a message of this machine takes an answer from its commands. */
   if (!VMHSVMPathWithin(vmRoot, "msg/", msgPath, msg)) {
      Log("VMHSVMCbAnswerMsg: %s is not a message of %s\n", msgPath, vmRoot);
      return VMHSVMCmdFail(ctx, opPath, VMDB_E_INVALID_ARG, NULL);
   }
   // The four inputs are written in one transaction, so whoever watches the message sees a
   // complete answer or none.
   res = Vmdb_BeginTransaction(ctx);
   if (res >= 0) {
      // Uses the resolved path from the check, not the text the client sent.
      res = Vmdb_SetCurrentPath(ctx, msg);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "input/choice", choice);
   }
   if (res >= 0) {
      res = Vmdb_SetBool(ctx, "input/suppress", suppress);
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "input/data", data);
   }
   if (res >= 0) {
      res = Vmdb_SetBool(ctx, "input/password", password);
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(ctx, true);
   }
   // The handler's context is put back at the command before its result is reported. If a write
   // failed, VMHSVMCmdFail rolls back the open transaction.
   Vmdb_SetCurrentPath(ctx, opPath);
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   return VMHSCmd_Done(ctx, opPath);
}

/*
 * The user a machine runs as ("user/username" of its root): "set" names
 * one whose password authenticates it on this host (a machine's
 * configuration requests are served as that user, so a name alone is never
 * taken, whatever the command's "check" says), "unset" removes it, "check"
 * tells whether one is set.  The password leaves the tree as soon as it has
 * been read and is never stored or logged.
 */
static VmdbResult
VMHSVMCbUserCmd(VmdbCtx *ctx, const char *opPath)
{
   char vmRoot[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE], userPath[VMDB_PATH_SIZE];
   // The last element of the operation path selects the action, since all three commands share
   // this handler.
   if (VMHSVMRoot(opPath, vmRoot) < 0 || VmdbPath_GetName(opPath, name) < 0 ||
       VMHSVMJoin(vmRoot, "user/username", userPath) < 0) {
      return VMHSVMCmdFail(ctx, opPath, VMDB_E_INVALID_ARG, NULL);
   }
   VmdbResult res = VMDB_S_OK;
   if (strcmp(name, "set") == 0) {
      char user[VMDB_PATH_SIZE] = "";
      Vmdb_Get(ctx, "in/username", user, sizeof user);
      char *password = NULL;
      Vmdb_AllocGet(ctx, NULL, "in/password", &password);
      // The removal is committed in a transaction of its own, before the password is checked. It
      // therefore holds even when the user is refused, and a rollback of the later write cannot
      // bring the password back.
      if (password != NULL && Vmdb_BeginTransaction(ctx) >= 0) {
         Vmdb_Unset(ctx, "in/password");
         if (Vmdb_EndTransaction(ctx, true) < 0 && !Vmdb_IsOutsideTransaction(ctx)) {
            Vmdb_EndTransaction(ctx, false);
         }
      }
      // An empty user name is refused without asking for authentication.
      bool ok = user[0] != '\0' && VmuSP_Authenticate(user, password);
      if (password != NULL) {
         // A plain memset just before free may be optimised away; explicit_bzero is not.
         explicit_bzero(password, strlen(password));
         free(password);
      }
      if (!ok) {
         Log("VMHSVM: run-as user \"%s\" refused for %s\n", user, vmRoot);
         return VMHSVMCmdFail(ctx, opPath, VMDB_E_ACCESS, NULL);
      }
      // Each of the three branches begins a transaction and leaves it open for the shared commit
      // or rollback below.
      res = Vmdb_BeginTransaction(ctx);
      if (res >= 0) {
         res = Vmdb_Set(ctx, userPath, user);
      }
   } else if (strcmp(name, "unset") == 0) {
      res = Vmdb_BeginTransaction(ctx);
      // Removing a user that is not set succeeds and changes nothing.
      if (res >= 0 && Vmdb_IsSet(ctx, userPath) == VMDB_S_OK) {
         res = Vmdb_Unset(ctx, userPath);
      }
   } else {
      // Reached for "check", the only other name registered for this handler. It reports whether a
      // name is set, not whether the user still exists.
      char user[VMDB_PATH_SIZE] = "";
      Vmdb_Get(ctx, userPath, user, sizeof user);
      res = Vmdb_BeginTransaction(ctx);
      if (res >= 0) {
         res = Vmdb_SetBool(ctx, "out/valid", user[0] != '\0');
      }
   }
   if (res >= 0) {
      res = Vmdb_EndTransaction(ctx, true);
   } else if (!Vmdb_IsOutsideTransaction(ctx)) {
      // Reached when a write failed after the transaction had begun. If the begin itself failed
      // there is nothing to roll back.
      Vmdb_EndTransaction(ctx, false);
   }
   Vmdb_SetCurrentPath(ctx, opPath);
   if (res < 0) {
      return VMHSVMCmdFail(ctx, opPath, res, NULL);
   }
   return VMHSCmd_Done(ctx, opPath);
}

/* ---------------------------------------------------------------------
 * Registration.
 */

typedef struct VMHSVMCbEntry {
   // Relative to the machine's root; VMHSVMAbs completes it at registration.
   const char *path;
   uint32_t flags;
   VMHSVMCbFn fn;
} VMHSVMCbEntry;

// Registered in this order by VMHSVMCb_RegisterCallbacks. Both configuration states share one
// handler, which therefore has to tell them apart by itself.
static const VMHSVMCbEntry kStateCallbacks[] = {
   {"ruk/execState/new", VMHSVM_CB_NEW, VMHSVMCbExecStateNew},
   {"ruk/guestTools/installState/new", VMHSVM_CB_NEW, VMHSVMCbIgnore},
   {"ruk/cfgState/new", VMHSVM_CB_NEW, VMHSVMCbCfgStateNew},
   {"ruk/rawCfgState/new", VMHSVM_CB_NEW, VMHSVMCbCfgStateNew},
   {"ruk/remDev/#/connectState/new", VMHSVM_CB_NEW, VMHSVMCbIgnore},
   {"ruk/chkptState/new", VMHSVM_CB_NEW, VMHSVMCbChkptStateNew},
   {"ruk/upgradeJob/#/run", VMHSVM_CB_NEW, VMHSVMCbUpgradeJobRun},
   {"ruk/migrateState/cmd/##/op", VMHSVM_CB_NEW, VMHSVMCbMigrateCmd},
};

/* The two callbacks that finish the commands of one state's requests. */
static VmdbResult
VMHSVMRegisterReqCbs(VMHSVM *vm, const char *state)
{
   char path[VMDB_PATH_SIZE];
   Str_Snprintf(path, sizeof path, "ruk/%s/req/#/status", state);
   // Together the two callbacks cover both ways a request can end: with a status, or by vanishing
   // without one.
   VmdbResult res = VMHSVMRegisterCb(vm, path, VMDB_CB_CHANGES, VMHSVMCbReqStatus);
   if (res >= 0) {
      // The watch is on the command path itself rather than on the request, so that its removal
      // carries the path as the old value. VMHSVMCbReqUnset depends on that.
      Str_Snprintf(path, sizeof path, "ruk/%s/req/#/param/cmdPath", state);
      res = VMHSVMRegisterCb(vm, path, VMDB_CB_CHANGES, VMHSVMCbReqUnset);
   }
   return res;
}

static VmdbResult
VMHSVMRegisterCmds(VMHSVM *vm)
{
   VMHSCmdRegistry *reg = vm->cmds;
   bool single = (vm->state->flags & VMHS_SINGLE_USER) != 0;
   /* One user owns everything in a single-user instance: nobody to act as. */
   bool imp = !single;
   // The first path is absolute and the second builds on it. All names registered up to the user
   // commands are relative to the result.
   VmdbResult res = VMHSCmd_SetCurrentPath(reg, vm->vmRoot);
   if (res >= 0) {
      res = VMHSCmd_SetCurrentPath(reg, "cmd/##/op");
   }
   /* A daemon that owns its machines powers them as the one user would. */
   if (single || vm->state->ownsVMs) {
      // Only in these two modes are power commands and the outcomes of their requests handled
      // here; otherwise neither is registered.
      for (const char *op : {"powerOn", "powerOff", "reset", "suspend", "resume"}) {
         if (res >= 0) {
            res = VMHSCmd_RegisterHandler(reg, op, VMHSVMCbPower, false, false);
         }
      }
      if (res >= 0) {
         res = VMHSVMRegisterReqCbs(vm, "execState");
      }
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterHandler(reg, "answerMsg", VMHSVMCbAnswerMsg, false, false);
   }
   if (res >= 0) {
      // Data handlers are given the record itself, so it must stay alive as long as these
      // registrations do.
      res = VMHSCmd_RegisterDataHandler(reg, "setCfgState", VMHSVMCbSetCfgState, imp, vm);
   }
   if (res >= 0) {
      res = VMHSVMRegisterReqCbs(vm, "cfgState");
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterDataHandler(reg, "reloadCfgState", VMHSVMCbReloadCfgState, imp,
                                        vm);
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterDataHandler(reg, "setRawCfgState", VMHSVMCbSetCfgState, imp,
                                        vm);
   }
   if (res >= 0) {
      res = VMHSVMRegisterReqCbs(vm, "rawCfgState");
   }
   // One handler serves all the snapshot operations, and their requests are finished through the
   // "chkptState" callbacks registered below.
   for (const char *op : {"createSnapshot", "beginCreateSnapshot", "cancelCreateSnapshot",
                          "revertToSnapshot", "removeSnapshot", "snapshotSetInfo",
                          "snapshotConsolidate", "snapshotFork"}) {
      if (res >= 0) {
         res = VMHSCmd_RegisterDataHandler(reg, op, VMHSVMCbSnapshot, imp, vm);
      }
   }
   if (res >= 0) {
      res = VMHSVMRegisterReqCbs(vm, "chkptState");
   }
   if (res >= 0) {
      res = VMHSSnapshot_RegisterCallbacks(vm);
   }
   if (res >= 0) {
      // Back to the machine's root, because the user commands live in an area of their own and the
      // next path is relative.
      res = VMHSCmd_SetCurrentPath(reg, vm->vmRoot);
   }
   if (res >= 0) {
      res = VMHSCmd_SetCurrentPath(reg, "user/cmd/##/op");
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterHandler(reg, "set", VMHSVMCbUserCmd, imp, false);
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterHandler(reg, "unset", VMHSVMCbUserCmd, false, false);
   }
   if (res >= 0) {
      res = VMHSCmd_RegisterHandler(reg, "check", VMHSVMCbUserCmd, false, false);
   }
   return res;
}

VmdbResult
VMHSVMCb_RegisterCallbacks(VMHSVM *vm)
{
   // The dispatcher is set before any registration, since the registrations carry only the
   // function it has to call.
   VmdbResult res = Vmdb_SetCtxParam(vm->ctx, VMDB_P_CALLBACK_FN,
                                     (uintptr_t)(VmdbCallbackFn)VMHSVMCallback);
   for (const VMHSVMCbEntry &e : kStateCallbacks) {
      if (res >= 0) {
         res = VMHSVMRegisterCb(vm, e.path, e.flags, e.fn);
      }
   }
   if (res >= 0) {
      res = VMHSVMRegisterCmds(vm);
   }
   if (res < 0) {
      Log("VMHSVMCb_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(res));
   } else {
      // Set only when everything was registered. After a failure the flag is left as it was, and
      // the registrations already made are not undone here.
      vm->callbacksReady = true;
   }
   return res;
}
