/*
 * vmhsDeleteVM.h --
 *
 *    The deleteVM command: a current machine through the snapshot library
 *    (the parent of a linked clone republished), a legacy machine's disks
 *    inside its folder, its companion files, its configuration and its
 *    emptied folder (see vmhsFileList.h).
 */
#pragma once

#include "vmdb.h"
#include "vmhs.h"

/* Deletes the machine of the configuration at `cfgPath` (absolute);
 * `*errText` (allocated) holds the message of a failure that has one.
 * `state` and `ctx` (may be NULL) find and republish a managed parent. */
VmdbResult VMHSDeleteVM(VMHSState *state, VmdbCtx *ctx, const char *cfgPath,
                              char **errText);

VmdbResult VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *cmdPath, void *state);
