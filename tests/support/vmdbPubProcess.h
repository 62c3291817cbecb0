/*
 * vmdbPubProcess.h --
 *
 *    A publishing database in a process of its own, at the other end of a
 *    socket pair, and the subscribing side a test keeps in its own process:
 *    so that what a peer may do is decided by a real publisher reading a
 *    real pipe, not by a check the test calls itself.
 *
 *    The child builds its database with the test's function, connects as a
 *    publisher over each of its socket pairs (acting for a subject when one
 *    is given, so that what peers write carries that user) and serves until
 *    every connection has gone (or 60 s pass), then leaves with _exit so
 *    that nothing of the test's process runs twice.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

namespace pubproc {

const int kWaitMs = 60000;   // bound of every wait for the other process; generous for loaded machines

/* Runs `poll` until pred() holds; false once `ms` have passed. */
inline bool
RunUntil(VmdbPoll *poll, const std::function<bool()> &pred, int ms = kWaitMs)
{
   auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
   while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) {
         return false;
      }
      VmdbPollPlain_RunOnce(poll, 20);
   }
   return true;
}

/* A stream pipe on `fd`, which is made non-blocking; the caller releases it. */
inline VmdbPipe *
PipeOnFd(int fd)
{
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   VmdbPipe *p = VmdbPipe_AllocOnFd(fd);
   if (p != nullptr) {
      VmdbPipe_AddRef(p);
   }
   return p;
}

/* Answers the subscriber's first version offer (1.3) with "bad version",
 * as a publisher that only speaks 1.2 does. */
inline bool
RefuseFirstVersionOffer(VmdbPipe *pipe)
{
   if (VmdbPipe_WaitTimeout(pipe, VMDB_PIPE_WAIT_READABLE, kWaitMs) < 0) {
      return false;
   }
   char s[64];
   for (int i = 0; i < 6; i++) {   // VERSION \n major minor \n \n
      if (VmdbPipe_ReadStr(pipe, s, sizeof s) < 0) {
         return false;
      }
   }
   const char *answer[] = {"VERSION", "\n", "0", "0", "\n", "\n", "STATUS", "-28", "\n", "\n"};
   for (const char *a : answer) {
      VmdbPipe_WriteStr(pipe, a);
   }
   return VmdbPipe_Send(pipe, 0) >= 0 &&
          VmdbPipe_WaitTimeout(pipe, VMDB_PIPE_WAIT_WRITABLE, kWaitMs) >= 0;
}

struct Options {
   bool only12 = false;            // refuse protocol 1.3 (first connection)
   const char *subject = nullptr;  // the user the connections act for
   int connections = 1;            // socket pairs, each a peer of its own
};

/*
 * The publishing process.  `build` fills the child's database and may start
 * more services on its poll loop (it returns false on failure, and the child
 * exits with 3).  Start returns our end of the first socket pair, -1 on
 * failure; Fds() has our ends of all of them.
 */
class Publisher {
public:
   using BuildFn = std::function<bool(VmdbDb *db, VmdbCtx *ctx, VmdbPoll *poll)>;

   ~Publisher() { Stop(); }

   int Start(const BuildFn &build, Options opts = {})
   {
      std::vector<int> ours, theirs;
      for (int i = 0; i < opts.connections; i++) {
         int sv[2];
         if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            CloseAll(ours);
            CloseAll(theirs);
            return -1;
         }
         ours.push_back(sv[0]);
         theirs.push_back(sv[1]);
      }
      pid_ = fork();
      if (pid_ < 0) {
         CloseAll(ours);
         CloseAll(theirs);
         return -1;
      }
      if (pid_ == 0) {
         prctl(PR_SET_PDEATHSIG, SIGKILL);
         CloseAll(ours);
         _exit(Serve(build, opts, theirs));
      }
      CloseAll(theirs);
      for (int fd : ours) {
         fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      fds_ = ours;
      return ours.empty() ? -1 : ours[0];
   }

   const std::vector<int> &Fds() const { return fds_; }

