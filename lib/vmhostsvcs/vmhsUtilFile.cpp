/*
 * vmhsUtilFile.cpp --
 *
 *    The file commands of "util/file/" under the host's root path: the
 *    nearest writable ancestor of a path, listing a directory, renaming,
 *    describing a file, creating a directory tree and splitting a name.
 *    They run on the poll loop, as the requesting user unless the instance
 *    is single-user.
 *
 *    Paths come from peers: every one is bounded before it is used, and a
 *    failing system call fails the one command with a database result.
 */

#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "err.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"
#include "vmhsInt.h"

// Serves the file commands found under the host's root path. VMHSUtilFile_RegisterCallbacks at the
// end binds the handlers. Each handler reads its arguments through VMHSUtilFileBegin and
// VMHSUtilFileArg, does its work, and ends in VMHSUtilFileFinish, which reports either an error or
// completion. The handlers for ls, stat and parse also put their writes between VMHSBeginOwn and
// VMHSEndOwn, and close that pair before the command is reported. The two directory makers at the
// top need no command context. Results below zero mean failure throughout, and once one occurs the
// later steps are skipped.
#define VMHS_FILE_PATH_MAX 4096
// Bounds the directory and the filter together, not each one alone.
#define VMHS_LS_INPUT_MAX 4094
// Directories are numbered from 0 and files from here. With eight fixed hex digits, keys in text
// order put every directory before every file.
#define VMHS_LS_FIRST_FILE 0x80000000u

// Maps the errno of a failed system call to a database result. The caller must pass errno before
// another call can change it. A cause without a case of its own, such as EXDEV from a rename
// across file systems, is logged and becomes VMDB_E_FAIL.
VmdbResult
VMHSUtilFileErrnoToResult(int error)
{
   // Shared by the whole process. exchange returns the earlier value, so only the first unmapped
   // error reaches NOT_TESTED even if two threads arrive together, while the log line is written
   // each time.
   static std::atomic<bool> noted(false);
   switch (error) {
   case EACCES:
      return VMDB_E_ACCESS;
   case ENOENT:
   case ENOTDIR:
   case ENAMETOOLONG:
      return VMDB_E_INVALID_PATH;
   default:
      Log("Error code %d returned as fail.\n", error);
      if (!noted.exchange(true)) {
         NOT_TESTED();
      }
      return VMDB_E_FAIL;
   }
}

// Creates whatever is missing of a path, from the top down. For "/a/b" it checks "/", "/a" and
// then "/a/b". A null or empty path succeeds and makes nothing. Directories made before a failure
// stay in place.
VmdbResult
VMHSUtilFileMakeDirs(const char *path)
{
   if (path == NULL || path[0] == '\0') {
      return VMDB_S_OK;
   }
   size_t len = strlen(path);
   if (len > VMHS_FILE_PATH_MAX) {
      return VMDB_E_INVALID_PATH;
   }
   std::string prefix;
   // i runs up to len itself, so the last name is handled without a trailing "/". Doubled slashes
   // only repeat a check: "a//b" gives "a", "a/" and "a//b".
   for (size_t i = 0; i <= len; i++) {
      if (i < len && path[i] != '/') {
         continue;
      }
      /* Each prefix up to a "/" (the root "/" itself), then the whole path;
       * a file met on the way must read as one, not as a bad path. */
      prefix.assign(path, i == 0 ? 1 : i);
      struct stat st;
      // stat follows links, so a link to a directory counts as a directory on the way.
      if (stat(prefix.c_str(), &st) != 0) {
         // Only a missing name can be cured by mkdir. Any other failure, such as a denied search,
         // ends the walk here.
         if (errno != ENOENT) {
            return VMHSUtilFileErrnoToResult(errno);
         }
         // Another process may create the same directory between the stat and this call, so EEXIST
         // is no failure. The mode 0755 is still narrowed by the process umask.
         if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
            return VMHSUtilFileErrnoToResult(errno);
         }
      } else if (!S_ISDIR(st.st_mode)) {
         return VMDB_E_EXISTS;
      }
   }
   return VMDB_S_OK;
}

// Makes the directories that lead to a file, not the file. A null path is read as "". A path with
// no directory part is refused here, because VMHSUtilFileMakeDirs would take the empty string as
// success.
VmdbResult
VMHSUtilFileMakeParentDirs(const char *filePath)
{
   char *dir = NULL;
   File_GetPathName(filePath != NULL ? filePath : "", &dir, NULL);
   VmdbResult res = dir[0] == '\0' ? VMDB_E_INVALID_PATH : VMHSUtilFileMakeDirs(dir);
   free(dir);
   return res;
}

