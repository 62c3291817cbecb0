/*
 * snapshotConfig.cpp --
 *
 *    Reading a machine's stored snapshot tree into a SnapshotConfigInfo and
 *    writing it back (the format and the locks are in snapshotConfig.h).
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unordered_set>
#include <unordered_map>

#include "dictionary.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

namespace {

// Turns two dictionary files, the machine's configuration and the snapshot file beside it, into
// one tree in memory, and stores changes back to both. SnapshotConfigInfoGet reads through
// ReadInto and then replaces stored file names with the paths found on the search path;
// SnapshotConfigInfoRead alone leaves the names as stored. Edits live in the info until
// SnapshotConfigInfoWrite copies them into the two dictionaries, where the changed flags decide
// which file is rewritten. The current state's disks come from the configuration and the stored
// snapshots' disks from the snapshot file, so the two sets are kept in separate nodes. The caller
// ends with SnapshotConfigInfoFree, which also closes the files opened for the chosen access.
const int kDictLevel = 18;

/* Loads a dictionary file no larger than the cap. */
SnapshotError
LoadDict(Dictionary *dict, const char *path)
{
   // The size is checked before the load, so an oversized file is refused without being parsed.
   // Both failures give the same error type, and only the log tells them apart.
   int64_t size = File_GetSize(path);
   if (size > SNAPSHOT_CONFIG_MAX_FILE_SIZE) {
      Warning("SNAPSHOT: '%s' is too large (%lld bytes).\n", path, (long long)size);
      return SnapshotErr(SNAPSHOT_ERR_DICTIONARY);
   }
   if (!Dictionary_Load(dict, path, kDictLevel)) {
      Warning("SNAPSHOT: Unable to load dict from '%s'.\n", path);
      return SnapshotErr(SNAPSHOT_ERR_DICTIONARY);
   }
   return SnapshotMakeSuccess();
}

// Accepts exactly "7" or "8" by text. Any other version, or none, passes only if the
// configuration's own snapshot.version is 2 or more: with config.version "1" and no
// snapshot.version the default of 1 is not above 1, so the read is refused.
bool
VersionPasses(SnapshotConfigInfo *info, const char *version)
{
   if (version != NULL && (strcmp(version, "8") == 0 || strcmp(version, "7") == 0)) {
      return true;
   }
   return SnapshotDictGetLong(info->cfgDict, 1, "snapshot.version") > 1;
}

// The visitor that ReadInto hands to SnapshotConfigForEachDisk; it appends one disk to the current
// state. An unknown mode is an error, which ends the walk and fails the whole read.
SnapshotError
AddCurrentDisk(const char *node, const char *fileName, void *data)
{
   SnapshotConfigInfo *info = static_cast<SnapshotConfigInfo *>(data);
   // A position without a mode entry counts as persistent, so the default needs no line in the
   // configuration.
   char *word = SnapshotDictGetString(info->cfgDict, "persistent",
                                      SnapshotKeyFormat("%s.mode", node).text);
   if (word == NULL) {
      Log("SNAPSHOT: Can't find mode for '%s'.\n", fileName);
      return SnapshotErr(SNAPSHOT_ERR_CONFIG);
   }
   int32_t mode;
   if (strcasecmp(word, "persistent") == 0) {
      mode = SNAPSHOT_DISK_PERSISTENT;
   } else if (strcasecmp(word, "independent-persistent") == 0) {
      mode = SNAPSHOT_DISK_INDEPENDENT_PERSISTENT;
   } else if (strcasecmp(word, "independent-nonpersistent") == 0) {
      mode = SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT;
   } else {
      Log("SNAPSHOT: Illegal mode for '%s': %s.\n", fileName, word);
      free(word);
      return SnapshotErr(SNAPSHOT_ERR_CONFIG);
   }
   free(word);
   SnapshotConfigNode *cs = info->currentState;
   // Grows by one slot for each disk found. The count goes up only after the array has grown, so
   // it never covers a slot that does not exist.
   cs->disks = static_cast<SnapshotConfigDisk *>(
      Util_SafeRealloc(cs->disks, (size_t)(cs->numDisks + 1) * sizeof *cs->disks));
   SnapshotConfigDisk *disk = &cs->disks[cs->numDisks++];
   // Both strings must be copied: VisitPosition frees the file name after the call, and the node
   // name is the text of a temporary key.
   disk->node = UTIL_STRDUP(node);
   disk->fileName = UTIL_STRDUP(fileName);
   disk->mode = mode;
   // Memory added by a realloc is not cleared, so this pointer has to be set by hand.
   disk->diskTreeNode = NULL;
   return SnapshotMakeSuccess();
}

/* Reads the stored entries into the tree.  Parents come first, so a parent
 * is always among the entries read before. */
