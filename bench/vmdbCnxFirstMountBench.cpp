/*
 * vmdbCnxFirstMountBench.cpp --
 *
 *    Subscribing a 10k-value subtree: the first mount a fresh process makes
 *    beside a warm one, the same process's next mount of the same subtree
 *    after unmounting the first.  A publisher process serves the subtree to
 *    every subscriber that connects to its socket; each round forks a fresh
 *    subscriber that connects, mounts (timed: first), unmounts, mounts again
 *    (timed: warm) and reports both.  The benchmark process itself never uses
 *    the database, so each subscriber starts as cold as a new program would.
 */

#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kValues = 10000;

VmdbPipe *
PipeOn(int fd)
{
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   VmdbPipe *p = VmdbPipe_AllocOnFd(fd);
   VmdbPipe_AddRef(p);
   return p;
}

/* An abstract socket address: nothing is left in the file system. */
socklen_t
Address(pid_t owner, struct sockaddr_un *addr)
{
   memset(addr, 0, sizeof *addr);
   addr->sun_family = AF_UNIX;
   int n = snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1, "vmdbFirstMountBench.%d",
                    (int)owner);
   return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + n);
}

/* ---------------------------------------------------------------------
 * The publisher process.
 */

VmdbDb *gPubDb;
VmdbPoll *gPubLoop;

void
Accept(void *data)
{
   int fd = accept4((int)(intptr_t)data, nullptr, nullptr, SOCK_CLOEXEC);
   if (fd >= 0) {
      char n[VMDB_PATH_SIZE];
      VmdbPipe *p = PipeOn(fd);
      Vmdb_ConnectSimple(gPubDb, VMDB_CNX_PUB, p, gPubLoop, n);
      VmdbPipe_Release(p);
   }
}

[[noreturn]] void
ServePublisher(int listener, int ready)
{
   Vmdb_AllocDb(&gPubDb);
   VmdbSchema_DeclareNode(gPubDb, "/", "host2", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   VmdbSchema_DeclareNode(gPubDb, "/host2/", "big", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   VmdbSchema_DeclareNode(gPubDb, "/host2/big/", "#", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   VmdbSchema_DeclareNode(gPubDb, "/host2/big/#/", "v", 7, 0, 0, VMDB_TYPE_STR, NULL);
   VmdbCtx *ctx;
   Vmdb_AllocCtx(gPubDb, &ctx);
   Vmdb_BeginTransaction(ctx);
   for (int i = 1; i <= kValues; i++) {
      char path[64];
      snprintf(path, sizeof path, "/host2/big/#%x/v", i);
      Vmdb_Set(ctx, path, "value of a node");
   }
   Vmdb_EndTransaction(ctx, true);
   gPubLoop = VmdbPollPlain_Alloc();
   VmdbPoll_AddWatch(gPubLoop, VMDB_POLL_READ, Accept, (void *)(intptr_t)listener, listener);
   (void)!write(ready, "r", 1);
   close(ready);
   for (;;) {
      VmdbPollPlain_RunOnce(gPubLoop, 1000);
   }
}

/* ---------------------------------------------------------------------
 * One fresh subscriber.
 */

struct Times {
   int64_t firstNs = -1, warmNs = -1;
};

VmdbPoll *gSubLoop;

void
Step(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gSubLoop, 10);
}

int64_t
TimedMount(VmdbCtx *ctx, const char *cnx)
{
   Clock::time_point t0 = Clock::now();
   if (VmdbMnt_Mount(ctx, cnx, "/host2/big/", "/mnt/big/", -1) < 0) {
      return -1;
   }
   return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
}

Times
Subscribe(pid_t publisher)
{
   Times t;
   struct sockaddr_un addr;
   socklen_t len = Address(publisher, &addr);
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0 || connect(fd, (struct sockaddr *)&addr, len) != 0) {
      return t;
   }
   VmdbDb *db;
   VmdbCtx *ctx;
   Vmdb_AllocDb(&db);
   VmdbSchema_DeclareNode(db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   Vmdb_AllocCtx(db, &ctx);
   gSubLoop = VmdbPollPlain_Alloc();
   Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)Step);
   Vmdb_PollRegister(ctx, gSubLoop);
   char n[VMDB_PATH_SIZE];
   VmdbPipe *p = PipeOn(fd);
   VmdbResult res = Vmdb_ConnectSimple(db, VMDB_CNX_SUB, p, gSubLoop, n);
   VmdbPipe_Release(p);
   if (res < 0) {
      return t;
   }
   t.firstNs = TimedMount(ctx, n);
   if (t.firstNs >= 0 && VmdbMnt_Unmount(ctx, n, "/mnt/big/", true) >= 0) {
      t.warmNs = TimedMount(ctx, n);
   }
   return t;
}

/* ---------------------------------------------------------------------
 * The benchmark process.
 */

struct Publisher {
   pid_t owner = getpid();   // whose id names the socket
   pid_t pid = -1;

   Publisher()
   {
      struct sockaddr_un addr;
      socklen_t len = Address(owner, &addr);
      int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int ready[2];
      if (listener < 0 || bind(listener, (struct sockaddr *)&addr, len) != 0 ||
          listen(listener, 8) != 0 || pipe(ready) != 0) {
         return;
      }
      pid = fork();
      if (pid == 0) {
         prctl(PR_SET_PDEATHSIG, SIGKILL);
         close(ready[0]);
         ServePublisher(listener, ready[1]);
      }
      close(ready[1]);
      close(listener);
      char c;
      if (read(ready[0], &c, 1) != 1) {
         pid = -1;
      }
      close(ready[0]);
   }
   ~Publisher()
   {
      if (pid > 0) {
         kill(pid, SIGKILL);
         waitpid(pid, nullptr, 0);
      }
   }
};

/* Runs one fresh subscriber and hands back what it measured. */
Times
OneSubscriber(const Publisher &pub)
{
   Times t;
   int result[2];
   if (pipe(result) != 0) {
      return t;
   }
   pid_t child = fork();
   if (child == 0) {
      close(result[0]);
      Times mine = Subscribe(pub.owner);
      (void)!write(result[1], &mine, sizeof mine);
      _exit(0);
   }
   close(result[1]);
   if (read(result[0], &t, sizeof t) != sizeof t) {
      t = Times();
   }
   close(result[0]);
   waitpid(child, nullptr, 0);
   return t;
}

void
TimeMounts(benchmark::State &state, bool first)
{
   Publisher pub;
   if (pub.pid < 0) {
      state.SkipWithError("no publisher");
      return;
   }
   for (auto _ : state) {
      Times t = OneSubscriber(pub);
      int64_t ns = first ? t.firstNs : t.warmNs;
      if (ns < 0) {
         state.SkipWithError("a mount failed");
         break;
      }
      state.SetIterationTime((double)ns / 1e9);
   }
   state.SetItemsProcessed(state.iterations() * kValues);
}

void
BM_FirstMountInProcess(benchmark::State &state)
{
   TimeMounts(state, true);
}
BENCHMARK(BM_FirstMountInProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

/* Baseline: the same process's next mount of the same subtree. */
void
BM_WarmMountInProcess(benchmark::State &state)
{
   TimeMounts(state, false);
}
BENCHMARK(BM_WarmMountInProcess)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
