/*
 * snapshotFileWalk.cpp --
 *
 *    The one list of the files a machine names: its snapshots' state and
 *    memory files and disks, its current state's, its logs and profiles,
 *    the extra files its configuration names and its own three files.
 *    Deleting a machine removes what this walk hands it; the file lists
 *    pick their kinds from the same walk, so the two never disagree on
 *    where a machine's file lies.
 */
#include <stdlib.h>
#include <string.h>
#include <string>

#include "panic.h"
#include "snapshotInt.h"

namespace {

const char *const kProfileFiles[] = {
   "gmon.kstats", "gmon.kstats32", "gmon.kstats64", "gmon.monitor", "gmon.monitor32",
   "gmon.monitor64", "gmon.perf", "gmon.perf_kstats", "gmon.monitor32.0",
};

/* Older logs a rotation keeps: a configuration may ask for any number,
 * but looking for more than this many would be work without end. */
const int32_t kMaxKeptLogs = 1024;

/* Joined by hand, not normalized, so that a name stepping out with ".."
 * still shows it to whoever checks the folder. */
std::string
InMachineDirectory(const SnapshotConfigInfo *info, const char *name)
{
   return name[0] == '/' ? std::string(name) : std::string(info->directory) + "/" + name;
}

class Walk {
public:
   Walk(SnapshotConfigInfo *info, uint32_t kinds, const SnapshotVMFileFn &fn)
      : info(info), kinds(kinds), fn(fn)
   {
   }

   /* False once fn asked to stop. */
   bool Give(uint32_t kind, const char *path, SnapshotConfigNode *record = NULL,
             const SnapshotConfigDisk *disk = NULL)
   {
      if ((kinds & kind) == 0 || stopped) {
         return !stopped;
      }
      SnapshotVMFile file = {kind, path, record, disk};
      stopped = !fn(file);
      return !stopped;
   }
   bool GiveName(uint32_t kind, const char *name)
   {
      return Give(kind, InMachineDirectory(info, name).c_str());
   }

   /* A record's state file (found already, or NULL), its memory file and
    * its disks. */
   bool Record(SnapshotConfigNode *record, const char *statePath)
   {
      if (!Give(SNAPSHOT_VMFILE_STATE, statePath, record)) {
         return false;
      }
      if (statePath != NULL && (kinds & SNAPSHOT_VMFILE_MEMORY) != 0) {
         char *memory = SnapshotMemoryFileName(statePath);
         bool go = Give(SNAPSHOT_VMFILE_MEMORY, memory, record);
         free(memory);
         if (!go) {
            return false;
         }
      }
      for (int32_t i = 0; i < record->numDisks; i++) {
         const SnapshotConfigDisk *disk = &record->disks[i];
         if (disk->fileName != NULL && !Give(SNAPSHOT_VMFILE_DISK, disk->fileName, record, disk)) {
            return false;
         }
      }
      return true;
   }

   void Records()
   {
      SnapshotVisitNodes(info->root, [&](SnapshotConfigNode *n) {
         if (n->filename == NULL) {
            return true;   // the root holds no snapshot
         }
         char *state = NULL;
         if ((kinds & (SNAPSHOT_VMFILE_STATE | SNAPSHOT_VMFILE_MEMORY)) != 0 &&
             !SnapshotFindFile(info, n->filename, &state)) {
            free(state);
            state = NULL;
         }
         bool go = Record(n, state);
         free(state);
         return go;
      });
      if (!stopped) {
         std::string state = info->vmState != NULL ? InMachineDirectory(info, info->vmState) : "";
         Record(info->currentState, info->vmState != NULL ? state.c_str() : NULL);
      }
   }

   void Logs()
   {
      for (const char *name : kProfileFiles) {
         GiveName(SNAPSHOT_VMFILE_PROFILE, name);
      }
      char *name = SnapshotDictGetString(info->cfgDict, "tamric.log", "log.filename");
      std::string log = InMachineDirectory(info, name);
      free(name);
      Give(SNAPSHOT_VMFILE_LOG, log.c_str());
      if ((kinds & SNAPSHOT_VMFILE_KEPT_LOG) != 0) {
         // The log's rotation names them: only a dot in the last component
         // starts the extension.
         size_t slash = log.rfind('/');
         size_t dot = log.rfind('.');
         if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
            dot = log.size();
         }
         int32_t keep = SnapshotDictGetLong(info->cfgDict, 3, "log.keepold");
         keep = keep < 0 ? 0 : keep > kMaxKeptLogs ? kMaxKeptLogs : keep;
         for (int32_t i = 0; i < keep; i++) {
            std::string kept = log.substr(0, dot) + "-" + std::to_string(i) + log.substr(dot);
            Give(SNAPSHOT_VMFILE_KEPT_LOG, kept.c_str());
         }
      }
      for (int i = 0; i <= 9; i++) {
         std::string kept = "tamric-" + std::to_string(i) + ".log";
         GiveName(SNAPSHOT_VMFILE_DEFAULT_KEPT_LOG, kept.c_str());
      }
   }

   void Extras()
   {
      for (const char *key : {"morwickFile", "extendedConfigFile"}) {
         char *name = SnapshotDictGetString(info->cfgDict, NULL, key);
         if (name != NULL) {
            GiveName(SNAPSHOT_VMFILE_EXTRA, name);
         }
         free(name);
      }
   }

   void Own()
   {
      if (info->nvramPath != NULL) {
         Give(SNAPSHOT_VMFILE_NVRAM, info->nvramPath);
      }
      Give(SNAPSHOT_VMFILE_DICTIONARY, info->rksdPath);
      Give(SNAPSHOT_VMFILE_CONFIG, info->path);
   }

   bool stopped = false;

private:
   SnapshotConfigInfo *info;
   uint32_t kinds;
   const SnapshotVMFileFn &fn;
};

}  // namespace

void
SnapshotWalkVMFiles(SnapshotConfigInfo *info, uint32_t kinds, const SnapshotVMFileFn &fn)
{
   ASSERT(info != NULL);
   Walk walk(info, kinds, fn);
   const uint32_t records = SNAPSHOT_VMFILE_STATE | SNAPSHOT_VMFILE_MEMORY | SNAPSHOT_VMFILE_DISK;
   const uint32_t logs = SNAPSHOT_VMFILE_PROFILE | SNAPSHOT_VMFILE_LOG |
                         SNAPSHOT_VMFILE_KEPT_LOG | SNAPSHOT_VMFILE_DEFAULT_KEPT_LOG;
   if ((kinds & records) != 0) {
      walk.Records();
   }
   if (!walk.stopped && (kinds & logs) != 0) {
      walk.Logs();
   }
   if (!walk.stopped && (kinds & SNAPSHOT_VMFILE_EXTRA) != 0) {
      walk.Extras();
   }
   if (!walk.stopped) {
      walk.Own();
   }
}