SnapshotError
ReadEntries(SnapshotConfigInfo *info)
{
   Dictionary *d = info->rksdDict;
   int32_t count;
   SnapshotError err = SnapshotDictReadCount(d, 0, SNAPSHOT_CONFIG_MAX_SNAPSHOTS,
                                             "snapshot.numSnapshots", &count);
   if (!Snapshot_IsSuccess(err)) {
      return err;
   }
   // Holds just the entries read so far, which is what enforces the order: a parent stored after
   // its child is not found here and the read fails. It also catches repeated uids.
   std::unordered_map<int32_t, SnapshotConfigNode *> byUid;
   for (int32_t i = 0; i < count; i++) {
      int32_t uid = SnapshotDictGetLong(d, 0, SnapshotKeyFormat("snapshot%d.uid", i).text);
      int32_t parentUid = SnapshotDictGetLong(d, 0, SnapshotKeyFormat("snapshot%d.parent", i).text);
      // Zero is kept for the root, since a parent of 0 means a top-level snapshot; a stored entry
      // must therefore have a positive uid.
      if (uid <= 0 || byUid.count(uid) != 0) {
         Log("SNAPSHOT: Snapshot entry %d has a bad or repeated uid %d.\n", i, uid);
         return SnapshotErr(SNAPSHOT_ERR_INCONSISTENT);
      }
      SnapshotConfigNode *parent = info->root;
      if (parentUid != 0) {
         auto it = byUid.find(parentUid);
         if (it == byUid.end()) {
            Log("SNAPSHOT: Snapshot %d names an unknown parent %d.\n", uid, parentUid);
            return SnapshotErr(SNAPSHOT_ERR_INCONSISTENT);
         }
         parent = it->second;
      }
      // Fetched before the node is made, because a node without a state file would count as a
      // pseudo-node and WriteEntryOfNode would leave it out of the next write.
      char *filename = SnapshotDictGetString(d, NULL, SnapshotKeyFormat("snapshot%d.filename", i).text);
      if (filename == NULL) {
         Log("SNAPSHOT: Snapshot %d has no state file.\n", uid);
         return SnapshotErr(SNAPSHOT_ERR_INCONSISTENT);
      }
      SnapshotConfigNode *node = SnapshotConfigNewNode(parent);
      byUid[uid] = node;
      node->uid = uid;
      node->filename = filename;
      if (uid > info->lastUID) {
         // A later snapshot must never get an id that is already taken.
         Log("SNAPSHOT: Snapshot %d is above the last uid %d; raising it.\n", uid,
             info->lastUID);
         info->lastUID = uid;
      }
      node->displayName =
         SnapshotDictGetString(d, NULL, SnapshotKeyFormat("snapshot%d.displayName", i).text);
      node->description =
         SnapshotDictGetString(d, NULL, SnapshotKeyFormat("snapshot%d.description", i).text);
      // The time is stored as two signed 32-bit halves. The casts to unsigned keep a negative low
      // half from spreading its sign over the high one: high 1 and low -2 give 0x1FFFFFFFE.
      uint32_t high = (uint32_t)SnapshotDictGetLong(
         d, 0, SnapshotKeyFormat("snapshot%d.createTimeHigh", i).text);
      uint32_t low = (uint32_t)SnapshotDictGetLong(
         d, 0, SnapshotKeyFormat("snapshot%d.createTimeLow", i).text);
      node->createTime = (uint64_t)high << 32 | low;
      node->type = SnapshotDictGetLong(d, 0, SnapshotKeyFormat("snapshot%d.type", i).text);
      // An error from here on leaves a half-filled node in the tree; SnapshotConfigInfoRead then
      // frees the whole info, so nothing is undone here.
      err = SnapshotDictReadList(d, SnapshotKeyFormat("snapshot%d.numClones", i).text,
                                 SnapshotKeyFormat("snapshot%d.clone", i).text, &node->clones);
      if (!Snapshot_IsSuccess(err)) {
         return err;
      }
      int32_t numDisks;
      err = SnapshotDictReadCount(d, 0, SNAPSHOT_CONFIG_MAX_DISKS,
                                  SnapshotKeyFormat("snapshot%d.numDisks", i).text, &numDisks);
      if (!Snapshot_IsSuccess(err)) {
         return err;
      }
      if (numDisks > 0) {
         // The array is zeroed and the count set before the strings are read. A file name or node
         // missing from the dictionary stays NULL, and the code that expands and writes these
         // disks allows for a NULL file name.
         node->disks = static_cast<SnapshotConfigDisk *>(
            Util_SafeCalloc((size_t)numDisks, sizeof *node->disks));
         node->numDisks = numDisks;
         for (int32_t j = 0; j < numDisks; j++) {
            SnapshotConfigDisk *disk = &node->disks[j];
            disk->fileName = SnapshotDictGetString(
               d, NULL, SnapshotKeyFormat("snapshot%d.disk%d.fileName", i, j).text);
            disk->node = SnapshotDictGetString(
               d, NULL, SnapshotKeyFormat("snapshot%d.disk%d.node", i, j).text);
            disk->mode = SnapshotDictGetLong(
               d, 0, SnapshotKeyFormat("snapshot%d.disk%d.mode", i, j).text);
         }
      }
   }
   return SnapshotMakeSuccess();
}

