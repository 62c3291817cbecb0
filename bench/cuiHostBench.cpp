/*
 * cuiHostBench.cpp --
 *
 *    The host model beside the plain layers it is built on, each pair in
 *    one run so that the ratio means something on any machine:
 *      - HostMgr::ConnectRemote until (host, true), beside the same connect,
 *        host query and host mount through a vmdbLayout::Cnx alone, against
 *        the stand-in host over TLS on loopback with alice's password;
 *      - a registration through the daemon until the host's
 *        registeredVMsChanged, beside a plain database callback on the
 *        host's "vms/registeredvms/";
 *      - GetAllGuestOSes over the console's own host services' guest table
 *        (every record read afresh), beside the same reads through plain
 *        database calls;
 *      - FindAvailableDirectory in a real directory of 10,000 entries whose
 *        first 9,999 candidates are taken, beside the same "ls" read through
 *        a plain vmdbLayout::rpc::Cmd.
 *    After the run each pair is printed as "model / baseline = ratio".
 */

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cuiHarness.h"
#include "cui/host.h"
#include "cui/hostMgr.h"
#include "ssl.h"
#include "standinHost.h"
#include "vmdbLayout/cmd.h"
#include "vmdbLayout/cnx.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbPath.h"

namespace {

const char kLocalHost[] = "/host2/#_client/";
const int kEntries = 10000;

/* The console of the test harness, driven outside a test. */
class Console : public cuitest::ConsoleTest {
public:
   void TestBody() override {}
   void Start() { SetUp(); }
   void Stop() { TearDown(); }
   using ConsoleTest::ctx;
   using ConsoleTest::Drain;
   using ConsoleTest::Get;
   using ConsoleTest::home;
   using ConsoleTest::RunUntil;
};

/* One console, one stand-in host and one listing directory for the run. */
struct Setup {
   Console console;
   standintest::StandinHost standin;
   std::string machine, listDir, error;
   cui::HostMgr mgr;
   cui::Host *remote = nullptr;
   std::unique_ptr<cui::Host> local;

   Setup()
   {
      console.Start();
      if (!console.RunUntil([&] {
             return !console.Get(std::string(kLocalHost) + "info/os/type").empty();
          })) {
         error = "the console's own host services did not come up";
         return;
      }
      local = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kLocalHost);
      listDir = console.home / "many";
      mkdir(listDir.c_str(), 0755);
      std::ofstream(listDir + "/a") << "x";
      for (int i = 0; i < kEntries - 1; i++) {
         std::ofstream(listDir + "/a-" + std::to_string(i)) << "x";
      }
      machine = standin.AddMachine("bench");
      if (!standin.Prepare() || !standin.Start()) {
         error = "the stand-in host did not start";
         return;
      }
      SSL_AddTrustedCAFile(standin.CaFile().c_str());
   }
   ~Setup()
   {
      local.reset();
      console.Drain();
      console.Stop();
   }

   /* The stand-in's host, held by `mgr` (one mount of it at a time: the
    * connect benchmarks open and close their own). */
   bool OpenRemote()
   {
      bool heard = false;
      mgr.ConnectRemote(
         standin.Address(), standintest::kUser, standintest::kPassword,
         [&](cui::Host *h, bool) {
            remote = h;
            heard = true;
         },
         [&](bool, const cui::Error &) { heard = true; });
      console.RunUntil([&] { return heard; });
      return remote != nullptr;
   }
   void CloseRemote()
   {
      if (remote != nullptr) {
         mgr.ReleaseHost(remote);
         remote = nullptr;
         console.Drain();
      }
   }
};

Setup &
TheSetup()
{
   static Setup setup;
   return setup;
}

bool
Ready(benchmark::State &state, const Setup &s)
{
   if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
   }
   return s.error.empty();
}

/* (a) The host manager's connect, and its release outside the timing. */
void
BM_HostMgrConnectRemote(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   cui::HostMgr mgr;
   for (auto _ : state) {
      cui::Host *host = nullptr;
      std::string failure;
      mgr.ConnectRemote(
         s.standin.Address(), standintest::kUser, standintest::kPassword,
         [&](cui::Host *h, bool made) { host = made ? h : nullptr; },
         [&](bool, const cui::Error &e) { failure = e.what(); });
      if (!s.console.RunUntil([&] { return host != nullptr || !failure.empty(); }) ||
          host == nullptr) {
         state.SkipWithError(("the connect failed: " + failure).c_str());
         break;
      }
      state.PauseTiming();
      mgr.ReleaseHost(host);
      s.console.Drain();
      state.ResumeTiming();
   }
}
BENCHMARK(BM_HostMgrConnectRemote)->Unit(benchmark::kMillisecond);

