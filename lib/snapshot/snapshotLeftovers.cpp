/*
 * snapshotLeftovers.cpp --
 *
 *    What an interrupted take or revert leaves behind.  A take names its
 *    files before the configuration does: the state file (and a suspended
 *    machine's memory file) of a snapshot whose id follows the stored last
 *    id, and a child on each of the machine's disks.  A process that
 *    dies before the configuration is written leaves them named by no
 *    record; so does a revert that dies between making the new children
 *    and writing the configuration, with its temporary files.  They are
 *    recognised by those names and links alone, under the exclusive lock
 *    of the snapshot dictionary, so no take or revert is still making
 *    them.  Anything a record or another machine's file in the folder
 *    names stays, and so does every disk that is not a child of one of the
 *    machine's own disks, or that no sign of an interrupted take or revert
 *    (its state file, its temporaries) goes with.
 */

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include "diskLib.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotDiskTree.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

/* The largest configuration or snapshot dictionary read for a name. */
const off_t kMaxMachineFileSize = 16 << 20;

/* The revert's temporary files beside the configuration. */
const char *const kRevertTemporaries[] = {".tmpRevert", ".tmpRevert.nvram", ".tmpRevert.rksd"};

std::string
BareName(const char *path)
{
   char *base = NULL;
   File_GetPathName(path, NULL, &base);
   std::string name = base != NULL ? base : "";
   free(base);
   return name;
}

/* At least one digit from `*p` on, skipped; its value (capped) in *value. */
bool
SkipNumber(const char **p, int64_t *value)
{
   const char *start = *p;
   int64_t v = 0;
   while (isdigit((unsigned char)**p)) {
      if (v < INT32_MAX) {
         v = v * 10 + (**p - '0');
      }
      (*p)++;
   }
   *value = v;
   return *p != start;
}

/* "<base>-Snapshot<id>[-<n>].rksn" or ".rkem" with the id the next take
 * gets: only a take that never finished names a file so (a finished one
 * stores its id as the last). */
bool
IsUnfinishedStateName(const SnapshotConfigInfo *info, const std::string &name)
{
   const std::string prefix = std::string(info->baseName) + "-Snapshot";
   if (name.compare(0, prefix.size(), prefix) != 0) {
      return false;
   }
   const char *p = name.c_str() + prefix.size();
   int64_t uid = 0, n = 0;
   if (!SkipNumber(&p, &uid) || uid != (int64_t)info->lastUID + 1) {
      return false;
   }
   if (*p == '-') {
      p++;
      if (!SkipNumber(&p, &n)) {
         return false;
      }
   }
   return strcmp(p, ".rksn") == 0 || strcmp(p, ".rkem") == 0;
}

/* "<anything>-<six digits>.rkdk", as children are named. */
bool
IsChildDiskName(const std::string &name)
{
   const size_t tail = strlen("-000000.rkdk");
   if (name.size() <= tail || name.compare(name.size() - 5, 5, ".rkdk") != 0 ||
       name[name.size() - tail] != '-') {
      return false;
   }
   for (size_t i = name.size() - tail + 1; i < name.size() - 5; i++) {
      if (!isdigit((unsigned char)name[i])) {
         return false;
      }
   }
   return true;
}

/* Every name a record gives: state files, their memory files, disks. */
std::set<std::string>
NamedFiles(SnapshotConfigInfo *info)
{
   std::set<std::string> named;
   auto add = [&](const char *path) {
      if (path != NULL) {
         named.insert(BareName(path));
      }
   };
   auto addRecord = [&](const SnapshotConfigNode *node) {
      for (int32_t i = 0; i < node->numDisks; i++) {
         add(node->disks[i].fileName);
      }
      return true;
   };
   SnapshotVisitNodes(info->root, [&](SnapshotConfigNode *node) {
      if (node->filename != NULL) {
         add(node->filename);
         char *memory = SnapshotMemoryFileName(node->filename);
         add(memory);
         free(memory);
      }
      return addRecord(node);
   });
   addRecord(info->currentState);
   if (info->vmState != NULL) {
      add(info->vmState);
      char *memory = SnapshotMemoryFileName(info->vmState);
      add(memory);
      free(memory);
   }
   return named;
}

/* Whether another machine's configuration or snapshot dictionary in the
 * folder mentions `name`: machines that share a folder may share a base
 * disk, and a child one of them made is the other's. */
bool
MentionedByAnotherMachine(const SnapshotConfigInfo *info, const std::string &dir,
                          const std::vector<std::string> &names, const std::string &name)
{
   const std::string ownCfg = BareName(info->path), ownDict = BareName(info->rksdPath);
   for (const std::string &other : names) {
      bool machineFile = other.size() > 4 && (other.compare(other.size() - 4, 4, ".ruk") == 0 ||
                                              other.compare(other.size() - 4, 4, ".cfg") == 0 ||
                                              other.compare(other.size() - 5, 5, ".rksd") == 0);
      if (!machineFile || other == ownCfg || other == ownDict) {
         continue;
      }
      void *text = NULL;
      uint64_t size = 0;
      const std::string path = dir + "/" + other;
      struct stat st;
      bool mentioned = true;   // unreadable or out of bounds: it may well name it
      if (stat(path.c_str(), &st) == 0 && st.st_size <= kMaxMachineFileSize &&
          Snapshot_IsSuccess(SnapshotReadWholeFile(path.c_str(), &text, &size))) {
         mentioned = memmem(text, (size_t)size, name.data(), name.size()) != NULL;
      }
      free(text);
      if (mentioned) {
         Log("SNAPSHOT: %s keeps %s, which it may name\n", path.c_str(), name.c_str());
         return true;
      }
   }
   return false;
}

