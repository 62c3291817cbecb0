/*
 * vmhsHostCmds.h --
 *
 *    The host's own commands beside the file utilities (access rights,
 *    memory limit, floppy images, raw CD-ROM access, tips, printers,
 *    projects and host settings), the requests on the user's and the
 *    host's state nodes, and the managed projects' loading, requests and
 *    commands.
 */
#pragma once

#include "vmdb.h"
#include "vmhs.h"

struct VMHSProj;

/* Registers the host's utility commands in their fixed order, then the
 * change callbacks of the settings, preferences and hints. */
VmdbResult VMHSCb_RegisterCallbacks(VMHSState *state);

/* vmhsPrefState.cpp */
VmdbResult VMHSLoadUserFiles(VMHSState *state);
VmdbResult VMHSRegisterStateCallbacks(VMHSState *state);
/* The element of the "req/#" beside a changed `new` node that the change
 * names (absolute into `req`); false for anything else. */
bool VMHSStateRequest(const VmdbTuple *t, char *req);

/* The standard end of a command handler: "done", or the error with
 * `text` (the database's text when NULL), logged. */
VmdbResult VMHSCmdFinish(VmdbCtx *ctx, const char *cmdPath, VmdbResult res, const char *text);
/* A string input relative to the current path; NULL when unset or empty. */
char *VMHSCmdArg(VmdbCtx *ctx, const char *rel);
/* True when `name` is one path component: not empty, no "/", not "." or
 * "..". */
bool VMHSIsOneComponent(const char *name);

/* Handlers (vmhsHostCmds*.cpp). */
VmdbResult VMHSCbUtilAccessGetVmAccess(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilAccessSetVmAccess(VmdbCtx *ctx, const char *cmdPath, void *state);
VmdbResult VMHSCbUtilAccessHasAdminPriv(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilMemoryGetVmMaxMb(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilTipGetNextTip(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilPrinterNotImplemented(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilFloppyCreateFloppy(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilCdromGetRawSupport(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbUtilProjCreateProj(VmdbCtx *ctx, const char *cmdPath);
VmdbResult VMHSCbSetHostSettings(VmdbCtx *ctx, const char *cmdPath, void *state);
/* The answer of getVmMaxMb, in 64 bits. */
int32_t VMHSVmMaxMb(int32_t hostMemForVms, int32_t minVmMemPct);

/* vmhsProj*.cpp */
/* Subtrees of a project value that its file never holds (NULL-ended). */
extern const char *const kVMHSProjExcluded[];
VmdbResult VMHSPROJLoadProj(struct VMHSProj *proj, char **errText);
VmdbResult VMHSPROJCb_RegisterCallbacks(struct VMHSProj *proj);
VmdbResult VMHSPROJCbAddMVM(VmdbCtx *ctx, const char *cmdPath, void *proj);
VmdbResult VMHSPROJCbCreateRecoveryKey(VmdbCtx *ctx, const char *cmdPath, void *proj);
