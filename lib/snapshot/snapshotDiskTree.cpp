/*
 * snapshotDiskTree.cpp --
 *
 *    The tree of a machine's disk files, built by opening each disk the
 *    configuration names for its description only and following parent
 *    links up to a file already in the tree or a disk without a parent.
 */

#include <stdlib.h>
#include <string.h>
#include <vector>

#include "diskLib.h"
#include "diskLibCreate.h"
#include "file.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "snapshotDiskTree.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

namespace {

// Turns the disks named by the configuration's records into one tree under a nameless root, with a
// disk placed below its parent where one was resolved. Building starts with the current state and
// goes on to the stored records; a disk's parent chain is read from the descriptors first, and
// nodes are made only once it is resolved. Nodes and records then point at each other: a node at
// the record that claimed it first, a disk entry at its node. A finished tree is given back
// through the release, which clears those entries before the nodes go.
void
NoteMissing(const SnapshotDiskTreeOptions *options, const char *fileName)
{
   // There is room for one file: the name kept before is freed and replaced, so after several
   // misses the caller reads the last one.
   if (options->missing != NULL) {
      free(options->missing->fileName);
      options->missing->kind = SNAPSHOT_MISSING_DISK;
      options->missing->fileName = UTIL_STRDUP(fileName != NULL ? fileName : "");
   }
}

// Appends the node at the end of its parent's child list, so siblings keep the order in which they
// were added. The name is copied, and the zeroed allocation leaves the snapshot, child and sibling
// pointers NULL.
SnapshotDiskTreeNode *
NewNode(SnapshotDiskTreeNode *parent, const char *fileName)
{
   SnapshotDiskTreeNode *node =
      static_cast<SnapshotDiskTreeNode *>(Util_SafeCalloc(1, sizeof *node));
   node->fileName = fileName != NULL ? UTIL_STRDUP(fileName) : NULL;
   node->parent = parent;
   if (parent != NULL) {
      SnapshotDiskTreeNode **link = &parent->firstChild;
      while (*link != NULL) {
         link = &(*link)->nextSibling;
      }
      *link = node;
   }
   return node;
}

/* What a disk's own descriptor says of its parent. */
struct ParentLink {
   char *name;           // NULL: no parent
   uint32_t parentCID;   // the content id the disk was made over
};

/* Opens the disk for its description only (its parents are not opened). */
SnapshotError
DescribeDisk(const SnapshotDiskTreeOptions *options, const char *fileName, bool needWrite,
             DiskLibInfo **info)
{
   uint32_t flags = DISKLIB_OPEN_INFO_ONLY | DISKLIB_OPEN_BUFFERED;
   if (!needWrite) {
      flags |= DISKLIB_OPEN_READ_ONLY;
   }
   DiskLibHandle handle = NULL;
   DiskLibError dlErr = DiskLib_Open(fileName, flags, NULL, &handle);
   if (DISKLIB_FAILED(dlErr)) {
      // The library may name another file than the one asked for, so its name is preferred and the
      // argument stands in when it gives none.
      const char *failed = DiskLib_GetFailedFileName();
      NoteMissing(options, failed != NULL && failed[0] != '\0' ? failed : fileName);
      return SnapshotErr(SNAPSHOT_ERR_DISKLIB, dlErr);
   }
   dlErr = DiskLib_GetInfo(handle, info);
   // Closed before the result is tested, so a failed query leaves no handle open; the info
   // outlives the handle and is freed by the caller.
   DiskLib_Close(handle);
   if (DISKLIB_FAILED(dlErr)) {
      *info = NULL;
      return SnapshotErr(SNAPSHOT_ERR_DISKLIB, dlErr);
   }
   return SnapshotMakeSuccess();
}

// Success with a NULL name covers two cases: a disk without a parent, and a sentinel, which is not
// opened at all. A name that is set is a copy for the caller to free, since the info it came from
// is released here.
SnapshotError
GetParentLink(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *options,
              const char *fileName, bool needWrite, ParentLink *link)
{
   link->name = NULL;
   link->parentCID = 0xFFFFFFFF;
   if (options->skipSentinels) {
      char *base = NULL;
      File_GetPathName(fileName, NULL, &base);
      bool sentinel = SnapshotStringList_Contains(info->sentinels, base);
      free(base);
      if (sentinel) {
         return SnapshotMakeSuccess();
      }
   }
   DiskLibInfo *diskInfo = NULL;
   SnapshotError err = DescribeDisk(options, fileName, needWrite, &diskInfo);
   if (Snapshot_IsSuccess(err)) {
      if (diskInfo->parentFileName != NULL) {
         link->name = UTIL_STRDUP(diskInfo->parentFileName);
         link->parentCID = diskInfo->parentCID;
      }
      DiskLib_FreeInfo(diskInfo);
   }
   return err;
}

/* The bare file name of a parent link, written here or on a system with
 * drive letters and backslashes. */
const char *
StripParentDirectory(const char *parentName)
{
   size_t length = strlen(parentName);
   const char *sep;
   // The look of the link picks the separator, not the host: "C:\vm\base.rkdk" is cut at the last
   // backslash and "/vm/base.rkdk" at the last slash, both giving "base.rkdk". The length test
   // keeps the look at the second character inside the string.
   if (length > 1 && (parentName[1] == ':' || strncmp(parentName, "\\\\", 2) == 0)) {
      sep = strrchr(parentName, '\\');
   } else {
      sep = strrchr(parentName, '/');
   }
   return sep != NULL ? sep + 1 : parentName;
}

/* Whether the file at `path` is a disk with that content id. */
bool
HasContentId(const SnapshotDiskTreeOptions *options, const char *path, uint32_t cid)
{
   (void)options;
   uint32_t found = 0, parent = 0;
   // The query reports nothing, so a candidate that cannot be opened is simply no match and leaves
   // the caller's missing-file record alone.
   return SnapshotDiskIds(path, &found, &parent) && found == cid;
}

/*
 * The parent's path for a disk whose link names `parentName`.  A parent
 * that is not where the link says is looked up by its bare name along the
 * search path; a file found there takes the link only when it holds the
 * content the disk was made over.  *parentPath NULL: carry on as if the
 * disk had no parent.
 */
SnapshotError
ResolveParent(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *options,
              const char *fileName, const ParentLink *link, char **parentPath)
{
   *parentPath = NULL;
   char *path;
   // A relative link is taken from the child's directory: "base.rkdk" named by "/vm/a/child.rkdk"
   // means "/vm/a/base.rkdk".
   if (File_IsFullPath(link->name)) {
      path = UTIL_STRDUP(link->name);
   } else {
      char *dir = NULL;
      File_GetPathName(fileName, &dir, NULL);
      path = Str_Asprintf(NULL, "%s/%s", dir, link->name);
      ASSERT_MEM_ALLOC(path);
      free(dir);
   }
   // A file at the linked place is accepted because it exists; the content id is compared only for
   // one found by the search.
   if (File_Exists(path)) {
      *parentPath = path;
      return SnapshotMakeSuccess();
   }
   free(path);

   const char *stripped = StripParentDirectory(link->name);
   Log("SNAPSHOT: filename %s parentFilename = %s stripped to %s.\n", fileName, link->name,
       stripped);
   char *found = NULL;
   if (SnapshotFindFile(info, stripped, &found) && found != NULL) {
      if (HasContentId(options, found, link->parentCID)) {
         // The child is linked to the file found before its path is handed out. A failure here is
         // returned whatever ignoreErrors says.
         DiskLibError dlErr = DiskLib_Reparent(fileName, found, NULL);
         if (DISKLIB_FAILED(dlErr)) {
            free(found);
            return SnapshotErr(SNAPSHOT_ERR_DISKLIB, dlErr);
         }
         *parentPath = found;
         return SnapshotMakeSuccess();
      }
      Log("SNAPSHOT: %s is not the parent of %s: its content differs.\n", found, fileName);
   }
   free(found);
   // Recorded even when the error is then ignored, so the caller can still learn which parent was
   // absent.
   NoteMissing(options, stripped);
   if (!options->ignoreErrors) {
      return SnapshotErr(SNAPSHOT_ERR_NOTFOUND);
   }
   Log("SNAPSHOT: Couldn't find %s, parent of %s, ignoring.\n", stripped, fileName);
   return SnapshotMakeSuccess();
}

/*
 * The node of `fileName`, adding it and the parents it leads to.  The
 * chain is resolved up to a file already in the tree (or a disk without a
 * parent) before any node is made, so a failure adds nothing.
 */
SnapshotError
AddFile(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *options, const char *fileName,
        SnapshotDiskTreeNode *root, bool needWrite, SnapshotDiskTreeNode **treeNode)
{
   // Owns the names pushed to it until they are freed at the end, on success and failure alike; a
   // name not yet pushed has to be freed before leaving the loop.
   std::vector<char *> pending;   // child first
   SnapshotDiskTreeNode *attach = NULL;
   SnapshotError err = SnapshotMakeSuccess();
   char *name = UTIL_STRDUP(fileName);
   bool write = needWrite;
   while (name != NULL) {
      // A known file ends the climb, since its own parents were settled when it was added. With a
      // in the tree and c made over b over a, pending holds c, b and attach is a.
      attach = SnapshotDiskTreeFind(root, name);
      if (attach != NULL) {
         free(name);
         break;
      }
      // The lookup above covers the tree, not the pending names, so links that run in a circle are
      // stopped by this bound.
      if (pending.size() >= SNAPSHOT_DISK_TREE_MAX_DEPTH) {
         Log("SNAPSHOT: The parents of %s do not end.\n", fileName);
         free(name);
         err = SnapshotErr(SNAPSHOT_ERR_INCONSISTENT);
         break;
      }
      pending.push_back(name);
      int mode = FILEIO_ACCESS_READ | (write ? FILEIO_ACCESS_WRITE : 0);
      // With ignoreErrors the climb goes on past an inaccessible file; a sentinel can still become
      // a node then, as it is not opened below.
      if (FileIO_Access(name, mode) != FILEIO_SUCCESS) {
         NoteMissing(options, name);
         if (!options->ignoreErrors) {
            err = SnapshotErr(SNAPSHOT_ERR_NOPERM);
            break;
         }
      }
      ParentLink link;
      err = GetParentLink(info, options, name, write, &link);
      if (!Snapshot_IsSuccess(err)) {
         break;
      }
      char *parentPath = NULL;
      if (link.name != NULL) {
         err = ResolveParent(info, options, name, &link, &parentPath);
         free(link.name);
         if (!Snapshot_IsSuccess(err)) {
            break;
         }
      }
      name = parentPath;
      // Only the starting disk may need write access; its parents are checked and opened for
      // reading.
      write = false;
   }
   if (Snapshot_IsSuccess(err)) {
      if (attach == NULL) {
         attach = root;
      }
      // Runs from the topmost parent down, so a node's parent exists before it does. For c, b
      // pending under a, it makes b below a, then c below b, and attach ends as c. With nothing
      // pending the loop is skipped and the node found is the result.
      for (size_t i = pending.size(); i-- > 0;) {
         attach = NewNode(attach, pending[i]);
      }
      *treeNode = attach;
   }
   for (char *p : pending) {
      free(p);
   }
   return err;
}

// Carries the build's arguments through the single data pointer of the configuration walk.
struct AddNodeState {
   SnapshotConfigInfo *info;
   const SnapshotDiskTreeOptions *options;
   SnapshotDiskTreeNode *root;
};

SnapshotError
AddNode(SnapshotConfigNode *configNode, void *data)
{
   AddNodeState *state = static_cast<AddNodeState *>(data);
   const SnapshotDiskTreeOptions *options = state->options;
   // A record without a file name is no stored snapshot and is passed over; the current state is
   // taken with or without one.
   if (configNode != state->info->currentState && configNode->filename == NULL) {
      return SnapshotMakeSuccess();
   }
   for (int32_t i = 0; i < configNode->numDisks; i++) {
      SnapshotConfigDisk *disk = &configNode->disks[i];
      bool persistent = disk->mode == SNAPSHOT_DISK_PERSISTENT;
      if ((options->skipIndependent && !persistent) || disk->fileName == NULL) {
         continue;
      }
      bool needWrite =
         options->currentWritable && configNode == state->info->currentState && persistent;
      SnapshotDiskTreeNode *treeNode = NULL;
      SnapshotError err =
         AddFile(state->info, options, disk->fileName, state->root, needWrite, &treeNode);
      if (!Snapshot_IsSuccess(err)) {
         // Gives up this disk only; the record's other disks are still tried.
         if (options->ignoreErrors) {
            Log("SNAPSHOT: Couldn't add %s\n", disk->fileName);
            continue;
         }
         return err;
      }
      // The first record to reach a node owns it. A persistent disk reached again is an error even
      // with ignoreErrors, also when one record names it twice. A disk in another mode may be
      // shared: the node keeps its first owner and the entry is still linked to it.
      if (treeNode->snapshot == NULL) {
         treeNode->snapshot = configNode;
      } else if (persistent) {
         Log("SNAPSHOT:Trying to add snapshot %s to disk %s which already has snapshot %s.\n",
             configNode->filename, disk->fileName, treeNode->snapshot->filename);
         NoteMissing(options, disk->fileName);
         return SnapshotErr(SNAPSHOT_ERR_DUPLICATEDISK);
      }
      disk->diskTreeNode = treeNode;
   }
   return SnapshotMakeSuccess();
}

}  // namespace

