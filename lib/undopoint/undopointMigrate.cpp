/*
 * undopointMigrate.cpp --
 *
 *    Migration of a legacy configuration's disk modes to the modes of
 *    newer configurations: what the undo point did through "undoable" and
 *    "nonpersistent" disks becomes plain "persistent" disks (with
 *    automatic revert standing in for an all-nonpersistent machine), and a
 *    machine that mixed modes keeps its odd disks apart as independent.
 *
 *    The changes stay in the configuration that the info reads, for its
 *    owner to write: the process configuration in process mode, the
 *    info's own dictionary in host mode.
 */

#include <stdlib.h>

#include "runtimeHooks.h"
#include "str.h"
#include "undopointInt.h"

namespace {

struct MigrateWalk {
   UndopointInfo *info;
   UndopointLegacyMode legacyMode;
   bool sawUndoable;
};

const char *
DiskModeWord(UndopointDiskMode mode)
{
   switch (mode) {
   case UNDOPOINT_DISK_PERSISTENT:
      return "persistent";
   case UNDOPOINT_DISK_UNDOABLE:
      return "undoable";
   case UNDOPOINT_DISK_INDEPENDENT_PERSISTENT:
      return "independent-persistent";
   case UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT:
      return "independent-nonpersistent";
   default:
      return NULL;   // migration never asks for "nonpersistent"
   }
}

}  // namespace

void
UndopointSetDiskMode(UndopointInfo *info, const char *node, UndopointDiskMode mode)
{
   const char *word = DiskModeWord(mode);
   if (word == NULL) {
      return;
   }
   char key[64];
   Str_Snprintf(key, sizeof key, "%s.mode", node);
   UndopointSetString(info, word, key);
}

bool
MigrateDiskOnIterateDisk(const char *node, const char *fileName, void *context)
{
   (void)fileName;
   MigrateWalk *walk = (MigrateWalk *)context;
   UndopointDiskMode mode;
   if (!Undopoint_GetDiskInfo(walk->info, node, NULL, NULL, &mode, NULL)) {
      Warning("Undo: MigrateDiskOnIterateDisk: GetDiskParameters failed.\n");
      return false;
   }
   bool mixed = walk->legacyMode == UNDOPOINT_LEGACY_MIXED;
   switch (mode) {
   case UNDOPOINT_DISK_NONPERSISTENT:
      UndopointSetDiskMode(walk->info, node, mixed ? UNDOPOINT_DISK_INDEPENDENT_NONPERSISTENT
                                                   : UNDOPOINT_DISK_PERSISTENT);
      break;
   case UNDOPOINT_DISK_PERSISTENT:
      UndopointSetDiskMode(walk->info, node, mixed ? UNDOPOINT_DISK_INDEPENDENT_PERSISTENT
                                                   : UNDOPOINT_DISK_PERSISTENT);
      break;
   case UNDOPOINT_DISK_UNDOABLE:
      UndopointSetDiskMode(walk->info, node, UNDOPOINT_DISK_PERSISTENT);
      walk->sawUndoable = true;
      break;
   default:
      Warning("Undo: Cannot migrate disk %s with unexpected mode %d.  Ignoring it and "
              "continuing on with life.\n", node, (int)mode);
      break;
   }
   return true;
}

bool
UndopointMigrateDisks(UndopointInfo *info, UndopointLegacyMode legacyMode, bool *changed)
{
   MigrateWalk walk = {info, legacyMode, false};
   if (!UndopointForEachDisk(info, MigrateDiskOnIterateDisk, &walk)) {
      return false;
   }
   if (walk.sawUndoable) {
      *changed = true;
   }
   return true;
}

bool
Undopoint_MigrateInfo(UndopointInfo *info, bool *hasDisks, bool *changed)
{
   *changed = false;
   UndopointLegacyMode legacyMode = Undopoint_GetLegacyMode(info);
   *hasDisks = legacyMode != UNDOPOINT_LEGACY_NO_DISKS;
   bool ok = false;
   switch (legacyMode) {
   case UNDOPOINT_LEGACY_NO_DISKS:
      return true;
   case UNDOPOINT_LEGACY_NONPERSISTENT:
      *changed = true;
      ok = UndopointMigrateDisks(info, legacyMode, changed) &&
           Undopoint_SetAction(info, UNDOPOINT_FLAG_AUTOREVERT);
      break;
   case UNDOPOINT_LEGACY_UNDOABLE:
      *changed = true;
      ok = UndopointMigrateDisks(info, legacyMode, changed);
      break;
   case UNDOPOINT_LEGACY_PERSISTENT:
   case UNDOPOINT_LEGACY_MIXED:
      ok = UndopointMigrateDisks(info, legacyMode, changed);
      break;
   case UNDOPOINT_LEGACY_NOT_LEGACY:
      break;
   case UNDOPOINT_LEGACY_INVALID:
      Warning("Undo: Cannot migrate: invalid legacy mode.\n");
      break;
   }
   if (!ok) {
      *changed = false;
   }
   return ok;
}

bool
Undopoint_Migrate(const char *configPath, bool *hasDisks, bool *changed)
{
   *changed = false;
   *hasDisks = false;
   if (Undopoint_GetHostMode()) {
      /* The info's dictionary goes with the info: the migrated modes would
       * be reported as changed and never reach the file. */
      Warning("Undo: Cannot migrate %s in host mode.\n", configPath != NULL ? configPath : "");
      return false;
   }
   UndopointInfo *info = Undopoint_InitInfo(configPath, NULL);
   if (info == NULL) {
      return false;
   }
   bool ok = Undopoint_MigrateInfo(info, hasDisks, changed);
   Undopoint_FreeInfo(info);
   return ok;
}