// Fills an info that SnapshotConfigInfoRead has zeroed and whose file handles it has invalidated.
// It returns at the first error without cleaning up, and the caller frees whatever had been set by
// then.
SnapshotError
ReadInto(SnapshotConfigInfo *info, const char *path, SnapshotConfigAccess access)
{
   if (!File_Exists(path)) {
      Log("SNAPSHOT:ConfigInfoRead: File %s doesn't exist.\n", path);
      return SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
   }
   // Opened only for write access, so a read-only configuration is reported now and not at the
   // first write. The handle stays open until SnapshotConfigInfoFree.
   if (access == SNAPSHOT_CONFIG_ACCESS_WRITE &&
       FileIO_Open(&info->cfgFile, path, FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN) !=
          FILEIO_SUCCESS) {
      Log("SNAPSHOT:ConfigInfoRead: No write access to `%s'.\n", path);
      return SnapshotErr(SNAPSHOT_ERR_NOPERM);
   }
   info->cfgDict = Dictionary_Create();
   SnapshotError err = LoadDict(info->cfgDict, path);
   if (!Snapshot_IsSuccess(err)) {
      return err;
   }

   char *version = SnapshotDictGetString(info->cfgDict, "1", "config.version");
   bool passes = VersionPasses(info, version);
   // Noted before the string is freed, because the vmState fallback below still depends on it.
   bool version7 = version != NULL && strcmp(version, "7") == 0;
   if (!passes) {
      Log("Snapshot failed due to version error: %s\n", version != NULL ? version : "");
   }
   free(version);
   if (!passes) {
      return SnapshotErr(SNAPSHOT_ERR_VERSION);
   }

   // The full path comes first, as the directory and base name cut from it are used to build the
   // other paths.
   info->path = File_FullPath(path);
   if (info->path == NULL) {
      return SnapshotErr(SNAPSHOT_ERR_NOTPATH);
   }
   File_GetPathName(info->path, &info->directory, &info->baseName);
   SnapshotStripConfigExtension(info->baseName);

   // A version 7 configuration may leave out the state file, and the name is then derived:
   // directory /vms and base name box give /vms/box.rkss. For other versions a missing entry stays
   // NULL.
   info->vmState = SnapshotDictGetString(info->cfgDict, NULL, "checkpoint.vmState");
   if (info->vmState == NULL && version7) {
      info->vmState = Str_Asprintf(NULL, "%s/%s.%s", info->directory, info->baseName, "rkss");
   }

   info->rksdPath = Str_Asprintf(NULL, "%s/%s.%s", info->directory, info->baseName, "rksd");
   info->rksdDict = Dictionary_Create();
   // The snapshot file is opened and locked before it is loaded below, so what is read cannot be
   // from before the lock was taken. Without any access asked for, it is read with no handle held.
   if (access != SNAPSHOT_CONFIG_ACCESS_NONE) {
      int flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED;
      if (access == SNAPSHOT_CONFIG_ACCESS_WRITE) {
         flags |= FILEIO_OPEN_ACCESS_WRITE;
      }
      FileIOResult res = FileIO_Open(&info->rksdFile, info->rksdPath, flags, FILEIO_OPEN_CREATE);
      if (res != FILEIO_SUCCESS) {
         Log("SNAPSHOT: Unable to open and lock file '%s'.\n", info->rksdPath);
         // The general error is reported as a lack of permission; a more specific result is passed
         // on inside the error.
         return res == FILEIO_ERROR ? SnapshotErr(SNAPSHOT_ERR_NOPERM) : SnapshotErr(SNAPSHOT_ERR_FILEIO, res);
      }
   }
   info->access = access;
   // A machine without a snapshot file is not an error. The dictionary stays empty and the
   // defaults below apply: last uid 0, no snapshots, four unused recent slots.
   if (File_Exists(info->rksdPath)) {
      err = LoadDict(info->rksdDict, info->rksdPath);
      if (!Snapshot_IsSuccess(err)) {
         return err;
      }
   }

   Dictionary *cfg = info->cfgDict;
   Dictionary *rksd = info->rksdDict;
   // Must be read before ReadEntries, which raises it when a stored snapshot has a higher uid.
   info->lastUID = SnapshotDictGetLong(rksd, 0, "snapshot.lastUID");
   info->workingDir = SnapshotDictGetString(cfg, NULL, "workingDir");
   info->vmStateReadOnly = SnapshotDictGetBool(cfg, false, "checkpoint.vmState.readOnly");
   info->fileSearchPath = SnapshotDictGetString(cfg, ".", "fileSearchPath");
   info->nvram = SnapshotDictGetString(cfg, "nvram", "nvram");
   info->templateVM = SnapshotDictGetBool(cfg, false, "templateVM");

   // The snapshot dictionary wins, and the configuration is asked only when the former has no
   // list.
   err = SnapshotDictReadList(rksd, "numCloneOf", "cloneOf", &info->cloneOf);
   if (Snapshot_IsSuccess(err) && info->cloneOf == NULL) {
      err = SnapshotDictReadList(cfg, "numCloneOf", "cloneOf", &info->cloneOf);
      if (Snapshot_IsSuccess(err) && info->cloneOf != NULL &&
          access == SNAPSHOT_CONFIG_ACCESS_WRITE) {
         // Moves to the snapshot dictionary with the next write.
         SnapshotDictWriteList(rksd, &info->rksdChanged, "numCloneOf", "cloneOf", info->cloneOf);
      }
   }
   if (!Snapshot_IsSuccess(err)) {
      return err;
   }
   err = SnapshotDictReadList(rksd, "numSentinels", "sentinel", &info->sentinels);
   if (!Snapshot_IsSuccess(err)) {
      return err;
   }
   info->displayName = SnapshotDictGetString(cfg, "", "displayName");
   // Keeps the display name from ever being NULL after a read.
   if (info->displayName == NULL) {
      info->displayName = UTIL_STRDUP("");
   }

   // The slot count defaults to 4 and is capped, which bounds the allocation. With a count of 0
   // the array stays NULL, and the loops over it do nothing.
   err = SnapshotDictReadCount(rksd, 4, SNAPSHOT_CONFIG_MAX_MRU, "snapshot.mru.maxNum",
                               &info->mruMax);
   if (!Snapshot_IsSuccess(err)) {
      return err;
   }
   if (info->mruMax != 0) {
      info->mru = static_cast<int32_t *>(Util_SafeCalloc((size_t)info->mruMax, sizeof *info->mru));
      for (int32_t i = 0; i < info->mruMax; i++) {
         info->mru[i] = SnapshotDictGetLong(rksd, 0, SnapshotKeyFormat("snapshot.mru%d.uid", i).text);
      }
   }

   // Done once both values are read. The result is a new string, so the former search path is
   // freed.
   if (info->workingDir != NULL) {
      char *prepended = SnapshotSearchPathPrepend(info->fileSearchPath, info->workingDir);
      free(info->fileSearchPath);
      info->fileSearchPath = prepended;
   }

   // The root is a pseudo-node: zeroed, so its uid is 0 and it has no state file and is not stored
   // as an entry. The current state is not linked below it, so walks from the root do not reach it
   // and it is expanded, written and freed on its own.
   info->root = static_cast<SnapshotConfigNode *>(Util_SafeCalloc(1, sizeof *info->root));
   info->currentState =
      static_cast<SnapshotConfigNode *>(Util_SafeCalloc(1, sizeof *info->currentState));
   info->currentState->filename = UTIL_STRDUP("currentState");

   err = ReadEntries(info);
   if (!Snapshot_IsSuccess(err)) {
      return err;
   }
   // Looked up only after the tree is built. It points into the tree and owns nothing;
   // SnapshotConfigInfoWrite refuses to run when it is NULL.
   info->current = SnapshotConfigFindNode(info->root,
                                          SnapshotDictGetLong(rksd, 0, "snapshot.current"));
   return SnapshotConfigForEachDisk(info, AddCurrentDisk, info);
}