/* Baseline: connect, query and host mount through the layout alone. */
void
BM_CnxConnectQueryMount(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   for (auto _ : state) {
      auto *cnx = new vmdbLayout::Cnx(cui::GetRpcMgr(), cui::NewVmdbCtx());
      bool mounted = false;
      std::string failure;
      auto fail = [&](const vmdb::Error &e) { failure = e.what(); };
      cnx->SetRemote(s.standin.Address(), standintest::kUser, standintest::kPassword);
      cnx->Connect(
         [&] {
            cnx->Query(
               [&](const std::list<std::string> &paths) {
                  if (paths.size() != 1) {
                     failure = "not one host";
                     return;
                  }
                  cnx->MountHost(paths.front(), [&] { mounted = true; }, fail);
               },
               fail);
         },
         fail);
      if (!s.console.RunUntil([&] { return mounted || !failure.empty(); }) || !mounted) {
         state.SkipWithError(("the connect failed: " + failure).c_str());
         delete cnx;
         break;
      }
      state.PauseTiming();
      delete cnx;
      s.console.Drain();
      state.ResumeTiming();
   }
}
BENCHMARK(BM_CnxConnectQueryMount)->Unit(benchmark::kMillisecond);

/* (b) Unregisters and registers the machine in turn through the daemon;
 * each command is timed until `heard` counts one more notification. */
void
RegisterInTurns(benchmark::State &state, Setup &s, const int &heard)
{
   const std::string area = s.remote->GetVmdbPath() + "vms/";
   bool registered = true;   // the daemon registers its machines when it starts
   for (auto _ : state) {
      const int before = heard;
      const char *op = registered ? "unregister" : "register";
      std::string inst = vmhstest::IssueCmd(s.console.ctx, area, op, {{"in/cfgPath", s.machine}});
      if (inst.empty() || !s.console.RunUntil([&] { return heard > before; })) {
         state.SkipWithError((std::string("no notification of ") + op).c_str());
         break;
      }
      registered = !registered;
      state.PauseTiming();
      /* The command's own end, so that the next one starts from rest. */
      s.console.RunUntil([&] {
         std::string st = s.console.Get(inst + "status");
         return st == "done" || st == "error";
      });
      state.ResumeTiming();
   }
   if (!registered) {
      vmhstest::IssueCmd(s.console.ctx, area, "register", {{"in/cfgPath", s.machine}});
      s.console.Drain();
   }
}

void
BM_RegistrationUntilSignal(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   if (!s.OpenRemote()) {
      state.SkipWithError("no host from the stand-in");
      return;
   }
   int heard = 0;
   s.remote->registeredVMsChanged.connect([&] { heard++; });
   RegisterInTurns(state, s, heard);
   s.CloseRemote();
}
BENCHMARK(BM_RegistrationUntilSignal)->Unit(benchmark::kMillisecond);

/* Baseline: a database callback of the application's own on the same node. */
void
BM_RegistrationUntilDbCallback(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   if (!s.OpenRemote()) {
      state.SkipWithError("no host from the stand-in");
      return;
   }
   int heard = 0;
   vmdb::Ref<vmdb::Context> watcher = cui::NewVmdbCtx();
   const std::string node = s.remote->GetVmdbPath() + "vms/registeredvms/";
   watcher[node].RegisterCallback([&] { heard++; }, true);
   RegisterInTurns(state, s, heard);
   watcher->UnregisterCallback(node, nullptr);
   s.CloseRemote();
}
BENCHMARK(BM_RegistrationUntilDbCallback)->Unit(benchmark::kMillisecond);

/* (c) Every guest of the newest table, read afresh. */
void
BM_GetAllGuestOSes(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   size_t count = 0;
   for (auto _ : state) {
      count = s.local->GetAllGuestOSes(false, 0).size();
      benchmark::DoNotOptimize(count);
   }
   state.counters["guests"] = (double)count;
}
BENCHMARK(BM_GetAllGuestOSes)->Unit(benchmark::kMicrosecond);

/* The absolute paths (ending in "/") of the elements of an array. */
std::vector<std::string>
Elements(VmdbCtx *ctx, const std::string &array)
{
   std::vector<std::string> out;
   char child[VMDB_PATH_SIZE], abs[VMDB_PATH_SIZE], name[VMDB_PATH_SIZE];
   for (VmdbResult r = Vmdb_GetFirstChild(ctx, array.c_str(), child); r == VMDB_S_OK;
        r = Vmdb_GetNextSibling(ctx, child, child)) {
      if (VmdbPath_GetName(child, name) >= 0 && strcmp(name, "#") != 0 &&
          Vmdb_GetAbsPath(ctx, child, abs) >= 0) {
         std::string path = abs;
         out.push_back(path.back() == '/' ? path : path + "/");
      }
   }
   return out;
}

