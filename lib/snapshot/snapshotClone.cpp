/*
 * snapshotClone.cpp --
 *
 *    A new machine from a snapshot of another or from its current state:
 *    standalone copies of every disk (full) or children on top of the
 *    snapshot's disks (linked, recorded in the source).  Nothing of the new
 *    machine is left behind when a clone fails.
 */
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "dictionary.h"
#include "diskLibEncrypt.h"
#include "diskLibMaintain.h"
#include "file.h"
#include "log.h"
#include "panic.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

// Builds a new machine in stages: check the target paths, bring over the configuration and NVRAM,
// adjust the settings, create the disks, and write the configuration last. The public entry point
// opens the source with the access the kind of clone needs, and the internal one runs the stages.
// One error value passes through them, so after a failure the later stages are skipped and control
// falls to the cleanup. Two flags, for files written and disks made, tell that cleanup what it may
// delete. The free-space hook here is process-wide and replaces the real query when set.
int64_t (*gFreeSpace)(const char *path) = NULL;

/* The configuration's own files: configuration, NVRAM, snapshot dictionary. */
struct ClonePaths {
   char *directory;
   char *cfg;
   char *nvram;
   // The bare file name, stored in the clone's configuration so that the reference does not depend
   // on the directory's path.
   char *nvramName;
   char *rksd;
};

// Expects a structure that was zeroed before MakePaths. The pointers are not cleared, so it must
// run only once.
void
FreePaths(ClonePaths *p)
{
   free(p->directory);
   free(p->cfg);
   free(p->nvram);
   free(p->nvramName);
   free(p->rksd);
}

// Derives the sibling files from the configuration's base name: base `b` in `/vms` gives
// `/vms/b.nvram` and `/vms/b.rksd`.
void
MakePaths(const char *newCfgPath, ClonePaths *p)
{
   char *base = NULL;
   File_GetPathName(newCfgPath, &p->directory, &base);
   // A bare file name has no directory part. Without the `.`, the paths built below would start
   // with a slash and point at the root directory.
   if (p->directory == NULL || p->directory[0] == '\0') {
      free(p->directory);
      p->directory = UTIL_STRDUP(".");
   }
   SnapshotStripConfigExtension(base);
   p->cfg = UTIL_STRDUP(newCfgPath);
   p->nvramName = Str_Asprintf(NULL, "%s.nvram", base);
   p->nvram = Str_Asprintf(NULL, "%s/%s", p->directory, p->nvramName);
   p->rksd = Str_Asprintf(NULL, "%s/%s.rksd", p->directory, base);
   free(base);
}

// Must pass before anything is written, because a failed clone later deletes these same three
// paths; a file that was already there would be lost.
SnapshotError
CheckTargets(const ClonePaths *p)
{
   if (FileIO_Access(p->directory, FILEIO_ACCESS_WRITE) != FILEIO_SUCCESS) {
      Log("SNAPSHOT:SnapshotClone: can't write to directory `%s':%d.\n", p->directory, 0);
      return SnapshotErr(SNAPSHOT_ERR_NOPERM);
   }
   for (const char *path : {p->cfg, p->nvram, p->rksd}) {
      struct stat st;
      // lstat does not follow links, so a dangling symbolic link also counts as an existing file.
      if (lstat(path, &st) == 0) {
         Log("SNAPSHOT:SnapshotClone: won't overwrite existing file `%s'.\n", path);
         return SnapshotErr(SNAPSHOT_ERR_NOPERM);
      }
   }
   return SnapshotMakeSuccess();
}

