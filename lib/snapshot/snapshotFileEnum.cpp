/*
 * snapshotFileEnum.cpp --
 *
 *    Lists of a machine's files for programs that copy or inspect it: a
 *    snapshot's files, the machine's own, its suspended state, its logs,
 *    and which records use which disks.  Every list is taken from the walk
 *    that deleting a machine removes (snapshotFileWalk.cpp).
 */
#include <stdlib.h>
#include <string.h>
#include <functional>
#include <string>

#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"
#include "util.h"

namespace {

class FileList {
public:
   void Add(const char *path)
   {
      SnapshotStringList_Add(&head, path);
      count++;
   }
   void AddIfExists(const char *path)
   {
      if (path != NULL && File_Exists(path)) {
         Add(path);
      }
   }
   /* Hands the list over on success, frees it otherwise. */
   SnapshotError Finish(SnapshotError err, SnapshotStringList **list, uint32_t *n)
   {
      if (!Snapshot_IsSuccess(err)) {
         SnapshotStringList_Free(head);
         head = NULL;
         count = 0;
      }
      *list = head;
      *n = count;
      head = NULL;
      return err;
   }

private:
   SnapshotStringList *head = NULL;
   uint32_t count = 0;
};

/*
 * Reads the machine, lets `work` look at it, frees it and logs a failure
 * under the operation's name.  The disks are expanded only for the lists
 * that need them, so a disk gone missing does not hide the machine's logs
 * or suspended state.
 */
SnapshotError
WithMachine(const char *cfgPath, SnapshotConfigAccess access, bool disks, const char *op,
            const std::function<SnapshotError(SnapshotConfigInfo *info)> &work)
{
   SnapshotConfigInfo *info = NULL;
   SnapshotError err = disks ? SnapshotConfigInfoGet(cfgPath, access, &info)
                             : SnapshotConfigInfoRead(cfgPath, access, &info);
   if (Snapshot_IsSuccess(err) && !disks) {
      err = SnapshotConfigExpandVMState(info);
   }
   if (Snapshot_IsSuccess(err)) {
      err = work(info);
   }
   SnapshotConfigInfoFree(info);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:%s failed %d\n", op, (int)err.type);
   }
   return err;
}

/* The existing files of those kinds that belong to the machine itself or
 * (state kinds) to its current state. */
SnapshotError
EnumExisting(const char *cfgPath, uint32_t kinds, const char *op, SnapshotStringList **list,
             uint32_t *count)
{
   if (cfgPath == NULL || list == NULL || count == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   FileList files;
   SnapshotError err = WithMachine(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, false, op,
                                   [&](SnapshotConfigInfo *info) {
      SnapshotWalkVMFiles(info, kinds, [&](const SnapshotVMFile &f) {
         if (f.record == NULL || f.record == info->currentState) {
            files.AddIfExists(f.path);
         }
         return true;
      });
      return SnapshotMakeSuccess();
   });
   return files.Finish(err, list, count);
}

bool
SameFile(const char *a, const char *b)
{
   return strcmp(a, b) == 0 || File_IsSameFile(a, b);
}

/* A stored snapshot of that id, or NULL. */
SnapshotConfigNode *
FindSnapshot(SnapshotConfigInfo *info, uint32_t uid)
{
   if (uid == 0 || uid > INT32_MAX) {
      return NULL;
   }
   SnapshotConfigNode *node = SnapshotConfigFindNode(info->root, (int32_t)uid);
   return node != NULL && node->filename != NULL ? node : NULL;
}

}  // namespace

SnapshotError
Snapshot_EnumFiles(const char *cfgPath, uint32_t uid, SnapshotStringList **list,
                   uint32_t *count)
{
   ASSERT(cfgPath != NULL && list != NULL && count != NULL);
   FileList files;
   SnapshotError err = WithMachine(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, true, "EnumFiles",
                                   [&](SnapshotConfigInfo *info) {
      SnapshotConfigNode *node = FindSnapshot(info, uid);
      if (node == NULL) {
         return SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
      }
      SnapshotError found = SnapshotMakeSuccess();
      SnapshotWalkVMFiles(info, SNAPSHOT_VMFILE_STATE | SNAPSHOT_VMFILE_MEMORY | SNAPSHOT_VMFILE_DISK,
                          [&](const SnapshotVMFile &f) {
         if (f.record != node) {
            return true;
         }
         if (f.kind == SNAPSHOT_VMFILE_STATE && f.path == NULL) {
            Log("SNAPSHOT:Unable to find file %s\n", node->filename);
            found = SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
            return false;
         }
         if (f.kind == SNAPSHOT_VMFILE_MEMORY) {
            files.AddIfExists(f.path);
         } else {
            files.Add(f.path);
         }
         return true;
      });
      return found;
   });
   return files.Finish(err, list, count);
}

