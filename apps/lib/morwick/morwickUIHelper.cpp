/*
 * morwickUIHelper.cpp --
 *
 *    Desktop hooks on Linux (morwickUIHelper.h).
 */
#include "morwick/morwickUIHelper.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cnx.h"

// Runs external programs through fork and exec, and answers the remaining desktop hooks without
// showing anything. A launch opens its output target before forking, lets the child or a
// grandchild execute the program, and reaps the direct child by pid. The automation check is a
// trial connection to the machine's socket, closed as soon as it succeeds.
static const char kAutomationSocket[] = "testAutomation-fd";

/* The child's part: only async-signal-safe calls. */
static void
MorwickUIHelperExec(const char *program, const char *const *argv, int devNull)
{
   // The copies made by dup2 do not inherit close-on-exec, so the redirected outputs survive execv
   // while devNull itself closes.
   if (devNull >= 0 && (dup2(devNull, STDOUT_FILENO) < 0 || dup2(devNull, STDERR_FILENO) < 0)) {
      _exit(127);
   }
   execv(program, (char *const *)argv);
   // Reached only when execv fails; _exit avoids running the parent's exit handlers and flushing
   // its copied stdio buffers.
   _exit(127);
}

static bool
MorwickUIHelperWaitPid(pid_t pid)
{
   int status = 0;
   pid_t r;
   do {
      r = waitpid(pid, &status, 0);
   } while (r < 0 && errno == EINTR);
   // False when the pid could not be reaped, for example ECHILD if the process ignores SIGCHLD.
   return r == pid;
}

bool
MorwickUIHelper_Launch(const char *program, const char *const *argv, bool wait, bool quiet)
{
   if (program == nullptr || argv == nullptr) {
      return false;
   }
   int devNull = -1;
   if (quiet) {
      devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (devNull < 0) {
         return false;
      }
   }
   pid_t pid = fork();
   if (pid < 0) {
      if (devNull >= 0) {
         close(devNull);
      }
      return false;
   }
   if (pid == 0) {
      if (!wait) {
         /* The grandchild runs the program; the child ends at once and
          * is reaped below, so nobody has to wait for the program. */
         pid_t grandchild = fork();
         if (grandchild != 0) {
            _exit(grandchild < 0 ? 1 : 0);
         }
      }
      MorwickUIHelperExec(program, argv, devNull);
   }
   if (devNull >= 0) {
      close(devNull);
   }
   bool reaped = MorwickUIHelperWaitPid(pid);
   // The exit status is not passed on: a waited launch answers true however the program ended.
   return wait || reaped;
}

void
MorwickUIHelper_AskQuestion(MorwickHandle, const char *, const char *, const char *, int32_t,
                            int32_t, int32_t defaultChoice, uint32_t, bool *answered,
                            int32_t *choice)
{
   if (answered != nullptr) {
      *answered = true;
   }
   if (choice != nullptr) {
      *choice = defaultChoice;
   }
}

bool
MorwickTestAutomation_IsListening(int32_t, const char *configPath)
{
   int fd = CnxUnix_TryVMSocket(configPath, kAutomationSocket);
   if (fd < 0) {
      return false;
   }
   close(fd);
   return true;
}

bool
MorwickUIHelper_PowerOnHook(void)
{
   return true;
}

void
MorwickUIHelper_ChannelHook(void)
{
}
