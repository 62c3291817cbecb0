/*
 * vmhsLaunchExec.cpp --
 *
 *    Starting a machine's process and reaching its rendezvous socket.  The
 *    child only resets its process state and calls exec: the parent may
 *    have other threads holding the allocator's or the log's locks.  The
 *    connect loop watches the child, backs off between attempts and gives
 *    up at a deadline ("vmhs.rukConnectTimeoutMs"), so a process that never
 *    listens does not hold the poll loop for ever.
 */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "hostinfo.h"
#include "log.h"
#include "preference.h"
#include "vmhsLaunch.h"
#include "timeutil.h"
#include "unixSocket.h"

#define VMHS_RUK_CONNECT_TIMEOUT_MS 30000

int32_t
VMHSRukConnectTimeoutMs(void)
{
   return Preference_GetLong(VMHS_RUK_CONNECT_TIMEOUT_MS, "vmhs.rukConnectTimeoutMs");
}

VmdbResult
VMHSExecRuk(const VMHSLaunchArgs *args, int32_t timeoutMs, void (*pump)(void), int *fdOut,
            pid_t *pidOut)
{
   *fdOut = -1;
   *pidOut = -1;
   Log("VMHS: Exec()'ing %s\n", args->argv[0]);
   pid_t pid = fork();
   if (pid < 0) {
      Warning("VMHSVMExecRUK: unable to fork(): %s\n", strerror(errno));
      return VMDB_E_LAUNCH_PEER_FAILED;
   }
   if (pid == 0) {
      Hostinfo_ResetProcessState();
      if (args->daemon) {
         /* Without a session of its own: the process runs as the user we
          * act for, away from our terminal and standard descriptors. */
         uid_t euid = geteuid();
         if (euid != getuid() && setresuid(euid, euid, euid) != 0) {
            _exit(1);
         }
         int null = open("/dev/null", O_RDWR);
         for (int fd = 0; fd <= 2; fd++) {
            if (null < 0 || (null != fd && dup2(null, fd) < 0)) {
               close(fd);
            }
         }
         if (null > 2) {
            close(null);
         }
         setsid();
      }
      if (args->envp != NULL) {
         execve(args->argv[0], args->argv, args->envp);
      } else {
         execv(args->argv[0], args->argv);
      }
      _exit(1);
   }
   *pidOut = pid;

   int64_t deadline = TimeUtil_MonotonicMs() + timeoutMs;
   int delayMs = 1;
   for (;;) {
      int status = 0;
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done < 0) {
         Warning("waitpid failed errno = %s\n", strerror(errno));
         return VMDB_E_CANNOT_CONNECT_TO_PEER;
      }
      if (done == pid) {
         Warning("The RUK process died prematurely\n");
         *pidOut = -1;   // reaped
         return VMDB_E_LAUNCH_PEER_FAILED;
      }
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
         Warning("VMHSVMExecRUK: socket[%s]: %s\n", args->sockName, strerror(errno));
         return VMDB_E_CANNOT_CONNECT_TO_PEER;
      }
      if (UnixSocket_Connect(fd, args->sockName) == 0) {
         if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            close(fd);
            return VMDB_E_CANNOT_CONNECT_TO_PEER;
         }
         *fdOut = fd;
         return VMDB_S_OK;
      }
      close(fd);
      if (pump != NULL) {
         pump();
      }
      int64_t left = deadline - TimeUtil_MonotonicMs();
      if (left <= 0) {
         Warning("VMHSVMExecRUK: %s did not accept a connection in time\n", args->sockName);
         return VMDB_E_CANNOT_CONNECT_TO_PEER;
      }
      poll(NULL, 0, (int)(delayMs < left ? delayMs : left));
      delayMs = delayMs < 100 ? delayMs * 2 : 100;
   }
}
