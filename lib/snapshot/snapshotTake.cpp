/*
 * snapshotTake.cpp --
 *
 *    Taking a snapshot of a machine that is powered off or suspended: a
 *    new record, its state file and a child on every persistent disk, then
 *    the configuration.  Until the configuration is written nothing the
 *    machine uses has changed: the suspended state keeps its old name as
 *    well as the new one, and what was made is removed again when a later
 *    step fails.
 */

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

namespace {

// Builds a snapshot in memory and on disk and makes it count only when the configuration is
// written. SnapshotNewNode adds the node and records the disk names of that moment, SnapshotCreate
// makes its state file, SnapshotBranch puts children on the disks, and SnapshotWriteOrRestore
// writes the result. SnapshotCreated lists the state and memory files involved;
// SnapshotCreateCommit then drops the old names or SnapshotCreateUndo the new ones.
// SnapshotUnbranch relies on the names recorded before branching, so the node has to be made
// first.
const int kMaxStateNameTries = 10000;
// The largest number that fits the six digits CutChildNumber recognizes.
const int kMaxDiskNumber = 999999;
// Another process may take a free name between the search and the creation; this bounds how often
// a new name is tried.
const int kCreateChildTries = 5;

bool
Found(SnapshotConfigInfo *info, const char *name)
{
   return SnapshotFindFile(info, name, NULL);
}

/* The new file's full path in the working directory or the machine's;
 * NULL when it would be too long. */
char *
PlaceFile(SnapshotConfigInfo *info, const char *name)
{
   char *path = SnapshotMakeFilePath(info->workingDir, info->directory, name);
   // PATH_MAX counts the terminating zero, so the longest path accepted has PATH_MAX - 1
   // characters.
   if (path != NULL && strlen(path) >= PATH_MAX) {
      free(path);
      path = NULL;
   }
   return path;
}

/* `from` under a second name: a hard link, or a copy where the file
 * system has none or the names are on different ones. */
bool
LinkOrCopy(const char *from, const char *to)
{
   if (link(from, to) == 0) {
      return true;
   }
   // Only errors that mean "no hard link possible here" lead to a copy. Others, such as EEXIST,
   // fail at once, so a file already under the new name is not overwritten by the copy.
   if (errno != EXDEV && errno != EPERM && errno != ENOTSUP && errno != EMLINK) {
      Log("SNAPSHOT: Cannot link %s to %s: %s\n", from, to, strerror(errno));
      return false;
   }
   if (File_CopyFromNameToName(from, to, FILE_PROMPT_CANCEL)) {
      return true;
   }
   // A failed copy may leave part of the file behind.
   SnapshotRemoveFile(to);
   return false;
}

/* A trailing "-" and exactly six digits, as child disks are numbered. */
void
CutChildNumber(char *base)
{
   // "disk-000003" becomes "disk", while "disk-12" and "disk-1000000" stay as they are because the
   // part after the last dash is not six characters long.
   char *dash = strrchr(base, '-');
   if (dash == NULL || strlen(dash + 1) != 6) {
      return;
   }
   for (const char *p = dash + 1; *p != '\0'; p++) {
      if (!isdigit((unsigned char)*p)) {
         return;
      }
   }
   *dash = '\0';
}

/* The n of a trailing "-cl<n>", cut off; 0 when there is none. */
int
CutCloneNumber(char *base)
{
   // "vm-cl12" becomes "vm" and returns 12; "vm-cl" and "vm-clx" are left alone with 0. At most
   // nine digits are taken, so the largest value, 999999999, fits an int.
   char *dash = strrchr(base, '-');
   if (dash == NULL || strncmp(dash + 1, "cl", 2) != 0 || dash[3] == '\0' ||
       strlen(dash + 3) > 9) {
      return 0;
   }
   for (const char *p = dash + 3; *p != '\0'; p++) {
      if (!isdigit((unsigned char)*p)) {
         return 0;
      }
   }
   int n = atoi(dash + 3);
   *dash = '\0';
   return n;
}

// Both are process-wide and read without a lock, so they should be set before other threads use
// the library. NULL means no hook and the system clock.
SnapshotStepHook gStepHook = NULL;
uint64_t (*gClock)(void) = NULL;

}  // namespace

