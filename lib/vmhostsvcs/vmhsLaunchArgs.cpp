/*
 * vmhsLaunchArgs.cpp --
 *
 *    What starting a machine's process needs before the fork: which
 *    executable (the host setup's release or debug path), the rendezvous
 *    socket name, the pipe argument and the whole argument vector.  All of
 *    it is built here, so the child between fork and exec only calls exec.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log.h"
#include "str.h"
#include "unixSocket.h"
#include "util.h"
#include "vmdbVmCfg.h"
#include "vmhsLaunch.h"

VmdbResult
VMHSGetRUK(VMHSState *state, const char *cfgPath, bool *debug, void **reserved, char **path)
{
   *debug = false;
   *path = NULL;
   if (reserved != NULL) {
      *reserved = NULL;
   }
   char vmRoot[VMDB_PATH_SIZE];
   VmdbResult res = VMHS_GetVMKey(state, cfgPath, vmRoot);
   if (res != VMDB_S_OK) {
      return res < 0 ? res : VMDB_E_FAIL;
   }
   char node[VMDB_PATH_SIZE];
   Str_Snprintf(node, sizeof node, "%sruk/cfgState/val/opt/runWithDebugInfo", vmRoot);
   if (Vmdb_GetBool(state->ctx, node, debug) < 0) {
      *debug = false;
   }
   char *value = NULL;
   Str_Snprintf(node, sizeof node, "%ssetup/rukFilePath/%s", state->rootPath,
                *debug ? "debug" : "release");
   if (Vmdb_AllocGet(state->ctx, NULL, node, &value) < 0 || value == NULL || *value == '\0') {
      free(value);
      Warning("VMHSGetRUK failed: Empty rukFilePath\n");
      return VMDB_E_FAIL;
   }
   *path = value;
   return VMDB_S_OK;
}

void
VMHSLaunchArgsFree(VMHSLaunchArgs *args)
{
   if (args->argv != NULL) {
      for (char **a = args->argv; *a != NULL; a++) {
         free(*a);
      }
      free(args->argv);
   }
   if (args->envp != NULL) {
      for (char **e = args->envp; *e != NULL; e++) {
         free(*e);
      }
      free(args->envp);
   }
   memset(args, 0, sizeof *args);
}

VmdbResult
VMHSLaunchArgsBuild(VMHSState *state, const char *exePath, const char *cfgPath,
                    const char *tmpDir, bool noDuz, VMHSLaunchArgs *args)
{
   memset(args, 0, sizeof *args);
   char vmRoot[VMDB_PATH_SIZE];
   if (VMHS_GetVMKey(state, cfgPath, vmRoot) != VMDB_S_OK) {
      return VMDB_E_MEMORY;
   }
   /* The key alone, without the "/vm/#" and "/" around it. */
   const char *hash = strrchr(vmRoot, '#');
   size_t keyLen = hash != NULL ? strlen(hash + 1) : 0;
   if (keyLen < 2 || keyLen - 1 >= sizeof args->key) {
      return VMDB_E_MEMORY;
   }
   memcpy(args->key, hash + 1, keyLen - 1);
   args->key[keyLen - 1] = '\0';
   /* ';' separates the pipe argument's fields: such a directory would
    * hand the process a different socket. */
   if (tmpDir == NULL || strchr(tmpDir, ';') != NULL) {
      return VMDB_E_MEMORY;
   }
   if (Str_Snprintf(args->sockName, sizeof args->sockName, "%s/ruk%s", tmpDir, args->key) <
       0) {
      Warning("VMHSVMExecRUK: the UNIX socket name is too long\n");
      Warning("VMHSVMExecRUK: %s/ruk%s: a UNIX socket address holds at most %d bytes\n",
              tmpDir, args->key, UNIXSOCKET_PATH_MAX);
      return VMDB_E_CANNOT_CONNECT_TO_PEER;
   }
   char pipeArg[512];
   if (Str_Snprintf(pipeArg, sizeof pipeArg, "pipe=%s;vm=%s", args->sockName, args->key) < 0) {
      return VMDB_E_MEMORY;
   }
   size_t extra = 0;
   while (state->rukArgs != NULL && state->rukArgs[extra] != NULL) {
      extra++;
   }
   args->argv = (char **)Util_SafeCalloc(extra + 6, sizeof *args->argv);
   size_t n = 0;
   args->argv[n++] = UTIL_STRDUP(exePath);
   for (size_t i = 0; i < extra; i++) {
      args->argv[n++] = UTIL_STRDUP(state->rukArgs[i]);
   }
   if (!noDuz) {
      args->argv[n++] = UTIL_STRDUP("-G");
   }
   args->argv[n++] = UTIL_STRDUP("-@");
   args->argv[n++] = UTIL_STRDUP(pipeArg);
   args->argv[n++] = UTIL_STRDUP(cfgPath);
   args->argv[n] = NULL;
   return VMDB_S_OK;
}

/* A directory this user made alone: not a link, owned by the effective
 * user, mode exactly 0700 (set-group-id aside). */
static bool
VMHSDaemonDirUsable(const char *path)
{
   if (mkdir(path, 0700) == 0) {
      return true;
   }
   struct stat st;
   return errno == EEXIST && lstat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
          st.st_uid == geteuid() && (st.st_mode & (07777 & ~S_ISGID)) == 0700;
}

char *
VMHSGetSafeTmpDirDaemon(const char *tmpDir)
{
   if (tmpDir == NULL) {
      return NULL;
   }
   /* Sized to the directory, which may lie as deep as a build tree. */
   int uid = (int)geteuid();
   for (int i = -1; i < 100; i++) {
      char *path = i < 0 ? Str_Asprintf(NULL, "%s/vmhsdaemon-%d", tmpDir, uid)
                         : Str_Asprintf(NULL, "%s/vmhsdaemon-%d-%d", tmpDir, uid, i);
      if (path == NULL) {
         Log("GetSafeTmpDirDaemon: Out of memory error.\n");
         return NULL;
      }
      if (VMHSDaemonDirUsable(path)) {
         return path;
      }
      free(path);
   }
   return NULL;
}

/*
 * `dir` (taken) when the rendezvous socket's name fits below it; otherwise
 * a short private folder recorded by the link "ruk-sockets" in it.  A
 * temporary directory named by TMPDIR or "tmpDirectory" may lie deep in a
 * build tree, and the machine's process binds the name as it stands.
 */
static char *
VMHSShortSocketDir(char *dir)
{
   if (strlen(dir) + strlen("/ruk") + VMDBVMCFG_KEY_SIZE - 1 <= UNIXSOCKET_PATH_MAX) {
      return dir;
   }
   char *link = Str_Asprintf(NULL, "%s/ruk-sockets", dir);
   char *shortDir = link != NULL ? UnixSocket_MakeShortDir(link) : NULL;
   if (shortDir == NULL) {
      // The launch then refuses the name and says how long it is.
      Warning("VMHS: no short folder for machine sockets below %s: %s\n", dir,
              strerror(errno));
      free(link);
      return dir;
   }
   free(link);
   free(dir);
   return shortDir;
}

char *
VMHSLaunchTmpDir(VMHSState *state)
{
   char *dir = Util_GetSafeTmpDir(true);
   if (dir != NULL && (state->flags & VMHS_DAEMON) != 0) {
      char *daemon = VMHSGetSafeTmpDirDaemon(dir);
      free(dir);
      dir = daemon;
   }
   return dir != NULL ? VMHSShortSocketDir(dir) : NULL;
}