// Writes both ids only on success. The zeroed options carry no missing-file record, so a failure
// shows in the return value alone.
bool
SnapshotDiskIds(const char *fileName, uint32_t *cid, uint32_t *parentCID)
{
   SnapshotDiskTreeOptions quiet = {};
   DiskLibInfo *diskInfo = NULL;
   if (!Snapshot_IsSuccess(DescribeDisk(&quiet, fileName, false, &diskInfo))) {
      return false;
   }
   *cid = diskInfo->CID;
   *parentCID = diskInfo->parentCID;
   DiskLib_FreeInfo(diskInfo);
   return true;
}

SnapshotError
SnapshotDiskTreeGet(SnapshotConfigInfo *info, SnapshotDiskTreeNode **tree)
{
   // The fields left zero mean that errors are not ignored, no disk is opened for writing and no
   // missing file is reported.
   SnapshotDiskTreeOptions options = {};
   options.skipIndependent = true;
   options.skipSentinels = true;
   return SnapshotDiskTreeBuild(info, &options, tree);
}

SnapshotError
SnapshotDiskTreeBuild(SnapshotConfigInfo *info, const SnapshotDiskTreeOptions *options,
                      SnapshotDiskTreeNode **tree)
{
   ASSERT(info != NULL && options != NULL && tree != NULL);
   SnapshotDiskTreeNode *root = NewNode(NULL, NULL);
   AddNodeState state = {info, options, root};
   // The current state goes ahead of the walk, so it is the owner of a disk that a stored record
   // names as well.
   SnapshotError err = AddNode(info->currentState, &state);
   if (Snapshot_IsSuccess(err)) {
      err = SnapshotConfigForEachNode(info->root, AddNode, &state);
   }
   if (!Snapshot_IsSuccess(err)) {
      SnapshotDiskTreeFree(root);
      return err;
   }
   *tree = root;
   return err;
}

