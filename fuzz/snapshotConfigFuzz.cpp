/*
 * A machine's ".rksd" file from arbitrary bytes beside a fixed
 * configuration: the reader refuses with a result, never crashes; what it
 * accepts keeps the tree's invariants, shows as a tree, and a tree written
 * back reads back with the same snapshots in the same order.
 */

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "panic.h"
#include "snapshot.h"
#include "snapshotConfig.h"

// Each input is written as m.rksd beside m.ruk and then read two ways: Snapshot_GetTree gives a
// flat array whose links are checked by index, and SnapshotConfigInfoRead gives nodes whose uids
// are checked by Uids. The second result is also turned into text, has its disks expanded, and is
// written and read again to compare uids. One temporary directory serves the whole process, so
// both files are rewritten before each run.
static const char kConfig[] =
   "config.version = \"8\"\n"
   "workingDir = \"/tmp\"\n"
   "checkpoint.vmState = \"m.rkss\"\n"
   "ide0:0.present = \"TRUE\"\n"
   "ide0:0.fileName = \"m.rkdk\"\n"
   "scsi0.present = \"TRUE\"\n"
   "scsi0:1.present = \"TRUE\"\n"
   "scsi0:1.fileName = \"data.rkdk\"\n"
   "scsi0:1.mode = \"independent-persistent\"\n";

static void
WriteFile(const std::string &path, const void *data, size_t size)
{
   FILE *f = fopen(path.c_str(), "wb");
   // The size test comes first so that an empty input leaves an empty file without handing fwrite
   // a pointer that may be null.
   if (f == nullptr || (size > 0 && fwrite(data, 1, size, f) != size)) {
      abort();
   }
   fclose(f);
}

static const std::string &
Dir()
{
   static std::string dir;
   if (dir.empty()) {
      CommonState_Init();
      char pattern[] = "/tmp/snapshotConfigFuzzXXXXXX";
      if (mkdtemp(pattern) == nullptr) {
         abort();
      }
      dir = pattern;
   }
   return dir;
}

/* The uids in the visiting order, checking the invariants on the way. */
static std::vector<int32_t>
Uids(SnapshotConfigInfo *info)
{
   std::vector<int32_t> uids;
   std::unordered_set<int32_t> seen;
   SnapshotConfigForEachNode(info->root, [](SnapshotConfigNode *node, void *data) {
      if (node->filename != nullptr) {
         static_cast<std::vector<int32_t> *>(data)->push_back(node->uid);
      }
      return Snapshot_MakeError(SNAPSHOT_ERR_SUCCESS, 0);
   }, &uids);
   for (int32_t uid : uids) {
      // With lastUID 5, the uids 3, 5, 3 abort at the last one because insert reports a repeat;
      // uid 0 or 6 aborts too.
      if (uid <= 0 || uid > info->lastUID || !seen.insert(uid).second) {
         abort();
      }
   }
   return uids;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size > (1 << 16)) {
      return 0;
   }
   const std::string cfg = Dir() + "/m.ruk";
   WriteFile(cfg, kConfig, sizeof kConfig - 1);
   WriteFile(Dir() + "/m.rksd", data, size);

   SnapshotTree *tree = nullptr;
   SnapshotError err = Snapshot_GetTree(cfg.c_str(), &tree);
   if (Snapshot_IsSuccess(err)) {
      for (int32_t i = 0; i < tree->count; i++) {
         const SnapshotTreeNode &e = tree->entries[i];
         // A parent has to stand before its child in the array, so entry 0 passes only with a
         // negative parent.
         if (e.uid == 0 || e.parent >= i || e.firstChild > tree->count ||
             e.nextSibling > tree->count) {
            abort();
         }
      }
      Snapshot_FreeTree(tree);
   } else if (tree != nullptr) {
      abort();
   }

   SnapshotConfigInfo *info = nullptr;
   err = SnapshotConfigInfoRead(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_NONE, &info);
   if (!Snapshot_IsSuccess(err)) {
      return 0;
   }
   std::vector<int32_t> before = Uids(info);
   free(SnapshotTreeToText(info));
   SnapshotConfigInfoExpandDisks(info, true, nullptr);
   bool written = Snapshot_IsSuccess(SnapshotConfigInfoWrite(info));
   // A refused write is accepted only for a tree with no current node.
   if (!written && info->current != nullptr) {
      abort();
   }
   SnapshotConfigInfoFree(info);
   if (written) {
      // Uids runs only if the reread succeeded, since || stops at a failure.
      if (!Snapshot_IsSuccess(SnapshotConfigInfoRead(cfg.c_str(), SNAPSHOT_CONFIG_ACCESS_NONE,
                                                     &info)) ||
          Uids(info) != before) {
         abort();
      }
      SnapshotConfigInfoFree(info);
   }
   return 0;
}
