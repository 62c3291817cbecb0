/*
 * vmhsInitBench.cpp --
 *
 *    Starting the host services in single-user mode, which every console
 *    start pays: VMHS_InitEx on a fresh database (schema declaration, host
 *    setup from the configuration files, host information, command
 *    registry, device lists).  The baselines are the schema declaration
 *    alone on a fresh database, and a start on a database whose schema is
 *    already declared, so that the figures split the start into the schema
 *    and the rest.  Only the calls themselves are timed; making the
 *    database and letting the stopped instance go are not.
 *
 *    $HOME is a scratch directory without preference files, so that the
 *    figure does not depend on the account that runs it.
 */

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "file.h"
#include "runtimeHooks.h"
#include "vmdb.h"
#include "vmdbPoll.h"
#include "vmhs.h"

namespace {

/* A database and a plain poll loop for one start. */
struct Host {
   VmdbDb *db = nullptr;
   VmdbPoll *poll = nullptr;
   VMHSState *hs = nullptr;
   int baseWatches = 0;

   Host()
   {
      poll = VmdbPollPlain_Alloc();
      Vmdb_AllocDb(&db);
      baseWatches = VmdbPollPlain_WatchCount(poll);
   }
   ~Host()
   {
      if (hs != nullptr) {
         VMHS_Exit(hs);
         /* Removal is deferred to the loop: run it until the instance has
          * let go of every watch (bounded, in case it never does). */
         for (int i = 0; i < 1000 && VmdbPollPlain_WatchCount(poll) > baseWatches; i++) {
            VmdbPollPlain_RunOnce(poll, 1);
         }
      }
      VmdbDb_Release(db);
      VmdbPoll_Release(poll);
   }
};

/* $HOME in a scratch directory for the whole run. */
class ScratchHome {
public:
   ScratchHome()
   {
      char tmpl[] = "/tmp/vmhsInitBenchXXXXXX";
      mDir = mkdtemp(tmpl);
      setenv("HOME", mDir.c_str(), 1);
   }
   ~ScratchHome() { File_DeleteDirectoryTree(mDir.c_str()); }

private:
   std::string mDir;
};

/* Times VMHS_InitEx alone, on a fresh database each time; with
 * `declared`, a previous instance has declared the schema there. */
void
TimeStarts(benchmark::State &state, bool declared)
{
   ScratchHome home;
   for (auto _ : state) {
      state.PauseTiming();
      Host *host = new Host;
      if (declared) {
         VMHS_InstallSchema(host->db, "/", VMHS_SINGLE_USER);
      }
      char *err = nullptr;
      state.ResumeTiming();
      VmdbResult res = VMHS_InitEx(host->db, host->poll, nullptr, nullptr, VMHS_SINGLE_USER,
                                   &host->hs, &err);
      state.PauseTiming();
      if (res < 0) {
         state.SkipWithError(err != nullptr ? err : Vmdb_GetErrorText(res));
      }
      free(err);
      delete host;
      state.ResumeTiming();
   }
}

void
BM_InitExSingleUser(benchmark::State &state)
{
   TimeStarts(state, false);
}
BENCHMARK(BM_InitExSingleUser)->Unit(benchmark::kMillisecond);

/* Baseline: the schema declaration that a start on a fresh database makes. */
void
BM_BaselineSchemaOnly(benchmark::State &state)
{
   for (auto _ : state) {
      state.PauseTiming();
      VmdbDb *db = nullptr;
      Vmdb_AllocDb(&db);
      state.ResumeTiming();
      VmdbResult res = VMHS_InstallSchema(db, "/", VMHS_SINGLE_USER);
      state.PauseTiming();
      if (res < 0) {
         state.SkipWithError(Vmdb_GetErrorText(res));
      }
      VmdbDb_Release(db);
      state.ResumeTiming();
   }
}
BENCHMARK(BM_BaselineSchemaOnly)->Unit(benchmark::kMillisecond);

/* Baseline: a start whose schema a previous instance already declared. */
void
BM_BaselineInitExSchemaDeclared(benchmark::State &state)
{
   TimeStarts(state, true);
}
BENCHMARK(BM_BaselineInitExSchemaDeclared)->Unit(benchmark::kMillisecond);

void
Quiet(const char *, va_list)
{
}

} // namespace

/* The host services log what they find of the host at every start; the
 * lines would bury the figures. */
int
main(int argc, char **argv)
{
   RuntimeHooks hooks;
   memset(&hooks, 0, sizeof hooks);
   hooks.logV = Quiet;
   hooks.warningV = Quiet;
   RuntimeHooks_Install(&hooks);
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   return 0;
}
