/*
 * vazeGtkVmdbCmd.cpp --
 *
 *    The synchronous host commands of the pages and the file conveniences
 *    built on "ls".
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "panic.h"
#include "vazeGtkVmdb.h"
#include "vazeVmdb.h"
#include "vmdbPath.h"

namespace {

/* One synchronous command: the clone it runs on and its element. */
struct SyncCmd {
   VmdbCtx *ctx = nullptr;
   char path[VMDB_PATH_SIZE] = "";   // absolute, ends in "/"; "" until created
   char status[32] = "";

   ~SyncCmd()
   {
      // The element is removed before the clone is freed, because the removal needs a live
      // context. An empty path means there is nothing to remove: the element was not created, was
      // rolled back or failed to commit.
      if (ctx != nullptr) {
         if (path[0] != '\0') {
            Vmdb_LocalArrayUnset(ctx, path, true);
         }
         Vmdb_FreeCtx(ctx);
      }
   }
   bool Done() const { return strcmp(status, "done") == 0; }
};

/* Clones the caller's context with the GTK wait step and opens a
 * transaction holding a new element of `area` (a format filled with the
 * host path) whose "op" is `op`. */
VmdbResult
SyncCmdBegin(VmdbCtx *caller, uint32_t flags, const char *host, const char *area,
             const char *op, SyncCmd *cmd)
{
   VmdbResult res = Vmdb_CloneCtx(caller, flags, &cmd->ctx);
   if (res < 0) {
      // The destructor frees whatever ctx holds, so a failed clone has to leave NULL here.
      cmd->ctx = nullptr;
      return res;
   }
   Vmdb_SetCtxParam(cmd->ctx, VMDB_P_WAIT_FN, (uintptr_t)&VAZEGtkVmdb_PumpEvents);
   res = VAZEGtkVmdb_BeginCmdElement(cmd->ctx, host, area, cmd->path);
   if (res < 0) {
      cmd->path[0] = '\0';
      return res;
   }
   res = VAZEVmdb_SetF(cmd->ctx, op, "%sop", cmd->path);
   if (res < 0) {
      // The transaction is still open, so aborting it drops the new element as well. Clearing the
      // path then keeps the destructor from unsetting an element that no longer exists.
      Vmdb_EndTransaction(cmd->ctx, false);
      cmd->path[0] = '\0';
   }
   return res;
}

/*
 * Commits the element and waits without a limit for its final status.  A
 * host may report "inProgress" before the end even for a quick command:
 * that word is waited past too, so the caller never reads the results of
 * a command still running.
 */
VmdbResult
SyncCmdRun(SyncCmd *cmd)
{
   VmdbResult res = Vmdb_EndTransaction(cmd->ctx, true);
   if (res < 0) {
      cmd->path[0] = '\0';
      return res;
   }
   // The first wait ends when the status stops being empty. If it then reads "inProgress", the
   // next wait ends when it stops being that, so a status going from "" to "inProgress" to "done"
   // takes two rounds.
   const char *waitPast = "";
   for (;;) {
      res = VAZEVmdb_WaitForValueF(cmd->ctx, waitPast, false, VAZEVMDB_WAIT_FOREVER,
                                   "%sstatus/", cmd->path);
      if (res < 0) {
         return res;
      }
      res = VAZEVmdb_GetF(cmd->ctx, cmd->status, sizeof cmd->status, "%sstatus/", cmd->path);
      if (res < 0) {
         return res;
      }
      if (strcmp(cmd->status, "inProgress") != 0) {
         // Success here means that the command ended, not that it worked. Callers test Done()
         // before they read its output.
         return VMDB_S_OK;
      }
      waitPast = "inProgress";
   }
}

/* "ls" of `dir` (with `filter` when not NULL) run to its end. */
VmdbResult
LsRun(VmdbCtx *caller, uint32_t flags, const char *host, const char *dir, const char *filter,
      SyncCmd *cmd)
{
   VmdbResult res = SyncCmdBegin(caller, flags, host, "util/file/cmd/##", "ls", cmd);
   if (res >= 0) {
      res = VAZEVmdb_SetF(cmd->ctx, dir, "%sop/ls/in/dir/", cmd->path);
   }
   if (res >= 0 && filter != nullptr) {
      res = VAZEVmdb_SetF(cmd->ctx, filter, "%sop/ls/in/filter/", cmd->path);
   }
   if (res < 0) {
      // A path that is still set means one of the two writes above failed while the transaction
      // was open, so it is aborted here. An empty path means SyncCmdBegin has already cleaned up.
      if (cmd->path[0] != '\0') {
         Vmdb_EndTransaction(cmd->ctx, false);
         cmd->path[0] = '\0';
      }
      return res;
   }
   return SyncCmdRun(cmd);
}

