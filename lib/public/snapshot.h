/*
 * snapshot.h --
 *
 *    The snapshot library: the snapshot tree of one virtual machine and the
 *    operations on it, for a caller that knows only the path of the
 *    machine's configuration file.  The library keeps no state between
 *    calls: every operation reads the stored tree from the configuration and
 *    its ".rksd" file (snapshotConfig.h), works on that copy, writes it back
 *    when it changed and frees it.  Mutual exclusion between processes comes
 *    from the lock of the ".rksd" file that each read takes (shared for the
 *    operations that only look, exclusive for those that change).
 *
 *    Every operation returns a SnapshotError {type, code}.  The code is kept
 *    only for SNAPSHOT_ERR_FILEIO (a FileIOResult) and SNAPSHOT_ERR_DISKLIB
 *    (a DiskLibError); for every other type it is 0.  Two encodings are
 *    tested for by callers:
 *      - cancellation: {FILEIO, FILEIO_CANCELLED} or {DISKLIB, CANCELLED
 *        with no further bits} (Snapshot_IsCancelled);
 *      - lack of space: {DISKLIB, DiskLib_MakeError(NOSPACE, needed)},
 *        `needed` in bits 8-31 being the missing size in 64 KiB units,
 *        rounded up.
 *
 *    The tree handed to callers (SnapshotTree) is one allocation freed with
 *    Snapshot_FreeTree; its entries are in depth-first pre-order of the
 *    stored tree (a snapshot, its first child's subtree, then its next
 *    sibling's), linked by entry index (-1: none).  The stored tree's root
 *    pseudo-node is not an entry.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

typedef enum SnapshotErrorType {
   SNAPSHOT_ERR_SUCCESS = 0,
   SNAPSHOT_ERR_INVAL = 1,
   SNAPSHOT_ERR_MEM = 2,
   SNAPSHOT_ERR_FILEIO = 3,
   SNAPSHOT_ERR_DUMPER = 4,
   SNAPSHOT_ERR_DISKLIB = 5,
   SNAPSHOT_ERR_DICTIONARY = 6,
   SNAPSHOT_ERR_NOTFOUND = 7,
   SNAPSHOT_ERR_EXISTS = 8,
   SNAPSHOT_ERR_VERSION = 9,
   SNAPSHOT_ERR_NOPERM = 10,
   SNAPSHOT_ERR_CONFIG = 11,
   SNAPSHOT_ERR_NOCHANGE = 12,
   SNAPSHOT_ERR_CHECKPOINT = 13,
   SNAPSHOT_ERR_LOCKED = 14,
   SNAPSHOT_ERR_INCONSISTENT = 15,
   SNAPSHOT_ERR_NAMETOOLONG = 16,
   SNAPSHOT_ERR_NOTPATH = 17,
   SNAPSHOT_ERR_MORWICKFILE = 18,
   SNAPSHOT_ERR_TEMPLATE = 19,
   SNAPSHOT_ERR_DISKLOCKED = 20,
   SNAPSHOT_ERR_DUPLICATEDISK = 21,
   SNAPSHOT_ERR_NUM_TYPES = 22,
} SnapshotErrorType;

typedef struct SnapshotError {
   uint32_t type;   // SnapshotErrorType
   uint32_t code;   // FileIOResult for FILEIO, DiskLibError for DISKLIB, else 0
} SnapshotError;

/* {type, code} with the code kept only where the type has one; a disk
 * library code of its success kind (low byte 0) is success. */
SnapshotError Snapshot_MakeError(uint32_t type, uint32_t code);
bool Snapshot_IsSuccess(SnapshotError err);
/* The message in identifier form (msg.h); static, never freed. */
const char *Snapshot_Err2MsgString(uint32_t type, uint32_t code);
/* The same message's English text. */
const char *Snapshot_Err2String(uint32_t type, uint32_t code);
bool Snapshot_IsCancelled(uint32_t type, uint32_t code);

/* A singly linked list of owned strings (a string may be NULL when its
 * entry was missing from the file). */
typedef struct SnapshotStringList {
   char *string;
   struct SnapshotStringList *next;
} SnapshotStringList;

/* Pushes a copy of `string` (not NULL) at the head. */
void SnapshotStringList_Add(SnapshotStringList **list, const char *string);
void SnapshotStringList_Free(SnapshotStringList *list);
bool SnapshotStringList_Contains(const SnapshotStringList *list, const char *string);
/* Unlinks and frees the first node equal to `string`; true when one was. */
bool SnapshotStringList_Remove(SnapshotStringList **list, const char *string);