/* The name to store for a disk: its base name when the search path finds
 * that base name and it is the same file, else the name as it stands. */
char *
StoredDiskName(SnapshotConfigInfo *info, const char *fileName)
{
   // The caller owns the result in either case. If the search for d1 finds the very file
   // /vms/a/d1, then d1 is stored; if it finds another file of that name first, the name stays
   // /vms/a/d1, as the short form would later lead to the wrong disk.
   char *base = NULL;
   File_GetPathName(fileName, NULL, &base);
   char *found = NULL;
   if (base != NULL && SnapshotFindFile(info, base, &found) && found != NULL &&
       File_IsSameFile(found, fileName)) {
      free(found);
      return base;
   }
   free(found);
   free(base);
   return UTIL_STRDUP(fileName);
}

// The index is the entry's place in this write and not its uid, so a snapshot may move to other
// keys from one write to the next. Each default matches the one ReadEntries uses, which lets a
// value left at its default read back the same.
void
WriteEntry(SnapshotConfigInfo *info, SnapshotConfigNode *node, int32_t i)
{
   Dictionary *d = info->rksdDict;
   bool *ch = &info->rksdChanged;
   SnapshotDictSetLong(d, ch, node->uid, 0, SnapshotKeyFormat("snapshot%d.uid", i).text);
   SnapshotDictSetString(d, ch, node->filename, NULL,
                         SnapshotKeyFormat("snapshot%d.filename", i).text);
   // A child of the root gets parent 0, which ReadEntries maps back to the root.
   SnapshotDictSetLong(d, ch, node->parent != NULL ? node->parent->uid : 0, 0,
                       SnapshotKeyFormat("snapshot%d.parent", i).text);
   SnapshotDictSetString(d, ch, node->displayName, NULL,
                         SnapshotKeyFormat("snapshot%d.displayName", i).text);
   SnapshotDictSetString(d, ch, node->description, NULL,
                         SnapshotKeyFormat("snapshot%d.description", i).text);
   SnapshotDictSetLong(d, ch, node->type, 0, SnapshotKeyFormat("snapshot%d.type", i).text);
   // Splits the time into the halves that ReadEntries joins: 0x1FFFFFFFE is stored as high 1 and
   // low -2.
   SnapshotDictSetLong(d, ch, (int32_t)(uint32_t)(node->createTime >> 32), 0,
                       SnapshotKeyFormat("snapshot%d.createTimeHigh", i).text);
   SnapshotDictSetLong(d, ch, (int32_t)(uint32_t)node->createTime, 0,
                       SnapshotKeyFormat("snapshot%d.createTimeLow", i).text);
   SnapshotDictWriteList(d, ch, SnapshotKeyFormat("snapshot%d.numClones", i).text,
                         SnapshotKeyFormat("snapshot%d.clone", i).text, node->clones);
   SnapshotDictSetLong(d, ch, node->numDisks, 0, SnapshotKeyFormat("snapshot%d.numDisks", i).text);
   for (int32_t j = 0; j < node->numDisks; j++) {
      SnapshotConfigDisk *disk = &node->disks[j];
      char *stored = disk->fileName != NULL ? StoredDiskName(info, disk->fileName) : NULL;
      SnapshotDictSetString(d, ch, stored, NULL,
                            SnapshotKeyFormat("snapshot%d.disk%d.fileName", i, j).text);
      free(stored);
      SnapshotDictSetString(d, ch, disk->node, NULL,
                            SnapshotKeyFormat("snapshot%d.disk%d.node", i, j).text);
      SnapshotDictSetLong(d, ch, disk->mode, 0,
                          SnapshotKeyFormat("snapshot%d.disk%d.mode", i, j).text);
   }
}

