/*
 * vmhsLaunch.cpp --
 *
 *    Launching a managed machine: its process is started, connected to and
 *    its database joined to ours, then handed to attachment.  A launch
 *    that fails finishes the power-on request and command that waited for
 *    it, and everything queued for the launch's end.
 *
 *    Started processes are not waited for by the launch; a descriptor on
 *    each one's end (pidfd) on the poll loop reaps it once it has gone, so
 *    that no ended process is left behind as long as the instance runs.
 *    A process that was killed in the middle of a snapshot leaves files
 *    that its machine's configuration never came to name; they go once it
 *    is reaped, when its locks are known to be stale.
 */

#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log.h"
#include "panic.h"
#include "snapshot.h"
#include "str.h"
#include "util.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmhsLaunch.h"

struct VMHSRukChild {
   VMHSState *state;
   pid_t pid;
   int pidfd;
   char *cfgPath;   // the machine it ran
   VMHSRukChild *next;
};

/* ---------------------------------------------------------------------
 * Reaping started processes.
 */

static void VMHSRukChildCb(void *data);

static void
VMHSRukChildDrop(VMHSRukChild *child)
{
   VMHSState *state = child->state;
   VmdbPoll_RemoveWatch(state->poll, VMDB_POLL_READ, VMHSRukChildCb, child);
   close(child->pidfd);
   for (VMHSRukChild **p = &state->rukChildren; *p != NULL; p = &(*p)->next) {
      if (*p == child) {
         *p = child->next;
         break;
      }
   }
   free(child->cfgPath);
   free(child);
}

static void
VMHSRukChildCb(void *data)
{
   VMHSRukChild *child = (VMHSRukChild *)data;
   int status;
   pid_t done = waitpid(child->pid, &status, WNOHANG);
   if (done == 0) {
      return;   // not yet
   }
   if (done == child->pid) {
      Log(LGPFX "ruk process %d ended with status 0x%x\n", (int)child->pid, status);
      if (child->cfgPath != NULL) {
         Snapshot_RemoveLeftovers(child->cfgPath);
      }
   }
   VMHSRukChildDrop(child);
}

static void
VMHSRukChildWatch(VMHSState *state, pid_t pid, const char *cfgPath)
{
   int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
   if (pidfd < 0) {
      Warning(LGPFX "Cannot watch ruk process %d: %s\n", (int)pid, strerror(errno));
      return;
   }
   VMHSRukChild *child = (VMHSRukChild *)Util_SafeCalloc(1, sizeof *child);
   child->state = state;
   child->pid = pid;
   child->pidfd = pidfd;
   child->cfgPath = cfgPath != NULL ? UTIL_STRDUP(cfgPath) : NULL;
   if (VmdbPoll_AddWatch(state->poll, VMDB_POLL_READ, VMHSRukChildCb, child, pidfd) < 0) {
      close(pidfd);
      free(child->cfgPath);
      free(child);
      return;
   }
   child->next = state->rukChildren;
   state->rukChildren = child;
}

void
VMHSRukChildrenForget(VMHSState *state)
{
   while (state->rukChildren != NULL) {
      VMHSRukChildDrop(state->rukChildren);
   }
}

/* ---------------------------------------------------------------------
 * Starting the process.
 */

void
VMHS_SetPumpFn(VMHSState *state, VMHSPumpFn fn)
{
   if (state != NULL) {
      state->pumpFn = fn;
   }
}

/*
 * The environment of a daemon's process: ours, with USER, HOME and SHELL
 * of the effective user.  Built before the fork, as the child may not
 * allocate.  NULL when the user cannot be looked up (the process then
 * keeps ours).
 */
static char **
VMHSDaemonEnv(void)
{
   struct passwd pw, *found = NULL;
   std::vector<char> buf(8192);
   int err = getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found);
   if (found == NULL) {
      Log("Failed to lookup user with uid: %d. Reason: %s\n", (int)geteuid(),
          err != 0 ? strerror(err) : "no such user");
      return NULL;
   }
   std::vector<std::string> env;
   for (char **e = environ; e != NULL && *e != NULL; e++) {
      if (strncmp(*e, "USER=", 5) != 0 && strncmp(*e, "HOME=", 5) != 0 &&
          strncmp(*e, "SHELL=", 6) != 0) {
         env.push_back(*e);
      }
   }
   env.push_back(std::string("USER=") + pw.pw_name);
   env.push_back(std::string("HOME=") + pw.pw_dir);
   env.push_back(std::string("SHELL=") + pw.pw_shell);
   char **out = (char **)Util_SafeCalloc(env.size() + 1, sizeof *out);
   for (size_t i = 0; i < env.size(); i++) {
      out[i] = UTIL_STRDUP(env[i].c_str());
   }
   return out;
}

