/*
 * vmdbCnxCallbackBench.cpp --
 *
 *    A put in one process until a change callback runs in another, over a
 *    mounted subtree, as a round trip: the benchmark process puts "ping" on
 *    its mount of a publisher process's subtree; the publisher's callback on
 *    "ping" puts the value into "pong"; the benchmark waits until its own
 *    callback on the mounted "pong" reports it.  Each round is two puts, each
 *    ending in a callback in the other process.  The baseline is a raw
 *    one-byte ping-pong between two processes over the same kind of socket
 *    pair: the transport's own round trip.  Both print the median and the
 *    99th percentile of their rounds (counters median_us, p99_us).
 */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "vmdb.h"
#include "vmdbCb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

namespace {

using Clock = std::chrono::steady_clock;

/* A round that does not come back in this long fails the run, never slows it. */
const int kRoundLimitMs = 10000;

VmdbPipe *
PipeOn(int fd)
{
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   VmdbPipe *p = VmdbPipe_AllocOnFd(fd);
   VmdbPipe_AddRef(p);
   return p;
}

void
Declare(VmdbDb *db)
{
   VmdbSchema_DeclareNode(db, "/", "host2", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   VmdbSchema_DeclareNode(db, "/host2/", "ping", 7, 0, 0, VMDB_TYPE_INT, "0");
   VmdbSchema_DeclareNode(db, "/host2/", "pong", 7, 0, 0, VMDB_TYPE_INT, "0");
}

/* The publisher: "ping" answered by the same value in "pong". */
void
OnPing(uintptr_t data, uintptr_t, VmdbTuple *)
{
   VmdbCtx *ctx = (VmdbCtx *)data;
   int32_t v = 0;
   if (Vmdb_GetInt(ctx, "/host2/ping", &v) >= 0) {
      Vmdb_SetInt(ctx, "/host2/pong", v);
   }
}

[[noreturn]] void
ServePublisher(int fd)
{
   VmdbDb *db;
   VmdbCtx *ctx;
   Vmdb_AllocDb(&db);
   Declare(db);
   Vmdb_AllocCtx(db, &ctx);
   VmdbPoll *loop = VmdbPollPlain_Alloc();
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)OnPing);
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)ctx);
   Vmdb_PollRegister(ctx, loop);
   Vmdb_RegisterCallback(ctx, "/host2/ping/", 0, 0);
   char n[VMDB_PATH_SIZE];
   if (Vmdb_ConnectSimple(db, VMDB_CNX_PUB, PipeOn(fd), loop, n) < 0) {
      _exit(3);
   }
   for (;;) {
      VmdbPollPlain_RunOnce(loop, 1000);
   }
}

/* Median and 99th percentile of the rounds, in microseconds. */
void
ReportRounds(benchmark::State &state, std::vector<double> &rounds)
{
   if (rounds.empty()) {
      return;
   }
   std::sort(rounds.begin(), rounds.end());
   state.counters["median_us"] = rounds[rounds.size() / 2];
   state.counters["p99_us"] = rounds[std::min(rounds.size() - 1, rounds.size() * 99 / 100)];
}

double
MicrosecondsSince(Clock::time_point t0)
{
   return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

pid_t
ForkServer(int sv[2], void (*serve)(int))
{
   socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
   pid_t pid = fork();
   if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(sv[0]);
      serve(sv[1]);
   }
   close(sv[1]);
   return pid;
}

void
StopServer(pid_t pid)
{
   kill(pid, SIGKILL);
   waitpid(pid, nullptr, 0);
}

int32_t gPong;
VmdbPoll *gLoop;

/* What a synchronous mount runs while it waits for its answer. */
void
Step(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gLoop, 10);
}

void
OnPong(uintptr_t data, uintptr_t, VmdbTuple *)
{
   Vmdb_GetInt((VmdbCtx *)data, "/mnt/host2/pong", &gPong);
}

void
BM_PutUntilCallbackInOtherProcess(benchmark::State &state)
{
   int sv[2];
   pid_t pid = ForkServer(sv, ServePublisher);
   VmdbDb *db;
   VmdbCtx *ctx;
   Vmdb_AllocDb(&db);
   VmdbDb_SetCommitFlags(db, 2);   // puts on the mount go out without waiting
   VmdbSchema_DeclareNode(db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   Vmdb_AllocCtx(db, &ctx);
   VmdbPoll *loop = gLoop = VmdbPollPlain_Alloc();
   Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)Step);
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)OnPong);
   Vmdb_SetCtxParam(ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)ctx);
   Vmdb_PollRegister(ctx, loop);
   char n[VMDB_PATH_SIZE];
   if (Vmdb_ConnectSimple(db, VMDB_CNX_SUB, PipeOn(sv[0]), loop, n) < 0 ||
       VmdbMnt_Mount(ctx, n, "/host2/", "/mnt/host2/", -1) < 0 ||
       Vmdb_RegisterCallback(ctx, "/mnt/host2/pong/", 0, 0) < 0) {
      state.SkipWithError("no mount of the publisher");
      StopServer(pid);
      return;
   }
   std::vector<double> rounds;
   int32_t i = 0;
   for (auto _ : state) {
      Clock::time_point t0 = Clock::now();
      if (Vmdb_SetInt(ctx, "/mnt/host2/ping", ++i) < 0) {
         state.SkipWithError("the put failed");
         break;
      }
      while (gPong != i && MicrosecondsSince(t0) < kRoundLimitMs * 1000.0) {
         VmdbPollPlain_RunOnce(loop, kRoundLimitMs);
      }
      if (gPong != i) {
         state.SkipWithError("the callback did not come");
         break;
      }
      rounds.push_back(MicrosecondsSince(t0));
   }
   ReportRounds(state, rounds);
   Vmdb_UnregisterCallback(ctx, "/mnt/host2/pong/", 0);
   Vmdb_PollUnregister(ctx);
   StopServer(pid);
}
BENCHMARK(BM_PutUntilCallbackInOtherProcess)->UseRealTime()->Unit(benchmark::kMicrosecond);

/* The baseline's other process: every byte is answered by one byte. */
[[noreturn]] void
ServeEcho(int fd)
{
   char c;
   while (read(fd, &c, 1) == 1) {
      if (write(fd, &c, 1) != 1) {
         _exit(1);
      }
   }
   _exit(0);
}

/* Baseline: the raw round trip of the same transport, blocking both ways. */
void
BM_RawSocketPairPingPong(benchmark::State &state)
{
   int sv[2];
   pid_t pid = ForkServer(sv, ServeEcho);
   std::vector<double> rounds;
   char c = 'p';
   for (auto _ : state) {
      Clock::time_point t0 = Clock::now();
      if (write(sv[0], &c, 1) != 1 || read(sv[0], &c, 1) != 1) {
         state.SkipWithError("the echo failed");
         break;
      }
      rounds.push_back(MicrosecondsSince(t0));
   }
   ReportRounds(state, rounds);
   close(sv[0]);
   StopServer(pid);
}
BENCHMARK(BM_RawSocketPairPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