SnapshotError
SpaceCheck(SnapshotConfigInfo *source, uint32_t id, const char *newCfgPath)
{
   // Id 0 stands for the machine's current state; any other id must name a node in the tree.
   SnapshotConfigNode *node = source->currentState;
   if (id != 0) {
      node = id > INT32_MAX ? NULL : SnapshotConfigFindNode(source->root, (int32_t)id);
      if (node == NULL) {
         return SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
      }
   }
   uint64_t sum = 0;
   for (int32_t i = 0; i < node->numDisks; i++) {
      uint64_t bytes = 0;
      SnapshotError err = SnapshotGetSpaceNeededForDisk(&node->disks[i], &bytes);
      if (!Snapshot_IsSuccess(err)) {
         return err;
      }
      sum += bytes;
   }
   int64_t free = SnapshotFreeSpace(newCfgPath);
   if (free < 0) {
      return SnapshotErr(SNAPSHOT_ERR_NOTPATH);
   }
   // Needed space equal to free space is still accepted.
   if ((uint64_t)free < sum) {
      // The code carries the whole need in 64 KiB units, not what is missing.
      uint64_t units = (sum + 65535) / 65536;
      return SnapshotErr(SNAPSHOT_ERR_DISKLIB,
                         DiskLib_MakeError(DISKLIBERR_NOSPACE,
                                           units > 0xFFFFFF ? 0xFFFFFF : (uint32_t)units));
   }
   return SnapshotMakeSuccess();
}

SnapshotError
CopyCurrentState(SnapshotConfigInfo *source, const ClonePaths *p)
{
   if (!File_CopyFromNameToName(source->path, p->cfg, FILE_PROMPT_CANCEL)) {
      Log("SNAPSHOT:SnapshotClone: couldn't copy `%s' to `%s'.\n", source->path, p->cfg);
      return SnapshotErr(SNAPSHOT_ERR_NOPERM);
   }
   // NVRAM is optional: a machine without a path or without the file is cloned without it, while a
   // failed copy of an existing file ends the clone.
   if (source->nvramPath != NULL && File_Exists(source->nvramPath) &&
       !File_CopyFromNameToName(source->nvramPath, p->nvram, FILE_PROMPT_CANCEL)) {
      Log("SNAPSHOT:SnapshotClone: couldn't copy `%s' to `%s'.\n", source->nvramPath, p->nvram);
      return SnapshotErr(SNAPSHOT_ERR_NOPERM);
   }
   return SnapshotMakeSuccess();
}

SnapshotError
ExtractSnapshot(SnapshotConfigInfo *source, uint32_t id, const ClonePaths *p,
                SnapshotConfigNode **node, char **statePath)
{
   *node = id > INT32_MAX ? NULL : SnapshotConfigFindNode(source->root, (int32_t)id);
   // A node without a state file has nothing to extract, so it is reported as not found, just like
   // an unknown id.
   if (*node == NULL || (*node)->filename == NULL ||
       !SnapshotFindFile(source, (*node)->filename, statePath) || *statePath == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
   }
   // Zeroed so that both frees below also work when loading fails before a buffer is set.
   SnapshotConfigData data = {};
   SnapshotError err = SnapshotSaveConfigData(NULL, *statePath, &data, false);
   // A size of UINT64_MAX is taken to mean that no NVRAM was stored, and then no file is written
   // for it.
   if (Snapshot_IsSuccess(err) && data.nvramSize != UINT64_MAX) {
      err = SnapshotWriteWholeFile(p->nvram, data.nvramData, data.nvramSize);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotWriteWholeFile(p->cfg, data.cfgData, data.cfgSize);
   }
   free(data.cfgData);
   free(data.nvramData);
   return err;
}

void
ReplaceString(char **field, const char *value)
{
   // The old string goes first, so value must not point into the string being replaced.
   free(*field);
   *field = value != NULL ? UTIL_STRDUP(value) : NULL;
}

