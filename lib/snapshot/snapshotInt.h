/*
 * snapshotInt.h --
 *
 *    Helpers shared by the files of the snapshot library.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <functional>
#include <string>
#include <vector>

#include "checkpointdumper.h"
#include "diskLib.h"
#include "diskLibCreate.h"
#include "snapshot.h"
#include "snapshotConfig.h"

/*
 * Typed reads of a dictionary whose string entries count as absent when
 * empty: the default is taken instead (a copy, or NULL when the default is
 * NULL or empty).  Writes set an entry only when its value, read with the
 * same default, differs, and then raise *changed; so a value equal to its
 * default is never added to a file that lacks it.
 */
char *SnapshotDictGetString(Dictionary *dict, const char *defaultValue, const char *key);
int32_t SnapshotDictGetLong(Dictionary *dict, int32_t defaultValue, const char *key);
bool SnapshotDictGetBool(Dictionary *dict, bool defaultValue, const char *key);
void SnapshotDictSetString(Dictionary *dict, bool *changed, const char *value,
                           const char *defaultValue, const char *key);
void SnapshotDictSetLong(Dictionary *dict, bool *changed, int32_t value, int32_t defaultValue,
                         const char *key);
void SnapshotDictSetBool(Dictionary *dict, bool *changed, bool value, bool defaultValue,
                         const char *key);
