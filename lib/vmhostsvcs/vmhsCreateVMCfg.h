/*
 * vmhsCreateVMCfg.h --
 *
 *    Creating a new machine's configuration file (the createVMCfg
 *    command) and, for the automation library, the configuration with the
 *    machine's disks in one step.
 */
#pragma once

#include "diskLib.h"
#include "vmdb.h"

/* Writes "<op>in/file" from "<op>in/cfgVal/" (versions 8 and 4 when not
 * given, "nvramFileName" from the file's name), mode 0755.  `errText`
 * (optional) receives the file layer's text of a -44. */
VmdbResult VMHSCbWriteNewCfg(VmdbCtx *ctx, const char *opPath, char **errText);

/* The full creation: an absolute path that is not there yet, the file,
 * and with bit 1 of "<op>in/flags" the disks of "<op>in/disks/#", each
 * in order.  A disk that cannot be made takes the earlier disks and the
 * file with it. */
VmdbResult VMHSCbCreateVMCfg(VmdbCtx *ctx, const char *opPath, DiskLibProgressFunc progress,
                             void *progressData);

VmdbResult VMHSCbUtilVMCreateVMCfg(VmdbCtx *ctx, const char *cmdPath);
