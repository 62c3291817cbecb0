/*
 * vmhs.h --
 *
 *    The host services: the local host's tree served inside this process on
 *    the console's own database (commands, managed machines and projects,
 *    the "setup" values that name the programs it starts).
 *
 *    What a caller may rely on:
 *      - VMHS_InitEx starts them under a base path and hands out a state
 *        that only VMHS_Exit frees; every other call takes that state;
 *      - the root path (VMHS_GetRootPath) names the host's subtree; below
 *        it "setup/libdirPath", "setup/rukFilePath/release" and
 *        "setup/remoteDuzFilePath" say where the libraries, the machine
 *        process and the remote-display program are;
 *      - a managed machine lives under "/vm/#<key>/" until it is released;
 *        its "cfgStatus" reads "locked" while its configuration is locked
 *        and "unmanaged" once it has been given up;
 *      - texts handed out by VMHS_GetLastError belong to the state.
 *
 *    Result codes are the database's (vmdbPath.h).
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "vmdb.h"

typedef struct VMHSState VMHSState;

/* Option bits of VMHS_InitEx. */
#define VMHS_OPT_BASE 1
#define VMHS_OPT_2 2
#define VMHS_OPT_16 16

/*
 * Starts the host services on `db` under `basePath`.  On failure *errorText
 * may receive an allocated text for the user (the caller frees it); the
 * result is then -44 for such a text.
 */
VmdbResult VMHS_InitEx(VmdbDb *db, VmdbPoll *poll, int reserved, const char *basePath,
                       uint32_t options, VMHSState **state, char **errorText);
void VMHS_Exit(VMHSState *state);
/* 0 and the root path copied into `buf` (VMDB_PATH_SIZE bytes); -9 without
 * a state or root path. */
VmdbResult VMHS_GetRootPath(VMHSState *state, char *buf);
/* The database key of a configuration (allocated, the caller frees it);
 * -6 without a path, 1 without a state. */
VmdbResult VMHS_GetVMKey(VMHSState *state, const char *cfgPath, char **key);
/* Flags: bit 0 and the sign bit count.  `vmPath` is VMDB_PATH_SIZE bytes. */
VmdbResult VMHS_ManageVM(VMHSState *state, const char *cfgPath, uint32_t flags, int option,
                         char *vmPath);
VmdbResult VMHS_IsVMCfgLocked(VMHSState *state, const char *vmPath, bool *locked);
/* 1 when the machine is not managed, else 0. */
VmdbResult VMHS_UnmanageVM(VMHSState *state, const char *vmPath, bool keep);
VmdbResult VMHS_ManageProj(VMHSState *state, const char *projFile, int reserved,
                           char *projPath);
VmdbResult VMHS_UnmanageProj(VMHSState *state, const char *projPath);
const char *VMHS_GetLastError(VMHSState *state);
/* `args` ends with NULL; NULL clears the list. */
VmdbResult VMHS_SetRukArgs(VMHSState *state, const char *const *args);
VmdbResult VMHS_SetLocale(VMHSState *state, const char *locale);
