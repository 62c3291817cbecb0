/*
 * snapshotDiskTree.h --
 *
 *    The disk tree of a machine: every disk file that its current state
 *    and its snapshots name, joined with every parent those files lead to,
 *    as one tree of files, parent above child.  Snapshots share files
 *    through common parents; the tree tells which files are shared, which
 *    record first uses a file (its owner) and which may be merged or
 *    removed.
 *
 *    The tree is built from the disks of the current state first, then of
 *    every snapshot in the visiting order of snapshotConfig.h; a parent is
 *    added before its children, children of one node keep the order in
 *    which they were added.  The root has no file name; disks without a
 *    parent, and disks treated as having none, are its children.  A file
 *    reached twice (the same path, or another path to the same file) has
 *    one node.
 *
 *    Building repairs a parent link that names a file which no longer
 *    exists: the parent's bare name is looked up along the machine's file
 *    search path, and the child is re-parented to the file found only when
 *    that file's content id is the one the child was made over; another
 *    file of the same name is left alone and the parent counts as missing.
 *
 *    Invariants: every node but the root has a file name; a persistent
 *    disk file has at most one owner (DUPLICATEDISK otherwise); each added
 *    configuration disk points at its node (diskTreeNode).  The walks are
 *    loops, and a chain of parents is followed at most
 *    SNAPSHOT_DISK_TREE_MAX_DEPTH links deep (a loop of parent links in
 *    damaged descriptors ends there with INCONSISTENT).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "snapshot.h"
#include "snapshotConfig.h"

#define SNAPSHOT_DISK_TREE_MAX_DEPTH 1024

typedef struct SnapshotDiskTreeNode {
   struct SnapshotDiskTreeNode *parent;
   struct SnapshotDiskTreeNode *nextSibling;
   struct SnapshotDiskTreeNode *firstChild;
   char *fileName;                  // NULL only in the root
   SnapshotConfigNode *snapshot;    // first record that names it, or NULL
} SnapshotDiskTreeNode;

typedef struct SnapshotDiskTreeOptions {
   bool skipIndependent;            // leave out disks that are not persistent
   bool skipSentinels;              // a sentinel's base name has no parent
   bool currentWritable;            // current persistent disks opened read-write
   bool ignoreErrors;               // log a disk that fails and go on
   SnapshotMissingFile *missing;    // optional: the file of the last failure
} SnapshotDiskTreeOptions;

/* Built with skipIndependent and skipSentinels. */
SnapshotError SnapshotDiskTreeGet(SnapshotConfigInfo *info, SnapshotDiskTreeNode **tree);
/* On failure *tree is untouched and nothing is left allocated. */
SnapshotError SnapshotDiskTreeBuild(SnapshotConfigInfo *info,
                                    const SnapshotDiskTreeOptions *options,
                                    SnapshotDiskTreeNode **tree);
/* Frees the node, its later siblings and all their descendants; NULL does
 * nothing.  Configuration disks that pointed into it keep stale links. */
void SnapshotDiskTreeFree(SnapshotDiskTreeNode *tree);
/* Frees the tree built from `info` and clears its disks' links into it. */
void SnapshotDiskTreeRelease(SnapshotConfigInfo *info, SnapshotDiskTreeNode *tree);
typedef SnapshotError (*SnapshotDiskTreeFn)(SnapshotDiskTreeNode *node, void *data);
/* Every node from `tree` in the visiting order; the first failure ends it. */
SnapshotError SnapshotDiskTreeForEach(SnapshotDiskTreeNode *tree, SnapshotDiskTreeFn fn,
                                      void *data);
/* The first node whose name is `fileName` itself or names the same file. */
SnapshotDiskTreeNode *SnapshotDiskTreeFind(SnapshotDiskTreeNode *first, const char *fileName);
/* The tree as warning lines: file, owner's state file, first child, parent. */
void SnapshotDiskTreePrint(SnapshotDiskTreeNode *tree);
