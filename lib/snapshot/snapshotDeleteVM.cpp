/*
 * snapshotDeleteVM.cpp --
 *
 *    Removing a whole machine: its snapshots' state files, its disks, its
 *    logs, profiles and scripts, and its own files.  Only what lies in the
 *    machine's folder is removed; a file named there that is a symbolic
 *    link goes as the link, never what it points at.  A linked clone's
 *    parent forgets it.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "dictionary.h"
#include "diskLib.h"
#include "file.h"
#include "fileLock.h"
#include "runtimeHooks.h"
#include "snapshotDiskTree.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

namespace {

bool
InDirectory(const char *path, const char *directory)
{
   char *dir = NULL;
   File_GetPathName(path, &dir, NULL);
   bool inside = dir != NULL && strcmp(dir, directory) == 0;
   free(dir);
   return inside;
}

/* `path` lies in `directory` or below it, no ".." stepping out. */
bool
UnderDirectory(const char *path, const char *directory)
{
   size_t len = strlen(directory);
   if (strncmp(path, directory, len) != 0 || path[len] != '/') {
      return false;
   }
   std::string rest = std::string("/") + (path + len + 1) + "/";
   return rest.find("/../") == std::string::npos;
}

/* The disk trees' files, root excluded. */
std::vector<std::string>
TreeFiles(SnapshotDiskTreeNode *tree)
{
   std::vector<std::string> files;
   SnapshotVisitNodes(tree, [&](SnapshotDiskTreeNode *n) {
      if (n->fileName != NULL) {
         files.push_back(n->fileName);
      }
      return true;
   });
   return files;
}

}  // namespace

void
SnapshotDeleteScripts(SnapshotConfigInfo *info)
{
   char *scripts = Str_Asprintf(NULL, "%s/%s", info->directory, "scripts");
   char **names = NULL;
   int n = File_ListDirectory(scripts, &names);
   for (int i = 0; i < n; i++) {
      size_t len = strlen(names[i]);
      if ((len >= 4 && strcasecmp(names[i] + len - 4, ".xml") == 0) ||
          (len >= 5 && strcasecmp(names[i] + len - 5, ".rkac") == 0)) {
         char *path = Str_Asprintf(NULL, "%s/%s", scripts, names[i]);
         SnapshotDeleteVMFile(NULL, path);
         free(path);
      }
      free(names[i]);
   }
   free(names);
   if (n >= 0 && !File_DeleteEmptyDirectory(scripts)) {
      Warning("Couldn't remove directory `%s'.\n", scripts);
   }
   free(scripts);
}

namespace {

/*
 * Expanding with missing disks ignored ends a record at its first missing
 * disk, and the record's later disks keep their stored names; they are
 * the machine's disks all the same, so they are looked up too, or they
 * would stay behind (or a name would be opened against the process's own
 * directory).
 */
void
ExpandDisksAfterMissing(SnapshotConfigInfo *info)
{
   auto expand = [&](SnapshotConfigNode *node) {
      for (int32_t i = 0; i < node->numDisks; i++) {
         SnapshotConfigDisk *disk = &node->disks[i];
         char *found = NULL;
         if (disk->fileName != NULL && !File_IsFullPath(disk->fileName) &&
             SnapshotFindFile(info, disk->fileName, &found) && found != NULL) {
            free(disk->fileName);
            disk->fileName = found;
            found = NULL;
         }
         free(found);
      }
      return true;
   };
   expand(info->currentState);
   SnapshotVisitNodes(info->root, expand);
}

/* The machine's files of those kinds that lie in its folder. */
void
DeleteFiles(SnapshotConfigInfo *info, uint32_t kinds)
{
   SnapshotWalkVMFiles(info, kinds, [&](const SnapshotVMFile &f) {
      if (f.path != NULL) {
         SnapshotDeleteVMFile(info, f.path);
      }
      return true;
   });
}

}  // namespace

void
SnapshotDeleteVMFile(SnapshotConfigInfo *info, const char *name)
{
   char *path = info == NULL || name[0] == '/' ? UTIL_STRDUP(name)
                                               : Str_Asprintf(NULL, "%s/%s", info->directory, name);
   if (info != NULL && !UnderDirectory(path, info->directory)) {
      // A name reaching out of the machine's folder is another's file.
      Warning("Not deleting %s because it's outside %s.\n", path, info->directory);
   } else if (struct stat st; lstat(path, &st) == 0) {
      if (!SnapshotRemoveFile(path)) {
         Log("SNAPSHOT: Couldn't delete file `%s'.\n", path);
      } else {
         Log("SNAPSHOT: Deleting file: `%s'\n", path);
      }
   }
   free(path);
}