/* A key formatted into at most 1024 bytes. */
struct SnapshotKey {
   char text[1024];
};
SnapshotKey SnapshotKeyFormat(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/*
 * A counted list: `countKey` (integer, default 0) items "<itemPrefix><i>".
 * Reading keeps the file's order; a count below 0 or above
 * SNAPSHOT_CONFIG_MAX_LIST is CONFIG.  Writing sets every item, then the
 * count; items past the new count stay in the file.
 */
SnapshotError SnapshotDictReadList(Dictionary *dict, const char *countKey,
                                   const char *itemPrefix, SnapshotStringList **list);
void SnapshotDictWriteList(Dictionary *dict, bool *changed, const char *countKey,
                           const char *itemPrefix, const SnapshotStringList *list);

/* A count read from a file, checked against 0..cap; CONFIG (logged) when
 * out of range. */
SnapshotError SnapshotDictReadCount(Dictionary *dict, int32_t defaultValue, int32_t cap,
                                    const char *key, int32_t *count);

SnapshotError SnapshotMakeSuccess(void);
/* Snapshot_MakeError with the code most types do without. */
inline SnapshotError
SnapshotErr(uint32_t type, uint32_t code = 0)
{
   return Snapshot_MakeError(type, code);
}

/* Compacts the first `maximum` ids in place: ids naming no stored snapshot
 * drop out, 0 fills the freed places at the end. */
void SnapshotPruneMRU(SnapshotConfigInfo *info, int32_t maximum, uint32_t *ids);

/*
 * Files of a machine.  SnapshotMakeFilePath: `name` in `directory` (absent,
 * "" or "." for the machine's directory; relative ones under it), as a full
 * path.  SnapshotStripDiskExtension cuts `name` at its first ".rkdk" and
 * returns where, or NULL.  SnapshotMemoryFileName: the state file's ".rksn"
 * or ".rkss" replaced by ".rkem", else ".rkem" appended.
 */
char *SnapshotMakeFilePath(const char *directory, const char *machineDirectory,
                           const char *name);
char *SnapshotStripDiskExtension(char *name);
char *SnapshotMemoryFileName(const char *stateFile);
/* A size of UINT64_MAX removes the file (success when it is missing).
 * Otherwise the file is replaced whole; below 4 GiB only. */
SnapshotError SnapshotWriteWholeFile(const char *path, const void *data, uint64_t size);
/* The whole file into *data (the caller frees it, also on a failed read);
 * a missing file is NOTFOUND with *size UINT64_MAX and *data NULL. */
SnapshotError SnapshotReadWholeFile(const char *path, void **data, uint64_t *size);

/*
 * Checkpoint items without indices.  SnapshotDumpBlob saves `*size` bytes
 * of `*data` followed by `extra` zero bytes, or restores the whole block
 * (zeros included) into a new buffer the caller frees, also on failure.
 * SnapshotUpdateBlob writes `data` over a stored block at least as long,
 * zeroing the rest of it.  SnapshotDumpInt saves or restores 4 bytes.
 */
bool SnapshotDumpBlob(Dumper *dumper, bool save, const char *name, void **data, uint64_t *size,
                      uint64_t extra);
bool SnapshotUpdateBlob(Dumper *dumper, const char *name, const void *data, uint64_t size);
/* The create request of a standalone copy of the open disk at
 * `newFileName` (which the request points at, not copied); the disk
 * library's error from describing the disk is handed back as it is. */
DiskLibError SnapshotCloneCreateParams(DiskLibHandle disk, const char *newFileName,
                                       DiskLibCreateParam *params);

bool SnapshotDumpInt(Dumper *dumper, bool save, const char *name, int32_t *value);

/*
 * State files.  A snapshot's state file holds the group "Snapshot": the
 * item "cfgFile" (the configuration's bytes and 8192 zero bytes of room)
 * and, when the machine has one, "nvramFile".
 */
typedef struct SnapshotConfigData {
   char *cfgData;
   uint64_t cfgSize;
   char *nvramData;
   uint64_t nvramSize;   // UINT64_MAX: the machine has no NVRAM file
} SnapshotConfigData;
SnapshotError SnapshotConfigDataGet(SnapshotConfigInfo *info, SnapshotConfigData **data);
void SnapshotConfigDataFree(SnapshotConfigData *data);
/* Writes (save) or reads the group, into an open checkpoint or a file of
 * its own at `path` (exactly one of them).  Read back, cfgSize stops at the
 * text's first zero byte. */
SnapshotError SnapshotSaveConfigData(Dumper *open, const char *path, SnapshotConfigData *data,
                                     bool save);
/* The key ring of state files: NULL (and true) unless "snapshots.encrypt"
 * is set; false when the key cannot be made. */
#define SNAPSHOT_CHECKPOINT_KEY_SIZE 16
#define SNAPSHOT_CHECKPOINT_KEY_DEFAULT "7a3c91e05d2b48f6a1c37e9024bd6f58"
bool SnapshotGetCheckpointKey(KeySafeUserRing **keyRing);

/*
 * Taking a snapshot, in steps shared with revert and clone.
 * SnapshotNewNode adds a child of the current snapshot with the next uid,
 * a copy of the current disks and a free state file name, and makes it
 * current.  SnapshotCreate produces its state file: the "Snapshot" group
 * for a powered-off machine, or the machine's suspended state under the
 * new name (linked, or copied across file systems; the old names stay
 * until SnapshotCreateCommit, SnapshotCreateUndo removes the new ones).
 * SnapshotBranch puts a child on every persistent current disk and points
 * the current state at it; on failure the children it made are removed.
 */
typedef struct SnapshotCreated {
   char *newState;     // made by SnapshotCreate
   char *newMemory;
   char *oldState;     // the suspended state's old names, gone at commit
   char *oldMemory;
} SnapshotCreated;
SnapshotError SnapshotNewNode(SnapshotConfigInfo *info, const char *displayName,
                              const char *description, int32_t type, SnapshotConfigNode **node);
SnapshotError SnapshotCreate(SnapshotConfigInfo *info, SnapshotConfigNode *node,
                             SnapshotCreated *created);
void SnapshotCreateUndo(SnapshotConfigInfo *info, SnapshotCreated *created);
void SnapshotCreateCommit(SnapshotCreated *created);
SnapshotError SnapshotTakeBranch(SnapshotConfigInfo *info, SnapshotConfigNode *node,
                                 uint32_t *uid);
SnapshotError SnapshotBranch(SnapshotConfigInfo *info, bool linked);
SnapshotError SnapshotBranchDisk(SnapshotConfigInfo *info, SnapshotConfigDisk *disk, bool linked);
/* Removes what an interrupted take or revert made and no record names
 * (Snapshot_RemoveLeftovers), for a record read for writing. */
void SnapshotRemoveLeftovers(SnapshotConfigInfo *info);
/* Removes the children SnapshotBranch made: every current persistent disk
 * whose name differs from the one `before` recorded for it. */
void SnapshotUnbranch(SnapshotConfigInfo *info, const SnapshotConfigNode *before);
char *SnapshotNewDiskName(SnapshotConfigInfo *info, const SnapshotConfigDisk *disk,
                          DiskLibHandle handle, bool linked);
/* DISKLOCKED for a disk library failure to take a disk's lock, else
 * DISKLIB with the code. */
SnapshotError SnapshotDiskError(DiskLibError code);
/*
 * Removes `path` when it exists, a symbolic link as the link (never what
 * it names).  False, with the reason logged, when it stays.
 */
bool SnapshotRemoveFile(const char *path);

/*
 * Deleting.  SnapshotIsOwnFile: the file lies in the machine's directory
 * or its working directory, the only places whose disks the library
 * removes or merges into.  SnapshotDeleteUnusedDisks removes the leaf
 * disks of `record` that nothing else uses, and the unused single-child
 * parents above them up to a base disk or a disk some record uses.
 */
bool SnapshotIsOwnFile(SnapshotConfigInfo *info, const char *fileName);
SnapshotError SnapshotDeleteUnusedDisks(SnapshotConfigInfo *info, SnapshotConfigNode *record);

/* The content id of the disk's top link and the one it was made over
 * (0xFFFFFFFF: none); false when it cannot be described. */
bool SnapshotDiskIds(const char *fileName, uint32_t *cid, uint32_t *parentCID);

/*
 * Consolidating.  A pair is a run of unused, unbranched disks from its top
 * (the ancestor, which receives the data) down to its bottom (the
 * descendant, the first disk used, branched, a leaf, or the parent of a
 * disk linked clones depend on).
 */
struct SnapshotDiskTreeNode;
typedef struct SnapshotConsolidatePair {
   struct SnapshotDiskTreeNode *descendant;
   struct SnapshotDiskTreeNode *ancestor;
} SnapshotConsolidatePair;
SnapshotError SnapshotConsolidateFillArray(SnapshotConfigInfo *info,
                                           struct SnapshotDiskTreeNode *node,
                                           struct SnapshotDiskTreeNode *top,
                                           std::vector<SnapshotConsolidatePair> *pairs);
SnapshotError SnapshotCombineDisks(SnapshotConfigInfo *info, struct SnapshotDiskTreeNode *descendant,
                                   struct SnapshotDiskTreeNode *ancestor,
                                   SnapshotProgress *progress);
SnapshotError SnapshotFixDisksAfterCombine(SnapshotConfigInfo *info,
                                           struct SnapshotDiskTreeNode *descendant,
                                           struct SnapshotDiskTreeNode *ancestor);
SnapshotError SnapshotConsolidate(SnapshotConfigInfo *info, SnapshotProgressFn fn,
                                  void *clientData);

/*
 * Reverting.  SnapshotExtract writes the snapshot's configuration and
 * NVRAM to the new paths and points the new configuration at fresh
 * children of the snapshot's disks (their names into `children`, when
 * given; on failure they are removed again).  SnapshotDiscardCurrentState
 * removes the disks only the current state used and its own suspended
 * state.
 */
SnapshotError SnapshotExtract(SnapshotConfigInfo *info, uint32_t uid, const char *newCfgPath,
                              const char *newNvramPath, uint32_t *type,
                              std::vector<std::string> *children);
void SnapshotDiscardCurrentState(SnapshotConfigInfo *info);

/*
 * Named points between the steps of long operations, for tests that stop
 * the process there.  The hook is process-wide and NULL by default.
 */
typedef void (*SnapshotStepHook)(const char *step);
void SnapshotSetStepHook(SnapshotStepHook hook);
void SnapshotStep(const char *step);
/* Microseconds since the epoch; a test may fix the clock (NULL: the real one). */
uint64_t SnapshotNowUs(void);
void SnapshotSetClockForTest(uint64_t (*now)(void));

/*
 * SnapshotConfigInfoWrite for operations that must not leave the two
 * files disagreeing: when the snapshot dictionary cannot be written after
 * the configuration was, the configuration is put back as it was.
 */
SnapshotError SnapshotWriteOrRestore(SnapshotConfigInfo *info);

/*
 * Calls fn on every node from `first` in the visiting order (a node, its
 * next siblings' subtrees, then its first child's subtree) until it
 * returns false.  A stack of its own, so a deep tree read from files costs
 * memory, never the thread's stack.  Works for any node type with
 * firstChild and nextSibling links; fn may free the node it is given.
 */
template <typename Node, typename Fn>
void
SnapshotVisitNodes(Node *first, Fn fn)
{
   std::vector<Node *> stack;
   if (first != NULL) {
      stack.push_back(first);
   }
   while (!stack.empty()) {
      Node *node = stack.back();
      stack.pop_back();
      Node *child = node->firstChild;
      Node *next = node->nextSibling;
      if (!fn(node)) {
         return;
      }
      if (child != NULL) {
         stack.push_back(child);
      }
      if (next != NULL) {
         stack.push_back(next);
      }
   }
}

/*
 * Cloning.  SnapshotFreeSpace is File_GetFreeSpace unless a test set
 * another measure (NULL: the real one).  SnapshotMakeSearchPathAbsolute
 * makes every entry of a search path absolute against a full directory.
 */
void SnapshotSetFreeSpaceForTest(int64_t (*freeSpace)(const char *path));
int64_t SnapshotFreeSpace(const char *path);
char *SnapshotMakeSearchPathAbsolute(const char *searchPath, const char *machineDirectory);
SnapshotError SnapshotGetSpaceNeededForDisk(const SnapshotConfigDisk *disk, uint64_t *bytes);
SnapshotError SnapshotCloneDisk(SnapshotConfigInfo *clone, SnapshotConfigDisk *disk,
                                SnapshotProgress *progress);
SnapshotError SnapshotCloneDisks(SnapshotConfigInfo *clone, SnapshotProgress *progress);
SnapshotError SnapshotClone(SnapshotConfigInfo *source, uint32_t id, bool linked,
                            const char *newCfgPath, const char *displayName,
                            SnapshotProgressFn fn, void *clientData);

/*
 * Deleting a machine.  SnapshotDeleteVMFile removes `name` (relative to
 * the machine's folder unless absolute, or as it is without `info`) when
 * it lies inside that folder, a symbolic link as the link; names outside
 * are left with a warning.
 */
void SnapshotDeleteVMFile(SnapshotConfigInfo *info, const char *name);
/* The ".xml" and ".rkac" files of the machine's "scripts" folder, then the
 * folder when that left it empty. */
void SnapshotDeleteScripts(SnapshotConfigInfo *info);

/*
 * The files of a machine, the one list both deleting a machine and the
 * file lists read.  SnapshotWalkVMFiles hands fn every file of the kinds
 * asked for, in this order: per snapshot (visiting order) its state file,
 * memory file and disks, then the same of the current state; the
 * profiling files, the log, the older logs its rotation keeps, the ten
 * default older logs; the extra files the configuration names; the NVRAM,
 * snapshot dictionary and configuration files.  Paths are full (a relative
 * name joined to the machine's directory as it is, ".." and all), except
 * a snapshot's state file not found along the search path, which comes
 * with a NULL path and no memory file; the current state's comes only
 * when the configuration names one.  Whether a file exists is the
 * caller's question.  A record's disks are as the record holds them (full
 * paths once expanded).  fn returns false to end the walk.
 */
enum {
   SNAPSHOT_VMFILE_STATE = 1u << 0,
   SNAPSHOT_VMFILE_MEMORY = 1u << 1,
   SNAPSHOT_VMFILE_DISK = 1u << 2,
   SNAPSHOT_VMFILE_PROFILE = 1u << 3,
   SNAPSHOT_VMFILE_LOG = 1u << 4,
   SNAPSHOT_VMFILE_KEPT_LOG = 1u << 5,           // "<stem>-<i><ext>", i < log.keepold
   SNAPSHOT_VMFILE_DEFAULT_KEPT_LOG = 1u << 6,   // "tamric-0.log" .. "tamric-9.log"
   SNAPSHOT_VMFILE_EXTRA = 1u << 7,              // morwickFile, extendedConfigFile
   SNAPSHOT_VMFILE_NVRAM = 1u << 8,
   SNAPSHOT_VMFILE_DICTIONARY = 1u << 9,
   SNAPSHOT_VMFILE_CONFIG = 1u << 10,
};
typedef struct SnapshotVMFile {
   uint32_t kind;
   const char *path;
   SnapshotConfigNode *record;       // state, memory, disk: a snapshot or info->currentState
   const SnapshotConfigDisk *disk;   // disk only
} SnapshotVMFile;
typedef std::function<bool(const SnapshotVMFile &file)> SnapshotVMFileFn;
void SnapshotWalkVMFiles(SnapshotConfigInfo *info, uint32_t kinds, const SnapshotVMFileFn &fn);
SnapshotError SnapshotRemoveCloneReference(const char *parentPath, const char *clonePath);