// Microseconds since the Unix epoch by the wall clock, which can be set back: later snapshots need
// not have larger times.
uint64_t
SnapshotNowUs(void)
{
   if (gClock != NULL) {
      return gClock();
   }
   struct timeval tv;
   gettimeofday(&tv, NULL);
   return (uint64_t)tv.tv_sec * 1000000 + (uint64_t)tv.tv_usec;
}

void
SnapshotSetClockForTest(uint64_t (*now)(void))
{
   gClock = now;
}

void
SnapshotSetStepHook(SnapshotStepHook hook)
{
   gStepHook = hook;
}

// Called right after a step has taken effect, with a name such as "create.state" or
// "take.written", so the hook sees the files as they are at that point.
void
SnapshotStep(const char *step)
{
   if (gStepHook != NULL) {
      gStepHook(step);
   }
}

// A failed lock arrives as a file I/O error whose detail sits in bits 12 to 15 of the code: 0x5000
// would give detail 5. It gets an error type of its own, so that callers can tell a disk in use
// from other disk errors.
SnapshotError
SnapshotDiskError(DiskLibError code)
{
   if (DISKLIB_ERROR_KIND(code) == DISKLIBERR_FILEIO &&
       ((code >> 12) & 0xF) == (uint32_t)FILEIO_LOCK_FAILED) {
      return SnapshotErr(SNAPSHOT_ERR_DISKLOCKED);
   }
   return SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
}

// Adds a node below the current snapshot, or below the root when there is none, and makes it
// current. Only memory changes. On failure the raised lastUID and the unfinished node remain in
// info, so the caller must drop info without writing it.
SnapshotError
SnapshotNewNode(SnapshotConfigInfo *info, const char *displayName, const char *description,
                int32_t type, SnapshotConfigNode **result)
{
   ASSERT(info != NULL && result != NULL);
   SnapshotConfigNode *parent = info->current != NULL ? info->current : info->root;
   SnapshotConfigNode *node = SnapshotConfigNewNode(parent);
   node->uid = ++info->lastUID;

   const SnapshotConfigNode *cs = info->currentState;
   if (cs->numDisks > 0) {
      node->disks = static_cast<SnapshotConfigDisk *>(
         Util_SafeCalloc((size_t)cs->numDisks, sizeof *node->disks));
      node->numDisks = cs->numDisks;
      // The names are copied, not shared: branching later replaces those in currentState, while
      // the node must go on naming the disks as they were at the snapshot.
      for (int32_t i = 0; i < cs->numDisks; i++) {
         node->disks[i].node = cs->disks[i].node != NULL ? UTIL_STRDUP(cs->disks[i].node) : NULL;
         node->disks[i].fileName =
            cs->disks[i].fileName != NULL ? UTIL_STRDUP(cs->disks[i].fileName) : NULL;
         node->disks[i].mode = cs->disks[i].mode;
      }
   }

   // With uid 7 and two disks the names tried are base-Snapshot7.rksn, then base-Snapshot7-3.rksn,
   // base-Snapshot7-4.rksn and so on, since n starts at numDisks + 1. The last one tried ends in
   // -10000.
   char *name = Str_Asprintf(NULL, "%s-Snapshot%d.%s", info->baseName, node->uid, "rksn");
   for (int n = cs->numDisks + 1; Found(info, name); n++) {
      free(name);
      name = NULL;
      if (n > kMaxStateNameTries) {
         return SnapshotErr(SNAPSHOT_ERR_EXISTS);
      }
      name = Str_Asprintf(NULL, "%s-Snapshot%d-%d.%s", info->baseName, node->uid, n, "rksn");
   }
   node->filename = name;
   node->displayName = displayName != NULL ? UTIL_STRDUP(displayName) : NULL;
   node->description = description != NULL ? UTIL_STRDUP(description) : NULL;
   node->createTime = SnapshotNowUs();
   node->type = type;
   info->current = node;
   // The node must be reachable from the root by its uid.
   VERIFY(SnapshotConfigFindNode(info->root, node->uid) == node);
   *result = node;
   return SnapshotMakeSuccess();
}

