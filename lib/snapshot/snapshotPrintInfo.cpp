/*
 * snapshotPrintInfo.cpp --
 *
 *    A machine's snapshot record, its tree and its disk tree written to
 *    the warning output, for diagnosis.
 */

#include <stdlib.h>

#include "runtimeHooks.h"
#include "snapshotDiskTree.h"
#include "snapshotInt.h"

namespace {

// Passing NULL for a "%s" is undefined, so optional strings go through here before they are
// printed.
const char *
OrNull(const char *text)
{
   return text != NULL ? text : "(null)";
}

// Any value other than the two named modes is shown as "ind-nonpersistent", so an unexpected
// number in the record looks the same as that mode.
const char *
ModeWord(int32_t mode)
{
   switch (mode) {
   case SNAPSHOT_DISK_PERSISTENT:
      return "persistent";
   case SNAPSHOT_DISK_INDEPENDENT_PERSISTENT:
      return "ind-persistent";
   default:
      return "ind-nonpersistent";
   }
}

}  // namespace

// Prints the record first and builds the disk tree last, so a broken disk chain still leaves the
// rest in the output. The error returned is then that of the disk tree, even though everything
// before it was printed.
SnapshotError
Snapshot_PrintInfo(const char *cfgPath)
{
   SnapshotConfigInfo *info = NULL;
   // Preset so that a NULL path takes the same failure exit as a configuration that can't be read.
   SnapshotError err = Snapshot_MakeError(SNAPSHOT_ERR_INVAL, 0);
   if (cfgPath != NULL) {
      err = SnapshotConfigInfoGet(cfgPath, SNAPSHOT_CONFIG_ACCESS_READ, &info);
   }
   if (!Snapshot_IsSuccess(err)) {
      Warning("Snapshot_PrintInfo: %d\n", (int)err.type);
      return err;
   }
   Warning("Info for %s\n", cfgPath);
   Warning("cfgFilename = %s\n", OrNull(info->path));
   Warning("vmName = %s\n", OrNull(info->baseName));
   Warning("vmPath = %s\n", OrNull(info->directory));
   Warning("nvramFile = %s\n", OrNull(info->nvramPath));
   Warning("currentSnapshot = %s\n", OrNull(info->current != NULL ? info->current->filename : NULL));
   Warning("fileSearchPath = %s\n", OrNull(info->fileSearchPath));
   Warning("workingDir = %s\n", OrNull(info->workingDir));
   Warning("vmState = %s\n", OrNull(info->vmState));
   Warning("vmState.readOnly = %d\n", (int)info->vmStateReadOnly);
   // For the dictionaries only the addresses are printed, which is enough to see whether each one
   // is there.
   Warning("cfgDict = %p\n", (void *)info->cfgDict);
   Warning("rksdDict = %p\n", (void *)info->rksdDict);
   SnapshotConfigNode *cs = info->currentState;
   Warning("numDisks = %d\n", cs->numDisks);
   for (int32_t i = 0; i < cs->numDisks; i++) {
      Warning("Disk #%d\n", i);
      Warning("\tnode = %s\n", OrNull(cs->disks[i].node));
      Warning("\tfilename = %s\n", OrNull(cs->disks[i].fileName));
      Warning("\tmode = %s\n", ModeWord(cs->disks[i].mode));
   }
   // The text is allocated for this call and must be freed here.
   char *text = SnapshotTreeToText(info);
   Warning("Tree\n%s\n", text);
   free(text);
   // All options are off and no record of a missing file is asked for, unlike in
   // Snapshot_CheckMissingFiles.
   SnapshotDiskTreeOptions options = {};
   SnapshotDiskTreeNode *tree = NULL;
   err = SnapshotDiskTreeBuild(info, &options, &tree);
   if (Snapshot_IsSuccess(err)) {
      SnapshotDiskTreePrint(tree);
      SnapshotDiskTreeFree(tree);
      Warning("\n");
   } else {
      Warning("Snapshot_PrintInfo: %d\n", (int)err.type);
   }
   SnapshotConfigInfoFree(info);
   return err;
}