/* "." first, then the source's entries made absolute, "." only once. */
char *
LinkedSearchPath(SnapshotConfigInfo *source)
{
   // Relative entries are meant from the source's directory and would resolve wrongly from the
   // clone's. With source directory `/a` and path `.;d`, this gives `/a;/a/d`, and the result is
   // `.;/a;/a/d`.
   char *absolute = SnapshotMakeSearchPathAbsolute(
      source->fileSearchPath != NULL ? source->fileSearchPath : ".", source->directory);
   std::string joined = ".";
   char *save = NULL;
   for (char *e = strtok_r(absolute, ";", &save); e != NULL; e = strtok_r(NULL, ";", &save)) {
      if (strcmp(e, ".") != 0 && *e != '\0') {
         joined += ";";
         joined += e;
      }
   }
   free(absolute);
   return UTIL_STRDUP(joined.c_str());
}

// Rewrites the settings inherited from the source. snap is NULL when cloning the current state;
// then no machine state is taken over and the disk names stay as copied.
void
ApplySettings(SnapshotConfigInfo *source, SnapshotConfigInfo *clone, const ClonePaths *p,
              bool linked, SnapshotConfigNode *snap, const char *statePath,
              const char *displayName)
{
   ReplaceString(&clone->nvram, p->nvramName);
   ReplaceString(&clone->workingDir, NULL);
   // A full clone finds the source's disks this way until it has its own.
   free(clone->fileSearchPath);
   // Built from the source's path and directory, not from the value just freed.
   clone->fileSearchPath = LinkedSearchPath(source);
   ReplaceString(&clone->displayName, displayName != NULL ? displayName : "");
   clone->templateVM = false;
   SnapshotStringList_Free(clone->cloneOf);
   clone->cloneOf = NULL;
   if (linked) {
      // Additions go to the front: the inherited list backwards, then the source.
      std::vector<const char *> inherited;
      // For a source list X, Y the additions run Y, X, source, which leaves source, X, Y: nearest
      // ancestor first.
      for (SnapshotStringList *l = source->cloneOf; l != NULL; l = l->next) {
         inherited.push_back(l->string);
      }
      for (auto it = inherited.rbegin(); it != inherited.rend(); ++it) {
         SnapshotStringList_Add(&clone->cloneOf, *it);
      }
      SnapshotStringList_Add(&clone->cloneOf, source->path);
   }
   // Only snapshot types 1 and 2 hand their state file to the clone. The clone refers to the
   // source's file directly, hence the read-only mark.
   bool hasState = snap != NULL && (snap->type == 1 || snap->type == 2);
   ReplaceString(&clone->vmState, hasState ? statePath : NULL);
   clone->vmStateReadOnly = hasState;
   if (snap != NULL) {
      // Disks are paired by node name, ignoring case, and take the file name recorded in the
      // snapshot. A disk with no partner keeps the name from the configuration.
      SnapshotConfigNode *cs = clone->currentState;
      for (int32_t i = 0; i < cs->numDisks; i++) {
         for (int32_t j = 0; j < snap->numDisks; j++) {
            if (cs->disks[i].node != NULL && snap->disks[j].node != NULL &&
                strcasecmp(cs->disks[i].node, snap->disks[j].node) == 0) {
               ReplaceString(&cs->disks[i].fileName, snap->disks[j].fileName);
               break;
            }
         }
      }
   }
}

}  // namespace

// Passing NULL brings back the real free-space query.
void
SnapshotSetFreeSpaceForTest(int64_t (*freeSpace)(const char *path))
{
   gFreeSpace = freeSpace;
}

int64_t
SnapshotFreeSpace(const char *path)
{
   return gFreeSpace != NULL ? gFreeSpace(path) : File_GetFreeSpace(path);
}

// Returns a new string that the caller frees. The machine directory must itself be absolute, or
// the results would not be.
char *
SnapshotMakeSearchPathAbsolute(const char *searchPath, const char *machineDirectory)
{
   ASSERT(machineDirectory != NULL && machineDirectory[0] == '/');
   std::string out;
   const char *s = searchPath != NULL ? searchPath : "";
   while (true) {
      const char *end = strchr(s, ';');
      std::string entry(s, end != NULL ? (size_t)(end - s) : strlen(s));
      if (!out.empty() || s != searchPath) {
         out += ";";
      }
      // With machine directory `/m`, the path `a;;/b` becomes `/m/a;/m/;/b`: an empty entry is
      // kept and turns into the directory with a trailing slash.
      if (entry == ".") {
         out += machineDirectory;
      } else if (!entry.empty() && entry[0] == '/') {
         out += entry;
      } else {
         out += std::string(machineDirectory) + "/" + entry;
      }
      if (end == NULL) {
         break;
      }
      s = end + 1;
   }
   return UTIL_STRDUP(out.c_str());
}

