/*
 * cuiConfigBench.cpp --
 *
 *    A machine's editable configuration on the console's own host
 *    services, over a 30-device machine loaded from a copy of the "every
 *    device" sample file, in one binary with its baseline:
 *      - the configuration loaded (cui::VMEditableVM::Load);
 *      - its "setCfgState" element built (the generation and the whole
 *        configuration written into the command's input);
 *      - the baseline: the database's own copy of the machine's
 *        "ruk/cfgState/val/" into a "setCfgState" input.
 *    Elements are built and dropped, never sent.
 */

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cuiHarness.h"
#include "cui/host.h"
#include "cui/vm.h"
#include "cui/vmDevice.h"
#include "cui/vmDeviceListBase.h"
#include "cui/vmEditableVM.h"
#include "recordingDlgMgr.h"
#include "vmdbLayout/cmd.h"
#include "vmdbWalk.h"

namespace {

// The three benchmarks share one Setup, which starts the console, writes the sample and the extra
// devices to a file, opens it as a machine and waits for its configuration to appear. A setup that
// fails leaves a message in `error`, and each benchmark checks it first and skips itself. The two
// element benchmarks both go through BuildAndDrop with a different fill function, so creating and
// removing the command costs the same in each and only the filling differs.
const char kLocalHost[] = "/host2/#_client/";
/* Devices beyond the sample's, to make thirty. */
const char kMoreDevices[] = "ethernet3.present = \"TRUE\"\n"
                            "ethernet3.connectionType = \"bridged\"\n"
                            "scsi0:4.present = \"TRUE\"\n"
                            "scsi0:4.fileName = \"disk4.rkdk\"\n"
                            "scsi0:5.present = \"TRUE\"\n"
                            "scsi0:5.fileName = \"disk5.rkdk\"\n"
                            "scsi0:6.present = \"TRUE\"\n"
                            "scsi0:6.fileName = \"disk6.rkdk\"\n"
                            "ide0:1.present = \"TRUE\"\n"
                            "ide0:1.fileName = \"disk7.rkdk\"\n"
                            "ide1:1.present = \"TRUE\"\n"
                            "ide1:1.deviceType = \"cdrom-image\"\n"
                            "ide1:1.fileName = \"other.iso\"\n"
                            "scsi1.present = \"TRUE\"\n"
                            "scsi1:0.present = \"TRUE\"\n"
                            "scsi1:0.fileName = \"disk8.rkdk\"\n"
                            "scsi1:1.present = \"TRUE\"\n"
                            "scsi1:1.fileName = \"disk9.rkdk\"\n";

// Drives a test fixture by hand: the empty TestBody only makes the class concrete, and Start and
// Stop stand in for the test runner's calls to SetUp and TearDown. The using declarations open the
// fixture's members to Setup and the benchmarks.
class Console : public cuitest::ConsoleTest {
public:
   void TestBody() override {}
   void Start() { SetUp(); }
   void Stop() { TearDown(); }
   using ConsoleTest::client;
   using ConsoleTest::ctx;
   using ConsoleTest::Drain;
   using ConsoleTest::Get;
   using ConsoleTest::home;
   using ConsoleTest::RunUntil;
   using ConsoleTest::appCtx;
};

struct Setup {
   Console console;
   std::unique_ptr<cui::Host> host;
   cuitest::RecordingDlgMgr dlgs;
   std::unique_ptr<cui::VM> vm;
   std::string root, error;
   size_t devices = 0;

   // Each step needs the one before it, so the first failure records its reason and returns,
   // leaving the later members empty.
   Setup()
   {
      console.Start();
      if (!console.RunUntil([&] { return !console.Get(std::string(kLocalHost) + "info/hostname").empty(); })) {
         error = "the console's own host services did not come up";
         return;
      }
      host = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kLocalHost);
      std::ifstream sample(std::string(CUI_CFG_CORPUS) + "/v8-every-device.ruk");
      std::stringstream text;
      text << sample.rdbuf();
      const std::string cfg = console.home / "bench.ruk";
      // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
      // file before the machine is opened from it.
      std::ofstream(cfg) << text.str() << kMoreDevices;
      char vmPath[VMDB_PATH_SIZE];
      if (VMClient_OpenVM(console.client, cfg.c_str(), 0, 0, vmPath) != VMDB_S_OK) {
         error = "the machine did not open";
         return;
      }
      // Set only once the open has succeeded; the destructor takes an empty root to mean that
      // there is no machine to close.
      root = vmPath;
      // The open can return before the configuration is in the database, so this waits for the
      // machine's name to be filled in.
      if (!console.RunUntil([&] { return !console.Get(root + "ruk/cfgState/val/name").empty(); })) {
         error = "the machine's configuration did not come up";
         return;
      }
      vm = std::make_unique<cui::VM>(console.appCtx(), root, &dlgs, host.get());
      devices = vm->IndexDevices().entries.size();
   }
   ~Setup()
   {
      // Undone in reverse: the VM was made with pointers to the host and the dialog manager, so it
      // goes first, and the console stops last.
      vm.reset();
      if (!root.empty()) {
         VMClient_CloseVMAndWait(console.client, root.c_str());
      }
      host.reset();
      console.Drain();
      console.Stop();
   }
};