/* Calls `fn` with the path of each listed item until it returns false. */
template <typename Fn>
VmdbResult
LsWalk(SyncCmd *cmd, Fn fn)
{
   char item[VMDB_PATH_SIZE];
   VmdbResult res;
   for (res = VAZEVmdb_GetNextSiblingF(cmd->ctx, item, "%sop/ls/out/item/#", cmd->path);
        res == VMDB_S_OK; res = VAZEVmdb_GetNextSiblingF(cmd->ctx, item, "%s", item)) {
      char name[VMDB_PATH_SIZE];
      const size_t len = strlen(item);
      // Adds the slash the sibling path may lack before "path/". An item whose name cannot be read
      // is passed over and the walk goes on.
      if (VAZEVmdb_GetF(cmd->ctx, name, sizeof name, "%s%spath/", item,
                        len > 0 && item[len - 1] == '/' ? "" : "/") >= 0 &&
          !fn(name)) {
         return VMDB_S_OK;
      }
   }
   // A non-negative code other than VMDB_S_OK also ends the loop. It counts as the end of the
   // list, so an empty listing is a success.
   return res < 0 ? res : VMDB_S_OK;
}

/* An allocated copy of the formatted text (free()). */
char *
Text(const char *fmt, const char *arg)
{
   // snprintf cuts a longer result to this size. The format must take exactly one string.
   char buf[VMDB_PATH_SIZE + 64];
   snprintf(buf, sizeof buf, fmt, arg);
   return strdup(buf);
}

char
CurrentDelimiter(VmdbCtx *ctx)
{
   char delim = '/';
   if (VAZEVmdb_AppGetDelimiter(ctx, &delim) < 0) {
      delim = '/';
   }
   return delim;
}

} // namespace

// Answers false both when the file is missing and when the listing failed; a database error shows
// up only in the log.
bool
VAZEGtkVmdb_FileExists(VmdbCtx *ctx, const char *dir, const char *name)
{
   SyncCmd cmd;
   VmdbResult res = LsRun(ctx, 7, nullptr, dir, name, &cmd);
   ASSERT(cmd.ctx != nullptr);
   bool found = false;
   if (res >= 0 && cmd.Done()) {
      res = LsWalk(&cmd, [&](const char *item) {
         // The name was passed as the ls filter, which can hold wildcards, so a listed item may
         // differ from it. Only an exact, case-sensitive match counts.
         found = strcmp(item, name) == 0;
         return !found;
      });
   }
   if (res < 0) {
      Warning("VAZEGtkVmdb_FileExists: %s\n", Vmdb_GetErrorText(res));
   }
   return found;
}

// On success the caller frees *out, which may still be NULL when no name was free.
VmdbResult
VAZEGtkVmdb_CreateDiskName(VmdbCtx *ctx, const char *reference, char **out)
{
   ASSERT(reference != nullptr && out != nullptr);
   *out = nullptr;
   const std::string ref = reference;
   const size_t cut = ref.rfind(CurrentDelimiter(ctx));
   // The delimiter stays at the end of dir so that the parts can simply be joined. With '/',
   // "/vms/a/disk.rkdk" gives dir "/vms/a/" and base "disk"; a reference without a delimiter gives
   // an empty dir.
   const std::string dir = cut == std::string::npos ? "" : ref.substr(0, cut + 1);
   std::string base = cut == std::string::npos ? ref : ref.substr(cut + 1);
   ASSERT(!base.empty());
   const size_t dot = base.rfind('.');
   // Only the last extension is cut, and a leading dot is kept: "disk.old.rkdk" becomes
   // "disk.old", while ".disk" stays whole.
   if (dot != std::string::npos && dot > 0) {
      base.resize(dot);
   }
   SyncCmd cmd;
   VmdbResult res = LsRun(ctx, 15, nullptr, dir.c_str(), (base + "*.rkdk").c_str(), &cmd);
   if (res < 0) {
      Warning("VAZEGtkVmdb_CreateDiskName Error: %s\n", Vmdb_GetErrorText(res));
      return res;
   }
   std::string candidate = dir + base + ".rkdk";
   if (cmd.Done()) {
      // Tries "disk.rkdk", then "disk-0.rkdk", "disk-1.rkdk" and so on up to "disk-998.rkdk". Each
      // round walks the same finished listing again, so no new command is sent to the host.
      for (int n = 0;; n++) {
         bool taken = false;
         res = LsWalk(&cmd, [&](const char *item) {
            taken = dir + item == candidate;
            return !taken;
         });
         if (res < 0) {
            Warning("VAZEGtkVmdb_CreateDiskName Error: %s\n", Vmdb_GetErrorText(res));
            return res;
         }
         if (!taken) {
            break;
         }
         if (n > 998) {
            return VMDB_S_OK;   // every name taken: none
         }
         candidate = dir + base + "-" + std::to_string(n) + ".rkdk";
      }
   }
   *out = strdup(candidate.c_str());
   return VMDB_S_OK;
}

