/*
 * vmhsStatus.cpp --
 *
 *    Finishing the host services' own requests, jobs and commands given by
 *    path, and the busy marks of a machine.  Each writer joins an open
 *    transaction or runs in one of its own, and leaves a status alone that
 *    is already final.
 */

#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbVmCfg.h"
#include "vmhsInt.h"

// Both messages take the product name as their one %s argument; VMHSSetReqStatus fills them in for
// two specific error codes.
#define VMHS_CANNOT_START_MSG \
   "@&!*@*@(msg.vmhs.vmCannotStart)The virtual machine could not start. Make sure %s is " \
   "installed correctly and you have rights to run the software and access all directories " \
   "it uses, including directories in which the software is installed, directories " \
   "containing the virtual disk and configuration files, and directories for temporary " \
   "files."
#define VMHS_CANNOT_CONNECT_MSG \
   "@&!*@*@(msg.vmhs.vmCannotConnect)%s cannot connect to the virtual machine. Make sure " \
   "you have rights to run the program and access all directories it uses and rights to " \
   "access all directories for temporary files."

/* "<base><rel>" into out. */
static VmdbResult
VMHSJoin(const char *base, const char *rel, char *out)
{
   // No separator is added, so base must end with a slash: "/a/" and "status" give "/a/status".
   // out must hold VMDB_PATH_SIZE bytes.
   return Str_Snprintf(out, VMDB_PATH_SIZE, "%s%s", base, rel) < 0 ? VMDB_E_INVALID_PATH
                                                                   : VMDB_S_OK;
}

/* The status selection at `elem` ("" when none). */
static VmdbResult
VMHSReadStatus(VmdbCtx *ctx, const char *elem, char *status, size_t size)
{
   char path[VMDB_PATH_SIZE];
   // Emptied before anything can fail or find nothing, because the writers below take an empty
   // status as "not finished yet".
   status[0] = '\0';
   VmdbResult res = VMHSJoin(elem, "status", path);
   return res < 0 ? res : Vmdb_Get(ctx, path, status, size);
}

static VmdbResult
VMHSSetAt(VmdbCtx *ctx, const char *elem, const char *rel, const char *value)
{
   char path[VMDB_PATH_SIZE];
   VmdbResult res = VMHSJoin(elem, rel, path);
   return res < 0 ? res : Vmdb_Set(ctx, path, value);
}

/* "error" with its id and, when there is one, its text. */
static VmdbResult
VMHSSetErrorAt(VmdbCtx *ctx, const char *elem, const char *id, const char *text)
{
   // The selection "error" is written before the fields below it. An empty text is left out, so a
   // reader must be ready for an error with only an id.
   VmdbResult res = VMHSSetAt(ctx, elem, "status", "error");
   if (res >= 0) {
      res = VMHSSetAt(ctx, elem, "status/error/id", id);
   }
   if (res >= 0 && text != NULL && text[0] != '\0') {
      res = VMHSSetAt(ctx, elem, "status/error/text", text);
   }
   return res;
}

// Finishes a command given the path of its operation; the status sits on the element two levels
// above. Code 0 ends as "done" and any other code, positive ones included, as "error" with the
// number in errCode.
VmdbResult
VMHSSetOpStatus(VmdbCtx *ctx, const char *opPath, VmdbResult code, const char *text)
{
   char elem[VMDB_PATH_SIZE];
   char status[32];
   bool own = false;
   VmdbResult res = VMHSBeginOwn(ctx, &own);
   if (res >= 0) {
      res = VMHSCmdPathUp(opPath, 2, elem);
   }
   if (res >= 0) {
      res = VMHSReadStatus(ctx, elem, status, sizeof status);
   }
   // Only an unset or running status may change, so the first final result wins and a later call
   // alters nothing. The running value is "inProgress" here but "progress" for requests and jobs.
   if (res >= 0 && (status[0] == '\0' || strcmp(status, "inProgress") == 0)) {
      if (code != 0) {
         char num[16];
         // The longest value, -2147483648, takes 12 bytes with its end mark and fits in num.
         Str_Snprintf(num, sizeof num, "%d", code);
         res = VMHSSetAt(ctx, elem, "status", "error");
         if (res >= 0) {
            res = VMHSSetAt(ctx, elem, "status/error/errCode", num);
         }
         if (res >= 0 && text != NULL) {
            res = VMHSSetAt(ctx, elem, "status/error/errMsg", text);
         }
      } else {
         res = VMHSSetAt(ctx, elem, "status", "done");
      }
   }
   return VMHSEndOwn(ctx, own, res);
}

VmdbResult
VMHSSetOpResult(VmdbCtx *ctx, const char *opPath, VmdbResult code)
{
   return VMHSSetOpStatus(ctx, opPath, code, NULL);
}

