/*
 * vmdbMnt.cpp --
 *
 *    Mounting and unmounting through a subscriber connection: write a mount
 *    request into the connection's own nodes and wait for the connection to
 *    report its outcome in the request's "status".
 */

#include <string.h>
#include <time.h>

#include "runtimeHooks.h"
#include "str.h"
#include "vmdbCnx.h"
#include "timeutil.h"

/* Waits until `path` is no longer empty; VMDB_E_TIMEOUT when the budget
 * (milliseconds, -1 none) runs out. */
static VmdbResult
WaitForStatus(VmdbCtx *ctx, const char *path, int32_t budgetMs)
{
   // The deadline is fixed once, so repeated waits share one budget: 10000 gives now + 10000 ms,
   // while a negative budget gives -1, which turns the check below off.
   int64_t deadline = budgetMs < 0 ? -1 : TimeUtil_MonotonicMs() + budgetMs;
   for (;;) {
      VmdbResult res = Vmdb_WaitForValue(ctx, path, "", false, false);
      // VMDB_S_FALSE alone means keep waiting. Success and errors both leave the loop here, so the
      // deadline is only looked at after a wait that brought nothing.
      if (res != VMDB_S_FALSE) {
         return res;
      }
      if (deadline >= 0 && TimeUtil_MonotonicMs() >= deadline) {
         return VMDB_E_TIMEOUT;
      }
   }
}

// Turns the finished request's status text into a result. Only the exact text "error" counts as
// failure; other text that was read successfully gives VMDB_S_OK.
static VmdbResult
ReadOutcome(VmdbCtx *ctx, const char *req)
{
   char path[VMDB_PATH_SIZE];
   char status[32] = "";
   Str_Snprintf(path, sizeof path, "%sstatus", req);
   VmdbResult res = Vmdb_Get(ctx, path, status, sizeof status);
   if (res < 0) {
      return res;
   }
   if (strcmp(status, "error") == 0) {
      // The result of Vmdb_GetInt is ignored, so the code starts as a failure. A stored code that
      // is not negative is replaced too, so an "error" status cannot come back as success.
      int32_t code = VMDB_E_FAIL;
      Str_Snprintf(path, sizeof path, "%sstatus/error", req);
      Vmdb_GetInt(ctx, path, &code);
      return code < 0 ? code : VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

// The array path is relative, so the caller must already have made the connection its current
// path. `req` receives the absolute path and needs VMDB_PATH_SIZE bytes; callers append names such
// as "status" straight to it.
static VmdbResult
NewRequest(VmdbCtx *ctx, char *req)
{
   char rel[VMDB_PATH_SIZE];
   VmdbResult res = Vmdb_NewArrayIndex(ctx, "type/sub/mountState/req/#", rel);
   if (res >= 0) {
      res = Vmdb_GetAbsPath(ctx, rel, req);
   }
   return res;
}

VmdbResult
VmdbMnt_Mount(VmdbCtx *ctx, const char *cnxPath, const char *remotePath,
              const char *localPath, int32_t budgetMs)
{
   // The current path is changed below and belongs to the caller, so it is kept here and put back
   // at the end.
   char saved[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, saved) < 0) {
      Warning("VmdbMnt_Mount: Could not get current path.\n");
      return VMDB_E_FAIL;
   }
   if (Vmdb_SetCurrentPath(ctx, cnxPath) < 0) {
      return VMDB_E_FAIL;
   }
   VmdbResult res = VMDB_S_OK;
   char child[VMDB_PATH_SIZE];
   char req[VMDB_PATH_SIZE] = "";
   const char *list = "type/sub/mountState/val/path/";
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, list, child); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, child, child)) {
      // Both buffers start empty for each child because the results of Vmdb_Get are ignored;
      // values of the previous child must not be compared again.
      char p[VMDB_PATH_SIZE], local[VMDB_PATH_SIZE] = "", remote[VMDB_PATH_SIZE] = "";
      Str_Snprintf(p, sizeof p, "%slocal", child);
      Vmdb_Get(ctx, p, local, sizeof local);
      Str_Snprintf(p, sizeof p, "%sremote", child);
      Vmdb_Get(ctx, p, remote, sizeof remote);
      if (strcmp(local, localPath) == 0) {
         Warning("The local path %s is busy. Remote path %s is already mounted there.\n",
                 localPath, remote);
         res = VMDB_E_FAIL;
         break;
      }
      if (strcmp(remote, remotePath) == 0) {
         Warning("Remote path %s is already mounted at %s. Multiple mounts not supported.\n",
                 remotePath, local);
         // Failing through `res` instead of returning skips the request steps but still reaches
         // the code that restores the current path.
         res = VMDB_E_FAIL;
         break;
      }
   }
   if (res >= 0) {
      res = NewRequest(ctx, req);
   }
   if (res >= 0) {
      char rel[VMDB_PATH_SIZE], elem[VMDB_PATH_SIZE], p[VMDB_PATH_SIZE];
      Str_Snprintf(p, sizeof p, "%sval/path/#", req);
      res = Vmdb_NewArrayIndex(ctx, p, rel);
      if (res >= 0) {
         res = Vmdb_GetAbsPath(ctx, rel, elem);
      }
      if (res >= 0) {
         Str_Snprintf(p, sizeof p, "%slocal", elem);
         res = Vmdb_Set(ctx, p, localPath);
      }
      if (res >= 0) {
         Str_Snprintf(p, sizeof p, "%sremote", elem);
         res = Vmdb_Set(ctx, p, remotePath);
      }
   }
   if (res >= 0) {
      // Submits the request by storing its path in "new". This comes after local and remote are
      // written, so the request is complete when it is announced.
      res = Vmdb_Set(ctx, "type/sub/mountState/new", req);
   }
   if (res >= 0) {
      char p[VMDB_PATH_SIZE];
      Str_Snprintf(p, sizeof p, "%sstatus", req);
      res = WaitForStatus(ctx, p, budgetMs);
   }
   if (res >= 0) {
      res = ReadOutcome(ctx, req);
   }
   // `req` is still empty when a mount was refused before a request was made. Otherwise the
   // request is removed whatever the outcome, timeout included, and `res` keeps the earlier
   // result.
   if (req[0] != '\0') {
      Vmdb_Unset(ctx, req);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}