Setup &
TheSetup()
{
   static Setup *setup = new Setup();   // kept to the end: its host services run until exit
   return *setup;
}

/* A "setCfgState" element built by `fill` and dropped unsent. */
template <class F>
void
BuildAndDrop(Setup &s, F fill)
{
   vmdbLayout::rpc::Cmd cmd = cui::GetRpcMgr()->NewCmd(s.root + "cmd/##/", "setCfgState");
   fill(cmd);
   // The path is read while the handle still exists, because the unset below needs it after the
   // handle has been let go.
   const std::string element = cmd->GetPath();
   cmd = vmdbLayout::rpc::Cmd();
   // Removes the element by path. Otherwise each iteration would leave one more behind in the
   // database.
   cui::NewVmdbCtx()[element].LocalArrayUnset(true);
}

void
BM_LoadConfiguration(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
   }
   for (auto _ : state) {
      // A new object for each pass, so construction and destruction are timed with the load: the
      // destructor runs at the end of the body, after timing has resumed.
      cui::VMEditableVM cfg(s.vm.get());
      cfg.Load();
      benchmark::DoNotOptimize(cfg.GetGenerationNo());
      state.PauseTiming();
      // Work left pending by the load is handled off the clock, so it does not run into the next
      // iteration.
      s.console.Drain();
      state.ResumeTiming();
   }
   state.counters["devices"] = (double)s.devices;
}
BENCHMARK(BM_LoadConfiguration)->Unit(benchmark::kMillisecond);

void
BM_BuildSetCfgStateElement(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
   }
   /* A copy whose devices were all edited, so that all of them are written. */
   class Copy : public cui::VMEditableVM
   {
   public:
      using VMEditableVM::VMEditableVM;
      using VMEditableVMDB::WriteConfig;
   } cfg(s.vm.get());
   // Loaded once before timing, so the loop measures only the writing.
   cfg.Load();
   std::vector<cui::vmdevice::DeviceListBase *> lists = cfg.AllLists();
   // Indexed, with the size read again on each pass, because the body appends to the vector: with
   // three lists and one controller among their devices, the controller becomes entry 3 and is
   // visited in turn. Iterators would be invalidated by the push_back.
   for (size_t i = 0; i < lists.size(); i++) {
      for (cui::vmdevice::Device *d : lists[i]->GetDevices()) {
         d->SetModified(true);
         // A device that is itself a list has devices of its own to mark; for other devices the
         // cast gives null.
         if (auto *attached = dynamic_cast<cui::vmdevice::DeviceListBase *>(d)) {
            lists.push_back(attached);   // a controller's disks and drives
         }
      }
   }
   for (auto _ : state) {
      BuildAndDrop(s, [&](vmdbLayout::rpc::Cmd &cmd) {
         cmd.In("val/generationNo/") = vmdb::Value(std::to_string(cfg.GetGenerationNo()));
         vmdb::Ref<vmdb::Context> in = cmd->InContext();
         // Writes through the command's own input context, starting at that context's current
         // path.
         cfg.WriteConfig(in, in->GetCurrentPath());
      });
   }
}
BENCHMARK(BM_BuildSetCfgStateElement)->Unit(benchmark::kMillisecond);

void
BM_BaselineDatabaseCopyIntoInput(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
   }
   for (auto _ : state) {
      BuildAndDrop(s, [&](vmdbLayout::rpc::Cmd &cmd) {
         vmdb::Ref<vmdb::Context> in = cmd->InContext();
         VmdbCtx *raw = in->GetVmdbCtx();
         // One context serves as source and destination, so both paths are given in full: the
         // machine's stored configuration and the `val/` under the command's input. No device
         // objects are involved, which makes this the cost of moving the data alone.
         benchmark::DoNotOptimize(Vmdb_CopyValuesIntoTransaction(
            raw, raw, (s.root + "ruk/cfgState/val/").c_str(),
            (in->GetCurrentPath() + "val/").c_str()));
      });
   }
}
BENCHMARK(BM_BaselineDatabaseCopyIntoInput)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
