/*
 * vmhsDeleteVM.cpp --
 *
 *    Deleting a machine from the host.  A current machine goes through the
 *    snapshot library, which knows its snapshot files; the parent of a
 *    linked clone then shows its tree without the clone.  A legacy
 *    machine is read into a private database and deleted file by file:
 *    its disks with their redo logs, the files kept beside its
 *    configuration, the configuration and, when it is left empty, its
 *    folder.
 *
 *    Links are removed as links, so nothing a link names goes with it.
 *    Only files inside the machine's folder (and redo logs and state files
 *    in its undo point's folder) are deleted: a disk named outside it may
 *    belong to another machine, and a configuration may name any file.
 *    A redo log is the disk's only when it was made on top of the disk
 *    (the undo point checks the content identifiers).
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dictionary.h"
#include "diskLib.h"
#include "file.h"
#include "log.h"
#include "msg.h"
#include "str.h"
#include "undopoint.h"
#include "util.h"
#include "vmhs.h"
#include "vmhsDeleteVM.h"
#include "vmhsFileList.h"
#include "vmhsHostCmds.h"
#include "vmhsInt.h"
#include "vmhsSnapshot.h"

/* Configuration versions from this one on keep snapshots the snapshot
 * library deletes. */
#define VMHS_SNAPSHOT_CFG_VERSION 8

namespace {

/* True for a path strictly below `dir`, judged on the path as written
 * with ".." components refused. */
bool
InsideDir(const std::string &dir, const std::string &path)
{
   if (dir.empty() || path.compare(0, dir.size() + 1, dir + "/") != 0) {
      return false;
   }
   return path.find("/../") == std::string::npos &&
          path.compare(path.size() >= 3 ? path.size() - 3 : 0, 3, "/..") != 0;
}

/* Where a legacy machine's files may be deleted: its folder and the
 * folder of its undo point (redo logs, state files). */
struct Owned {
   std::string dir;
   std::string undoDir;   // empty when it is the folder itself or unknown