// Finishes a request: a negative result becomes "error" with an id and text, anything else "done".
// When the status is already final, neither it nor the owner's "new" is touched.
VmdbResult
VMHSSetReqStatus(VmdbCtx *ctx, const char *reqPath, VmdbResult result, const char *text)
{
   char status[32];
   char owner[VMDB_PATH_SIZE];
   bool own = false;
   VmdbResult res = VMHSBeginOwn(ctx, &own);
   if (res >= 0) {
      res = VMHSReadStatus(ctx, reqPath, status, sizeof status);
   }
   if (res >= 0 && (status[0] == '\0' || strcmp(status, "progress") == 0)) {
      if (result < 0) {
         char id[16];
         char msg[VMHS_CMD_ERROR_SIZE] = "";
         Str_Snprintf(id, sizeof id, "%d", result);
         // For these two codes the caller's text is replaced by a fuller message. text then points
         // into msg, so it must be used before this block ends.
         if (result == VMDB_E_LAUNCH_PEER_FAILED) {
            Str_Snprintf(msg, sizeof msg, VMHS_CANNOT_START_MSG, PRODUCT_DISPLAY_NAME);
            text = msg;
         } else if (result == VMDB_E_CANNOT_CONNECT_TO_PEER) {
            Str_Snprintf(msg, sizeof msg, VMHS_CANNOT_CONNECT_MSG, PRODUCT_DISPLAY_NAME);
            text = msg;
         }
         // VMDB_E_MESSAGE means the text itself is the explanation, so the id is the fixed word
         // "errorText"; other errors use the number as id.
         res = VMHSSetErrorAt(ctx, reqPath, result == VMDB_E_MESSAGE ? "errorText" : id, text);
      } else {
         res = VMHSSetAt(ctx, reqPath, "status", "done");
      }
      if (res >= 0) {
         // The element two levels above the request holds "new", which is removed in the same
         // transaction as the status is written.
         res = VMHSCmdPathUp(reqPath, 2, owner);
      }
      if (res >= 0) {
         char path[VMDB_PATH_SIZE];
         res = VMHSJoin(owner, "new", path);
         if (res >= 0) {
            res = Vmdb_Unset(ctx, path);
         }
      }
   }
   return VMHSEndOwn(ctx, own, res);
}

// Finishes a job in the manner of VMHSSetReqStatus, but with the number as id for every error and
// the caller's text unchanged.
VmdbResult
VMHSSetJobStatus(VmdbCtx *ctx, const char *jobPath, VmdbResult result, const char *text)
{
   char status[32];
   char path[VMDB_PATH_SIZE];
   bool own = false;
   VmdbResult res = VMHSBeginOwn(ctx, &own);
   if (res >= 0) {
      res = VMHSReadStatus(ctx, jobPath, status, sizeof status);
   }
   if (res >= 0 && (status[0] == '\0' || strcmp(status, "progress") == 0)) {
      if (result < 0) {
         char id[16];
         Str_Snprintf(id, sizeof id, "%d", result);
         res = VMHSSetErrorAt(ctx, jobPath, id, text);
      } else {
         res = VMHSSetAt(ctx, jobPath, "status", "done");
      }
   }
   // Outside the test above on purpose of order: "run" is removed even when the status was already
   // final.
   if (res >= 0) {
      res = VMHSJoin(jobPath, "run", path);
   }
   if (res >= 0) {
      res = Vmdb_Unset(ctx, path);
   }
   return VMHSEndOwn(ctx, own, res);
}

// Sets or clears the mark of one command on a machine. The mark's name is a key made from cmdPath,
// so both calls must pass the same path to meet the same mark. Commands with different keys hold
// separate marks, and clearing one leaves the others.
VmdbResult
VMHSSetBusy(VmdbCtx *ctx, const char *vmRoot, const char *cmdPath, bool busy)
{
   char key[VMDBVMCFG_KEY_SIZE];
   char mark[VMDB_PATH_SIZE];
   char name[VMDB_PATH_SIZE];
   bool own = false;
   VmdbVmCfgKey(cmdPath, NULL, key);
   VmdbResult res = VMHSBeginOwn(ctx, &own);
   if (res >= 0 && Str_Snprintf(mark, sizeof mark, "%svmhsBusy/#%s/", vmRoot, key) < 0) {
      res = VMDB_E_INVALID_PATH;
   }
   if (res >= 0 && busy) {
      res = VmdbPath_GetName(cmdPath, name);
      if (res >= 0) {
         // The name is stored for readers, since the key in the mark's path does not show which
         // command it stands for.
         res = VMHSSetAt(ctx, mark, "cmdName", name);
      }
   } else if (res >= 0) {
      res = Vmdb_Unset(ctx, mark);
   }
   res = VMHSEndOwn(ctx, own, res);
   if (res < 0) {
      Warning("VMHSSetBusy failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
VMHSIsBusy(VmdbCtx *ctx, const char *vmRoot)
{
   char array[VMDB_PATH_SIZE];
   char child[VMDB_PATH_SIZE];
   /* The pattern "#" comes first among an array's children. */
   if (Str_Snprintf(array, sizeof array, "%svmhsBusy/#", vmRoot) < 0) {
      return VMDB_E_INVALID_PATH;
   }
   // Asking for the sibling after the pattern yields the first real mark, if there is one.
   VmdbResult res = Vmdb_GetNextSibling(ctx, array, child);
   // Returns 0 when at least one mark exists and VMDB_S_FALSE when none does. Both count as
   // success, so callers must compare with 0 and not just test for an error.
   return res < 0 ? res : res == VMDB_S_OK ? 0 : VMDB_S_FALSE;
}