SnapshotError
SnapshotRemoveCloneReference(const char *parentPath, const char *clonePath)
{
   SnapshotConfigInfo *parent = NULL;
   SnapshotError err = SnapshotConfigInfoGet(parentPath, SNAPSHOT_CONFIG_ACCESS_READ, &parent);
   bool isTemplate = Snapshot_IsSuccess(err) && parent->templateVM;
   SnapshotConfigInfoFree(parent);
   parent = NULL;
   if (Snapshot_IsSuccess(err) && !isTemplate) {
      err = SnapshotConfigInfoGet(parentPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &parent);
   }
   if (!Snapshot_IsSuccess(err)) {
      Warning("Couldn't open the parent virtual machine when deleting %s.  Error ignored, but "
              "the linked clone will still be listed in the snapshot.\n",
              clonePath);
   } else if (!isTemplate) {
      bool found = false;
      SnapshotVisitNodes(parent->root, [&](SnapshotConfigNode *n) {
         found = SnapshotStringList_Remove(&n->clones, clonePath);
         return !found;
      });
      if (found) {
         parent->rksdChanged = true;
         SnapshotConfigInfoWrite(parent);
      } else {
         Warning("We couldn't find a refence to '%s' in the snapshots of '%s'.\n", clonePath,
                 parentPath);
      }
   }
   SnapshotConfigInfoFree(parent);
   return SnapshotMakeSuccess();
}

SnapshotError
Snapshot_DeleteVM(const char *cfgPath, char **parentPath)
{
   if (cfgPath == NULL || parentPath == NULL || *parentPath != NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   char *full = File_FullPath(cfgPath);
   if (full == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_NOTPATH);
   }
   int locked = FileLock_Lock(full, false);
   if (locked != 1) {
      free(full);
      return SnapshotErr(locked == 0 ? SNAPSHOT_ERR_LOCKED : SNAPSHOT_ERR_NOPERM);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotDiskTreeNode *tree = NULL;
   SnapshotError err = SnapshotConfigInfoRead(full, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigExpandVMState(info);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoExpandDisks(info, true, NULL);
   }
   if (Snapshot_IsSuccess(err)) {
      ExpandDisksAfterMissing(info);
   }
   if (Snapshot_IsSuccess(err) && info->templateVM) {
      err = SnapshotErr(SNAPSHOT_ERR_TEMPLATE);
   }
   if (Snapshot_IsSuccess(err)) {
      SnapshotDiskTreeOptions options = {false, true, true, true, NULL};
      err = SnapshotDiskTreeBuild(info, &options, &tree);
   }
   std::vector<std::string> disks = TreeFiles(tree);
   for (size_t i = 0; Snapshot_IsSuccess(err) && i < disks.size(); i++) {
      if (FileLock_Lock(disks[i].c_str(), false) != 1) {
         Warning("Disk `%s' is locked, aborting deletion.\n", disks[i].c_str());
         err = SnapshotErr(SNAPSHOT_ERR_DISKLOCKED);
      } else {
         FileLock_Unlock(disks[i].c_str(), false);
      }
   }
   if (Snapshot_IsSuccess(err) && info->cloneOf != NULL) {
      SnapshotRemoveCloneReference(info->cloneOf->string, info->path);
      *parentPath = UTIL_STRDUP(info->cloneOf->string);
   }
   if (!Snapshot_IsSuccess(err)) {
      if (info != NULL) {   // a configuration that could not be read has no tree
         SnapshotDiskTreeRelease(info, tree);
      }
      SnapshotConfigInfoFree(info);
      FileLock_Unlock(full, false);
      free(full);
      if (err.type == SNAPSHOT_ERR_NOTFOUND) {
         err = SnapshotErr(SNAPSHOT_ERR_INCONSISTENT);
      }
      Log("SNAPSHOT:DeleteVM failed %d\n", (int)err.type);
      return err;
   }

   DeleteFiles(info, SNAPSHOT_VMFILE_STATE | SNAPSHOT_VMFILE_MEMORY);
   for (const std::string &disk : disks) {
      if (!InDirectory(disk.c_str(), info->directory)) {
         Warning("Not deleting disk %s because it's outside %s.\n", disk.c_str(), info->directory);
      } else if (FileLock_Lock(disk.c_str(), false) == 1) {
         if (DISKLIB_FAILED(DiskLib_Unlink(disk.c_str(), NULL))) {
            Warning("Couldn't delete disk `%s'.\n", disk.c_str());
         }
         FileLock_Unlock(disk.c_str(), false);
      } else {
         Warning("Disk `%s' is locked, aborting deletion.\n", disk.c_str());
      }
   }
   DeleteFiles(info, SNAPSHOT_VMFILE_PROFILE | SNAPSHOT_VMFILE_LOG |
                        SNAPSHOT_VMFILE_DEFAULT_KEPT_LOG | SNAPSHOT_VMFILE_EXTRA);
   SnapshotDeleteScripts(info);
   DeleteFiles(info, SNAPSHOT_VMFILE_NVRAM);

   // The snapshot dictionary and the configuration go once the lock is let go.
   std::string directory = info->directory;
   std::vector<std::string> last;
   SnapshotWalkVMFiles(info, SNAPSHOT_VMFILE_DICTIONARY | SNAPSHOT_VMFILE_CONFIG,
                       [&](const SnapshotVMFile &f) {
                          last.push_back(f.path);
                          return true;
                       });
   SnapshotDiskTreeRelease(info, tree);
   SnapshotConfigInfoFree(info);
   FileLock_Unlock(full, false);
   free(full);
   for (const std::string &file : last) {
      SnapshotRemoveFile(file.c_str());
   }
   if (!File_DeleteEmptyDirectory(directory.c_str())) {
      Warning("Couldn't remove directory `%s'.\n", directory.c_str());
   }
   return SnapshotMakeSuccess();
}