// Carries the running entry index through the tree walk; once the walk ends, it is the number of
// entries stored.
struct WriteEntriesState {
   SnapshotConfigInfo *info;
   int32_t written;
};

/* Pseudo-nodes (no state file) are never stored. */
SnapshotError
WriteEntryOfNode(SnapshotConfigNode *node, void *data)
{
   WriteEntriesState *state = static_cast<WriteEntriesState *>(data);
   // The index moves on only for stored nodes, so the keys have no gaps: the first two real
   // snapshots get 0 and 1 even with a pseudo-node between them.
   if (node->filename != NULL) {
      WriteEntry(state->info, node, state->written++);
   }
   return SnapshotMakeSuccess();
}

}  // namespace

// On success the caller owns the info and must pass it to SnapshotConfigInfoFree. On failure the
// result is set to NULL and everything read so far is released.
SnapshotError
SnapshotConfigInfoRead(const char *path, SnapshotConfigAccess access, SnapshotConfigInfo **info)
{
   ASSERT(path != NULL && info != NULL);
   SnapshotConfigInfo *ci = static_cast<SnapshotConfigInfo *>(Util_SafeCalloc(1, sizeof *ci));
   // Zeroed memory is not taken as a closed file. Without these calls, an early error would have
   // SnapshotConfigInfoFree test handles that were never set up.
   FileIO_Invalidate(&ci->cfgFile);
   FileIO_Invalidate(&ci->rksdFile);
   SnapshotError err = ReadInto(ci, path, access);
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotConfigInfoRead: Error %d\n", (int)err.type);
      SnapshotConfigInfoFree(ci);
      ci = NULL;
   }
   *info = ci;
   return err;
}

// Replaces the stored state file name by the path found. A missing file is only logged and leaves
// NULL, so this step does not fail, and a later write then passes on NULL for the entry too.
SnapshotError
SnapshotConfigExpandVMState(SnapshotConfigInfo *info)
{
   if (info->vmState != NULL) {
      char *found = NULL;
      if (SnapshotFindFile(info, info->vmState, &found) && found != NULL) {
         free(info->vmState);
         info->vmState = found;
      } else {
         Log("Unable to find %s.  Setting vmState to NULL.\n", info->vmState);
         free(found);
         free(info->vmState);
         info->vmState = NULL;
      }
   }
   if (info->nvram != NULL) {
      // Freed first so that the call can be repeated. Unlike the state file, this path is built
      // from the directory without a search: /vms and nvram give /vms/nvram.
      free(info->nvramPath);
      info->nvramPath = Str_Asprintf(NULL, "%s/%s", info->directory, info->nvram);
   }
   return SnapshotMakeSuccess();
}