/* Snapshot types. */
enum {
   SNAPSHOT_TYPE_POWERED_OFF = 0,
   SNAPSHOT_TYPE_RUNNING = 1,
   SNAPSHOT_TYPE_SUSPENDED = 2,
};

typedef struct SnapshotTreeNode {
   uint32_t uid;                // never 0
   char *fileName;              // the snapshot's state file, as stored
   char *displayName;
   char *description;
   SnapshotStringList *clones;  // configurations of linked clones made from it
   uint32_t type;
   uint64_t createTime;         // microseconds since the epoch
   bool hasIndependentDisks;    // a recorded disk is not persistent
   int32_t parent;              // entry indices, -1 for none
   int32_t nextSibling;
   int32_t firstChild;
} SnapshotTreeNode;

typedef struct SnapshotTree {
   bool suspended;              // the configuration names a current state file
   bool hasIndependentDisks;    // a current disk is not persistent
   SnapshotStringList *cloneOf; // the machines this one is a linked clone of
   int32_t current;             // entry the current state descends from, -1
   int32_t mruMax;
   uint32_t *mru;               // mruMax ids, unknown ones pruned; NULL when 0
   int32_t count;
   SnapshotTreeNode entries[];
} SnapshotTree;

/* Progress of long operations; SnapshotProgressUpdate is what the disk
 * library calls, and a false return cancels its operation. */
typedef bool (*SnapshotProgressFn)(void *clientData, int percent);
typedef struct SnapshotProgress {
   SnapshotProgressFn fn;
   void *clientData;
   int32_t numSteps;   // disks or disk chains the operation works through
   int32_t step;       // the one under way
} SnapshotProgress;
bool SnapshotProgressUpdate(void *progress, uint64_t done, uint64_t total);

enum {
   SNAPSHOT_MISSING_DISK = 0,
   SNAPSHOT_MISSING_STATE = 1,
   SNAPSHOT_MISSING_PARENT_CONFIG = 2,
};
typedef struct SnapshotMissingFile {
   uint32_t kind;
   char *fileName;
} SnapshotMissingFile;
void Snapshot_FreeMissingFile(SnapshotMissingFile *missing);

/*
 * The tree of the machine (shared lock; the state file is looked up, the
 * disks are not).  *tree is the caller's to free with Snapshot_FreeTree;
 * NULL on failure.
 */
SnapshotError Snapshot_GetTree(const char *cfgPath, SnapshotTree **tree);
void Snapshot_FreeTree(SnapshotTree *tree);
/* Replaces a snapshot's display name and description (either may be NULL).
 * Id 0 is INVAL; an unknown id NOTFOUND, and nothing is written. */
SnapshotError Snapshot_SetInfo(const char *cfgPath, uint32_t uid, const char *displayName,
                               const char *description);
/*
 * Stores the most-recently-used list: `maximum` ids of `ids`, compacted in
 * place first so that unknown ids drop out and 0 fills the tail (the caller
 * sees the result).  A maximum of 0 removes the list.
 */
SnapshotError Snapshot_SetMRU(const char *cfgPath, int32_t maximum, uint32_t *ids);
/* A copy of the machine's working directory setting, or NULL (*workingDir)
 * when there is none. */
SnapshotError Snapshot_GetWorkingDirectory(const char *cfgPath, char **workingDir);

/*
 * Takes a snapshot of a machine that is powered off or suspended: its
 * configuration and NVRAM (or its suspended state) go into the new
 * snapshot's state file, every persistent disk gets a child the machine
 * runs on from now, and the new snapshot becomes the current one.  *uid
 * (optional) receives its id.  On failure nothing the machine uses has
 * changed and no new file stays behind.  A suspended machine that has not
 * run since its state became a snapshot's gives NOCHANGE.
 */
SnapshotError Snapshot_Take(const char *cfgPath, const char *displayName,
                            const char *description, uint32_t *uid);

/*
 * Deletes snapshots: every id is checked first (INVAL for 0, NOTFOUND for
 * an unknown one; nothing is deleted then).  With deleteChildren each
 * one's descendants go too.  A snapshot's state and memory files go with
 * it (LOCKED while a process holds the memory file's lock), except the
 * state of a machine that is suspended at that snapshot and not powered
 * on, which becomes the machine's own.  The leaf disks only that snapshot
 * used go as well; other disks stay until consolidation.  Each deletion is
 * written on its own, so the ones before a failure stay done.
 */
SnapshotError Snapshot_Delete(const char *cfgPath, const uint32_t *ids, uint32_t count,
                              bool deleteChildren, bool poweredOn);