VmdbResult
VMHSHostExecRUK(VMHSState *state, const char *exePath, char **extraArgs, const char *cfgPath,
                bool useSELinux, bool noDuz, VmdbPipe **pipeOut)
{
   /* The vector takes the instance's own extra arguments, the only list
    * callers pass; the SELinux form of the launch stays off. */
   ASSERT(extraArgs == state->rukArgs);
   (void)useSELinux;
   *pipeOut = NULL;
   char *tmpDir = VMHSLaunchTmpDir(state);
   if (tmpDir == NULL) {
      return VMDB_E_MEMORY;
   }
   VMHSLaunchArgs args;
   VmdbResult res = VMHSLaunchArgsBuild(state, exePath, cfgPath, tmpDir, noDuz, &args);
   free(tmpDir);
   if (res < 0) {
      return res;
   }
   if ((state->flags & VMHS_DAEMON) != 0) {
      args.daemon = true;
      args.envp = VMHSDaemonEnv();
   }
   /* Only the new process may answer on the name: an old one still
    * listening there would be taken for it. */
   unlink(args.sockName);
   int fd = -1;
   pid_t pid = -1;
   res = VMHSExecRuk(&args, VMHSRukConnectTimeoutMs(), state->pumpFn, &fd, &pid);
   VMHSLaunchArgsFree(&args);
   if (res < 0) {
      if (pid > 0) {
         /* Never connected to: nobody would ever end it. */
         kill(pid, SIGKILL);
         waitpid(pid, NULL, 0);
      }
      return res;
   }
   VmdbPipe *pipe = VmdbPipe_AllocOnFd(fd);
   if (pipe == NULL) {
      Warning("VMHSVMExecRUK: VmdbPipe_AllocOnStreams failed\n");
      close(fd);   // the process sees its connection end and leaves
      VMHSRukChildWatch(state, pid, cfgPath);
      return VMDB_E_MEMORY;
   }
   VmdbPipe_AddRef(pipe);
   VMHSRukChildWatch(state, pid, cfgPath);
   *pipeOut = pipe;
   return VMDB_S_OK;
}

VmdbResult
VMHSLaunchVM(VMHSState *state, const char *vmRoot, const char *cfgPath, uint32_t launchArg)
{
   (void)launchArg;
   SyncRecMutex_Lock(&state->vmLock);
   auto it = state->vms.find(vmRoot);
   VERIFY(it != state->vms.end());
   uint32_t flags = it->second->flags;
   SyncRecMutex_Unlock(&state->vmLock);
   bool noDuz = (flags & VMHS_VM_NO_DUZ) != 0;

   bool debug = false;
   char *exe = NULL;
   VmdbPipe *pipe = NULL;
   char cnxPath[VMDB_PATH_SIZE] = "";
   VmdbResult res = VMHSGetRUK(state, cfgPath, &debug, NULL, &exe);
   if (res >= 0) {
      res = VMHSHostExecRUK(state, exe, state->rukArgs, cfgPath,
                            (state->flags & VMHS_USE_SELINUX) != 0, noDuz, &pipe);
   }
   if (res >= 0) {
      res = Vmdb_ConnectSimple(Vmdb_GetDb(state->ctx), VMDB_CNX_SUB, pipe, state->poll,
                               cnxPath);
   }
   if (res >= 0) {
      static const char *const kAll[] = {"duz", "msg", "led", "guest", "status", NULL};
      res = VMHS_AttachVM(state, vmRoot, cnxPath, noDuz ? kAll + 1 : kAll);
      if (res > 0) {
         res = VMDB_S_OK;
      }
      if (res < 0) {
         /* Not taken: let the process go rather than keep it connected. */
         Vmdb_Disconnect(Vmdb_GetDb(state->ctx), cnxPath);
         if (Vmdb_PathExists(state->ctx, cnxPath) == VMDB_S_OK) {
            Vmdb_Unset(state->ctx, cnxPath);
         }
      }
   }
   if (pipe != NULL) {
      VmdbPipe_Release(pipe);
   }
   free(exe);
   if (res < 0) {
      Warning("VMHSLaunchVM failed: %s\n", Vmdb_GetErrorText(res));
   }
   return res;
}

/* ---------------------------------------------------------------------
 * The end of a launch.
 */

VmdbResult
VMHSVM_AddLaunchCallback(VMHSVM *vm, VMHSVMLaunchCbFn fn, void *data)
{
   VERIFY(vm != NULL && fn != NULL);
   if (vm->attachState != VMHS_VM_DETACHED && vm->attachState != VMHS_VM_LAUNCHING) {
      return VMDB_E_BAD_STATE;
   }
   VMHSVMLaunchCb *cb = (VMHSVMLaunchCb *)Util_SafeCalloc(1, sizeof *cb);
   cb->fn = fn;
   cb->data = data;
   VMHSVMLaunchCb **tail = &vm->launchCbs;
   while (*tail != NULL) {
      tail = &(*tail)->next;
   }
   *tail = cb;
   return VMDB_S_OK;
}

void
VMHSVMRunLaunchCallbacks(VMHSVM *vm, bool succeeded, const char *errText)
{
   while (vm->launchCbs != NULL) {
      VMHSVMLaunchCb *cb = vm->launchCbs;
      vm->launchCbs = cb->next;
      VERIFY(cb->fn != NULL);
      cb->fn(vm, succeeded, errText, cb->data);
      free(cb);
   }
}

VmdbResult
VMHSVMLaunchFailed(VMHSState *state, const char *vmRoot, VmdbResult result,
                   const char *errText)
{
   SyncRecMutex_Lock(&state->vmLock);
   auto it = state->vms.find(vmRoot);
   VMHSVM *vm = it != state->vms.end() ? it->second : NULL;
   SyncRecMutex_Unlock(&state->vmLock);
   if (vm == NULL) {
      return VMDB_S_OK;
   }
   switch (vm->attachState) {
   case VMHS_VM_LAUNCHING:
   case VMHS_VM_DETACHED:
      /* Attachment ends the request, its command and the queue, and
       * rebuilds the detached tree. */
      VMHSVMAttachFailed(vm, result, errText);
      return VMDB_S_OK;
   case VMHS_VM_MOUNTING:
      Log("Launch Error: VM state was mount\n");
      break;
   case VMHS_VM_UNMOUNTING:
      Log("Launch error: VM state was unmount\n");
      break;
   default:
      break;
   }
   VMHSVMRunLaunchCallbacks(vm, false, errText);
   return VMDB_S_OK;
}