/* ---------------------------------------------------------------------
 * Handlers.  Each runs with its context at the command path.
 */

/* Reads an optional text argument: NULL when it is not set. */
static VmdbResult
VMHSUtilFileArg(VmdbCtx *ctx, const char *rel, char **value)
{
   *value = NULL;
   // A result that is neither VMDB_S_OK nor negative means "not set". It is returned as success
   // with a NULL value, which lets callers tell an absent argument from an empty one.
   VmdbResult res = Vmdb_IsSet(ctx, rel);
   if (res != VMDB_S_OK) {
      return res < 0 ? res : VMDB_S_OK;
   }
   res = Vmdb_AllocGet(ctx, NULL, rel, value);
   // The oversized text is freed here and the pointer cleared, so callers can free their variable
   // on every path.
   if (res >= 0 && *value != NULL && strlen(*value) > VMHS_FILE_PATH_MAX) {
      free(*value);
      *value = NULL;
      res = VMDB_E_INVALID_PATH;
   }
   // A value that is set but read back as NULL becomes "", which keeps NULL for "not set" alone.
   if (res >= 0 && *value == NULL) {
      *value = UTIL_STRDUP("");
   }
   return res;
}

/* Goes to the command and reads its first argument; -6 when a required
 * one is missing. */
static VmdbResult
VMHSUtilFileBegin(VmdbCtx *ctx, const char *cmdPath, const char *rel, char **value,
                  bool required)
{
   *value = NULL;
   // Every "in/" and "out/" name used by the handlers is relative, so this has to come before any
   // read or write of the command.
   VmdbResult res = Vmdb_SetCurrentPath(ctx, cmdPath);
   if (res >= 0) {
      res = VMHSUtilFileArg(ctx, rel, value);
   }
   if (res >= 0 && required && *value == NULL) {
      res = VMDB_E_INVALID_ARG;
   }
   return res;
}

/* The standard end of a handler. */
static VmdbResult
VMHSUtilFileFinish(VmdbCtx *ctx, const char *cmdPath, VmdbResult res, const char *text)
{
   // A specific text, when given, replaces the general text of the result code. The original
   // result is returned, so the outcome of reporting does not change what the handler returns.
   if (res < 0) {
      const char *shown = text != NULL ? text : Vmdb_GetErrorText(res);
      Warning("Cmd %s failed: %s\n", cmdPath, shown);
      // The text goes in as an argument of "%s" because it may hold a file name or pattern with
      // "%" in it.
      VMHSCmd_Error(ctx, cmdPath, res, "%s", shown);
   } else {
      VMHSCmd_Done(ctx, cmdPath);
   }
   return res;
}

/* A directory the effective user may write in and search. */
static bool
VMHSUtilFileWritableDir(const char *path)
{
   struct stat st;
   if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
      return false;
   }
   // The effective user counts, since the handler may be acting as the requesting user. access()
   // would test the real user instead.
   uid_t uid = geteuid();
   // Mode bits do not hold root back, so being a directory is enough.
   if (uid == 0) {
      return true;
   }
   mode_t need;
   // The classes exclude each other, as in the kernel: an owner is judged by the owner bits alone.
   // A directory with mode 0577 is refused to its owner, who lacks write, though everyone else has
   // it.
   if (st.st_uid == uid) {
      need = S_IWUSR | S_IXUSR;
   } else {
      bool member = st.st_gid == getegid();
      gid_t groups[256];
      // The supplementary groups are fetched only if the effective group does not already match.
      int n = member ? 0 : getgroups(256, groups);
      for (int i = 0; i < n && !member; i++) {
         member = groups[i] == st.st_gid;
      }
      need = member ? (S_IWGRP | S_IXGRP) : (S_IWOTH | S_IXOTH);
   }
   // Both bits are needed: creating an entry takes write and search permission on the directory.
   return (st.st_mode & need) == need;
}

