/*
 * vmhsDeleteVM.cpp --
 *
 *    Deleting a legacy machine from the host: its disks, the files kept
 *    beside its configuration, the configuration and, when it is left
 *    empty, its folder.  Links are removed as links, so nothing a link
 *    names outside the machine goes with it, and a disk named outside the
 *    machine's folder (another machine may use it) is left alone.
 */

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "diskLib.h"
#include "file.h"
#include "log.h"
#include "str.h"
#include "vmhs.h"
#include "vmhsDeleteVM.h"
#include "vmhsDiskEnum.h"
#include "vmhsHostCmds.h"
#include "vmhsSnapshot.h"

/* Configuration versions from this one on keep snapshots the snapshot
 * library deletes. */
#define VMHS_SNAPSHOT_CFG_VERSION 8

namespace {

struct DeleteCtx {
   Dictionary *dict;
   std::string dir;   // the configuration's folder, without a trailing "/"
   VmdbResult res;
};

/* `name` with what follows its last "." replaced by `ext` (or `ext`
 * appended), as the machine's companion files are named. */
std::string
ReplaceExt(const std::string &name, const char *ext)
{
   size_t slash = name.rfind('/');
   size_t dot = name.rfind('.');
   std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                      ? name.substr(0, dot) : name;
   return stem + "." + ext;
}

/* True for a path strictly below `dir`, judged on the path as written
 * with ".." components refused. */
bool
InsideDir(const std::string &dir, const std::string &path)
{
   if (path.compare(0, dir.size() + 1, dir + "/") != 0) {
      return false;
   }
   return path.find("/../") == std::string::npos &&
          path.compare(path.size() >= 3 ? path.size() - 3 : 0, 3, "/..") != 0;
}

/* Removes a regular file or a link, never what a link names. */
void
DeleteFile(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      return;
   }
   Log("VMHS: Deleting file: %s\n", path.c_str());
   if (DiskLib_UnlinkFileOrLink(path.c_str()) != 0) {
      Log("VMHS: Couldnt delete file: %s\n", path.c_str());
   }
}

bool
DeleteDiskStep(const char *position, void *data)
{
   DeleteCtx *d = (DeleteCtx *)data;
   if (!VMHSIsDiskDevice(d->dict, position)) {
      return true;
   }
   char *name = Dict_GetString(d->dict, NULL, "%s.fileName", position);
   if (name == NULL || *name == '\0' || strlen(name) > 4095) {
      free(name);
      return true;
   }
   std::string file = name[0] == '/' || strchr(name, ':') != NULL ? std::string(name)
                                                                   : d->dir + "/" + name;
   free(name);
   if (!InsideDir(d->dir, file)) {
      /* Another machine may use it. */
      Log("VMHS: Keeping disk outside the machine's folder: %s\n", file.c_str());
      return true;
   }
   DeleteFile(ReplaceExt(file, "rkss"));
   Log("Deleting disk file: %s\n", file.c_str());
   DiskLibError err = DiskLib_Unlink(file.c_str(), NULL);
   if (DISKLIB_FAILED(err) && DISKLIB_ERROR_KIND(err) != DISKLIBERR_FILENOTFOUND &&
       err != DiskLib_ErrnoToError(ENOENT)) {
      Warning("VMHS_DeleteDisk: Failed to remove disk: '%s'. Reason: %s.\n", file.c_str(),
              DiskLib_Err2String(err));
      d->res = VMDB_E_FAIL;
      return false;
   }
   return true;
}