// Has three cases. With no vmState the machine is off and its configuration and NVRAM are written
// to a new file; with a vmState already owned by a snapshot the call is refused; otherwise the
// suspended state gets the node's file name as a second name. On success created owns the paths of
// what was made, and the caller must end it with a commit or an undo; on failure it is empty.
SnapshotError
SnapshotCreate(SnapshotConfigInfo *info, SnapshotConfigNode *node, SnapshotCreated *created)
{
   ASSERT(info != NULL && node != NULL && created != NULL);
   *created = {};
   char *path = PlaceFile(info, node->filename);
   if (path == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_NAMETOOLONG);
   }
   SnapshotError err;
   if (info->vmState == NULL) {
      SnapshotConfigData *data = NULL;
      err = SnapshotConfigDataGet(info, &data);
      if (Snapshot_IsSuccess(err)) {
         err = SnapshotSaveConfigData(NULL, path, data, true);
      }
      SnapshotConfigDataFree(data);
      if (Snapshot_IsSuccess(err)) {
         node->type = SNAPSHOT_TYPE_POWERED_OFF;
         // Ownership of the string moves to created; the NULL keeps the free at the end from
         // releasing it too.
         created->newState = path;
         path = NULL;
      } else {
         // The failed file is not recorded in created, so a later undo would not find it.
         SnapshotRemoveFile(path);
      }
   } else if (info->vmStateReadOnly) {
      // The machine has not run since the snapshot whose state this is.
      err = SnapshotErr(SNAPSHOT_ERR_NOCHANGE);
   } else if (!LinkOrCopy(info->vmState, path)) {
      err = SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
   } else {
      err = SnapshotMakeSuccess();
      created->newState = path;
      created->oldState = UTIL_STRDUP(info->vmState);
      path = NULL;
      SnapshotStep("create.state");
      char *oldMemory = SnapshotMemoryFileName(info->vmState);
      char *newMemory = SnapshotMemoryFileName(created->newState);
      struct stat st;
      // The memory file is optional: when lstat finds none, the snapshot consists of the state
      // file alone.
      if (lstat(oldMemory, &st) == 0) {
         if (LinkOrCopy(oldMemory, newMemory)) {
            created->oldMemory = oldMemory;
            created->newMemory = newMemory;
            oldMemory = newMemory = NULL;
            SnapshotStep("create.memory");
         } else {
            // info->vmState still has its old name here, so the undo only removes the new state
            // file and empties created. The caller's own undo then finds nothing to do.
            SnapshotCreateUndo(info, created);
            err = SnapshotErr(SNAPSHOT_ERR_NOPERM);
         }
      }
      free(oldMemory);
      free(newMemory);
      if (Snapshot_IsSuccess(err)) {
         // The state now belongs to the snapshot, so it is marked read-only. Another take from
         // this configuration, with the mark still set, ends in SNAPSHOT_ERR_NOCHANGE.
         free(info->vmState);
         info->vmState = UTIL_STRDUP(created->newState);
         info->vmStateReadOnly = true;
         node->type = SNAPSHOT_TYPE_SUSPENDED;
      }
   }
   free(path);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotCreate failed %d\n", (int)err.type);
   }
   return err;
}

namespace {

// Leaves the structure empty, which makes a second commit or undo harmless.
void
FreeCreated(SnapshotCreated *created)
{
   free(created->newState);
   free(created->newMemory);
   free(created->oldState);
   free(created->oldMemory);
   *created = {};
}

}  // namespace