// Splits a path into the part that exists and the part still to be made. If only "/home/u" exists,
// "/home/u/new/x" gives existingPath "/home/u" and remainingPath "new/x", and writable describes
// "/home/u".
VmdbResult
VMHSCbUtilFileGetWritablePath(VmdbCtx *ctx, const char *cmdPath)
{
   char *in = NULL;
   char *abs = NULL;
   VmdbResult res = VMHSUtilFileBegin(ctx, cmdPath, "in/path/", &in, false);
   if (res >= 0) {
      abs = File_FullPath(in != NULL ? in : "");
      res = abs != NULL ? VMDB_S_OK : VMDB_E_MEMORY;
   }
   if (res >= 0) {
      std::string candidate = abs;
      std::string remaining;
      /* Each step drops the last name, so the walk ends. */
      while (!candidate.empty() && !File_Exists(candidate.c_str())) {
         char *dir = NULL;
         char *base = NULL;
         File_GetPathName(candidate.c_str(), &dir, &base);
         // The walk goes from the last name upwards, so each name is put in front of those already
         // collected.
         remaining = remaining.empty() ? std::string(base) : std::string(base) + "/" + remaining;
         candidate = dir;
         free(dir);
         free(base);
      }
      // An empty candidate means the walk went past the first name, and the root directory is
      // judged instead.
      if (candidate.empty()) {
         candidate = "/";
      }
      res = Vmdb_SetBool(ctx, "out/writable/", VMHSUtilFileWritableDir(candidate.c_str()));
      // remainingPath is written only when something is missing, so its absence tells the client
      // that the whole path exists.
      if (res >= 0 && !remaining.empty()) {
         res = Vmdb_Set(ctx, "out/remainingPath/", remaining.c_str());
      }
      if (res >= 0) {
         res = Vmdb_Set(ctx, "out/existingPath/", candidate.c_str());
      }
   }
   free(abs);
   free(in);
   return VMHSUtilFileFinish(ctx, cmdPath, res, NULL);
}

/* The filter as an unanchored extended expression: * is any text. */
static std::string
VMHSUtilFileFilterRegex(const char *filter)
{
   // "*.log" becomes ".*\.log". As nothing anchors it, "a.log.1" matches too.
   std::string re;
   for (const char *p = filter; *p != '\0'; p++) {
      if (*p == '*') {
         re += ".*";
      } else {
         // strchr would also find the terminating zero, but the loop has ended before p reaches
         // it.
         if (strchr("$()+.?[\\]^{}", *p) != NULL) {
            re += '\\';
         }
         re += *p;
      }
   }
   return re;
}

/* Lists the entries of `dir` that match; `text` gets a specific message. */
static VmdbResult
VMHSUtilFileList(VmdbCtx *ctx, const char *dir, const char *filter, bool listDirs,
                 bool listFiles, std::string *text)
{
   DIR *d = opendir(dir);
   // The result is the same for every cause of a failed open. The text taken from errno carries
   // the real reason to the client.
   if (d == NULL) {
      *text = Err_Errno2String(errno);
      return VMDB_E_FILE_NOT_FOUND;
   }
   regex_t re;
   int rc = regcomp(&re, VMHSUtilFileFilterRegex(filter).c_str(), REG_EXTENDED | REG_NOSUB);
   // A failed regcomp leaves nothing for regfree, so only the directory is closed on this path.
   if (rc != 0) {
      char why[256];
      regerror(rc, &re, why, sizeof why);
      char msg[VMHS_CMD_ERROR_SIZE];
      Str_Snprintf(msg, sizeof msg, "Error compiling regex with pattern %s: %s\n", filter, why);
      *text = msg;
      closedir(d);
      return VMDB_E_FAIL;
   }
   size_t dirLen = strlen(dir);
   // Avoids a doubled slash: "/" and "etc" give "/etc", "/tmp" and "x" give "/tmp/x".
   bool slash = dirLen > 0 && dir[dirLen - 1] == '/';
   uint32_t nextDir = 0;
   uint32_t nextFile = VMHS_LS_FIRST_FILE;
   VmdbResult res = VMDB_S_OK;
   struct dirent *ent;
   // res is tested first, so a failed write stops the reading and still reaches the cleanup below.
   // The entries "." and ".." get no special treatment and are listed as directories when they
   // match.
   while (res >= 0 && (ent = readdir(d)) != NULL) {
      if (regexec(&re, ent->d_name, 0, NULL, 0) != 0) {
         continue;
      }
      char full[VMHS_FILE_PATH_MAX];
      // A name that does not fit drops only that entry; the rest of the listing goes on.
      if (Str_Snprintf(full, sizeof full, slash ? "%s%s" : "%s/%s", dir, ent->d_name) < 0) {
         Log(LGPFX "ls: %s/%s is too long, skipped\n", dir, ent->d_name);
         continue;
      }
      struct stat st;
      // An entry that cannot be examined, such as a dangling link, counts as a file.
      bool isDir = stat(full, &st) == 0 && S_ISDIR(st.st_mode);
      if ((isDir && !listDirs) || (!isDir && !listFiles)) {
         continue;
      }
      char item[64];
      // Only the chosen counter moves, and only for an entry that is listed, so each series has no
      // gaps. The second file gets "out/item/#80000001/".
      Str_Snprintf(item, sizeof item, "out/item/#%.8x/", isDir ? nextDir++ : nextFile++);
      std::string base = item;
      res = Vmdb_Set(ctx, (base + "type").c_str(), isDir ? "dir" : "file");
      if (res >= 0) {
         res = Vmdb_Set(ctx, (base + "path").c_str(), ent->d_name);
      }
   }
   regfree(&re);
   closedir(d);
   return res;
}