void
SnapshotDiskTreeFree(SnapshotDiskTreeNode *tree)
{
   // The node is freed inside its own callback, so this relies on the walk having read the node's
   // links before the call.
   SnapshotVisitNodes(tree, [](SnapshotDiskTreeNode *node) {
      free(node->fileName);
      free(node);
      return true;
   });
}

// Must run while the configuration is still alive, as it resets the tree pointers in the current
// state and the stored records before freeing the nodes they point at.
void
SnapshotDiskTreeRelease(SnapshotConfigInfo *info, SnapshotDiskTreeNode *tree)
{
   auto clear = [](SnapshotConfigNode *node, void *) {
      for (int32_t i = 0; i < node->numDisks; i++) {
         node->disks[i].diskTreeNode = NULL;
      }
      return SnapshotMakeSuccess();
   };
   clear(info->currentState, NULL);
   SnapshotConfigForEachNode(info->root, clear, NULL);
   SnapshotDiskTreeFree(tree);
}

SnapshotError
SnapshotDiskTreeForEach(SnapshotDiskTreeNode *tree, SnapshotDiskTreeFn fn, void *data)
{
   SnapshotError err = SnapshotMakeSuccess();
   // Returning false stops the walk, so err keeps the first failure and no later callback
   // overwrites it.
   SnapshotVisitNodes(tree, [&](SnapshotDiskTreeNode *node) {
      err = fn(node, data);
      return Snapshot_IsSuccess(err);
   });
   return err;
}

