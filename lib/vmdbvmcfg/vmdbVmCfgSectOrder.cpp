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

VmdbResult
VmdbVmCfg_CfgRead(VmdbCtx *ctx, const char *path, VmdbVmCfgDictOps *ops, int32_t cfgVersion,
                  int32_t hwVersion)
{
   RbtStr *devs = RbtStr_Create();
   if (devs == NULL) {
      return VMDB_E_MEMORY;
   }
   VmdbVmCfgDiskCounters counters = {0, 0, 0};
   VmdbResult res = VmdbVmCfgReadVcpu(ctx, ops, devs);
   if (res >= 0) {
      res = VmdbVmCfgReadScsiCtlr(ctx, ops, devs);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadMemory(ctx, ops, devs);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadScsi(ctx, ops, devs, &counters, hwVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadIde(ctx, ops, devs, &counters, hwVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadFloppy(ctx, ops, devs);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadNic(ctx, ops, devs);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadUsbCtlr(ctx, ops, devs, hwVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadAudio(ctx, ops, devs, hwVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadSerial(ctx, ops, devs);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadParallel(ctx, ops, devs);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadMouse(ctx, ops, devs);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadMisc(ctx, ops, path);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadUndopoint(ctx, ops, cfgVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadOpt(ctx, ops, cfgVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadPriority(ctx, ops);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadSharedFolders(ctx, ops);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadToolScripts(ctx, ops);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadPowerType(ctx, ops);
   }
   if (res >= 0) {
      res = VmdbVmCfgReadIsolation(ctx, ops);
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
   VmdbResult res = VmdbVmCfgWriteVcpu(ctx, ops, changed);
   if (res >= 0) {
      res = VmdbVmCfgWriteScsiCtlr(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteMemory(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteScsi(ctx, ops, changed, cfgVersion, hwVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteIde(ctx, ops, changed, cfgVersion, hwVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteFloppy(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteNic(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteUsbCtlr(ctx, ops, changed, hwVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteAudio(ctx, ops, changed, hwVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteSerial(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteParallel(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteMouse(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteIsolation(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteMisc(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteUndopoint(ctx, ops, changed, cfgVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteOpt(ctx, ops, changed, cfgVersion);
   }
   if (res >= 0) {
      res = VmdbVmCfgWritePriority(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteSharedFolders(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWriteToolScripts(ctx, ops, changed);
   }
   if (res >= 0) {
      res = VmdbVmCfgWritePowerType(ctx, ops, changed);
   }
   if (res < 0) {
      Log("VmdbVmCfg_CfgWrite failed ret = %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}