VmdbResult
VMHSCbUtilFileLs(VmdbCtx *ctx, const char *cmdPath)
{
   char *dir = NULL;
   char *filter = NULL;
   bool listDirs = true;
   bool listFiles = true;
   std::string text;
   VmdbResult res = VMHSUtilFileBegin(ctx, cmdPath, "in/dir", &dir, false);
   if (res >= 0) {
      res = VMHSUtilFileArg(ctx, "in/filter", &filter);
   }
   if (res >= 0) {
      res = Vmdb_GetBool(ctx, "in/listDirs", &listDirs);
   }
   if (res >= 0) {
      res = Vmdb_GetBool(ctx, "in/listFiles", &listFiles);
   }
   // d and f may point into dir and filter, which therefore must stay allocated until the last use
   // below.
   const char *d = dir != NULL ? dir : "";
   const char *f = filter != NULL ? filter : "*";
   if (res >= 0 && strlen(d) + strlen(f) > VMHS_LS_INPUT_MAX) {
      res = VMDB_E_INVALID_ARG;
   }
   bool own = false;
   if (res >= 0) {
      // own stays false if this is never reached. VMHSEndOwn runs on every path with it, and its
      // result replaces res.
      res = VMHSBeginOwn(ctx, &own);
   }
   if (res >= 0) {
      // Items of an earlier run are removed first, or a shorter listing would leave old ones at
      // its end.
      res = Vmdb_Unset(ctx, "out/item");
   }
   // With both kinds switched off the directory is not opened, but the free space and file size
   // support are still reported.
   if (res >= 0 && (listDirs || listFiles)) {
      res = VMHSUtilFileList(ctx, d, f, listDirs, listFiles, &text);
   }
   if (res >= 0) {
      int64_t freeBytes = File_GetFreeSpace(d);
      res = Vmdb_SetInt64(ctx, "out/bytesFree", freeBytes > 0 ? freeBytes : 0);
   }
   if (res >= 0) {
      res = Vmdb_SetBool(ctx, "out/supportsLargeFiles", File_SupportsLargeFiles(d));
   }
   res = VMHSEndOwn(ctx, own, res);
   if (res < 0) {
      Warning("VMHSCbUtilFileLs failed: %s (%s)\n", Vmdb_GetErrorText(res), d);
   }
   free(dir);
   free(filter);
   return VMHSUtilFileFinish(ctx, cmdPath, res, text.empty() ? NULL : text.c_str());
}

// Renames only when both arguments are set; otherwise the command completes without touching a
// file. By the rules of rename, an existing target file is replaced.
VmdbResult
VMHSCbUtilFileMv(VmdbCtx *ctx, const char *cmdPath)
{
   char *src = NULL;
   char *dst = NULL;
   VmdbResult res = VMHSUtilFileBegin(ctx, cmdPath, "in/src", &src, false);
   if (res >= 0) {
      res = VMHSUtilFileArg(ctx, "in/dst", &dst);
   }
   if (res >= 0 && src != NULL && dst != NULL && rename(src, dst) != 0) {
      res = VMHSUtilFileErrnoToResult(errno);
   }
   free(src);
   free(dst);
   return VMHSUtilFileFinish(ctx, cmdPath, res, NULL);
}

