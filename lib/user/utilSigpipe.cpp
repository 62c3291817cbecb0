/*
 * utilSigpipe.cpp --
 *
 *    Writes to a peer that has hung up must fail with EPIPE, not end the
 *    process.  Sockets can say so per call (MSG_NOSIGNAL); pipes and SSL
 *    sessions cannot, so SIGPIPE is held back on the writing thread for the
 *    call instead and a SIGPIPE the call raised is taken off again.
 */

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "util.h"

void
Util_HoldSigpipe(UtilSigpipeHold *hold)
{
   sigset_t pipeSet, pending;
   sigemptyset(&pipeSet);
   sigaddset(&pipeSet, SIGPIPE);
   pthread_sigmask(SIG_BLOCK, &pipeSet, &hold->oldMask);
   sigpending(&pending);
   hold->wasPending = sigismember(&pending, SIGPIPE);
}

void
Util_ReleaseSigpipe(UtilSigpipeHold *hold)
{
   int savedErrno = errno;
   /* One that was pending before the hold is someone else's to receive. */
   if (!hold->wasPending) {
      sigset_t pipeSet, pending;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE)) {
         struct timespec zero = {0, 0};
         while (sigtimedwait(&pipeSet, NULL, &zero) < 0 && errno == EINTR) {
         }
      }
   }
   pthread_sigmask(SIG_SETMASK, &hold->oldMask, NULL);
   errno = savedErrno;
}

ssize_t
Util_WriteNoSigpipe(int fd, const void *buf, size_t len)
{
   ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
   if (n < 0 && errno == ENOTSOCK) {
      UtilSigpipeHold hold;
      Util_HoldSigpipe(&hold);
      n = write(fd, buf, len);
      Util_ReleaseSigpipe(&hold);
   }
   return n;
}