   void Stop()
   {
      if (pid_ > 0) {
         kill(pid_, SIGKILL);
         waitpid(pid_, nullptr, 0);
         pid_ = -1;
      }
   }

private:
   pid_t pid_ = -1;
   std::vector<int> fds_;

   static void CloseAll(const std::vector<int> &fds)
   {
      for (int fd : fds) {
         close(fd);
      }
   }

   static int Serve(const BuildFn &build, Options opts, const std::vector<int> &fds)
   {
      VmdbDb *db;
      VmdbCtx *ctx;
      if (Vmdb_AllocDb(&db) < 0 || Vmdb_AllocCtx(db, &ctx) < 0) {
         return 2;
      }
      VmdbPoll *poll = VmdbPollPlain_Alloc();
      if (!build(db, ctx, poll)) {
         return 3;
      }
      for (size_t i = 0; i < fds.size(); i++) {
         VmdbPipe *pipe = PipeOnFd(fds[i]);
         if (pipe == nullptr || (i == 0 && opts.only12 && !RefuseFirstVersionOffer(pipe))) {
            return 4;
         }
         char node[VMDB_PATH_SIZE];
         if (Vmdb_Connect(db, VMDB_CNX_PUB, pipe, poll, opts.subject, node) < 0) {
            return 5;
         }
      }
      char child[VMDB_PATH_SIZE];
      RunUntil(poll, [&] { return Vmdb_GetFirstChild(ctx, "/db/connection/", child) != VMDB_S_OK; },
               60000);
      return 0;
   }
};

/* The test's own database, subscribing over one pipe on a plain loop. */
inline VmdbPoll *gSubscriberPoll;

inline void
SubscriberWaitStep(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gSubscriberPoll, 20);
}

class Subscriber {
public:
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *poll = nullptr;
   VmdbPipe *pipe = nullptr;
   std::string node;   // the connection's node path
   bool ownsPoll = true;

   /* A database with a context whose waits run the loop: a loop of its
    * own, or `shared` (another subscriber's), for a test that plays several
    * clients at once. */
   bool Init(VmdbPoll *shared = nullptr)
   {
      ownsPoll = shared == nullptr;
      poll = shared != nullptr ? shared : (gSubscriberPoll = VmdbPollPlain_Alloc());
      if (poll == nullptr || Vmdb_AllocDb(&db) < 0 || Vmdb_AllocCtx(db, &ctx) < 0) {
         return false;
      }
      VmdbDb_SetCommitFlags(db, 3);
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)SubscriberWaitStep);
      return Vmdb_PollRegister(ctx, poll) == VMDB_S_OK;
   }

   VmdbResult Connect(int fd)
   {
      pipe = PipeOnFd(fd);
      char buf[VMDB_PATH_SIZE] = "";
      VmdbResult r = Vmdb_ConnectSimple(db, VMDB_CNX_SUB, pipe, poll, buf);
      node = buf;
      return r;
   }

   ~Subscriber()
   {
      if (db != nullptr) {
         Vmdb_Disconnect(db, nullptr);
      }
      if (pipe != nullptr) {
         VmdbPipe_Release(pipe);
      }
      if (ctx != nullptr) {
         Vmdb_FreeCtx(ctx);
      }
      if (db != nullptr) {
         VmdbDb_Release(db);
      }
      if (poll != nullptr && ownsPoll) {
         VmdbPoll_Release(poll);
         gSubscriberPoll = nullptr;
      }
   }

   /* The value at `path`, or "<code>" when the read fails. */
   std::string Get(const std::string &path)
   {
      char buf[VMDB_PATH_SIZE] = "";
      VmdbResult r = Vmdb_Get(ctx, path.c_str(), buf, sizeof buf);
      return r < 0 ? "<" + std::to_string(r) + ">" : buf;
   }

   bool WaitFor(const std::string &path, const std::string &want)
   {
      return RunUntil(poll, [&] { return Get(path) == want; });
   }
};

}  // namespace pubproc