/*
 * Removes what a take or revert that was interrupted (its process killed)
 * made and no record names: the state and memory files of the snapshot id
 * after the stored last id, a revert's temporary files and, when either
 * was there, children of the machine's own disks that no record uses.
 * A file that another machine's configuration or snapshot dictionary in
 * the folder mentions stays.  Under the exclusive lock, so a take or
 * revert still under way makes this fail with the lock's error and touch
 * nothing.  Taking a snapshot does this first.
 */
SnapshotError Snapshot_RemoveLeftovers(const char *cfgPath);
/* Merges every run of disks no record uses into the run's top disk. */
SnapshotError Snapshot_Consolidate(const char *cfgPath, SnapshotProgressFn fn, void *clientData);

/*
 * A consolidation work item, for a process that combines the disks of a
 * running machine itself: the next run to merge.  files runs from the
 * first file the process must open (the running disk above the run when
 * underCurrent, else the run's bottom) up to the run's top, following
 * parent links; runLength counts the run's own files; currentDistance is
 * the run bottom's index in files.  Not valid (and without cfgPath) when
 * there is nothing to merge.
 */
typedef struct SnapshotConsolidateItem {
   char *cfgPath;
   bool valid;
   char **files;
   int32_t numFiles;
   int32_t runLength;
   bool underCurrent;
   int32_t currentDistance;
   char *diskNode;
} SnapshotConsolidateItem;
SnapshotError Snapshot_GetConsolidateList(const char *cfgPath, SnapshotConsolidateItem **item);
/* After the process combined the run: the configuration is repointed and
 * the merged files go. */
SnapshotError Snapshot_ConsolidateWorkItemDone(const SnapshotConsolidateItem *item);
void Snapshot_FreeConsolidateList(SnapshotConsolidateItem *item);
/*
 * Opens the item's files as one chain (the run's top with its parents);
 * a disk library error code.  Flags with the chain flag are INVAL.  The
 * handle is the caller's.
 */
typedef struct DiskLibHandleStruct *DiskLibHandle;
uint32_t SnapshotConsolidateOpenDisks(const SnapshotConsolidateItem *item, uint32_t flags,
                                      DiskLibHandle *handle);

/*
 * Reverts the machine to a snapshot: its configuration and NVRAM become
 * the snapshot's (keeping the settings that survive a revert), it runs on
 * fresh children of the snapshot's disks, a snapshot of a running or
 * suspended machine becomes its current state (read-only), and the disks
 * and suspended state only the old current state used are removed.
 * *type receives the snapshot's type.
 */
SnapshotError Snapshot_RevertToSnapshot(const char *cfgPath, uint32_t uid, uint32_t *type);
/* The screenshot stored in a snapshot's state file (none for a snapshot of
 * a powered-off machine) or in the machine's suspended state (none when
 * it has none); *image is the caller's to free. */
SnapshotError Snapshot_GetSnapshotScreenshot(const char *cfgPath, uint32_t uid, void **image,
                                             uint64_t *size);
SnapshotError Snapshot_GetSuspendedScreenshot(const char *cfgPath, void **image, uint64_t *size);
/* The configuration text stored in a snapshot (a copy the caller frees),
 * and its rewrite in place, which fails with DUMPER, changing nothing,
 * when the text is longer than the room stored for it. */
SnapshotError Snapshot_GetConfig(const char *cfgPath, uint32_t uid, char **text);
SnapshotError Snapshot_SetConfig(const char *cfgPath, uint32_t uid, const char *text);

/*
 * Entry points for a machine's own process, which writes its checkpoint
 * itself: Snapshot_BeginTake adds the snapshot in memory and hands back
 * where the checkpoint goes; Snapshot_EndTake branches the disks and
 * writes (commit) or drops it, freeing the handle except when branching
 * failed.  BeginTake and SaveConfigData need the in-machine switch and are
 * INVAL without it.  SetVMState and GetVMState set and read the current
 * state file and its read-only flag.
 */
typedef struct SnapshotTakeHandle SnapshotTakeHandle;
typedef struct Dumper Dumper;
SnapshotError Snapshot_BeginTake(const char *cfgPath, const char *displayName,
                                 const char *description, int32_t type, char **statePath,
                                 SnapshotTakeHandle **handle);
SnapshotError Snapshot_EndTake(SnapshotTakeHandle *handle, bool commit, uint32_t *uid);
SnapshotError Snapshot_SaveConfigData(const char *cfgPath, Dumper *dumper);
SnapshotError Snapshot_BranchDisks(const char *cfgPath);
SnapshotError Snapshot_SetVMState(const char *cfgPath, const char *statePath, bool readOnly);
SnapshotError Snapshot_GetVMState(const char *cfgPath, char **statePath, bool *readOnly);