VmdbResult
VMHSCbUtilFileStat(VmdbCtx *ctx, const char *cmdPath)
{
   char *path = NULL;
   struct stat st;
   // The argument is required here, so path is not NULL when stat runs. st is filled only if res
   // is still not negative, and is read only then.
   VmdbResult res = VMHSUtilFileBegin(ctx, cmdPath, "in/path", &path, true);
   if (res >= 0 && stat(path, &st) != 0) {
      res = VMDB_E_INVALID_PATH;
   }
   bool own = false;
   if (res >= 0) {
      res = VMHSBeginOwn(ctx, &own);
   }
   if (res >= 0) {
      int64_t mtime = File_GetModTime(path);
      const struct {
         const char *name;
         int64_t value;
      } times[] = {{"out/size", (int64_t)st.st_size},
                   {"out/atime", mtime},
                   {"out/mtime", mtime},
                   {"out/ctime", mtime}};
      // After the first failed write the remaining ones are skipped, so res keeps the first error.
      for (const auto &t : times) {
         if (res >= 0) {
            res = Vmdb_SetInt64(ctx, t.name, t.value);
         }
      }
      const struct {
         const char *name;
         bool value;
      } kinds[] = {{"out/isFifo", false}, {"out/isDir", S_ISDIR(st.st_mode)},
                   {"out/isChr", false},  {"out/isBlk", false},
                   {"out/isReg", S_ISREG(st.st_mode)}, {"out/isLnk", false},
                   {"out/isSock", false}};
      for (const auto &k : kinds) {
         if (res >= 0) {
            res = Vmdb_SetBool(ctx, k.name, k.value);
         }
      }
   }
   res = VMHSEndOwn(ctx, own, res);
   free(path);
   return VMHSUtilFileFinish(ctx, cmdPath, res, NULL);
}

// An unset directory arrives in VMHSUtilFileMakeDirs as NULL and counts as success, like an empty
// one.
VmdbResult
VMHSCbUtilFileMkdir(VmdbCtx *ctx, const char *cmdPath)
{
   char *dir = NULL;
   VmdbResult res = VMHSUtilFileBegin(ctx, cmdPath, "in/dir", &dir, false);
   if (res >= 0) {
      res = VMHSUtilFileMakeDirs(dir);
   }
   free(dir);
   return VMHSUtilFileFinish(ctx, cmdPath, res, NULL);
}

// Works on the text alone and never looks at the file. "b.tar.gz" gives basename "b.tar" and
// suffix ".gz". A name without a dot gets an empty suffix, and ".profile" gets an empty basename.
VmdbResult
VMHSCbUtilFileParse(VmdbCtx *ctx, const char *cmdPath)
{
   char *name = NULL;
   VmdbResult res = VMHSUtilFileBegin(ctx, cmdPath, "in/filename", &name, true);
   bool own = false;
   if (res >= 0) {
      res = VMHSBeginOwn(ctx, &own);
   }
   if (res >= 0) {
      char *dir = NULL;
      char *base = NULL;
      File_GetPathName(name, &dir, &base);
      const char *dot = strrchr(base, '.');
      std::string stem = dot != NULL ? std::string(base, (size_t)(dot - base)) : base;
      res = Vmdb_Set(ctx, "out/dirname", dir);
      if (res >= 0) {
         res = Vmdb_Set(ctx, "out/suffix", dot != NULL ? dot : "");
      }
      if (res >= 0) {
         res = Vmdb_Set(ctx, "out/basename", stem.c_str());
      }
      // dot points into base, so base may be freed only after the suffix has been written.
      free(dir);
      free(base);
   }
   res = VMHSEndOwn(ctx, own, res);
   free(name);
   return VMHSUtilFileFinish(ctx, cmdPath, res, NULL);
}

VmdbResult
VMHSUtilFile_RegisterCallbacks(VMHSState *state)
{
   static const struct {
      const char *name;
      VMHSCmdFn fn;
   } kOps[] = {
      {"getWritablePath", VMHSCbUtilFileGetWritablePath},
      {"ls", VMHSCbUtilFileLs},
      {"mv", VMHSCbUtilFileMv},
      {"stat", VMHSCbUtilFileStat},
      {"mkdir", VMHSCbUtilFileMkdir},
      {"parse", VMHSCbUtilFileParse},
   };
   // In a single-user instance there is nobody else to act as.
   bool impersonate = !(state->flags & VMHS_SINGLE_USER);
   VmdbResult res = VMHSCmd_SetCurrentPath(state->cmds, state->rootPath);
   // This path is relative and builds on the root path set just before.
   if (res >= 0) {
      res = VMHSCmd_SetCurrentPath(state->cmds, "util/file/cmd/##/op");
   }
   for (const auto &op : kOps) {
      if (res >= 0) {
         res = VMHSCmd_RegisterHandler(state->cmds, op.name, op.fn, impersonate, false);
      }
   }
   if (res < 0) {
      Warning("VMHSUtilFile_RegisterCallbacks failed: ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}