// Removes only the new names; the old state and memory files were never touched. vmState is put
// back only if it really was switched to the new name. Setting vmStateReadOnly to false restores
// its earlier value, because SnapshotCreate switches names only when the flag was false.
void
SnapshotCreateUndo(SnapshotConfigInfo *info, SnapshotCreated *created)
{
   if (created->oldState != NULL && info->vmState != NULL &&
       strcmp(info->vmState, created->newState) == 0) {
      free(info->vmState);
      info->vmState = UTIL_STRDUP(created->oldState);
      info->vmStateReadOnly = false;
   }
   if (created->newMemory != NULL) {
      SnapshotRemoveFile(created->newMemory);
   }
   if (created->newState != NULL) {
      SnapshotRemoveFile(created->newState);
   }
   FreeCreated(created);
}

// Call this only after the configuration has been written, as until then the one on disk still
// refers to the old names. For a powered-off snapshot both old names are NULL and only strings are
// freed.
void
SnapshotCreateCommit(SnapshotCreated *created)
{
   // The configuration names the new names now; the old ones are spare.
   if (created->oldMemory != NULL) {
      SnapshotRemoveFile(created->oldMemory);
   }
   if (created->oldState != NULL) {
      SnapshotRemoveFile(created->oldState);
   }
   FreeCreated(created);
}

// Returns a path for the caller to free, or NULL when the disk's information cannot be read, no
// number is free or the path is too long. The name is only free at the moment of the search, so
// creation can still fail because the file exists.
char *
SnapshotNewDiskName(SnapshotConfigInfo *info, const SnapshotConfigDisk *disk,
                    DiskLibHandle handle, bool linked)
{
   DiskLibInfo *diskInfo = NULL;
   if (DISKLIB_FAILED(DiskLib_GetInfo(handle, &diskInfo))) {
      return NULL;
   }
   bool hasParent = diskInfo->parentFileName != NULL;
   DiskLib_FreeInfo(diskInfo);

   char *base = NULL;
   File_GetPathName(disk->fileName, NULL, &base);
   SnapshotStripDiskExtension(base);
   // Only a disk with a parent loses its number. A base disk that happens to be called data-000001
   // keeps its whole name, and its first child becomes data-000001-000001.
   if (hasParent) {
      CutChildNumber(base);
   }
   char *name = NULL;
   if (linked) {
      // Counting goes on from the clone number in the name: vm-cl3 leads to vm-cl4, a plain vm to
      // vm-cl1.
      int n = CutCloneNumber(base);
      for (int tries = 0; name == NULL && tries <= kMaxDiskNumber; tries++) {
         name = Str_Asprintf(NULL, "%s-cl%d.%s", base, ++n, "rkdk");
         if (Found(info, name)) {
            free(name);
            name = NULL;
         }
      }
   } else {
      // Starts at 1 each time, so numbers freed by deleted disks are used again: with -000001 and
      // -000003 present, the child becomes -000002.
      for (int i = 1; name == NULL && i <= kMaxDiskNumber; i++) {
         name = Str_Asprintf(NULL, "%s-%06d.%s", base, i, "rkdk");
         if (Found(info, name)) {
            free(name);
            name = NULL;
         }
      }
   }
   free(base);
   char *path = name != NULL ? PlaceFile(info, name) : NULL;
   free(name);
   return path;
}