/* Baseline: the same records and fields through plain database calls. */
void
BM_GuestTablePlainReads(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   static const char *const kFields[] = {
      "key",          "name",         "supported",      "defaultScsiDisk",
      "defaultLsiAdapter", "defaultUsb", "defaultDiskSize", "defaultColorDepth",
      "memory/minMb", "memory/maxMb", "memory/defaultMb", "memory/minHostMb",
      "memory/warning", "defaultAudio", "is64Bit",
   };
   VmdbCtx *ctx = s.console.ctx;
   const std::string families = std::string(kLocalHost) + "cfgLimits/gosinfos/#8/families/";
   size_t count = 0;
   for (auto _ : state) {
      count = 0;
      char value[VMDB_PATH_SIZE];
      for (const std::string &family : Elements(ctx, families)) {
         Vmdb_Get(ctx, (family + "key").c_str(), value, sizeof value);
         for (const std::string &guest : Elements(ctx, family + "guests/")) {
            for (const char *field : kFields) {
               Vmdb_Get(ctx, (guest + field).c_str(), value, sizeof value);
            }
            count++;
         }
      }
      benchmark::DoNotOptimize(count);
   }
   state.counters["guests"] = (double)count;
}
BENCHMARK(BM_GuestTablePlainReads)->Unit(benchmark::kMicrosecond);

/* (d) A free name past 9,999 taken ones. */
void
BM_FindAvailableDirectory(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   for (auto _ : state) {
      std::string found, failure;
      s.local->FindAvailableDirectory(
         s.listDir, "a", "a-%d", [&](const std::string &name) { found = name; },
         [&](bool, const cui::Error &e) { failure = e.what(); }, 0);
      if (!s.console.RunUntil([&] { return !found.empty() || !failure.empty(); }) ||
          found != "a-9999") {
         state.SkipWithError(("no free name: " + failure).c_str());
         break;
      }
   }
}
BENCHMARK(BM_FindAvailableDirectory)->Unit(benchmark::kMillisecond);

/* Baseline: the same "ls" through a plain command, its items read. */
void
BM_ListThroughPlainCmd(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s)) {
      return;
   }
   for (auto _ : state) {
      size_t items = 0;
      std::string failure;
      bool done = false;
      vmdbLayout::rpc::Cmd cmd =
         cui::GetRpcMgr()->NewCmd(std::string(kLocalHost) + "util/file/cmd/##/", "ls");
      cmd.In("dir/") = vmdb::Value(s.listDir);
      cmd.In("filter/") = vmdb::Value("");
      cmd->doneSignal.connect([&](vmdbLayout::rpc::Cmd c) {
         for (vmdb::ChildIter it = c.Out("item/#/").Children(); it; ++it) {
            std::string type = c.Out(*it + "type/");
            std::string name = c.Out(*it + "path/");
            items += !type.empty() && !name.empty();
         }
         done = true;
      });
      cmd->errorSignal.connect([&](const vmdb::Error &e) { failure = e.what(); });
      cmd->Invoke();
      if (!s.console.RunUntil([&] { return done || !failure.empty(); }) ||
          items < (size_t)kEntries) {
         state.SkipWithError(
            ("the listing failed: " + failure + " (" + std::to_string(items) + " items)").c_str());
         break;
      }
   }
}
BENCHMARK(BM_ListThroughPlainCmd)->Unit(benchmark::kMillisecond);

/* Prints each model figure over its baseline once the run is over. */
class RatioReporter : public benchmark::ConsoleReporter {
public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      for (const Run &r : runs) {
         if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            units[r.benchmark_name()] = benchmark::GetTimeUnitString(r.time_unit);
         }
      }
      ConsoleReporter::ReportRuns(runs);
   }
   void Finalize() override
   {
      ConsoleReporter::Finalize();
      const struct {
         const char *model, *baseline, *target;
      } pairs[] = {
         {"BM_HostMgrConnectRemote", "BM_CnxConnectQueryMount", "1.2"},
         {"BM_RegistrationUntilSignal", "BM_RegistrationUntilDbCallback", "1.5"},
         {"BM_GetAllGuestOSes", "BM_GuestTablePlainReads", "3"},
         {"BM_FindAvailableDirectory", "BM_ListThroughPlainCmd", "1.5"},
      };
      for (const auto &p : pairs) {
         auto m = times.find(p.model), b = times.find(p.baseline);
         if (m == times.end() || b == times.end() || b->second <= 0) {
            continue;
         }
         printf("%s %.3f %s / %s %.3f %s = %.2fx (target within %sx)\n", p.model, m->second,
                units[p.model].c_str(), p.baseline, b->second, units[p.baseline].c_str(),
                m->second / b->second, p.target);
      }
   }

private:
   std::map<std::string, double> times;
   std::map<std::string, std::string> units;
};

} // namespace

int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      return 1;
   }
   RatioReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   benchmark::Shutdown();
   return 0;
}