namespace {

// The options of one expansion, handed to each node's visit.
struct ExpandDisksState {
   SnapshotConfigInfo *info;
   bool ignoreMissing;
   SnapshotMissingFile *missing;
};

SnapshotError
ExpandNodeDisks(SnapshotConfigNode *node, void *data)
{
   ExpandDisksState *state = static_cast<ExpandDisksState *>(data);
   for (int32_t i = 0; i < node->numDisks; i++) {
      SnapshotConfigDisk *disk = &node->disks[i];
      char *found = NULL;
      if (disk->fileName != NULL && SnapshotFindFile(state->info, disk->fileName, &found) &&
          found != NULL) {
         // The node takes over the found path in place of the stored name. Disks expanded before a
         // later failure keep their new paths.
         free(disk->fileName);
         disk->fileName = found;
         continue;
      }
      free(found);
      Log("SNAPSHOT:Unable to find file %s\n", disk->fileName != NULL ? disk->fileName : "");
      if (state->ignoreMissing) {
         return SnapshotMakeSuccess();
      }
      if (state->missing != NULL) {
         state->missing->kind = SNAPSHOT_MISSING_DISK;
         // A copy, so the report stays usable after the info it came from is freed.
         state->missing->fileName = UTIL_STRDUP(disk->fileName != NULL ? disk->fileName : "");
      }
      return SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
   }
   return SnapshotMakeSuccess();
}

}  // namespace

SnapshotError
SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, bool ignoreMissing,
                              SnapshotMissingFile *missing)
{
   // The two options exclude each other: a caller that ignores missing files would get no report
   // of one.
   ASSERT(info != NULL && !(ignoreMissing && missing != NULL));
   ExpandDisksState state = {info, ignoreMissing, missing};
   // The current state is not part of the tree, so it needs its own call before the walk.
   SnapshotError err = ExpandNodeDisks(info->currentState, &state);
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigForEachNode(info->root, ExpandNodeDisks, &state);
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotConfigInfoExpandDisks: Error %d\n", (int)err.type);
   }
   return err;
}

// Strict about disks and lenient about the state file: one missing disk fails the call, while a
// missing state file just becomes NULL.
SnapshotError
SnapshotConfigInfoExpand(SnapshotConfigInfo *info)
{
   SnapshotError err = SnapshotConfigExpandVMState(info);
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoExpandDisks(info, false, NULL);
   }
   if (!Snapshot_IsSuccess(err)) {
      Log("SNAPSHOT:SnapshotConfigInfoExpand: Error %d\n", (int)err.type);
   }
   return err;
}

// Keeps the contract of SnapshotConfigInfoRead: an info that was read but could not be expanded is
// freed, and the caller sees NULL with the error.
SnapshotError
SnapshotConfigInfoGet(const char *path, SnapshotConfigAccess access, SnapshotConfigInfo **info)
{
   SnapshotError err = SnapshotConfigInfoRead(path, access, info);
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigInfoExpand(*info);
      if (!Snapshot_IsSuccess(err)) {
         SnapshotConfigInfoFree(*info);
         *info = NULL;
      }
   }
   return err;
}