SnapshotDiskTreeNode *
SnapshotDiskTreeFind(SnapshotDiskTreeNode *first, const char *fileName)
{
   SnapshotDiskTreeNode *result = NULL;
   SnapshotVisitNodes(first, [&](SnapshotDiskTreeNode *node) {
      // Comparing the pointers first lets a NULL name match a nameless node. Equal text settles
      // most of the rest cheaply, and the file comparison catches one file spelled in two ways.
      if (node->fileName == fileName ||
          (node->fileName != NULL && fileName != NULL &&
           (strcmp(node->fileName, fileName) == 0 || File_IsSameFile(node->fileName, fileName)))) {
         result = node;
      }
      return result == NULL;
   });
   return result;
}

void
SnapshotDiskTreePrint(SnapshotDiskTreeNode *tree)
{
   // Width and precision are equal, so a short name is padded and a long one cut, keeping the
   // columns aligned.
   const char *format = "%-30.30s\t%-20.20s\t%-30.30s\t%-30.30s\n";
   Warning(format, "Filename", "Snapshot", "child", "parent");
   SnapshotVisitNodes(tree, [&](SnapshotDiskTreeNode *node) {
      if (node->fileName != NULL) {
         const char *owner = node->snapshot != NULL && node->snapshot->filename != NULL
                                ? node->snapshot->filename
                                : "None";
         // Only the first child is shown; its siblings appear through their own rows. A disk
         // directly under the nameless root gets an empty parent column.
         const char *child = node->firstChild != NULL ? node->firstChild->fileName : "";
         const char *parent =
            node->parent != NULL && node->parent->fileName != NULL ? node->parent->fileName : "";
         Warning(format, node->fileName, owner, child, parent);
      }
      return true;
   });
}
