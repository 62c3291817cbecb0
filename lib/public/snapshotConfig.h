/*
 * snapshotConfig.h --
 *
 *    A machine's stored snapshot tree and the record read from it.
 *
 *    The tree lives in two dictionary files (dictionary.h): the machine's
 *    configuration "<dir>/<base>.ruk" and the snapshot dictionary beside it,
 *    "<dir>/<base>.rksd" (the base name without ".ruk" or ".cfg").
 *
 *    Snapshot dictionary keys (absent entries read as the default):
 *      snapshot.lastUID, snapshot.current (0: no snapshot), snapshot.mru.maxNum
 *      (default 4), snapshot.mru<i>.uid, snapshot.numSnapshots;
 *      per entry i: snapshot<i>.uid, .filename, .parent (0: top level),
 *      .displayName, .description, .type, .createTimeHigh, .createTimeLow
 *      (microseconds since the epoch in two 32-bit halves), .numClones,
 *      .clone<j>, .numDisks, .disk<j>.fileName, .disk<j>.node, .disk<j>.mode
 *      (0 persistent, 1 independent-persistent, 2 independent-nonpersistent);
 *      numCloneOf, cloneOf<i>, numSentinels, sentinel<i>.
 *    Configuration keys: config.version ("7" and "8" pass the version gate,
 *    others only with snapshot.version above 1), checkpoint.vmState (default
 *    for version 7: "<dir>/<base>.rkss"), checkpoint.vmState.readOnly,
 *    workingDir, fileSearchPath (default "."; ";" separates directories),
 *    nvram (default "nvram"), templateVM, displayName, and the disks: ide0:0
 *    to ide1:1, then scsi<c>:0 to scsi<c>:15 of each present controller c of
 *    0..3, each with .present, .deviceType, .fileName and .mode (a word).
 *    An empty string entry counts as absent.
 *
 *    Entries are stored in pre-order, so a parent always comes before its
 *    children.  What a file may hold is bounded: counts beyond the caps
 *    below or below 0 are CONFIG; an entry whose uid is not positive or
 *    repeats, or whose parent is not an entry before it, is INCONSISTENT;
 *    a file beyond SNAPSHOT_CONFIG_MAX_FILE_SIZE is DICTIONARY.
 *
 *    Writing changes only entries whose values differ (a value equal to its
 *    default is never added), writes only the dictionaries that changed, the
 *    configuration first, each replaced whole and atomically.  Entries past a
 *    shrunk count stay in the file and are ignored.
 *
 *    Locks: a record read for SNAPSHOT_CONFIG_ACCESS_READ holds the snapshot
 *    dictionary's shared lock, one read for ..._WRITE its exclusive lock and
 *    the configuration open for writing, until SnapshotConfigInfoFree.
 *
 *    Invariants: uids are unique and positive, never above lastUID; every
 *    stored snapshot has a filename; the record owns every string, list,
 *    array and node it points to.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "fileIO.h"
#include "snapshot.h"

typedef struct Dictionary Dictionary;

/* Caps on what a file may declare. */
#define SNAPSHOT_CONFIG_MAX_SNAPSHOTS 10000
#define SNAPSHOT_CONFIG_MAX_DISKS 256
#define SNAPSHOT_CONFIG_MAX_LIST 1024      // clones, cloneOf, sentinels
#define SNAPSHOT_CONFIG_MAX_MRU 256
#define SNAPSHOT_CONFIG_MAX_FILE_SIZE (16 * 1024 * 1024)

typedef enum SnapshotConfigAccess {
   SNAPSHOT_CONFIG_ACCESS_NONE = 0,    // nothing locked; may be written back
   SNAPSHOT_CONFIG_ACCESS_READ = 1,    // shared lock; never written back
   SNAPSHOT_CONFIG_ACCESS_WRITE = 2,   // exclusive lock, configuration writable
} SnapshotConfigAccess;

typedef enum SnapshotDiskMode {
   SNAPSHOT_DISK_PERSISTENT = 0,
   SNAPSHOT_DISK_INDEPENDENT_PERSISTENT = 1,
   SNAPSHOT_DISK_INDEPENDENT_NONPERSISTENT = 2,
} SnapshotDiskMode;

struct SnapshotDiskTreeNode;

typedef struct SnapshotConfigDisk {
   char *node;                         // "ide%d:%d" or "scsi%d:%d"
   char *fileName;                     // as stored, or a full path once expanded
   int32_t mode;                       // SnapshotDiskMode
   struct SnapshotDiskTreeNode *diskTreeNode;
} SnapshotConfigDisk;

typedef struct SnapshotConfigNode {
   struct SnapshotConfigNode *parent;
   struct SnapshotConfigNode *nextSibling;
   struct SnapshotConfigNode *firstChild;
   int32_t uid;                        // 0 only for the root pseudo-node
   char *filename;                     // state file; NULL for the root
   char *displayName;
   char *description;
   int32_t type;
   int32_t numDisks;
   SnapshotConfigDisk *disks;
   uint64_t createTime;
   SnapshotStringList *clones;
} SnapshotConfigNode;

