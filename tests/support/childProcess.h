/*
 * childProcess.h --
 *
 *    Runs a function in a forked child and collects its exit status and what
 *    it wrote to standard error, with a time bound: the fatal paths end the
 *    process, so tests watch them from outside.  StartChild and WaitChild
 *    are the two halves apart, for tests that work beside their children.
 */
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct ChildResult {
   bool exited = false;      // ended through exit, not a signal
   int status = -1;          // exit status when exited
   int signal = 0;           // the signal otherwise
   bool timedOut = false;
   std::string err;          // standard error
   std::string out;          // standard output
};

template <typename F>
ChildResult
RunInChild(F body, int timeoutMs = 60000)
{
   int errPipe[2], outPipe[2];
   ChildResult result;
   if (pipe(errPipe) != 0 || pipe(outPipe) != 0) {
      return result;
   }
   pid_t pid = fork();
   if (pid == 0) {
      dup2(errPipe[1], STDERR_FILENO);
      dup2(outPipe[1], STDOUT_FILENO);
      close(errPipe[0]);
      close(outPipe[0]);
      body();
      _exit(0);
   }
   close(errPipe[1]);
   close(outPipe[1]);
   struct timespec start;
   clock_gettime(CLOCK_MONOTONIC, &start);
   struct pollfd fds[2] = {{errPipe[0], POLLIN, 0}, {outPipe[0], POLLIN, 0}};
   int open = 2;
   while (open > 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (elapsed >= timeoutMs) {
         result.timedOut = true;
         kill(pid, SIGKILL);
         break;
      }
      if (poll(fds, 2, (int)(timeoutMs - elapsed)) <= 0) {
         continue;
      }
      for (int i = 0; i < 2; i++) {
         if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
               close(fds[i].fd);
               fds[i].fd = -1;
               open--;
            } else {
               (i == 0 ? result.err : result.out).append(buf, (size_t)n);
            }
         }
      }
   }
   for (auto &f : fds) {
      if (f.fd >= 0) {
         close(f.fd);
      }
   }
   int status = 0;
   waitpid(pid, &status, 0);
   if (WIFEXITED(status)) {
      result.exited = true;
      result.status = WEXITSTATUS(status);
   } else if (WIFSIGNALED(status)) {
      result.signal = WTERMSIG(status);
   }
   return result;
}

/*
 * A log slot (warningV / logV of the runtime hooks) that, in any process but
 * gLogOwner, behaves as a log whose lock another thread held at a fork: it
 * never returns.  In gLogOwner it writes to standard error.
 */
inline pid_t gLogOwner;

inline void
LogLockedInForkedChildren(const char *fmt, va_list args)
{
   if (getpid() != gLogOwner) {
      for (;;) {
         pause();
      }
   }
   vfprintf(stderr, fmt, args);
}

/* Milliseconds of the monotonic clock. */
inline int64_t
MonotonicMs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* A child running `body`, whose return value is its exit status; it is
 * killed when the test process ends first. */
template <typename F>
pid_t
StartChild(F body)
{
   pid_t pid = fork();
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      _exit(body());
   }
   return pid;
}

/*
 * Waits at most `timeoutMs` for a child: its exit status, or -1 when the
 * time ran out (the child is then killed) or a signal ended it (`sig`, when
 * given, gets the signal).
 */
inline int
WaitChild(pid_t pid, int timeoutMs, int *sig = nullptr)
{
   int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
   if (pidfd >= 0) {
      struct pollfd pfd = {pidfd, POLLIN, 0};
      int ret = poll(&pfd, 1, timeoutMs);
      close(pidfd);
      if (ret != 1) {
         kill(pid, SIGKILL);
         waitpid(pid, NULL, 0);
         return -1;
      }
   }
   int status = 0;
   if (waitpid(pid, &status, 0) != pid) {
      return -1;
   }
   if (sig != nullptr) {
      *sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
