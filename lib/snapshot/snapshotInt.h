/*
 * snapshotInt.h --
 *
 *    Helpers shared by the files of the snapshot library.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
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