typedef struct SnapshotConfigInfo {
   char *path;                         // full path of the configuration
   char *rksdPath;
   Dictionary *cfgDict;
   bool cfgChanged;
   Dictionary *rksdDict;
   bool rksdChanged;
   SnapshotConfigAccess access;
   FileIODescriptor cfgFile;           // open in write access only
   FileIODescriptor rksdFile;          // open, locked, in read and write access
   char *baseName;
   char *directory;
   SnapshotConfigNode *root;
   SnapshotConfigNode *currentState;   // not in the tree; filename "currentState"
   SnapshotConfigNode *current;        // NULL when snapshot.current is unknown
   int32_t lastUID;
   int32_t mruMax;
   int32_t *mru;                       // mruMax uids, NULL when 0
   char *workingDir;
   char *fileSearchPath;
   char *vmState;
   char *nvram;
   char *nvramPath;
   bool vmStateReadOnly;
   bool templateVM;
   SnapshotStringList *cloneOf;
   char *displayName;                  // "" when unset
   SnapshotStringList *sentinels;
} SnapshotConfigInfo;

/* Read then expand; on failure *info is NULL. */
SnapshotError SnapshotConfigInfoGet(const char *path, SnapshotConfigAccess access,
                                    SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoRead(const char *path, SnapshotConfigAccess access,
                                     SnapshotConfigInfo **info);
SnapshotError SnapshotConfigInfoExpand(SnapshotConfigInfo *info);
/* Locates the state file (clears vmState when it is missing) and builds
 * nvramPath.  Always success. */
SnapshotError SnapshotConfigExpandVMState(SnapshotConfigInfo *info);
/* Turns the disk file names of the current state and every snapshot into
 * full paths.  `missing` (optional, not with ignoreMissing) receives the
 * first disk not found. */
SnapshotError SnapshotConfigInfoExpandDisks(SnapshotConfigInfo *info, bool ignoreMissing,
                                            SnapshotMissingFile *missing);
/*
 * Writes what changed of both files.  A record read for access read is a
 * programming error.  A record without a current node (its file named an
 * unknown snapshot.current) is INCONSISTENT and nothing is written; a
 * failed file write is FILEIO, and what was not written stays marked
 * changed for the next call.
 */
SnapshotError SnapshotConfigInfoWrite(SnapshotConfigInfo *info);
/* Frees everything and releases the locks; NULL does nothing. */
void SnapshotConfigInfoFree(SnapshotConfigInfo *info);

/* Tree operations.  The visiting order is: a node, its next siblings'
 * subtrees, then its first child's subtree (every node before its
 * children); the walks are loops, not recursion. */
SnapshotConfigNode *SnapshotConfigFindNode(SnapshotConfigNode *first, int32_t uid);
/* A zeroed node appended as the last child of `parent`. */
SnapshotConfigNode *SnapshotConfigNewNode(SnapshotConfigNode *parent);
/* Unlinks `node` (which has a parent), putting its children in its place,
 * and frees it alone. */
void SnapshotConfigRemoveNode(SnapshotConfigNode *node);
/* Frees `node`, its later siblings and all their descendants. */
void SnapshotConfigFreeNodes(SnapshotConfigNode *node);
typedef SnapshotError (*SnapshotConfigNodeFn)(SnapshotConfigNode *node, void *data);
SnapshotError SnapshotConfigForEachNode(SnapshotConfigNode *first, SnapshotConfigNodeFn fn,
                                        void *data);
typedef SnapshotError (*SnapshotConfigDiskFn)(const char *node, const char *fileName,
                                              void *data);
/* The disks the configuration declares now, in position order. */
SnapshotError SnapshotConfigForEachDisk(SnapshotConfigInfo *info, SnapshotConfigDiskFn fn,
                                        void *data);
/* Copies the keys a snapshot keeps from one configuration into another. */
SnapshotError SnapshotConfigCopyPreservedKeys(SnapshotConfigInfo *from, SnapshotConfigInfo *to);

/* The tree as text for the log, one line per chain of first children in
 * cells of 8 characters, other children on lines of their own behind a
 * "+------>" cell; allocated, NUL-terminated. */
char *SnapshotTreeToText(SnapshotConfigInfo *info);

/* File names. */
bool SnapshotFindFile(SnapshotConfigInfo *info, const char *name, char **fullPath);
bool SnapshotSearchPathContains(const char *searchPath, const char *directory);
/* "<directory>;<searchPath>" without the first later entry equal to
 * `directory`; allocated. */
char *SnapshotSearchPathPrepend(const char *searchPath, const char *directory);
/* Cuts ".cfg" or ".ruk" when it is the text after the last "." (in place). */
void SnapshotStripConfigExtension(char *name);