SnapshotError
SnapshotGetSpaceNeededForDisk(const SnapshotConfigDisk *disk, uint64_t *bytes)
{
   *bytes = 0;
   DiskLibHandle h = NULL;
   DiskLibError code = DiskLib_Open(disk->fileName, 30, NULL, &h);
   if (DISKLIB_FAILED(code)) {
      Log("SNAPSHOT: Failed to open disk '%s': %s (%d).\n", disk->fileName,
          DiskLib_Err2String(code), (int)code);
   } else {
      code = DiskLib_GetClonedSize(h, bytes);
      if (DISKLIB_FAILED(code)) {
         Log("SNAPSHOT: Failed to get clonedSize for '%s': %s (%d).", disk->fileName,
             DiskLib_Err2String(code), (int)code);
      }
      // Closing here covers both a good and a failed size query; code still holds the query's
      // result for the check below.
      DiskLib_Close(h);
   }
   if (DISKLIB_FAILED(code)) {
      Log("SNAPSHOT:SnapshotGetSpaceNeededForDisk failed: %s.\n", DiskLib_Err2String(code));
      return SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
   }
   return SnapshotMakeSuccess();
}

// Copies one disk and, only on success, points disk->fileName at the copy. SnapshotCloneDisks
// relies on this to tell new files from the source's.
SnapshotError
SnapshotCloneDisk(SnapshotConfigInfo *clone, SnapshotConfigDisk *disk, SnapshotProgress *progress)
{
   DiskLibHandle h = NULL;
   DiskLibError code = DiskLib_Open(disk->fileName, 14, NULL, &h);
   if (DISKLIB_FAILED(code)) {
      Log("SNAPSHOT: Failed to open disk '%s': %s (%d).\n", disk->fileName,
          DiskLib_Err2String(code), (int)code);
      Log("SNAPSHOT:SnapshotCloneDisk failed: %s.\n", DiskLib_Err2String(code));
      return SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
   }
   SnapshotError err = SnapshotMakeSuccess();
   char *path = SnapshotNewDiskName(clone, disk, h, true);
   if (path == NULL) {
      err = SnapshotErr(SNAPSHOT_ERR_NAMETOOLONG);
   }
   DiskLibCreateParam params;
   if (Snapshot_IsSuccess(err)) {
      code = SnapshotCloneCreateParams(h, path, &params);
      if (DISKLIB_FAILED(code)) {
         Log("SNAPSHOT: Failed to get createParam for '%s': %s (%d).", disk->fileName,
             DiskLib_Err2String(code), (int)code);
         err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
      }
   }
   if (Snapshot_IsSuccess(err)) {
      if (DiskLib_IsEncrypted(h)) {
         params.encryption = DiskLibEncryptionInfo_Create(true);
      }
      code = DiskLib_Clone(h, &params, SnapshotProgressUpdate, progress);
      DiskLibEncryptionInfo_Destroy(params.encryption);
      if (DISKLIB_FAILED(code)) {
         // Removes whatever part of the copy was created, so the caller has to undo only the disks
         // finished earlier.
         DiskLib_Unlink(path, NULL);
         err = SnapshotErr(SNAPSHOT_ERR_DISKLIB, code);
      } else {
         free(disk->fileName);
         disk->fileName = path;
         // Ownership has moved to the disk record; clearing path keeps the free below from
         // releasing the string in use.
         path = NULL;
      }
   }
   free(path);
   DiskLib_Close(h);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotCloneDisk failed: %s.\n",
          Snapshot_Err2String(err.type, err.code));
   }
   return err;
}