/* The files a legacy machine keeps beside its configuration. */
std::vector<std::string>
CompanionFiles(Dictionary *dict, const std::string &cfgPath, const std::string &dir)
{
   std::vector<std::string> files = {cfgPath + ".bak", cfgPath + ".sav",
                                     ReplaceExt(cfgPath, "rkem")};
   char *log = Dict_GetString(dict, "tamric.log", "logFileName");
   if (log != NULL && strchr(log, '/') == NULL) {
      std::string logName = log;
      files.push_back(dir + "/" + logName);
      size_t dot = logName.rfind('.');
      for (int n = 0; n < 1000; n++) {
         std::string copy = dot != std::string::npos
                            ? logName.substr(0, dot) + "-" + std::to_string(n) + logName.substr(dot)
                            : logName + "-" + std::to_string(n);
         files.push_back(dir + "/" + copy);
      }
   }
   free(log);
   for (const char *key : {"nvram", "migrateHostlog"}) {
      char *name = Dict_GetString(dict, NULL, "%s", key);
      if (name != NULL && *name != '\0' && strchr(name, '/') == NULL) {
         files.push_back(dir + "/" + name);
         if (strcmp(key, "nvram") == 0) {
            files.push_back(dir + "/" + name + ".sav");
         }
      }
      free(name);
   }
   for (const char *ext : {"png", "rksn", "rkss"}) {
      files.push_back(ReplaceExt(cfgPath, ext));
   }
   files.push_back(ReplaceExt(cfgPath, "png") + ".sav");
   for (const char *gmon : {"gmon.kstats", "gmon.perf", "gmon.monitor", "gmon.perf_kstats"}) {
      files.push_back(dir + "/" + gmon);
   }
   DIR *dp = opendir(dir.c_str());
   for (struct dirent *e = dp != NULL ? readdir(dp) : NULL; e != NULL; e = readdir(dp)) {
      for (const char *pattern : {"core", "tamric-core", "tamric-core.gz", "core.*",
                                  "tamric-core?", "tamric-core?.gz"}) {
         if (fnmatch(pattern, e->d_name, 0) == 0) {
            files.push_back(dir + "/" + e->d_name);
            break;
         }
      }
   }
   if (dp != NULL) {
      closedir(dp);
   }
   return files;
}

}  // namespace

VmdbResult
VMHSDeleteLegacyVM(const char *cfgPath, char **errText)
{
   *errText = NULL;
   std::string cfg = cfgPath;
   size_t slash = cfg.rfind('/');
   if (slash == std::string::npos || slash == 0) {
      return VMDB_E_INVALID_ARG;
   }
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_Load(dict, cfgPath, 0)) {
      Dictionary_Free(dict);
      *errText = Str_Asprintf(NULL, "DeleteVM couldn't open `%s'.", cfgPath);
      return VMDB_E_MESSAGE;
   }
   char *version = Dict_GetString(dict, "1", "config.version");
   int cfgVersion = version != NULL ? atoi(version) : 1;
   free(version);
   if (cfgVersion >= VMHS_SNAPSHOT_CFG_VERSION) {
      /* The snapshot library knows a current machine's snapshot files. */
      Dictionary_Free(dict);
      char *parentPath = NULL;
      SnapshotError err = Snapshot_DeleteVM(cfgPath, &parentPath);
      free(parentPath);
      return VMHSSnapshotErrorMsg(err, MSG_MAGIC "msg.deleteVM.failed)Cannot delete virtual "
                                  "machine: ", errText);
   }
   DeleteCtx d = {dict, cfg.substr(0, slash), VMDB_S_OK};
   VMHSForEachDiskDevice(dict, DeleteDiskStep, &d);
   if (d.res < 0) {
      Dictionary_Free(dict);
      return d.res;
   }
   for (const std::string &f : CompanionFiles(dict, cfg, d.dir)) {
      DeleteFile(f);
   }
   Dictionary_Free(dict);
   Log("VMHS: Deleting file: %s\n", cfgPath);
   if (DiskLib_UnlinkFileOrLink(cfgPath) != 0 && errno != ENOENT) {
      *errText = Str_Asprintf(NULL, "Could not delete file '%s'", cfgPath);
      return VMDB_E_FAIL;
   }
   if (rmdir(d.dir.c_str()) == 0) {
      Log("Deleted directory: '%s'\n", d.dir.c_str());
   } else {
      Warning("Failed to delete Virtual Machine directory '%s'\n", d.dir.c_str());
   }
   return VMDB_S_OK;
}

VmdbResult
VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *cmdPath, void *state)
{
   (void)state;
   char *cfgPath = VMHSCmdArg(ctx, "in/cfgPath");
   char *text = NULL;
   VmdbResult res = cfgPath != NULL ? VMHSDeleteLegacyVM(cfgPath, &text) : VMDB_E_INVALID_ARG;
   res = VMHSCmdFinish(ctx, cmdPath, res, text);
   free(text);
   free(cfgPath);
   return res;
}
