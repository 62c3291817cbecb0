/*
 * vmdbVmCfgSectOrder.cpp --
 *
 *    The fixed order in which the sections of a machine's configuration
 *    are read into `val` and written back from a requested `val`, and the
 *    removal of device elements that a read no longer produces.
 *
 *    Devices come first in both directions; the writer then runs guest
 *    isolation before the general settings.  The first failure stops the
 *    run, and the file layer then leaves the file as it was.
 */

#include "vmdbVmCfgInt.h"

typedef struct ReadArgs {
   const char *path;
   int32_t cfgVersion;
   int32_t hwVersion;
   RbtStr *devs;
   VmdbVmCfgDiskCounters *counters;
} ReadArgs;

typedef struct WriteArgs {
   int32_t cfgVersion;
   int32_t hwVersion;
   bool *changed;
} WriteArgs;

typedef VmdbResult (*ReadStep)(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const ReadArgs *a);
typedef VmdbResult (*WriteStep)(VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const WriteArgs *a);

#define READ(call) [](VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const ReadArgs *a) { \
   (void)a;                                                                     \
   return call;                                                                 \
}
#define WRITE(call) [](VmdbCtx *ctx, VmdbVmCfgDictOps *ops, const WriteArgs *a) { return call; }

/* SCSI before IDE: the two share the disk and CD-ROM counters. */
static const ReadStep kReaders[] = {
   READ(VmdbVmCfgReadVcpu(ctx, ops, a->devs)),
   READ(VmdbVmCfgReadScsiCtlr(ctx, ops, a->devs)),
   READ(VmdbVmCfgReadMemory(ctx, ops, a->devs)),
   READ(VmdbVmCfgReadScsi(ctx, ops, a->devs, a->counters, a->hwVersion)),
   READ(VmdbVmCfgReadIde(ctx, ops, a->devs, a->counters, a->hwVersion)),
   READ(VmdbVmCfgReadFloppy(ctx, ops, a->devs)),
   READ(VmdbVmCfgReadNic(ctx, ops, a->devs)),
   READ(VmdbVmCfgReadUsbCtlr(ctx, ops, a->devs, a->hwVersion)),
   READ(VmdbVmCfgReadAudio(ctx, ops, a->devs, a->hwVersion)),
   READ(VmdbVmCfgReadSerial(ctx, ops, a->devs)),
   READ(VmdbVmCfgReadParallel(ctx, ops, a->devs)),
   READ(VmdbVmCfgReadMouse(ctx, ops, a->devs)),
   READ(VmdbVmCfgReadMisc(ctx, ops, a->path)),
   READ(VmdbVmCfgReadUndopoint(ctx, ops, a->cfgVersion)),
   READ(VmdbVmCfgReadOpt(ctx, ops, a->cfgVersion)),
   READ(VmdbVmCfgReadPriority(ctx, ops)),
   READ(VmdbVmCfgReadSharedFolders(ctx, ops)),
   READ(VmdbVmCfgReadToolScripts(ctx, ops)),
   READ(VmdbVmCfgReadPowerType(ctx, ops)),
   READ(VmdbVmCfgReadIsolation(ctx, ops)),
};

/* The SCSI controllers before their units: a unit may force its
 * controller present. */
static const WriteStep kWriters[] = {
   WRITE(VmdbVmCfgWriteVcpu(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteScsiCtlr(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteMemory(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteScsi(ctx, ops, a->changed, a->cfgVersion, a->hwVersion)),
   WRITE(VmdbVmCfgWriteIde(ctx, ops, a->changed, a->cfgVersion, a->hwVersion)),
   WRITE(VmdbVmCfgWriteFloppy(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteNic(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteUsbCtlr(ctx, ops, a->changed, a->hwVersion)),
   WRITE(VmdbVmCfgWriteAudio(ctx, ops, a->changed, a->hwVersion)),
   WRITE(VmdbVmCfgWriteSerial(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteParallel(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteMouse(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteIsolation(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteMisc(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteUndopoint(ctx, ops, a->changed, a->cfgVersion)),
   WRITE(VmdbVmCfgWriteOpt(ctx, ops, a->changed, a->cfgVersion)),
   WRITE(VmdbVmCfgWritePriority(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteSharedFolders(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWriteToolScripts(ctx, ops, a->changed)),
   WRITE(VmdbVmCfgWritePowerType(ctx, ops, a->changed)),
};

VmdbResult
VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops, int32_t cfgVersion,
                  int32_t hwVersion)
{
   RbtStr *devs = RbtStr_Create();
   if (devs == NULL) {
      return VMDB_E_MEMORY;
   }
   VmdbVmCfgDiskCounters counters = {0, 0, 0};
   const ReadArgs args = {path, cfgVersion, hwVersion, devs, &counters};
   VmdbResult res = VMDB_S_OK;
   for (size_t i = 0; i < sizeof kReaders / sizeof kReaders[0] && res >= 0; i++) {
      res = kReaders[i](ctx, ops, &args);
   }
   if (res >= 0) {
      /* A device the file no longer declares leaves the tree. */
      res = VmdbVmCfgUnsetOthers(ctx, "dev/", devs);
   }
   RbtStr_Destroy(devs);
   if (res < 0) {
      Log("VmdbVmCfg_CfgRead failed ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

VmdbResult
VmdbVmCfg_CfgWrite(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops, int32_t cfgVersion,
                   int32_t hwVersion, bool *changed)
{
   (void)path;
   const WriteArgs args = {cfgVersion, hwVersion, changed};
   VmdbResult res = VMDB_S_OK;
   for (size_t i = 0; i < sizeof kWriters / sizeof kWriters[0] && res >= 0; i++) {
      res = kWriters[i](ctx, ops, &args);
   }
   if (res < 0) {
      Log("VmdbVmCfg_CfgWrite failed ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}