SnapshotError
SnapshotCloneDisks(SnapshotConfigInfo *clone, SnapshotProgress *progress)
{
   SnapshotConfigNode *cs = clone->currentState;
   // SnapshotProgressUpdate divides by this number, so it must be set before the first copy.
   // Without disks the loop never runs and no progress is reported.
   progress->numSteps = cs->numDisks;
   for (int32_t i = 0; i < cs->numDisks; i++) {
      progress->step = i;
      SnapshotError err = SnapshotCloneDisk(clone, &cs->disks[i], progress);
      if (!Snapshot_IsSuccess(err)) {
         // Disks before i already name their copies, and disk i has cleaned up after itself. Disks
         // from i on still name the source's files, so the undo must not reach them.
         for (int32_t j = i - 1; j >= 0; j--) {
            DiskLib_Unlink(cs->disks[j].fileName, NULL);
         }
         Log("SNAPSHOT:SnapshotCloneDisks failed %d\n", (int)err.type);
         return err;
      }
   }
   return SnapshotMakeSuccess();
}

// Takes a source already opened with suitable access and leaves freeing it to the caller. A linked
// clone needs a nonzero id, because the snapshot found for it is used below without a check.
SnapshotError
SnapshotClone(SnapshotConfigInfo *source, uint32_t id, bool linked, const char *newCfgPath,
              const char *displayName, SnapshotProgressFn fn, void *clientData)
{
   ClonePaths p = {};
   MakePaths(newCfgPath, &p);
   SnapshotError err = CheckTargets(&p);
   bool wrote = false;
   // Only full clones are measured, since linked ones do not copy the disks' contents.
   if (Snapshot_IsSuccess(err) && !linked) {
      err = SpaceCheck(source, id, newCfgPath);
   }
   SnapshotConfigNode *snap = NULL;
   char *statePath = NULL;
   if (Snapshot_IsSuccess(err)) {
      // Set before the copy starts, so partly written files are removed too, and only after
      // CheckTargets has shown that the paths were free.
      wrote = true;
      err = id == 0 ? CopyCurrentState(source, &p)
                    : ExtractSnapshot(source, id, &p, &snap, &statePath);
   }
   SnapshotConfigInfo *clone = NULL;
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoRead(p.cfg, SNAPSHOT_CONFIG_ACCESS_WRITE, &clone);
      if (!Snapshot_IsSuccess(err)) {
         Log("SNAPSHOT:ConfigInfoRead failed\n");
      }
   }
   if (Snapshot_IsSuccess(err)) {
      // Runs before the expansion, so that it works with the clone's own search path and disk
      // names.
      ApplySettings(source, clone, &p, linked, snap, statePath, displayName);
      err = SnapshotConfigInfoExpand(clone);
      if (!Snapshot_IsSuccess(err)) {
         Log("SNAPSHOT:SnapshotConfigInfoExpand failed\n");
      }
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigCopyPreservedKeys(source, clone);
   }
   if (Snapshot_IsSuccess(err)) {
      // The preserved keys carry the source's name; the clone keeps the one given.
      ReplaceString(&clone->displayName, displayName != NULL ? displayName : "");
   }
   if (Snapshot_IsSuccess(err)) {
      // Replaces the value that came with the copied configuration, so the clone does not carry on
      // the source's uuid.bios. The edit goes straight into the dictionary, so the change flag is
      // set by hand.
      Dict_SetString(clone->cfgDict, "", "uuid.bios");
      clone->cfgChanged = true;
      if (Dict_GetBool(clone->cfgDict, false, "inVMTeam")) {
         Dict_SetBool(clone->cfgDict, false, "inVMTeam");
      }
   }
   bool disksMade = false;
   if (Snapshot_IsSuccess(err) && linked) {
      err = SnapshotBranch(clone, true);
      if (!Snapshot_IsSuccess(err)) {
         Log("SNAPSHOT:SnapshotBranch (for clone) failed\n");
      } else {
         // Set before the source is written, so a failure of that write still removes the new
         // child disks.
         disksMade = true;
         // A template is not updated: Snapshot_Clone opens it for reading only, so the new clone
         // is not recorded in it.
         if (!source->templateVM) {
            SnapshotStringList_Add(&snap->clones, p.cfg);
            source->rksdChanged = true;
            source->cfgChanged = true;
            err = SnapshotConfigInfoWrite(source);
         }
      }
   } else if (Snapshot_IsSuccess(err)) {
      // The two zeros are filled in by SnapshotCloneDisks as it goes.
      SnapshotProgress progress = {fn, clientData, 0, 0};
      err = SnapshotCloneDisks(clone, &progress);
      if (!Snapshot_IsSuccess(err)) {
         Log("SNAPSHOT:SnapshotCloneDisks failed\n");
      } else {
         disksMade = true;
         // All disks are now the clone's own, so the source's directories are no longer needed for
         // finding them.
         ReplaceString(&clone->fileSearchPath, ".");
      }
   }
   SnapshotStep("clone-disks-made");
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoWrite(clone);
   }
   // If SnapshotCloneDisks failed, disksMade is still false, because it has removed its copies
   // itself and the remaining names belong to the source.
   if (!Snapshot_IsSuccess(err) && disksMade) {
      SnapshotConfigNode *cs = clone->currentState;
      for (int32_t i = 0; i < cs->numDisks; i++) {
         // A full clone has a copy of every disk, so all are removed; for a linked one only the
         // persistent disks are.
         if (linked ? cs->disks[i].mode == SNAPSHOT_DISK_PERSISTENT : true) {
            DiskLib_Unlink(cs->disks[i].fileName, NULL);
         }
      }
   }
   // The clone is freed only after the loop above has read its disk names.
   SnapshotConfigInfoFree(clone);
   free(statePath);
   if (!Snapshot_IsSuccess(err)) {
      if (wrote) {
         File_UnlinkIfExists(p.nvram);
         File_UnlinkIfExists(p.rksd);
         File_UnlinkIfExists(p.cfg);
      }
      Log("SNAPSHOT:SnapshotClone failed %d\n", (int)err.type);
   }
   FreePaths(&p);
   return err;
}

