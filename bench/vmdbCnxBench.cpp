/*
 * vmdbCnxBench.cpp --
 *
 *    Remote commits through a subscriber connection (synchronous, and
 *    asynchronous in batches) and subscribing a 10k-node subtree, against a
 *    publisher database served on its own thread over a socket pair.  The
 *    baselines are the same commits and the same copy on a local database.
 */

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

namespace {

const int kBig = 10000;

VmdbPoll *gSubPoll;

void
Step(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gSubPoll, 10);
}

void
Declare(VmdbDb *db, const char *root)
{
   VmdbSchema_DeclareNode(db, "/", root, 7, 0, 0, VMDB_TYPE_NONE, NULL);
   std::string r = std::string("/") + root + "/";
   VmdbSchema_DeclareNode(db, r.c_str(), "counter", 7, 0, 0, VMDB_TYPE_INT, "0");
   VmdbSchema_DeclareNode(db, r.c_str(), "big", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   VmdbSchema_DeclareNode(db, (r + "big/").c_str(), "#", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   VmdbSchema_DeclareNode(db, (r + "big/#/").c_str(), "v", 7, 0, 0, VMDB_TYPE_STR, NULL);
}

struct Link {
   VmdbDb *pub = nullptr, *sub = nullptr;
   VmdbCtx *ctx = nullptr;
   VmdbPoll *pubPoll = nullptr;
   std::thread thread;
   std::atomic<bool> stop{false};
   std::string node;
   void *lastOwner = nullptr;

   Link()
   {
      int sv[2];
      socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
      for (int fd : sv) {
         fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
      Vmdb_AllocDb(&pub);
      Declare(pub, "host2");
      VmdbCtx *pc;
      Vmdb_AllocCtx(pub, &pc);
      Vmdb_BeginTransaction(pc);
      for (int i = 1; i <= kBig; i++) {
         char path[64];
         snprintf(path, sizeof path, "/host2/big/#%x/v", i);
         Vmdb_Set(pc, path, "value of a node");
      }
      Vmdb_EndTransaction(pc, true);
      Vmdb_FreeCtx(pc);
      pubPoll = VmdbPollPlain_Alloc();
      VmdbPipe *pp = VmdbPipe_AllocOnFd(sv[1]);
      VmdbPipe_AddRef(pp);
      char n[VMDB_PATH_SIZE];
      Vmdb_ConnectSimple(pub, VMDB_CNX_PUB, pp, pubPoll, n);
      VmdbPipe_Release(pp);
      thread = std::thread([this] {
         while (!stop) {
            VmdbPollPlain_RunOnce(pubPoll, 10);
         }
      });

      gSubPoll = VmdbPollPlain_Alloc();
      Vmdb_AllocDb(&sub);
      VmdbDb_SetCommitFlags(sub, 3);
      VmdbSchema_DeclareNode(sub, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, NULL);
      Vmdb_AllocCtx(sub, &ctx);
      Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)Step);
      Vmdb_PollRegister(ctx, gSubPoll);
      VmdbPipe *sp = VmdbPipe_AllocOnFd(sv[0]);
      VmdbPipe_AddRef(sp);
      Vmdb_ConnectSimple(sub, VMDB_CNX_SUB, sp, gSubPoll, n);
      VmdbPipe_Release(sp);
      node = n;
      VmdbMnt_Mount(ctx, node.c_str(), "/host2/counter/", "/mnt/counter/", -1);
   }
};

Link &
TheLink()
{
   static Link *link = new Link();   // lives for the program
   return *link;
}

void
OnCompletion(uintptr_t data, uintptr_t, void *owner, VmdbResult)
{
   ((Link *)data)->lastOwner = owner;
}

void
BM_RemoteCommitSync(benchmark::State &state)
{
   Link &l = TheLink();
   int i = 0;
   for (auto _ : state) {
      if (Vmdb_SetInt(l.ctx, "/mnt/counter", ++i) != VMDB_S_OK) {
         state.SkipWithError("remote commit failed");
         break;
      }
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RemoteCommitSync);

void
BM_RemoteCommitAsync(benchmark::State &state)
{
   Link &l = TheLink();
   const int batch = 100;
   Vmdb_SetCtxParam(l.ctx, VMDB_P_COMPLETION_FN, (uintptr_t)OnCompletion);
   Vmdb_SetCtxParam(l.ctx, VMDB_P_CALLBACK_CTX, (uintptr_t)&l);
   VmdbRegisterCallbackInt(l.ctx, "/mnt/counter/", VMDB_CB_CHANGES, 0, true);
   int i = 1000000;
   static int owners[batch];
   for (auto _ : state) {
      l.lastOwner = nullptr;
      for (int k = 0; k < batch; k++) {
         Vmdb_BeginTransaction(l.ctx);
         Vmdb_SetInt(l.ctx, "/mnt/counter", ++i);
         Vmdb_EndTransactionEx(l.ctx, true, &owners[k]);
      }
      // Completions of one path arrive merged: the batch is done with its last.
      while (l.lastOwner != &owners[batch - 1]) {
         VmdbPollPlain_RunOnce(gSubPoll, 10);
      }
   }
   VmdbUnregisterCallbackInt(l.ctx, "/mnt/counter/", 0, true);
   state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_RemoteCommitAsync);

void
BM_LocalCommitBaseline(benchmark::State &state)
{
   VmdbDb *db;
   VmdbCtx *ctx;
   Vmdb_AllocDb(&db);
   Declare(db, "host2");
   Vmdb_AllocCtx(db, &ctx);
   int i = 0;
   for (auto _ : state) {
      Vmdb_SetInt(ctx, "/host2/counter", ++i);
   }
   state.SetItemsProcessed(state.iterations());
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}
BENCHMARK(BM_LocalCommitBaseline);

void
BM_Subscribe10kSubtree(benchmark::State &state)
{
   Link &l = TheLink();
   for (auto _ : state) {
      if (VmdbMnt_Mount(l.ctx, l.node.c_str(), "/host2/big/", "/mnt/big/", -1) != VMDB_S_OK) {
         state.SkipWithError("mount failed");
         break;
      }
      state.PauseTiming();
      VmdbMnt_Unmount(l.ctx, l.node.c_str(), "/mnt/big/", true);
      state.ResumeTiming();
   }
   state.SetItemsProcessed(state.iterations() * kBig);
}
BENCHMARK(BM_Subscribe10kSubtree)->Unit(benchmark::kMillisecond);

/* Baseline: the same 10k values copied into a local database in one commit. */
void
BM_Copy10kLocalBaseline(benchmark::State &state)
{
   VmdbDb *db;
   VmdbCtx *ctx;
   Vmdb_AllocDb(&db);
   Declare(db, "host2");
   Vmdb_AllocCtx(db, &ctx);
   for (auto _ : state) {
      Vmdb_BeginTransaction(ctx);
      for (int i = 1; i <= kBig; i++) {
         char path[64];
         snprintf(path, sizeof path, "/host2/big/#%x/v", i);
         Vmdb_Set(ctx, path, "value of a node");
      }
      Vmdb_EndTransaction(ctx, true);
      state.PauseTiming();
      Vmdb_Unset(ctx, "/host2/big/");
      state.ResumeTiming();
   }
   state.SetItemsProcessed(state.iterations() * kBig);
   Vmdb_FreeCtx(ctx);
   VmdbDb_Release(db);
}
BENCHMARK(BM_Copy10kLocalBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