// First brings both dictionaries up to date and then writes only those that changed. The setters
// raise the changed flags, so a direct edit of a dictionary that bypasses them would not reach the
// disk.
SnapshotError
SnapshotConfigInfoWrite(SnapshotConfigInfo *info)
{
   ASSERT(info != NULL && info->access != SNAPSHOT_CONFIG_ACCESS_READ);
   if (info->current == NULL) {
      // The file named a current snapshot that does not exist; writing
      // would have to invent one.
      Log("SNAPSHOT: No current snapshot in '%s'; not writing.\n", info->rksdPath);
      return SnapshotErr(SNAPSHOT_ERR_INCONSISTENT);
   }
   Dictionary *cfg = info->cfgDict;
   Dictionary *rksd = info->rksdDict;
   bool *cfgCh = &info->cfgChanged;
   bool *rksdCh = &info->rksdChanged;

   char *version = SnapshotDictGetString(cfg, "1", "config.version");
   // Raises an older file to version 8: "7" becomes "8", while "10" stays as it is. The NULL test
   // must come first because strtol cannot take NULL.
   if (version == NULL || strtol(version, NULL, 10) < 8) {
      SnapshotDictSetString(cfg, cfgCh, "8", "1", "config.version");
   }
   free(version);

   SnapshotDictSetLong(rksd, rksdCh, info->lastUID, 0, "snapshot.lastUID");
   SnapshotDictSetString(cfg, cfgCh, info->workingDir, NULL, "workingDir");
   SnapshotDictSetLong(rksd, rksdCh, info->current->uid, 0, "snapshot.current");
   SnapshotDictSetBool(cfg, cfgCh, info->vmStateReadOnly, false, "checkpoint.vmState.readOnly");
   SnapshotDictSetString(cfg, cfgCh, info->fileSearchPath, ".", "fileSearchPath");

   SnapshotDictSetLong(rksd, rksdCh, info->mruMax, 4, "snapshot.mru.maxNum");
   // Covers all slots, unused ones included, as the reader goes by the same count.
   for (int32_t i = 0; i < info->mruMax; i++) {
      SnapshotDictSetLong(rksd, rksdCh, info->mru[i], 0,
                          SnapshotKeyFormat("snapshot.mru%d.uid", i).text);
   }

   WriteEntriesState entries = {info, 0};
   SnapshotConfigForEachNode(info->root, WriteEntryOfNode, &entries);
   // Has to follow the walk, which is what produces the count.
   SnapshotDictSetLong(rksd, rksdCh, entries.written, 0, "snapshot.numSnapshots");

   // Only the base name is stored, and the search path locates it again on expansion:
   // /vms/box.rkss becomes box.rkss. Storing it also matters for a file raised from version 7,
   // since the derived name is not used for version 8.
   char *vmStateBase = NULL;
   if (info->vmState != NULL) {
      File_GetPathName(info->vmState, NULL, &vmStateBase);
   }
   SnapshotDictSetString(cfg, cfgCh, vmStateBase, NULL, "checkpoint.vmState");
   free(vmStateBase);
   SnapshotDictSetString(cfg, cfgCh, info->nvram, "nvram", "nvram");
   SnapshotDictSetBool(cfg, cfgCh, info->templateVM, false, "templateVM");

   SnapshotDictWriteList(rksd, rksdCh, "numCloneOf", "cloneOf", info->cloneOf);
   SnapshotDictWriteList(rksd, rksdCh, "numSentinels", "sentinel", info->sentinels);
   SnapshotDictSetString(cfg, cfgCh, info->displayName, "", "displayName");

   SnapshotConfigNode *cs = info->currentState;
   // Only the file names go back to the configuration here; a mode changed in the current state is
   // not stored by this loop.
   for (int32_t i = 0; i < cs->numDisks; i++) {
      char *stored = StoredDiskName(info, cs->disks[i].fileName);
      SnapshotDictSetString(cfg, cfgCh, stored, NULL,
                            SnapshotKeyFormat("%s.fileName", cs->disks[i].node).text);
      free(stored);
   }

   // The configuration first: a snapshot entry must never name disks that
   // the configuration does not yet use.
   if (info->cfgChanged) {
      if (!Dictionary_Write(cfg, info->path)) {
         Warning("SNAPSHOT: Unable to write '%s'.\n", info->path);
         return SnapshotErr(SNAPSHOT_ERR_FILEIO, FILEIO_ERROR);
      }
      // Cleared only after a successful write, so a failed one is tried again by the next call. If
      // the snapshot file fails after this point, the retry writes just that file unless the
      // configuration changes again.
      info->cfgChanged = false;
   }
   if (info->rksdChanged) {
      if (!Dictionary_Write(rksd, info->rksdPath)) {
         Warning("SNAPSHOT: Unable to write '%s'.\n", info->rksdPath);
         return SnapshotErr(SNAPSHOT_ERR_FILEIO, FILEIO_ERROR);
      }
      info->rksdChanged = false;
   }
   return SnapshotMakeSuccess();
}

// Accepts NULL and a partly filled info, which is how SnapshotConfigInfoRead cleans up after an
// error. The current pointer is not freed, as its node belongs to the root's tree.
void
SnapshotConfigInfoFree(SnapshotConfigInfo *info)
{
   if (info == NULL) {
      return;
   }
   if (FileIO_IsValid(&info->cfgFile)) {
      FileIO_Close(&info->cfgFile);
   }
   if (FileIO_IsValid(&info->rksdFile)) {
      FileIO_Close(&info->rksdFile);
   }
   Dictionary_Free(info->cfgDict);
   Dictionary_Free(info->rksdDict);
   free(info->path);
   free(info->rksdPath);
   free(info->baseName);
   free(info->directory);
   SnapshotConfigFreeNodes(info->root);
   SnapshotConfigFreeNodes(info->currentState);
   free(info->mru);
   free(info->workingDir);
   free(info->fileSearchPath);
   free(info->vmState);
   free(info->nvram);
   free(info->nvramPath);
   SnapshotStringList_Free(info->cloneOf);
   free(info->displayName);
   SnapshotStringList_Free(info->sentinels);
   free(info);
}