   bool Holds(const std::string &path) const
   {
      return InsideDir(dir, path) || InsideDir(undoDir, path);
   }
};

/* The undo point's folder, absolute; "" when it is the configuration's. */
std::string
UndoDir(UndopointInfo *info, const std::string &dir)
{
   if (info == NULL || info->redoLogDir == NULL || info->redoLogDir[0] == '\0' ||
       strcmp(info->redoLogDir, ".") == 0) {
      return "";
   }
   std::string w = info->redoLogDir[0] == '/' ? info->redoLogDir
                                              : dir + "/" + info->redoLogDir;
   while (w.size() > 1 && w.back() == '/') {
      w.pop_back();
   }
   return w == dir ? "" : w;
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

/* A disk with all its files; one already gone counts as deleted. */
VmdbResult
DeleteDisk(const std::string &file)
{
   Log("Deleting disk file: %s\n", file.c_str());
   DiskLibError err = DiskLib_Unlink(file.c_str(), NULL);
   if (DISKLIB_FAILED(err) && DISKLIB_ERROR_KIND(err) != DISKLIBERR_FILENOTFOUND &&
       err != DiskLib_ErrnoToError(ENOENT)) {
      Warning("VMHS_DeleteDisk: Failed to remove disk: '%s'. Reason: %s.\n", file.c_str(),
              DiskLib_Err2String(err));
      return VMDB_E_FAIL;
   }
   return VMDB_S_OK;
}

/* The machine's configuration path and folder; -6 when it has none. */
VmdbResult
CfgOf(VmdbCtx *ctx, const char *vmRoot, std::string *cfg, std::string *dir)
{
   char path[VMDB_PATH_SIZE];
   char *cfgPath = NULL;
   if (Str_Snprintf(path, sizeof path, "%scfgPath", vmRoot) < 0 ||
       Vmdb_AllocGet(ctx, NULL, path, &cfgPath) < 0 || cfgPath == NULL ||
       strlen(cfgPath) > 4095) {
      free(cfgPath);
      return VMDB_E_INVALID_ARG;
   }
   *cfg = cfgPath;
   free(cfgPath);
   size_t slash = cfg->rfind('/');
   if (slash == std::string::npos || slash == 0) {
      return VMDB_E_INVALID_ARG;
   }
   *dir = cfg->substr(0, slash);
   return VMDB_S_OK;
}

/* The IDE and SCSI disks of the machine: (unit key, file as written). */
std::vector<std::pair<std::string, std::string>>
Disks(VmdbCtx *ctx, const char *vmRoot)
{
   std::vector<std::pair<std::string, std::string>> disks;
   char array[VMDB_PATH_SIZE];
   if (Str_Snprintf(array, sizeof array, "%sruk/cfgState/val/dev/#", vmRoot) < 0) {
      return disks;
   }
   char elem[VMDB_PATH_SIZE];
   char prev[VMDB_PATH_SIZE];
   const char *after = NULL;
   for (int n = 0; n < 1024 && VMHSSnapshotNextElem(ctx, array, after, elem) == VMDB_S_OK;
        n++) {
      Str_Strcpy(prev, elem, sizeof prev);
      after = prev;
      std::string e = elem;
      char *cls = NULL;
      char *subclass = NULL;
      char *file = NULL;
      char *key = NULL;
      Vmdb_AllocGet(ctx, NULL, (e + "class").c_str(), &cls);
      if (cls != NULL && (strcmp(cls, "ideDev") == 0 || strcmp(cls, "scsiDev") == 0)) {
         const std::string sub = e + "class/" + cls + "/subclass";
         Vmdb_AllocGet(ctx, NULL, sub.c_str(), &subclass);
         if (subclass != NULL && strcmp(subclass, "disk") == 0) {
            Vmdb_AllocGet(ctx, NULL, (sub + "/disk/file").c_str(), &file);
            Vmdb_AllocGet(ctx, NULL, (e + "key").c_str(), &key);
         }
      }
      if (file != NULL && file[0] != '\0' && strlen(file) <= 4095) {
         disks.push_back({key != NULL ? key : "", file});
      }
      free(cls);
      free(subclass);
      free(file);
      free(key);
   }
   return disks;
}

/* Whether a loaded file describes a machine: it names its configuration
 * or hardware version, or declares a device ("<device>.present").  A
 * machine of version 1 may lack the versions but never all of these. */
void
NoteMachineKey(const char *name, const char *, int, void *data)
{
   static const char kPresent[] = ".present";
   size_t n = strlen(name);
   if (strcasecmp(name, "config.version") == 0 || strcasecmp(name, "virtualHW.version") == 0 ||
       (n > strlen(kPresent) && strcasecmp(name + n - strlen(kPresent), kPresent) == 0)) {
      *(bool *)data = true;
   }
}

bool
LooksLikeMachine(Dictionary *dict)
{
   bool machine = false;
   Dictionary_Iterate(dict, NoteMachineKey, &machine, false);
   return machine;
}

}  // namespace

VmdbResult
VMHSDeleteVMDisks(VmdbCtx *ctx, const char *vmRoot)
{
   std::string cfg, dir;
   VmdbResult res = CfgOf(ctx, vmRoot, &cfg, &dir);
   if (res < 0) {
      return res;
   }
   UndopointInfo *info = Undopoint_InitInfo(cfg.c_str(), NULL);
   if (info == NULL) {
      Log("Unable to initialize undopoint info for %s\n", cfg.c_str());
   }
   const Owned owned = {dir, UndoDir(info, dir)};
   for (const auto &disk : Disks(ctx, vmRoot)) {
      char *file = VMHSFileFromCfg(dir.c_str(), disk.second.c_str());
      std::string path = file != NULL ? file : "";
      free(file);
      if (!InsideDir(dir, path)) {
         /* Another machine may use it. */
         Log("VMHS: Keeping disk outside the machine's folder: %s\n", path.c_str());
         continue;
      }
      char *redo = NULL;
      if (info != NULL && !disk.first.empty()) {
         Undopoint_GetDiskInfo(info, disk.first.c_str(), NULL, &redo, NULL, NULL);
      }
      if (redo != NULL && File_Exists(redo) && owned.Holds(redo)) {
         res = DeleteDisk(redo);
      }
      free(redo);
      if (res < 0) {
         break;
      }
      char *state = VMHSFileReplaceExt(path.c_str(), "rkss");
      if (state != NULL) {
         DeleteFile(state);
      }
      free(state);
      res = DeleteDisk(path);
      if (res < 0) {
         break;
      }
   }
   Undopoint_FreeInfo(info);
   return res;
}

VmdbResult
VMHSDeleteVMFiles(VmdbCtx *ctx, const char *vmRoot, bool deleteDisks, char **errText)
{
   if (errText != NULL) {
      *errText = NULL;
   }
   std::string cfg, dir;
   VmdbResult res = CfgOf(ctx, vmRoot, &cfg, &dir);
   if (res >= 0 && deleteDisks) {
      res = VMHSDeleteVMDisks(ctx, vmRoot);
   }
   if (res < 0) {
      return res;
   }
   /* State files and screen images lie in the undo point's folder. */
   UndopointInfo *info = Undopoint_InitInfo(cfg.c_str(), NULL);
   const Owned owned = {dir, UndoDir(info, dir)};
   Undopoint_FreeInfo(info);
   std::string base = cfg;
   if (!owned.undoDir.empty()) {
      base = owned.undoDir + cfg.substr(dir.size());
   }
   VMHSFileList *list = VMHSFileList_Create();
   VMHSFileListAddCompanions(ctx, vmRoot, cfg.c_str(), base.c_str(), true, list);
   for (uint32_t i = 0; i < list->count; i++) {
      const VMHSFileListEntry *e = &list->entries[i];
      if ((e->flags & VMHS_FILE_BACKING) == 0 && owned.Holds(e->path)) {
         DeleteFile(e->path);
      }
   }
   VMHSFileList_Destroy(list);

   Log("VMHS: Deleting file: %s\n", cfg.c_str());
   if (DiskLib_UnlinkFileOrLink(cfg.c_str()) != 0 && errno != ENOENT) {
      if (errText != NULL) {
         *errText = Str_Asprintf(NULL, "Could not delete file '%s'", cfg.c_str());
      }
      return VMDB_E_FAIL;
   }
   if (rmdir(dir.c_str()) == 0) {
      Log("Deleted directory: '%s'\n", dir.c_str());
   } else {
      Warning("Failed to delete Virtual Machine directory '%s'\n", dir.c_str());
   }
   return VMDB_S_OK;
}

VmdbResult
VMHSDeleteVM(VMHSState *state, VmdbCtx *ctx, const char *cfgPath, char **errText)
{
   *errText = NULL;
   const char *slash = strrchr(cfgPath, '/');
   if (slash == NULL || slash == cfgPath) {
      return VMDB_E_INVALID_ARG;
   }
   /* A machine this host manages is one, whatever its file says; while
    * its process runs, its files are in use. */
   char vmRoot[VMDB_PATH_SIZE];
   VMHSVM *vm = VMHS_GetVMKey(state, cfgPath, vmRoot) == VMDB_S_OK ? VMHSFindVM(state, vmRoot)
                                                                    : NULL;
   const bool managed = vm != NULL;
   if (managed && ctx != NULL && VMHSGetExecState(ctx, vmRoot) == 1) {
      *errText = Msg_GetString(MSG_MAGIC "msg.deleteVM.poweredOn)Cannot delete virtual "
                               "machine: it is powered on. Power it off first.");
      return VMDB_E_BAD_STATE;
   }
   if (managed && vm->cfgLockHeld) {
      /* A host daemon keeps its machines' files locked while they are
       * registered: the snapshot library would only find the lock. */
      *errText = Msg_GetString(MSG_MAGIC "msg.deleteVM.registered)Cannot delete virtual "
                               "machine: it is registered on this host. Remove it from the "
                               "host first.");
      return VMDB_E_BAD_STATE;
   }
   Dictionary *dict = Dictionary_Create();
   if (!Dictionary_Load(dict, cfgPath, 0)) {
      Dictionary_Free(dict);
      *errText = Str_Asprintf(NULL, "DeleteVM couldn't open `%s'.", cfgPath);
      return VMDB_E_MESSAGE;
   }
   /* Deleting goes by the name the requester gives: any other file that
    * reads as settings (the host's own lists and defaults) stays. */
   if (!managed && !LooksLikeMachine(dict)) {
      Dictionary_Free(dict);
      *errText = Str_Asprintf(NULL, "DeleteVM: `%s' is not a virtual machine configuration.",
                              cfgPath);
      return VMDB_E_MESSAGE;
   }
   char *version = Dict_GetString(dict, "1", "config.version");
   int cfgVersion = version != NULL ? atoi(version) : 1;
   free(version);
   Dictionary_Free(dict);
   if (cfgVersion >= VMHS_SNAPSHOT_CFG_VERSION) {
      /* The snapshot library knows a current machine's snapshot files. */
      char *parentPath = NULL;
      SnapshotError err = Snapshot_DeleteVM(cfgPath, &parentPath);
      VmdbResult res = VMHSSnapshotErrorMsg(err, MSG_MAGIC "msg.deleteVM.failed)Cannot delete "
                                            "virtual machine: ", errText);
      char parentRoot[VMDB_PATH_SIZE];
      if (parentPath != NULL && ctx != NULL &&
          VMHS_GetVMKey(state, parentPath, parentRoot) == VMDB_S_OK) {
         /* The parent's tree no longer shows the clone. */
         char node[VMDB_PATH_SIZE];
         if (Str_Snprintf(node, sizeof node, "%scfgPath", parentRoot) >= 0 &&
             Vmdb_IsSet(ctx, node) == VMDB_S_OK) {
            VMHSSnapshotPublishTree(ctx, parentRoot, NULL);
         }
      }
      free(parentPath);
      return res;
   }

   Log("VMHSCbUtilVMDeleteVM: Allocating VMDB\n");
   VMHSPrivateVM pvm;
   VmdbResult res = VMHSPrivateVMOpen(cfgPath, &pvm);
   if (res < 0) {
      *errText = Str_Asprintf(NULL, "DeleteVM couldn't open `%s'.", cfgPath);
      return VMDB_E_MESSAGE;
   }
   res = VMHSDeleteVMFiles(pvm.ctx, VMHS_PRIVATE_VM_ROOT, true, errText);
   VMHSPrivateVMClose(&pvm);
   return res;
}

VmdbResult
VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *cmdPath, void *state)
{
   char *cfgPath = VMHSCmdArg(ctx, "in/cfgPath");
   char *text = NULL;
   VmdbResult res = cfgPath != NULL ? VMHSDeleteVM((VMHSState *)state, ctx, cfgPath, &text)
                                    : VMDB_E_INVALID_ARG;
   res = VMHSCmdFinish(ctx, cmdPath, res, text);
   free(text);
   free(cfgPath);
   return res;
}
