/*
 * hostdBench.cpp --
 *
 *    The stand-in host seen from a console over loopback with TLS and a
 *    password: a set on a remotely mounted subtree until the console's change
 *    callback reports it (a round trip through the daemon), and opening a
 *    machine remotely (the nine mounts of its subtrees).  The baselines do
 *    the same in the console's own database: a set on a machine its own
 *    host services manage, and opening a machine locally.
 */

#include <benchmark/benchmark.h>

#include <memory>

#include "hostdTestEnv.h"
#include "vmdbCb.h"

namespace {

using namespace hostdtest;

/* One host and one connected console for every benchmark of the run. */
struct Setup {
   std::string savedHome;
   vmhstest::TempDir home;
   StandinHost host;
   std::unique_ptr<Console> console;
   std::string machine, vm, local, error;

   Setup()
   {
      const char *h = getenv("HOME");
      savedHome = h != nullptr ? h : "";
      setenv("HOME", home.path.c_str(), 1);
      gLoop = VmdbPollPlain_Alloc();
      machine = host.AddMachine("bench");
      local = home / "local.ruk";
      std::ofstream(local) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n";
      if (!host.Prepare() || !host.Start()) {
         error = "the stand-in host did not start";
         return;
      }
      console = std::make_unique<Console>();
      if (!console->Create()) {
         error = "no client";
         return;
      }
      SSL_AddTrustedCAFile(host.CaFile().c_str());
      if (console->Connect(host) != VMDB_S_OK) {
         error = "no connection: " + console->Error();
         return;
      }
      std::string hostPath = console->HostPath();
      VMClient_MountHost(console->client, console->cnx, hostPath.c_str());
      vm = console->VmPath(machine);
      if (vm.empty()) {
         error = "the machine is not listed";
      }
   }
   ~Setup()
   {
      console.reset();
      host.authd.Kill(SIGTERM);
      host.daemon.Kill(SIGTERM);
      VmdbPoll_Release(gLoop);
      setenv("HOME", savedHome.c_str(), 1);
   }
};

Setup &
TheSetup()
{
   static Setup setup;
   return setup;
}

/* False (the benchmark skipped) when the host did not come up. */
bool
Ready(benchmark::State &state, const Setup &s)
{
   if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
   }
   return s.error.empty();
}

/* Times `open` only; `close` runs between the timed opens. */
template <typename Open, typename Close>
void
OpenAndClose(benchmark::State &state, Console &c, Open open, Close close)
{
   for (auto _ : state) {
      if (open() != VMDB_S_OK) {
         state.SkipWithError(("the open failed: " + c.Error()).c_str());
         break;
      }
      state.PauseTiming();
      close();
      state.ResumeTiming();
   }
}

int gFired = 0;

void
OnChange(uintptr_t, uintptr_t, VmdbTuple *)
{
   gFired++;
}

/* Sets `path` again and again, each time until a second context hears of it. */
void
SetUntilCallback(benchmark::State &state, Console &c, const std::string &path)
{
   VmdbCtx *watcher = nullptr;
   Vmdb_AllocCtx(c.db, &watcher);
   Vmdb_SetCtxParam(watcher, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)OnChange);
   Vmdb_PollRegister(watcher, gLoop);
   Vmdb_RegisterCallback(watcher, path.c_str(), 0, 0);
   int64_t n = 0;
   for (auto _ : state) {
      int before = gFired;
      std::string value = "machine " + std::to_string(++n);
      VmdbResult res = Vmdb_Set(c.ctx, path.c_str(), value.c_str());
      if (res < 0 ||
          !vmhstest::RunUntil(gLoop, [&] { return gFired > before; }, kWaitMs)) {
         state.SkipWithError(("the change did not come back: " +
                              std::string(Vmdb_GetErrorText(res))).c_str());
         break;
      }
   }
   Vmdb_UnregisterCallback(watcher, path.c_str(), 0);
   Vmdb_PollUnregister(watcher);
   Vmdb_FreeCtx(watcher);
}

void
BM_RemoteSetUntilCallback(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   Console &c = *s.console;
   /* A finished register command of the host's mounted subtree: its
    * description is a plain value that nothing acts on any more.  The
    * machine is registered already, which the host answers with -20. */
   std::string inst;
   const std::string outcome =
      c.Run(c.HostPath() + "vms/", "register", {{"in/cfgPath", s.machine}}, &inst);
   if (outcome != "done" && outcome.rfind("error -20 ", 0) != 0) {
      state.SkipWithError("the register command failed");
      return;
   }
   SetUntilCallback(state, c, inst + "op/register/in/desc");
}
BENCHMARK(BM_RemoteSetUntilCallback)->Unit(benchmark::kMicrosecond);

/* Baseline: a machine of the console's own host services. */
void
BM_LocalSetUntilCallback(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   Console &c = *s.console;
   char vm[VMDB_PATH_SIZE];
   if (VMClient_OpenVM(c.client, s.local.c_str(), 0, 0, vm) < 0) {
      state.SkipWithError(("the local open failed: " + c.Error()).c_str());
      return;
   }
   SetUntilCallback(state, c, std::string(vm) + "msg/status/#1/text");
   VMClient_CloseVMAndWait(c.client, vm);
}
BENCHMARK(BM_LocalSetUntilCallback)->Unit(benchmark::kMicrosecond);

void
BM_OpenMachineRemotely(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   Console &c = *s.console;
   OpenAndClose(
      state, c, [&] { return VMClient_OpenRemoteVM(c.client, c.cnx, s.vm.c_str()); },
      [&] { VMClient_CloseVM(c.client, s.vm.c_str(), false); });
}
BENCHMARK(BM_OpenMachineRemotely)->Unit(benchmark::kMillisecond);

/* Baseline: the console's own host services load the machine file. */
void
BM_OpenMachineLocally(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   Console &c = *s.console;
   char vm[VMDB_PATH_SIZE];
   OpenAndClose(
      state, c, [&] { return VMClient_OpenVM(c.client, s.local.c_str(), 0, 0, vm); },
      [&] { VMClient_CloseVMAndWait(c.client, vm); });
}
BENCHMARK(BM_OpenMachineLocally)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