SnapshotError
Snapshot_Clone(const char *cfgPath, uint32_t id, bool linked, const char *newCfgPath,
               const char *displayName, SnapshotProgressFn fn, void *clientData)
{
   // A linked clone places its disks on top of a snapshot's, so it cannot start from the current
   // state, id 0.
   if (cfgPath == NULL || (linked && id == 0) || newCfgPath == NULL || fn == NULL) {
      Log("SNAPSHOT:Snapshot_Clone failed %d\n", (int)SNAPSHOT_ERR_INVAL);
      return SnapshotErr(SNAPSHOT_ERR_INVAL);
   }
   SnapshotConfigInfo *source = NULL;
   // The first open is for reading, because whether the source is a template is known only once it
   // is loaded.
   SnapshotError err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &source);
   if (Snapshot_IsSuccess(err) && source->templateVM && id == 0) {
      err = SnapshotErr(SNAPSHOT_ERR_TEMPLATE);
   }
   // Reopens for writing when the current state is cloned or a linked clone must be recorded. A
   // full clone of a snapshot and any clone from a template keep read access.
   if (Snapshot_IsSuccess(err) && !source->templateVM && (id == 0 || linked)) {
      SnapshotConfigInfoFree(source);
      // Cleared so that a failed reopen does not lead the final free to the object already
      // released.
      source = NULL;
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_WRITE, &source);
   }
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotClone(source, id, linked, newCfgPath, displayName, fn, clientData);
   }
   SnapshotConfigInfoFree(source);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:Snapshot_Clone failed %d\n", (int)err.type);
   }
   return err;
}
