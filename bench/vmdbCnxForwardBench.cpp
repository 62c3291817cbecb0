/*
 * vmdbCnxForwardBench.cpp --
 *
 *    Commits on a mount served by another process: the database lives in a
 *    memory map, a server process holds the subscriber connection (its
 *    publisher runs on a thread of the same process), and the benchmark
 *    process attaches to the map and commits on the mount, so every commit
 *    is handed to the server's loop and its answer handed back.  Compare
 *    with vmdbCnxBench's commits made by the serving process itself.
 */

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "vmdb.h"
#include "vmdbCnx.h"
#include "vmdbMemMap.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

namespace {

VmdbPoll *gLoop;

void
Step(VmdbCtx *)
{
   VmdbPollPlain_RunOnce(gLoop, 10);
}

VmdbPipe *
PipeOn(int fd)
{
   fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
   VmdbPipe *p = VmdbPipe_AllocOnFd(fd);
   VmdbPipe_AddRef(p);
   return p;
}

/* The server process: publisher thread, the shared database's connection, its loop. */
int
Serve(const std::string &file, int ready)
{
   int sv[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      return 2;
   }
   VmdbDb *pub;
   VmdbCtx *pc;
   Vmdb_AllocDb(&pub);
   VmdbSchema_DeclareNode(pub, "/", "host2", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   VmdbSchema_DeclareNode(pub, "/host2/", "counter", 7, 0, 0, VMDB_TYPE_INT, "0");
   Vmdb_AllocCtx(pub, &pc);
   Vmdb_Set(pc, "/host2/counter", "0");
   VmdbPoll *pubLoop = VmdbPollPlain_Alloc();
   char n[VMDB_PATH_SIZE];
   if (Vmdb_ConnectSimple(pub, VMDB_CNX_PUB, PipeOn(sv[1]), pubLoop, n) < 0) {
      return 3;
   }
   std::thread([pubLoop] {
      for (;;) {
         VmdbPollPlain_RunOnce(pubLoop, 10);
      }
   }).detach();

   VmdbSimpleMemMap *map;
   VmdbDb *db;
   VmdbCtx *ctx;
   if (Vmdb_AllocSimpleMemMap(file.c_str(), 64 << 20, &map) != 0 ||
       Vmdb_AllocDbOnMemMap(map, &db) < 0 || Vmdb_AllocCtx(db, &ctx) < 0) {
      return 4;
   }
   VmdbDb_SetCommitFlags(db, 3);
   VmdbSchema_DeclareNode(db, "/", "mnt", 7, 0, 0, VMDB_TYPE_NONE, NULL);
   gLoop = VmdbPollPlain_Alloc();
   Vmdb_SetCtxParam(ctx, VMDB_P_WAIT_FN, (uintptr_t)Step);
   Vmdb_PollRegister(ctx, gLoop);
   if (Vmdb_ConnectSimple(db, VMDB_CNX_SUB, PipeOn(sv[0]), gLoop, n) < 0 ||
       VmdbMnt_Mount(ctx, n, "/host2/counter/", "/mnt/counter/", -1) < 0) {
      return 5;
   }
   (void)!write(ready, "r", 1);
   for (;;) {
      VmdbPollPlain_RunOnce(gLoop, 10);
   }
}

struct Served {
   std::string dir;
   pid_t server = -1;
   VmdbSimpleMemMap *map = nullptr;
   VmdbDb *db = nullptr;
   VmdbCtx *ctx = nullptr;
   bool ok = false;

   Served()
   {
      char tmpl[] = "/tmp/vmdbfwdbench.XXXXXX";
      if (mkdtemp(tmpl) == nullptr) {
         return;
      }
      dir = tmpl;
      std::string file = dir + "/db.map";
      int ready[2];
      if (pipe(ready) != 0) {
         return;
      }
      server = fork();
      if (server == 0) {
         prctl(PR_SET_PDEATHSIG, SIGKILL);
         close(ready[0]);
         _exit(Serve(file, ready[1]));
      }
      close(ready[1]);
      struct pollfd p = {ready[0], POLLIN, 0};
      char c;
      ok = poll(&p, 1, 30000) == 1 && read(ready[0], &c, 1) == 1 &&
           Vmdb_AllocSimpleMemMap(file.c_str(), 0, &map) == 0 &&
           Vmdb_AllocDbOnMemMap(map, &db) == 1 && Vmdb_AllocCtx(db, &ctx) == VMDB_S_OK;
      close(ready[0]);
   }

   /* The server goes first: until it is gone it may still make wait-queue
    * FIFOs in the folder. */
   void Stop()
   {
      if (server > 0) {
         kill(server, SIGKILL);
         waitpid(server, nullptr, 0);
         server = -1;
      }
      if (!dir.empty()) {
         std::error_code ignored;
         std::filesystem::remove_all(dir, ignored);
         dir.clear();
      }
   }
};

Served *gServed;   // made by the first benchmark that needs it

Served &
TheServer()
{
   if (gServed == nullptr) {
      gServed = new Served();   // lives for the run; main stops it
   }
   return *gServed;
}

void
BM_ForwardedCommitSync(benchmark::State &state)
{
   Served &s = TheServer();
   if (!s.ok) {
      state.SkipWithError("no server");
      return;
   }
   int i = 0;
   for (auto _ : state) {
      if (Vmdb_SetInt(s.ctx, "/mnt/counter", ++i) != VMDB_S_OK) {
         state.SkipWithError("forwarded commit failed");
         break;
      }
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ForwardedCommitSync);

/* Batches of 100 queued commits, done when the last value is in the mirror. */
void
BM_ForwardedCommitAsync(benchmark::State &state)
{
   Served &s = TheServer();
   if (!s.ok) {
      state.SkipWithError("no server");
      return;
   }
   const int batch = 100;
   static int owners[batch];
   int i = 1000000;
   for (auto _ : state) {
      for (int k = 0; k < batch; k++) {
         Vmdb_BeginTransaction(s.ctx);
         Vmdb_SetInt(s.ctx, "/mnt/counter", ++i);
         if (Vmdb_EndTransactionEx(s.ctx, true, &owners[k]) != VMDB_S_OK) {
            state.SkipWithError("forwarded commit failed");
            return;
         }
      }
      int32_t v = 0;
      while (Vmdb_GetInt(s.ctx, "/mnt/counter", &v) >= 0 && v != i) {
         poll(NULL, 0, 1);
      }
   }
   state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ForwardedCommitAsync);

}  // namespace

/* The server process and the folder of its map end with the run. */
int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
   }
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   if (gServed != nullptr) {
      gServed->Stop();
   }
   return 0;
}