VmdbResult
VmdbMnt_Unmount(VmdbCtx *ctx, const char *cnxPath, const char *localPath, bool unset)
{
   char saved[VMDB_PATH_SIZE];
   if (Vmdb_GetCurrentPath(ctx, saved) < 0) {
      Warning("VmdbMnt_Mount: Could not get current path.\n");
      return VMDB_E_FAIL;
   }
   char local[VMDB_PATH_SIZE] = "";
   // Resolved before the current path changes; afterwards a relative localPath would be taken
   // relative to cnxPath.
   if (localPath != NULL && Vmdb_GetAbsPath(ctx, localPath, local) < 0) {
      return VMDB_E_FAIL;
   }
   if (Vmdb_SetCurrentPath(ctx, cnxPath) < 0) {
      return VMDB_E_FAIL;
   }
   char req[VMDB_PATH_SIZE] = "";
   VmdbResult res = NewRequest(ctx, req);
   if (res < 0) {
      Vmdb_SetCurrentPath(ctx, saved);
      return res;
   }
   char list[VMDB_PATH_SIZE], child[VMDB_PATH_SIZE];
   Str_Snprintf(list, sizeof list, "%sval/path/", req);
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, list, child); r == VMDB_S_OK && res >= 0;
        r = Vmdb_GetNextSibling(ctx, child, child)) {
      char p[VMDB_PATH_SIZE], l[VMDB_PATH_SIZE] = "";
      Str_Snprintf(p, sizeof p, "%slocal", child);
      Vmdb_Get(ctx, p, l, sizeof l);
      // A NULL localPath selects all the entries; otherwise the stored path must equal the
      // resolved absolute one.
      if (localPath == NULL || strcmp(l, local) == 0) {
         Str_Snprintf(p, sizeof p, "%spresent", child);
         res = Vmdb_SetBool(ctx, p, false);
         if (res >= 0) {
            Str_Snprintf(p, sizeof p, "%sdoUnset", child);
            res = Vmdb_SetBool(ctx, p, unset);
         }
      }
   }
   if (res >= 0) {
      res = Vmdb_Set(ctx, "type/sub/mountState/new", req);
   }
   if (res >= 0) {
      char p[VMDB_PATH_SIZE];
      Str_Snprintf(p, sizeof p, "%sstatus", req);
      // Unmounting has a fixed budget of ten seconds, after which the caller gets VMDB_E_TIMEOUT.
      res = WaitForStatus(ctx, p, 10000);
   }
   if (res >= 0) {
      res = ReadOutcome(ctx, req);
   }
   if (unset) {
      Vmdb_Unset(ctx, req);
   }
   Vmdb_SetCurrentPath(ctx, saved);
   return res;
}