// Returns 0 when the directory could be listed, 1 when the ls ended in any other status, and a
// negative code for a database error.
VmdbResult
VAZEGtkVmdb_CheckDir(VmdbCtx *ctx, const char *dir)
{
   SyncCmd cmd;
   VmdbResult res = LsRun(ctx, 15, nullptr, dir, nullptr, &cmd);
   if (res < 0) {
      return res;
   }
   return cmd.Done() ? 0 : 1;
}

// Climbs one directory at a time, with one ls per level, until one can be listed. Returns 0 with
// that directory, 1 with an empty string when none was found, or a negative code with NULL. The
// caller frees *out.
VmdbResult
VAZEGtkVmdb_FindExistingParent(VmdbCtx *ctx, const char *path, char **out)
{
   const char delim = CurrentDelimiter(ctx);
   char *current = strdup(path);
   for (;;) {
      VmdbResult res = VAZEGtkVmdb_CheckDir(ctx, current);
      if (res < 0) {
         Warning("VAZEGtkVmdb_FindExistingParent: %s\n", Vmdb_GetErrorText(res));
         free(current);
         *out = nullptr;
         return res;
      }
      if (res == 0) {
         *out = current;
         return 0;
      }
      char *parent = nullptr;
      VAZEVmdb_GetParentDir(current, delim, &parent);
      // No parent, or a parent equal to the path itself, means the top is reached; without the
      // comparison the loop would not end there.
      if (parent == nullptr || strcmp(parent, current) == 0) {
         free(parent);
         free(current);
         *out = strdup("");
         return 1;
      }
      free(current);
      current = parent;
   }
}

// Returns 0 when nothing stands against the directory, 1 when it already holds matching files, and
// -1 for a bad path or a database error. *error is set for 1 and -1, and the caller frees it.
int
VAZEGtkVmdb_CheckVMDir(VmdbCtx *ctx, const char *dir, char **error)
{
   static const char BAD[] = "!#%^&*><;'\"?";
   *error = nullptr;
   if (dir == nullptr || dir[0] == '\0') {
      *error = strdup("no directory");
      return -1;
   }
   const char *bad = strpbrk(dir, BAD);
   if (bad != nullptr) {
      const char c[2] = {*bad, '\0'};
      *error = Text("invalid character '%s' in directory", c);
      return -1;
   }
   SyncCmd cmd;
   VmdbResult res = LsRun(ctx, 15, nullptr, dir, nullptr, &cmd);
   int result = 0;
   if (res >= 0 && cmd.Done()) {
      res = LsWalk(&cmd, [&](const char *item) {
         // The extension is looked for anywhere in the name, so "a.ruk.bak" counts too. The first
         // hit ends the walk.
         if (strstr(item, ".ruk") != nullptr || strstr(item, ".rkdk") != nullptr) {
            *error = Text("existing %s files",
                                     strstr(item, ".ruk") != nullptr ? ".ruk" : ".rkdk");
            result = 1;
         }
         return result == 0;
      });
   }
   if (res < 0) {
      free(*error);
      *error = strdup(Vmdb_GetErrorText(res));
      return -1;
   }
   return result;
}

VmdbResult
VAZEGtkVmdb_HostGetFreeSpace(VmdbCtx *ctx, const char *host, const char *path, int64_t *bytes)
{
   *bytes = -1;
   char *parent = nullptr;
   VmdbResult res = VAZEGtkVmdb_FindExistingParent(ctx, path, &parent);
   if (res >= 0) {
      SyncCmd cmd;
      res = LsRun(ctx, 15, host, parent, nullptr, &cmd);
      // When the ls does not end in "done", *bytes stays -1 although the return code is not
      // negative, so callers have to look at both.
      if (res >= 0 && cmd.Done()) {
         res = VAZEVmdb_GetInt64F(cmd.ctx, bytes, "%sop/ls/out/bytesFree/", cmd.path);
      }
   }
   free(parent);
   if (res < 0) {
      Warning("%s: %s\n", host != nullptr ? "VAZEGtkVmdb_HostGetFreeSpace"
                                          : "VAZEGtkVmdb_AppGetFreeSpace",
              Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
VAZEGtkVmdb_AppGetFreeSpace(VmdbCtx *ctx, const char *path, int64_t *bytes)
{
   return VAZEGtkVmdb_HostGetFreeSpace(ctx, nullptr, path, bytes);
}