// On success disk->fileName is replaced by the child's path and the old string is freed, so a
// caller that may have to go back must copy it first. On failure it is unchanged. The parent stays
// open until the child has been made or given up.
SnapshotError
SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotConfigDisk *disk, bool linked)
{
   DiskLibHandle handle = NULL;
   // The lock makes a disk that another process has open refuse.
   DiskLibError code =
      DiskLib_Open(disk->fileName, DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_READ_ONLY | DISKLIB_OPEN_LOCK,
                   NULL, &handle);
   if (DISKLIB_FAILED(code)) {
      Log("SNAPSHOT: Failed to open disk '%s' : %s (%d).\n", disk->fileName,
          DiskLib_Err2String(code), (int)code);
      Log("SNAPSHOT:SnapshotBranchDisk failed %s.\n", DiskLib_Err2String(code));
      return SnapshotDiskError(code);
   }
   SnapshotError err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, DiskLib_MakeError(DISKLIBERR_FILEEXISTS, 0));
   for (int attempt = 0; attempt < kCreateChildTries; attempt++) {
      char *name = SnapshotNewDiskName(info, disk, handle, linked);
      if (name == NULL) {
         err = SnapshotErr(SNAPSHOT_ERR_NAMETOOLONG);
         break;
      }
      DiskLibCreateParam params;
      code = DiskLib_CreateParamFromDisk(handle, name, &params);
      if (DISKLIB_FAILED(code)) {
         Log("SNAPSHOT: Failed to get createParam for '%s' : %s (%d).", disk->fileName,
             DiskLib_Err2String(code), (int)code);
         free(name);
         err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
         break;
      }
      if (DiskLib_IsEncrypted(handle)) {
         params.encryption = DiskLibEncryptionInfo_Create(true);
      }
      code = DiskLib_CreateChild(handle, &params);
      DiskLibEncryptionInfo_Destroy(params.encryption);
      if (DISKLIB_SUCCEEDED(code)) {
         free(disk->fileName);
         disk->fileName = name;
         err = SnapshotMakeSuccess();
         break;
      }
      free(name);
      err = SnapshotDiskError(code);
      // Only a name taken in the meantime is worth another try; the next search then passes over
      // it. Other errors would come back the same.
      if (DISKLIB_ERROR_KIND(code) != DISKLIBERR_FILEEXISTS) {
         break;
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotBranchDisk failed %s.\n",
          Snapshot_Err2String(err.type, err.code));
   }
   DiskLib_Close(handle);
   return err;
}

// Either all persistent disks get a child or none keeps one: after a failure the children made so
// far are unlinked and the old names put back. Disks in other modes are skipped, except that a
// linked clone refuses them.
SnapshotError
SnapshotBranch(SnapshotConfigInfo *info, bool linked)
{
   SnapshotConfigNode *cs = info->currentState;
   SnapshotError err = SnapshotMakeSuccess();
   // Disks branched so far, with the names they had.
   std::vector<std::pair<int32_t, char *>> branched;
   for (int32_t i = 0; i < cs->numDisks && Snapshot_IsSuccess(err); i++) {
      SnapshotConfigDisk *disk = &cs->disks[i];
      if (disk->mode != SNAPSHOT_DISK_PERSISTENT) {
         if (linked) {
            Log("SNAPSHOT:SnapshotBranch: No linked clone of VMs with independent disks\n");
            err = SnapshotErr(SNAPSHOT_ERR_INVAL);
         }
         continue;
      }
      char *before = UTIL_STRDUP(disk->fileName);
      err = SnapshotBranchDisk(info, disk, linked);
      if (!Snapshot_IsSuccess(err)) {
         free(before);
         break;
      }
      branched.push_back({i, before});
      SnapshotStep("branch.disk");
      if (linked) {
         char *base = NULL;
         File_GetPathName(disk->fileName, NULL, &base);
         SnapshotStringList_Add(&info->sentinels, base);
         free(base);
      }
   }
   // Each saved name is either handed back to its disk or freed here, so the vector's strings end
   // on both paths.
   for (auto &b : branched) {
      SnapshotConfigDisk *disk = &cs->disks[b.first];
      if (!Snapshot_IsSuccess(err)) {
         Log("SNAPSHOT:SnapshotBranch: Unlinking '%s'.\n", disk->fileName);
         DiskLib_Unlink(disk->fileName, NULL);
         free(disk->fileName);
         disk->fileName = b.second;
      } else {
         free(b.second);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotBranch failed: %s (%d).\n", Snapshot_Err2String(err.type, err.code),
          (int)err.type);
   }
   return err;
}