/* Whether the disk at `path` is a child of a disk in `tree`. */
bool
IsChildOfTree(SnapshotDiskTreeNode *tree, const std::string &dir, const std::string &path)
{
   DiskLibHandle handle = NULL;
   if (DISKLIB_FAILED(DiskLib_Open(path.c_str(),
                                   DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY |
                                      DISKLIB_OPEN_BUFFERED,
                                   NULL, &handle))) {
      return false;
   }
   DiskLibInfo *diskInfo = NULL;
   bool child = false;
   if (DISKLIB_SUCCEEDED(DiskLib_GetInfo(handle, &diskInfo))) {
      const char *parent = diskInfo->parentFileName;
      if (parent != NULL && parent[0] != '\0') {
         std::string parentPath = File_IsFullPath(parent) ? parent : dir + "/" + parent;
         child = SnapshotDiskTreeFind(tree, parentPath.c_str()) != NULL;
      }
      DiskLib_FreeInfo(diskInfo);
   }
   DiskLib_Close(handle);
   return child;
}

}  // namespace

void
SnapshotRemoveLeftovers(SnapshotConfigInfo *info)
{
   ASSERT(info != NULL && info->access == SNAPSHOT_CONFIG_ACCESS_WRITE);
   /* A revert writes these before it makes children. */
   bool interrupted = false;
   for (const char *suffix : kRevertTemporaries) {
      std::string temporary = std::string(info->directory) + "/" + info->baseName + suffix;
      if (File_Exists(temporary.c_str())) {
         Log("SNAPSHOT: Removing the leftover %s\n", temporary.c_str());
         SnapshotRemoveFile(temporary.c_str());
         interrupted = true;
      }
   }

   // New state files and children are made where the working directory says.
   char *probe = SnapshotMakeFilePath(info->workingDir, info->directory, "x");
   char *placeDir = NULL;
   File_GetPathName(probe, &placeDir, NULL);
   free(probe);
   const std::string dir = placeDir != NULL ? placeDir : info->directory;
   free(placeDir);

   char **names = NULL;
   int count = File_ListDirectory(dir.c_str(), &names);
   std::vector<std::string> listed;
   for (int i = 0; i < count; i++) {
      listed.push_back(names[i]);
      free(names[i]);
   }
   free(names);
   const std::set<std::string> named = NamedFiles(info);

   /* A take makes its state file before its children: without one (or a
    * revert's temporaries) no disk here is an interrupted operation's, and
    * an unnamed disk is left to whoever made it. */
   for (const std::string &name : listed) {
      if (named.count(name) != 0 || !IsUnfinishedStateName(info, name) ||
          MentionedByAnotherMachine(info, dir, listed, name)) {
         continue;
      }
      const std::string path = dir + "/" + name;
      Log("SNAPSHOT: Removing the leftover %s\n", path.c_str());
      SnapshotRemoveFile(path.c_str());
      interrupted = true;
   }
   if (!interrupted) {
      return;
   }

   SnapshotDiskTreeNode *tree = NULL;
   SnapshotDiskTreeOptions options = {};
   options.skipIndependent = true;
   options.skipSentinels = true;
   options.ignoreErrors = true;
   if (!Snapshot_IsSuccess(SnapshotDiskTreeBuild(info, &options, &tree))) {
      return;
   }
   for (const std::string &name : listed) {
      const std::string path = dir + "/" + name;
      if (named.count(name) != 0 || !IsChildDiskName(name) ||
          SnapshotDiskTreeFind(tree, path.c_str()) != NULL || !IsChildOfTree(tree, dir, path) ||
          MentionedByAnotherMachine(info, dir, listed, name)) {
         continue;
      }
      Log("SNAPSHOT: Removing the leftover %s\n", path.c_str());
      DiskLibError err = DiskLib_Unlink(path.c_str(), NULL);
      if (DISKLIB_FAILED(err)) {
         Log("SNAPSHOT: Cannot remove %s: %s\n", path.c_str(), DiskLib_Err2String(err));
      }
   }
   SnapshotDiskTreeRelease(info, tree);
}

SnapshotError
Snapshot_RemoveLeftovers(const char *cfgPath)
{
   if (cfgPath == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   if (Snapshot_IsSuccess(err)) {
      SnapshotRemoveLeftovers(info);
   } else {
      Log("SNAPSHOT:RemoveLeftovers failed %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}
