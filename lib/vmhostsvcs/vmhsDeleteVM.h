/*
 * vmhsDeleteVM.h --
 *
 *    The deleteVM command: a legacy machine's disks inside its folder, its
 *    companion files, its configuration and its emptied folder.
 */
#pragma once

#include "vmdb.h"

/* Deletes the machine of the configuration at `cfgPath` (absolute);
 * `*errText` (allocated) holds the message of a failure that has one. */
VmdbResult VMHSDeleteLegacyVM(const char *cfgPath, char **errText);

VmdbResult VMHSCbUtilVMDeleteVM(VmdbCtx *ctx, const char *cmdPath, void *state);