SnapshotError
Snapshot_EnumConfigFiles(const char *cfgPath, SnapshotStringList **list, uint32_t *count)
{
   return EnumExisting(cfgPath, SNAPSHOT_VMFILE_NVRAM | SNAPSHOT_VMFILE_DICTIONARY,
                       "EnumConfigFiles", list, count);
}

/* A suspended state without a memory file beside it is whole (the memory
 * may be in the state file), so the state file is listed alone then. */
SnapshotError
Snapshot_EnumStateFiles(const char *cfgPath, SnapshotStringList **list, uint32_t *count)
{
   return EnumExisting(cfgPath, SNAPSHOT_VMFILE_STATE | SNAPSHOT_VMFILE_MEMORY, "EnumStateFiles",
                       list, count);
}

SnapshotError
Snapshot_EnumLogFiles(const char *cfgPath, SnapshotStringList **list, uint32_t *count)
{
   return EnumExisting(cfgPath, SNAPSHOT_VMFILE_LOG | SNAPSHOT_VMFILE_KEPT_LOG, "EnumLogFiles",
                       list, count);
}

SnapshotError
Snapshot_GetCurrentDisks(const char *cfgPath, char ***disks, uint32_t *count)
{
   if (cfgPath == NULL || disks == NULL || count == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   *disks = NULL;
   *count = 0;
   return WithMachine(cfgPath, SNAPSHOT_CONFIG_ACCESS_NONE, true, "GetCurrentDisks",
                      [&](SnapshotConfigInfo *info) {
      if (info->currentState->numDisks > 0) {
         *disks = static_cast<char **>(
            Util_SafeCalloc((size_t)info->currentState->numDisks, sizeof **disks));
      }
      SnapshotWalkVMFiles(info, SNAPSHOT_VMFILE_DISK, [&](const SnapshotVMFile &f) {
         if (f.record == info->currentState) {
            (*disks)[(*count)++] = UTIL_STRDUP(f.path);
         }
         return true;
      });
      return SnapshotMakeSuccess();
   });
}

SnapshotError
Snapshot_GetSnapshotDisks(const char *cfgPath, uint32_t uid, SnapshotStringList **nodes,
                          SnapshotStringList **files)
{
   if (cfgPath == NULL || nodes == NULL || files == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   *nodes = NULL;
   *files = NULL;
   return WithMachine(cfgPath, SNAPSHOT_CONFIG_ACCESS_NONE, true, "GetSnapshotDisks",
                      [&](SnapshotConfigInfo *info) {
      SnapshotConfigNode *node = FindSnapshot(info, uid);
      if (node == NULL) {
         return SnapshotErr(SNAPSHOT_ERR_INVAL);
      }
      SnapshotWalkVMFiles(info, SNAPSHOT_VMFILE_DISK, [&](const SnapshotVMFile &f) {
         if (f.record == node) {
            SnapshotStringList_Add(nodes, f.disk->node != NULL ? f.disk->node : "");
            SnapshotStringList_Add(files, f.path);
         }
         return true;
      });
      return SnapshotMakeSuccess();
   });
}

/*
 * Several records name one file when a disk is independent (it is never
 * branched, so every record names it) or the files were edited by hand;
 * the file is in use then, and used by the current state when the current
 * state is one of them.
 */
SnapshotError
Snapshot_GetDiskUsage(const char *cfgPath, const char *diskPath, bool *inUse,
                      bool *usedByCurrent, uint32_t *count)
{
   if (cfgPath == NULL || diskPath == NULL || inUse == NULL || usedByCurrent == NULL ||
       count == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   *inUse = false;
   *usedByCurrent = false;
   *count = 0;
   return WithMachine(cfgPath, SNAPSHOT_CONFIG_ACCESS_NONE, true, "GetDiskUsage",
                      [&](SnapshotConfigInfo *info) {
      std::string disk =
         diskPath[0] == '/' ? diskPath : std::string(info->directory) + "/" + diskPath;
      SnapshotWalkVMFiles(info, SNAPSHOT_VMFILE_DISK, [&](const SnapshotVMFile &f) {
         if (SameFile(f.path, disk.c_str())) {
            *inUse = true;
            *usedByCurrent = *usedByCurrent || f.record == info->currentState;
         }
         return true;
      });
      // The root and every snapshot, then the current state, less one.
      uint32_t visited = 1;
      SnapshotVisitNodes(info->root, [&](SnapshotConfigNode *) {
         visited++;
         return true;
      });
      *count = visited - 1;
      return SnapshotMakeSuccess();
   });
}