// Pairs disks by index, so before must list them in the order of currentState. A disk whose name
// still equals the old one was not branched and is left alone; unlinking it would destroy the
// original.
void
SnapshotUnbranch(SnapshotConfigInfo *info, const SnapshotConfigNode *before)
{
   SnapshotConfigNode *cs = info->currentState;
   for (int32_t i = 0; i < cs->numDisks && i < before->numDisks; i++) {
      SnapshotConfigDisk *disk = &cs->disks[i];
      const char *old = before->disks[i].fileName;
      if (disk->mode == SNAPSHOT_DISK_PERSISTENT && disk->fileName != NULL && old != NULL &&
          strcmp(disk->fileName, old) != 0) {
         Log("SNAPSHOT:SnapshotBranch: Unlinking '%s'.\n", disk->fileName);
         DiskLib_Unlink(disk->fileName, NULL);
         free(disk->fileName);
         disk->fileName = UTIL_STRDUP(old);
      }
   }
}

// *uid is set before the configuration is written, so callers must go by the error of the whole
// take and not by a changed *uid.
SnapshotError
SnapshotTakeBranch(SnapshotConfigInfo *info, SnapshotConfigNode *node, uint32_t *uid)
{
   SnapshotError err = SnapshotBranch(info, false);
   if (Snapshot_IsSuccess(err) && uid != NULL) {
      *uid = (uint32_t)node->uid;
   }
   return err;
}

SnapshotError
SnapshotWriteOrRestore(SnapshotConfigInfo *info)
{
   // Written as a pair: when the snapshot dictionary fails after the
   // configuration went out, the configuration is put back as it was.
   void *saved = NULL;
   uint64_t savedSize = 0;
   // Without a copy to go back to, nothing is written at all.
   SnapshotError err = SnapshotReadWholeFile(info->path, &saved, &savedSize);
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoWrite(info);
      if (!Snapshot_IsSuccess(err)) {
         void *now = NULL;
         uint64_t nowSize = 0;
         // The file is read again so that it is rewritten only if the failed write changed it.
         // Sizes are compared first, which keeps memcmp within both buffers.
         bool same = Snapshot_IsSuccess(SnapshotReadWholeFile(info->path, &now, &nowSize)) &&
                     nowSize == savedSize && memcmp(now, saved, (size_t)savedSize) == 0;
         free(now);
         if (!same && !Snapshot_IsSuccess(SnapshotWriteWholeFile(info->path, saved, savedSize))) {
            Log("SNAPSHOT: Could not put back '%s'.\n", info->path);
         }
      }
   }
   free(saved);
   // The error of the failed write is returned even when the old configuration was put back.
   return err;
}

SnapshotError
Snapshot_Take(const char *cfgPath, const char *displayName, const char *description,
              uint32_t *uid)
{
   if (cfgPath == NULL) {
      Log("SNAPSHOT:Take failed %d\n", SNAPSHOT_ERR_INVAL);
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   SnapshotConfigInfo *info = NULL;
   SnapshotConfigNode *node = NULL;
   SnapshotCreated created = {};
   bool branched = false;
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &info);
   if (Snapshot_IsSuccess(err)) {
      // A take the process died in would otherwise keep its files for good.
      SnapshotRemoveLeftovers(info);
      err = SnapshotNewNode(info, displayName, description, SNAPSHOT_TYPE_POWERED_OFF, &node);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotCreate(info, node, &created);
   }
   if (Snapshot_IsSuccess(err)) {
      SnapshotStep("take.created");
      err = SnapshotTakeBranch(info, node, uid);
      branched = Snapshot_IsSuccess(err);
   }
   if (Snapshot_IsSuccess(err)) {
      SnapshotStep("take.branched");
      err = SnapshotWriteOrRestore(info);
   }
   if (Snapshot_IsSuccess(err)) {
      SnapshotStep("take.written");
      SnapshotCreateCommit(&created);
   } else {
      // Undone in reverse order. A failed SnapshotBranch has already cleaned up after itself, so
      // branched is set only when it succeeded.
      if (branched) {
         SnapshotUnbranch(info, node);
      }
      if (info != NULL) {
         SnapshotCreateUndo(info, &created);
      }
      Log("SNAPSHOT:Take failed %d\n", (int)err.type);
   }
   // Comes last because the undo steps still read info and the node.
   SnapshotConfigInfoFree(info);
   return err;
}