namespace {

// The device types that count as disks, compared without regard to case. A present device of
// another type is passed over.
const char *const kDiskTypes[] = {"disk", "scsi-hardDisk", "ata-hardDisk", "plaindisk",
                                  "rawdisk"};

// Calls the visitor if the position holds a present disk with a file name. An empty or unsuitable
// position returns success so that the walk goes on. The name is only lent to the visitor, which
// must copy what it keeps.
SnapshotError
VisitPosition(SnapshotConfigInfo *info, const char *node, SnapshotConfigDiskFn fn, void *data)
{
   Dictionary *cfg = info->cfgDict;
   if (!SnapshotDictGetBool(cfg, false, SnapshotKeyFormat("%s.present", node).text)) {
      return SnapshotMakeSuccess();
   }
   char *type = SnapshotDictGetString(cfg, "disk", SnapshotKeyFormat("%s.deviceType", node).text);
   bool isDisk = false;
   for (const char *t : kDiskTypes) {
      isDisk = isDisk || (type != NULL && strcasecmp(type, t) == 0);
   }
   free(type);
   if (!isDisk) {
      return SnapshotMakeSuccess();
   }
   char *fileName = SnapshotDictGetString(cfg, NULL, SnapshotKeyFormat("%s.fileName", node).text);
   SnapshotError err = SnapshotMakeSuccess();
   if (fileName != NULL) {
      err = fn(node, fileName, data);
      free(fileName);
   }
   return err;
}

}  // namespace

// Visits ide0:0 to ide1:1 and then scsi0:0 to scsi3:15, at most 4 + 64 = 68 positions. The order
// is fixed and decides the order of the current state's disks. The first error from the visitor
// ends both loops and is returned.
SnapshotError
SnapshotConfigForEachDisk(SnapshotConfigInfo *info, SnapshotConfigDiskFn fn, void *data)
{
   SnapshotError err = SnapshotMakeSuccess();
   for (int c = 0; c < 2 && Snapshot_IsSuccess(err); c++) {
      for (int u = 0; u < 2 && Snapshot_IsSuccess(err); u++) {
         err = VisitPosition(info, SnapshotKeyFormat("ide%d:%d", c, u).text, fn, data);
      }
   }
   for (int c = 0; c < 4 && Snapshot_IsSuccess(err); c++) {
      // A SCSI controller that is not present hides its 16 positions, even if their own entries
      // say present. The IDE positions have no such check.
      if (!SnapshotDictGetBool(info->cfgDict, false, SnapshotKeyFormat("scsi%d.present", c).text)) {
         continue;
      }
      for (int u = 0; u < 16 && Snapshot_IsSuccess(err); u++) {
         err = VisitPosition(info, SnapshotKeyFormat("scsi%d:%d", c, u).text, fn, data);
      }
   }
   return err;
}

// Carries chosen settings from one configuration to another in memory; they reach the disk with
// the next SnapshotConfigInfoWrite of the target.
SnapshotError
SnapshotConfigCopyPreservedKeys(SnapshotConfigInfo *from, SnapshotConfigInfo *to)
{
   static const char *const kStrings[] = {
      "displayName", "snapshot.action", "priority.grabbed", "priority.ungrabbed", "morwickFile",
      "extendedConfigFile", "uuid.bios", "uuid.location", "uuid.action",
   };
   // Each default serves both the read and the write. A key missing from the source therefore
   // resets the target to the default and does not leave the target's former value in place.
   static const struct {
      const char *key;
      bool defaultValue;
   } kBools[] = {
      {"inVMTeam", false},
      {"mainMem.partialLazySave", true},
      {"mainMem.partialLazyRestore", true},
      {"mainMem.pageFileSave", false},
      {"mainMem.traceSave", true},
      {"snapshot.protected", false},
   };
   static const struct {
      const char *key;
      int32_t defaultValue;
   } kLongs[] = {
      {"mainMem.ioBlockPages", 32},
      {"mainMem.ioWait", 25},
      {"mainMem.prefetchMB", -1},
   };
   for (const char *key : kStrings) {
      char *value = SnapshotDictGetString(from->cfgDict, NULL, key);
      SnapshotDictSetString(to->cfgDict, &to->cfgChanged, value, NULL, key);
      free(value);
   }
   for (const auto &b : kBools) {
      SnapshotDictSetBool(to->cfgDict, &to->cfgChanged,
                          SnapshotDictGetBool(from->cfgDict, b.defaultValue, b.key),
                          b.defaultValue, b.key);
   }
   for (const auto &l : kLongs) {
      SnapshotDictSetLong(to->cfgDict, &to->cfgChanged,
                          SnapshotDictGetLong(from->cfgDict, l.defaultValue, l.key),
                          l.defaultValue, l.key);
   }
   // The info keeps its own copy of the display name, and SnapshotConfigInfoWrite puts that copy
   // into the dictionary. Without this refresh the old name would overwrite the one just copied.
   free(to->displayName);
   to->displayName = SnapshotDictGetString(to->cfgDict, "", "displayName");
   if (to->displayName == NULL) {
      to->displayName = UTIL_STRDUP("");
   }
   return SnapshotMakeSuccess();
}