/* The record, tree and disk tree of the machine, as warning lines. */
SnapshotError Snapshot_PrintInfo(const char *cfgPath);

/*
 * A new machine at newCfgPath from snapshot `uid` (0: the current state),
 * full (standalone disk copies) or linked (children of the snapshot's
 * disks, recorded in the source).  The progress function is required.
 */
SnapshotError Snapshot_Clone(const char *cfgPath, uint32_t uid, bool linked,
                             const char *newCfgPath, const char *displayName,
                             SnapshotProgressFn fn, void *clientData);
/*
 * Removes the machine's files (only those inside its folder) when neither
 * its configuration nor any disk is locked by another.  For a linked clone
 * the parent forgets it and *parentPath gets a copy of the parent's path;
 * *parentPath must be NULL on entry.
 */
SnapshotError Snapshot_DeleteVM(const char *cfgPath, char **parentPath);
/*
 * The first file the machine names that cannot be found or opened
 * (*missing, the caller's to free, only for a failure that names one);
 * supplying its new full path puts the path's directory in front of the
 * search path (and, for a parent machine, replaces the old path).
 */
SnapshotError Snapshot_CheckMissingFiles(const char *cfgPath, bool checkWrite,
                                         SnapshotMissingFile **missing);
SnapshotError Snapshot_SupplyMissingFile(const char *cfgPath, const SnapshotMissingFile *missing,
                                         const char *newPath);
/*
 * Lists of a machine's files, for programs that copy or inspect a machine.
 * A list is a SnapshotStringList of full paths, newest addition first (so
 * it reads in the reverse order given here), the caller's to free with
 * SnapshotStringList_Free; *count is its length.  On failure *list is NULL
 * and *count 0.
 *   EnumFiles: a snapshot's state file (NOTFOUND when the snapshot is
 *     unknown or its state file cannot be found), its memory file when it
 *     exists, and the disks it recorded.  Every argument is required.
 *   EnumConfigFiles: the NVRAM file and the snapshot dictionary, each when
 *     it exists.
 *   EnumStateFiles: the current state file and its memory file, each when
 *     it exists; nothing for a machine that names none.
 *   EnumLogFiles: "log.filename" (default "tamric.log", relative to the
 *     machine's folder) and the older logs its rotation keeps
 *     ("<stem>-<i><extension>" for i below "log.keepold", default 3), each
 *     when it exists.
 */
SnapshotError Snapshot_EnumFiles(const char *cfgPath, uint32_t uid, SnapshotStringList **list,
                                 uint32_t *count);
SnapshotError Snapshot_EnumConfigFiles(const char *cfgPath, SnapshotStringList **list,
                                       uint32_t *count);
SnapshotError Snapshot_EnumStateFiles(const char *cfgPath, SnapshotStringList **list,
                                      uint32_t *count);
SnapshotError Snapshot_EnumLogFiles(const char *cfgPath, SnapshotStringList **list,
                                    uint32_t *count);
/*
 * The disks as the records name them, full paths, without locking the
 * machine.  GetCurrentDisks: the current state's, in position order, an
 * array of *count strings; the caller frees each string and the array
 * with free().  GetSnapshotDisks: a snapshot's node names and file names
 * as two lists in step (newest first), freed with SnapshotStringList_Free;
 * id 0 or an unknown one is INVAL.  GetDiskUsage: whether a record (a
 * snapshot or the current state) names `diskPath` (the same file; a
 * relative path lies in the machine's folder) and whether the current
 * state is among those that do; *count is the number of records, the
 * current state included.  A missing argument is INVAL.
 */
SnapshotError Snapshot_GetCurrentDisks(const char *cfgPath, char ***disks, uint32_t *count);
SnapshotError Snapshot_GetSnapshotDisks(const char *cfgPath, uint32_t uid,
                                        SnapshotStringList **nodes, SnapshotStringList **files);
SnapshotError Snapshot_GetDiskUsage(const char *cfgPath, const char *diskPath, bool *inUse,
                                    bool *usedByCurrent, uint32_t *count);
/* Defragments the links of the node's chain fragmented beyond `threshold`
 * percent; fn may be NULL. */
SnapshotError Snapshot_Defragment(const char *cfgPath, const char *diskNode, uint32_t threshold,
                                  SnapshotProgressFn fn, void *clientData);

/* The library runs inside the virtual machine process: never in this
 * system, so it is off and the entry points that need it refuse. */
void Snapshot_SetInVM(bool inVM);
bool Snapshot_IsInVM(void);
