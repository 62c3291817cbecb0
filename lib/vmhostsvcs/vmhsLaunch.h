/*
 * vmhsLaunch.h --
 *
 *    Starting a managed machine's process: the executable, the rendezvous
 *    socket ("<tmp>/ruk<key>", at most 107 characters so that it fits a
 *    UNIX-domain address) and the vector
 *      exe, extra arguments..., ["-G"], "-@", "pipe=<socket>;vm=<key>", cfg
 *    where "-G" is left out for a machine managed without display.
 */
#pragma once

#include <sys/types.h>

#include "vmhsInt.h"

typedef struct VMHSLaunchArgs {
   char key[64];          // the machine's key, as in "/vm/#<key>/"
   char sockName[108];
   char **argv;           // NULL-terminated, owned
   bool daemon;           // the child leaves our session and standard descriptors
   char **envp;           // NULL-terminated, owned; NULL: our environment
} VMHSLaunchArgs;

/* The executable for a machine: "setup/rukFilePath/debug" when its
 * "opt/runWithDebugInfo" is true, else ".../release"; -1 when empty.
 * `reserved` is always cleared. */
VmdbResult VMHSGetRUK(VMHSState *state, const char *cfgPath, bool *debug, void **reserved,
                      char **path);
/* -7 without a key or usable temporary directory (one containing ';' is
 * refused), -45 for a socket name that does not fit. */
VmdbResult VMHSLaunchArgsBuild(VMHSState *state, const char *exePath, const char *cfgPath,
                               const char *tmpDir, bool noDuz, VMHSLaunchArgs *args);
void VMHSLaunchArgsFree(VMHSLaunchArgs *args);
/* The connect deadline of a starting process ("vmhs.rukConnectTimeoutMs"). */
int32_t VMHSRukConnectTimeoutMs(void);
/* Starts the process and connects to its socket: 0 with a non-blocking
 * descriptor; -46 when it ends before accepting, -45 when the deadline
 * passes first.  *pidOut is the child still running (or -1). */
VmdbResult VMHSExecRuk(const VMHSLaunchArgs *args, int32_t timeoutMs, void (*pump)(void),
                       int *fdOut, pid_t *pidOut);
/* The per-user directory of a daemon instance below `tmpDir`:
 * "vmhsdaemon-<uid>", or "vmhsdaemon-<uid>-<n>" when that one is not this
 * user's alone; NULL when none of them is.  Allocated. */
char *VMHSGetSafeTmpDirDaemon(const char *tmpDir);
/* Where a machine's rendezvous socket goes: the user's safe temporary
 * directory, or the daemon directory below it; a short private folder
 * linked from there ("ruk-sockets") when the socket's name would not fit
 * an address below it.  Allocated; NULL: none. */
char *VMHSLaunchTmpDir(VMHSState *state);
