/*
 * cuiVMBench.cpp --
 *
 *    The machine object of the console's model against the stand-in host
 *    (500 small machines registered on the daemon's first run, reached over
 *    TLS with a password), in one binary with its baselines:
 *      - opening a machine object: the mounts of the machine's subtrees
 *        (Cnx::MountVMPaths) and the object's construction until it is
 *        valid, beside the VM client's own remote open;
 *      - construction alone, per object, over the 500 mounted machines,
 *        with the heap bytes each object holds (allocator statistics);
 *      - a change of a watched node made by a second console (a
 *        "setCfgState" of the annotation) until annotationChanged, beside
 *        a plain database callback on the same node;
 *      - the snapshot tree of a machine with 1,000 snapshots, served by the
 *        fixture publisher (a tree that size is data, not behaviour): after
 *        one snapshot changed, the tree read again and laid out as a grid,
 *        beside reading it again alone.
 *      - the VM manager and the host's inventory: the host's list of its
 *        500 registered machines beside the VM client's list of the same
 *        host; one machine looked up until its object is made, beside the
 *        VM client's remote open; all 500 looked up and released, beside
 *        the mounts and unmounts of the same machines alone.
 */

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <signal.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cuiHarness.h"
#include "cui/host.h"
#include "cui/hostMgr.h"
#include "cui/snapshotLayout.h"
#include "cui/snapshotTree.h"
#include "cui/hostRegisteredVM.h"
#include "cui/vm.h"
#include "cui/vmMgr.h"
#include "prefSettings.h"
#include "recordingDlgMgr.h"
#include "ssl.h"
#include "standinHost.h"
#include "vmdbCb.h"
#include "vmhs.h"
#include "vmdbLayout/cnx.h"
#include "vmdbxx/childIter.h"
#include "authdStandin.h"
#include "runtimeHooks.h"
#include "standinControl.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define CUI_BENCH_ASAN 1
#endif
#endif

namespace {

const char kLocalHost[] = "/host2/#_client/";
/* CUI_BENCH_MACHINES gives a smaller host for a quick look. */
const int kMachines =
   getenv("CUI_BENCH_MACHINES") != nullptr ? atoi(getenv("CUI_BENCH_MACHINES")) : 500;

/* Heap bytes in use now, by whichever allocator serves this build. */
size_t
HeapInUse()
{
#ifdef CUI_BENCH_ASAN
   return __sanitizer_get_current_allocated_bytes();
#else
   return mallinfo2().uordblks;
#endif
}

/* The model tests' console side, set up once for the whole run. */
class Console : public cuitest::ConsoleTest {
public:
   void TestBody() override {}
   void Start() { SetUp(); }
   void Stop() { TearDown(); }
   VmdbCtx *Raw() { return ctx; }
   VMClient *Client() { return client; }
   VmdbDb *Db() { return db; }
   VmdbPoll *Poll() { return poll; }
   std::string Home() { return home.path; }
   using ConsoleTest::appCtx;
   using ConsoleTest::RunUntil;
   using ConsoleTest::Get;
};

struct Setup {
   Console console;
   standintest::StandinHost standin;
   std::unique_ptr<cui::HostMgr> mgr;
   std::unique_ptr<cui::VMMgr> vms;
   std::unique_ptr<cui::Host> localHost;   // the console's own host services
   std::string localRoot;                  // a machine they keep
   cuitest::RecordingDlgMgr dlgs;
   cui::Host *host = nullptr;
   char cnx[VMDB_PATH_SIZE] = "";   // the VM client's own connection
   std::string remoteVM;             // machine 0 as that connection lists it
   std::vector<std::string> roots;   // by machine number
   bool allMounted = false;
   std::string error;

   Setup()
   {
      console.Start();
      for (int i = 0; i < kMachines; i++) {
         standin.AddMachine(cui::Format("m%03d", i));
      }
      if (!standin.Prepare() || !StartDaemon() || !standin.StartAuthd()) {
         error = "the stand-in host did not start";
         return;
      }
      PrefSettings::Install();
      PrefSettings::Values()["authd.runDirectory"] = standin.Path("run");
      PrefSettings::Values()["authd.socketOwnerUid"] = std::to_string(getuid());
      SSL_AddTrustedCAFile(standin.CaFile().c_str());
      if (!Console::RunUntil([&] {
             return !console.Get(std::string(kLocalHost) + "info/hostname").empty();
          })) {
         error = "the console's own host services did not come up";
         return;
      }
      localHost = std::make_unique<cui::Host>(nullptr, cui::NewVmdbCtx(), kLocalHost);
      const std::string local = console.Home() + "/local.ruk";
      std::ofstream(local) << vmhstest::kMachineCfg;
      char vm[VMDB_PATH_SIZE];
      if (VMClient_OpenVM(console.Client(), local.c_str(), VMHS_VM_START, 0, vm) != VMDB_S_OK) {
         error = "the local machine did not open";
         return;
      }
      localRoot = vm;
      /* Its process's tree is mounted over the host services' own. */
      if (!Console::RunUntil([&] { return console.Get(localRoot + "rukMounted") == "1"; })) {
         error = "the local machine's process did not come up";
      }
   }

   /* The VM client's own connection, for its remote open; it goes before
    * the model's connection mounts the same host. */
   bool ClientSide()
   {
      if (cnx[0] == '\0' &&
          (VMClient_ConnectHost(console.Client(), standin.Address().c_str(), standintest::kUser,
                                standintest::kPassword, cnx) != VMDB_S_OK ||
           (remoteVM = ListOnClient()).empty())) {
         error = "no connection of the VM client";
      }
      return error.empty();
   }

   /* Registering the machines on its first run takes the daemon longer
    * than one wait for its readiness on a loaded machine. */
   bool StartDaemon()
   {
      if (standin.StartDaemon()) {
         return true;
      }
      for (int i = 0; i < 5 && standin.daemon.Pid() > 0; i++) {
         if (standin.daemon.WaitLine("ready")) {
            return true;
         }
      }
      return false;
   }

   /* The VM client's own path of machine 0, as its host list gives it. */
   std::string ListOnClient()
   {
      VMClientHost *hosts = nullptr;
      size_t count = 0;
      if (VMClient_GetHostList(console.Client(), cnx, &hosts, &count) != VMDB_S_OK ||
          count != 1) {
         return "";
      }
      std::string hostPath = hosts[0].hostPath;
      VMClient_FreeHostList(hosts, count);
      VMClient_MountHost(console.Client(), cnx, hostPath.c_str());
      VMClientVM *vms = nullptr;
      std::string path;
      if (VMClient_GetVMList(console.Client(), cnx, &vms, &count) == VMDB_S_OK) {
         for (size_t i = 0; i < count; i++) {
            std::string cfg = vms[i].cfgPath != nullptr ? vms[i].cfgPath : "";
            if (cfg.size() > 9 && cfg.compare(cfg.size() - 9, 9, "/m000.ruk") == 0) {
               path = vms[i].vmPath;
            }
         }
         VMClient_FreeVMList(vms, count);
      }
      return path;
   }

   /* The model's connection through its host manager. */
   bool ModelSide()
   {
      if (host != nullptr || !error.empty()) {
         return error.empty();
      }
      if (cnx[0] != '\0') {
         VMClient_DisconnectHost(console.Client(), cnx);
         cnx[0] = '\0';
      }
      mgr = std::make_unique<cui::HostMgr>();
      bool heard = false;
      mgr->ConnectRemote(standin.Address(), standintest::kUser, standintest::kPassword,
                         [&](cui::Host *h, bool) { host = h; heard = true; },
                         [&](bool, const cui::Error &e) { error = e.what(); heard = true; });
      if (!Console::RunUntil([&] { return heard; }) || host == nullptr) {
         error = "no host: " + error;
      } else if (!ListMachines()) {
         error = "the machines are not listed";
      }
      vms = std::make_unique<cui::VMMgr>(console.Client(), &dlgs);
      return error.empty();
   }

   ~Setup()
   {
      if (cnx[0] != '\0') {
         VMClient_DisconnectHost(console.Client(), cnx);
      }
      vms.reset();
      mgr.reset();
      if (!localRoot.empty()) {
         VMClient_CloseVMAndWait(console.Client(), localRoot.c_str());
      }
      localHost.reset();
      standin.authd.Kill(SIGTERM);
      standin.daemon.Kill(SIGTERM);
      console.Stop();
   }

   bool ListMachines()
   {
      vmdb::Ref<vmdb::Context> list = cui::NewVmdbCtx();
      list->SetCurrentPath(host->GetVmdbPath());
      roots.assign(kMachines, std::string());
      int found = 0;
      return Console::RunUntil([&] {
         found = 0;
         for (vmdb::ChildIter it = list["vms/list/#"].Children(); it; ++it) {
            std::string cfg = list[*it + "cfgPath/"];
            std::string vm = list[*it + "vm/"];
            size_t at = cfg.rfind("/m");
            int n = at != std::string::npos ? atoi(cfg.c_str() + at + 2) : -1;
            if (n >= 0 && n < kMachines && !vm.empty()) {
               roots[n] = vm.back() == '/' ? vm : vm + "/";
               found++;
            }
         }
         return found == kMachines;
      });
   }

   bool Mount(const std::string &root)
   {
      bool done = false, failed = false;
      host->GetConnection()->MountVMPaths(root, [&] { done = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      return Console::RunUntil([&] { return done || failed; }) && done;
   }
   bool Unmount(const std::string &root)
   {
      bool done = false, failed = false;
      host->GetConnection()->UnmountVM(root, [&] { done = true; },
                                       [&](const vmdb::Error &) { failed = true; });
      return Console::RunUntil([&] { return done || failed; }) && done;
   }
   /* Machines 3 and on, mounted once for the construction benchmark. */
   bool MountAll()
   {
      if (!allMounted) {
         for (int i = 3; i < kMachines; i++) {
            if (!Mount(roots[i])) {
               return false;
            }
         }
         allMounted = true;
      }
      return true;
   }
   cui::VM *NewVM(const std::string &root, cui::Host *on = nullptr)
   {
      return new cui::VM(console.appCtx(), root, &dlgs, on != nullptr ? on : host);
   }
};

Setup &
TheSetup()
{
   static Setup setup;
   return setup;
}

/* False (the benchmark skipped) when the side it needs did not come up. */
bool
Ready(benchmark::State &state, bool up, const Setup &s)
{
   if (!up) {
      state.SkipWithError(s.error.c_str());
   }
   return up;
}

/* Baseline of (a), first: the VM client's remote open of machine 0. */
void
BM_OpenMachineRemotely(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.error.empty() && s.ClientSide(), s)) {
      return;
   }
   const std::string vmPath = s.remoteVM;
   for (auto _ : state) {
      VmdbResult res = VMClient_OpenRemoteVM(s.console.Client(), s.cnx, vmPath.c_str());
      if (res != VMDB_S_OK) {
         const char *text = VMClient_GetLastError(s.console.Client());
         state.SkipWithError(text != nullptr ? text : Vmdb_GetErrorText(res));
         break;
      }
      state.PauseTiming();
      VMClient_CloseVM(s.console.Client(), vmPath.c_str(), false);
      state.ResumeTiming();
   }
}
BENCHMARK(BM_OpenMachineRemotely)->Unit(benchmark::kMillisecond);

/* Baseline of the list model: the VM client's list of the same host. */
void
BM_VMListOfTheClient(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.error.empty() && s.ClientSide(), s)) {
      return;
   }
   size_t listed = 0;
   for (auto _ : state) {
      VMClientVM *list = nullptr;
      size_t count = 0;
      if (VMClient_GetVMList(s.console.Client(), s.cnx, &list, &count) != VMDB_S_OK) {
         state.SkipWithError("the VM client has no list");
         break;
      }
      listed = count;
      VMClient_FreeVMList(list, count);
   }
   state.counters["machines"] = listed;
}
BENCHMARK(BM_VMListOfTheClient)->Unit(benchmark::kMillisecond);

/* (a) Mounting machine 1 and building its object until it is valid. */
void
BM_OpenMachineObject(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.ModelSide(), s)) {
      return;
   }
   const std::string root = s.roots[1];
   double mountNs = 0;
   for (auto _ : state) {
      auto t0 = std::chrono::steady_clock::now();
      if (!s.Mount(root)) {
         state.SkipWithError("the mount failed");
         break;
      }
      mountNs += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                    .count();
      cui::VM *vm = s.NewVM(root);
      if (!vm->IsValid()) {
         state.SkipWithError("the object is not valid");
      }
      state.PauseTiming();
      delete vm;
      s.Unmount(root);
      state.ResumeTiming();
   }
   /* The mounts' share, beside the whole. */
   state.counters["mountMs"] = mountNs / 1e6 / state.iterations();
}
BENCHMARK(BM_OpenMachineObject)->Unit(benchmark::kMillisecond);


/* The host's list of its registered machines, read anew on every call. */
void
BM_RegisteredVMsOfTheHost(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.ModelSide(), s)) {
      return;
   }
   size_t listed = 0;
   for (auto _ : state) {
      listed = s.host->GetRegisteredVMs().size();
   }
   if (listed != (size_t)kMachines) {
      state.SkipWithError("the host does not list every machine");
   }
   state.counters["machines"] = listed;
}
BENCHMARK(BM_RegisteredVMsOfTheHost)->Unit(benchmark::kMillisecond);

/* Machine 2 looked up until the manager made its object; the release and
 * the object's end are outside the timing. */
void
BM_LookupVM(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.ModelSide(), s)) {
      return;
   }
   const std::string root = s.roots[2];
   for (auto _ : state) {
      cui::VM *vm = nullptr;
      bool failed = false;
      s.vms->LookupVM(s.host, root, [&](cui::VM *v, bool) { vm = v; },
                      [&](bool, const cui::Error &) { failed = true; });
      if (!Console::RunUntil([&] { return vm != nullptr || failed; }) || failed) {
         state.SkipWithError("the lookup failed");
         break;
      }
      state.PauseTiming();
      bool released = false, gone = false;
      vm->destroyed.connect([&] { gone = true; });
      s.vms->ReleaseVM(vm, [&] { released = true; }, cui::CompletionSlot());
      Console::RunUntil([&] { return released && gone; });
      state.ResumeTiming();
   }
}
BENCHMARK(BM_LookupVM)->Unit(benchmark::kMillisecond);

/* What one asynchronous step heard; shared with its slots, so that a step
 * given up on may still answer later. */
struct Step {
   cui::VM *vm = nullptr;
   bool done = false;
   std::string error;

   bool Heard() const { return done || !error.empty(); }
};

/* Waits for a step of the 500-machine runs: generous, as the host is. */
bool
WaitStep(const std::shared_ptr<Step> &step)
{
   return glibtest::RunUntil([&] { return step->Heard(); }, 10 * cuitest::kWaitMs) &&
          step->error.empty();
}

/* Every machine looked up, one after the other until its object is made,
 * then every one released the same way. */
void
BM_LookupAndReleaseAll(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.ModelSide(), s)) {
      return;
   }
   for (auto _ : state) {
      std::vector<cui::VM *> vms;
      std::string failure;
      for (const std::string &root : s.roots) {
         auto step = std::make_shared<Step>();
         s.vms->LookupVM(s.host, root, [step](cui::VM *v, bool) { step->vm = v; step->done = true; },
                         [step](bool, const cui::Error &e) { step->error = e.what(); });
         if (!WaitStep(step)) {
            failure = "a lookup failed: " + step->error;
            break;
         }
         vms.push_back(step->vm);
      }
      auto gone = std::make_shared<int>(0);
      for (cui::VM *vm : vms) {
         vm->destroyed.connect([gone] { (*gone)++; });
         auto step = std::make_shared<Step>();
         s.vms->ReleaseVM(vm, [step] { step->done = true; },
                          [step](bool, const cui::Error &e) { step->error = e.what(); });
         if (!WaitStep(step) && failure.empty()) {
            failure = "a release failed: " + step->error;
         }
      }
      state.PauseTiming();
      glibtest::RunUntil([&] { return *gone == (int)vms.size(); }, 10 * cuitest::kWaitMs);
      state.ResumeTiming();
      if (!failure.empty()) {
         state.SkipWithError(failure.c_str());
         break;
      }
   }
   state.counters["machines"] = kMachines;
}
BENCHMARK(BM_LookupAndReleaseAll)->Unit(benchmark::kMillisecond);

/* Baseline: the mounts and unmounts of the same machines alone, in the
 * same order. */
void
BM_MountAndUnmountAll(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.ModelSide(), s)) {
      return;
   }
   vmdbLayout::Cnx *cnx = s.host->GetConnection();
   for (auto _ : state) {
      std::string failure;
      for (int half = 0; half < 2 && failure.empty(); half++) {
         for (const std::string &root : s.roots) {
            auto step = std::make_shared<Step>();
            auto done = [step] { step->done = true; };
            auto failed = [step](const vmdb::Error &e) { step->error = e.what(); };
            if (half == 0) {
               cnx->MountVMPaths(root, done, failed);
            } else {
               cnx->UnmountVM(root, done, failed);
            }
            if (!WaitStep(step)) {
               failure = std::string(half == 0 ? "a mount" : "an unmount") + " failed: " +
                         step->error;
               break;
            }
         }
      }
      if (!failure.empty()) {
         state.SkipWithError(failure.c_str());
         break;
      }
   }
   state.counters["machines"] = kMachines;
}
BENCHMARK(BM_MountAndUnmountAll)->Unit(benchmark::kMillisecond);

/* (b) Construction alone over the mounted machines, and what each object
 * holds on the heap. */
void
BM_ConstructEachMachineObject(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.ModelSide(), s)) {
      return;
   }
   if (!s.MountAll()) {
      state.SkipWithError("the machines could not all be mounted");
      return;
   }
   std::vector<cui::VM *> vms;
   size_t bytes = 0, objects = 0;
   for (auto _ : state) {
      const size_t before = HeapInUse();
      for (int i = 3; i < kMachines; i++) {
         vms.push_back(s.NewVM(s.roots[i]));
      }
      state.PauseTiming();
      bytes += HeapInUse() - before;
      objects += vms.size();
      for (cui::VM *vm : vms) {
         delete vm;
      }
      vms.clear();
      state.ResumeTiming();
   }
   state.SetItemsProcessed((int64_t)objects);
   state.counters["heapBytesPerObject"] = objects != 0 ? (double)bytes / objects : 0;
   state.counters["objects"] = kMachines - 3;
}
BENCHMARK(BM_ConstructEachMachineObject)->Unit(benchmark::kMillisecond);

int gFired = 0;

void
OnChange(uintptr_t, uintptr_t, VmdbTuple *)
{
   gFired++;
}

/* Another console's change of the annotation of a machine the console's
 * own host services keep (the stand-in daemon cannot act as the user for
 * configuration changes), until `heard` counts it. */
template <typename Heard>
void
ChangeUntilHeard(benchmark::State &state, Setup &s, const Heard &heard)
{
   const std::string root = s.localRoot;
   VmdbCtx *other = nullptr;
   Vmdb_CloneCtx(s.console.Raw(), VMDB_CLONE_CURPATH, &other);
   /* Every run of every benchmark writes a new text: the same one again
    * would change nothing. */
   static int64_t n = 0;
   for (auto _ : state) {
      const int before = heard();
      std::string note = "note " + std::to_string(++n);
      std::string inst = vmhstest::IssueCmd(other, root, "setCfgState",
                                            {{"in/val/annotation", note},
                                             {"in/val/generationNo", "4294967295"}});
      if (inst.empty() ||
          !Console::RunUntil([&] { return heard() > before; })) {
         state.SkipWithError(("the change was not heard: " +
                              (inst.empty() ? std::string("not issued")
                                            : vmhstest::Outcome(other, inst)))
                                .c_str());
         break;
      }
   }
   Vmdb_FreeCtx(other);
}

/* (c) The change until the machine object's annotationChanged. */
void
BM_AnnotationChangeToSignal(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.error.empty(), s)) {
      return;
   }
   std::unique_ptr<cui::VM> vm(s.NewVM(s.localRoot, s.localHost.get()));
   int signalled = 0;
   vm->annotationChanged.connect([&] { signalled++; });

   ChangeUntilHeard(state, s, [&] { return signalled; });
}
BENCHMARK(BM_AnnotationChangeToSignal)->Unit(benchmark::kMillisecond);

/* Baseline of (c): a plain database callback on the same node. */
void
BM_AnnotationChangeToCallback(benchmark::State &state)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.error.empty(), s)) {
      return;
   }
   const std::string node = s.localRoot + "ruk/cfgState/val/annotation";
   VmdbCtx *watcher = nullptr;
   Vmdb_AllocCtx(s.console.Db(), &watcher);
   Vmdb_SetCtxParam(watcher, VMDB_P_CALLBACK_FN, (uintptr_t)(VmdbCallbackFn)OnChange);
   Vmdb_PollRegister(watcher, s.console.Poll());
   Vmdb_RegisterCallback(watcher, node.c_str(), 0, 0);
   ChangeUntilHeard(state, s, [] { return gFired; });
   Vmdb_UnregisterCallback(watcher, node.c_str(), 0);
   Vmdb_PollUnregister(watcher);
   Vmdb_FreeCtx(watcher);
}
BENCHMARK(BM_AnnotationChangeToCallback)->Unit(benchmark::kMillisecond);

/* ------------------------------------------------------------------------
 * The snapshot tree of 1,000 snapshots.
 */

const int kSnapshots = 1000;
const char kTreeVM[] = "/vm/#tree/";

/* Branches as a long-lived machine grows them: mostly a line, every
 * seventh snapshot taken after a revert to an older one. */
std::string
TreeFixture()
{
   std::string text = "value /host2/#1/info/hostname host1\n"
                      "value /host2/#1/info/os/type linux\n"
                      "value /host2/#1/setup/product/uiVersion 6\n"
                      "value /vm/#tree/cfgPath /vms/tree.ruk\n"
                      "value /vm/#tree/ruk/cfgVersion 7\n"
                      "value /vm/#tree/snapshot/mru/maxItems 4\n";
   const std::string tree = std::string(kTreeVM) + "snapshot/tree/#";
   for (int i = 1; i <= kSnapshots; i++) {
      const std::string e = tree + std::to_string(i) + "/";
      text += "value " + e + "snapshotUID " + std::to_string(i) + "\n";
      text += "value " + e + "displayName Snapshot " + std::to_string(i) + "\n";
      if (i > 1) {
         int parent = i % 7 == 0 ? i / 2 : i - 1;
         text += "value " + e + "parent " + tree + std::to_string(parent) + "/\n";
      }
   }
   text += "value " + std::string(kTreeVM) + "snapshot/top " + tree + "1/\n";
   text += "value " + std::string(kTreeVM) + "snapshot/current " + tree +
           std::to_string(kSnapshots) + "/\n";
   return text;
}

bool
ClearTextLogin(bool defaultValue, const char *name)
{
   return strcmp(name, "authd.allowClearTextLogin") == 0 ? true : defaultValue;
}

/* The publisher with the tree, a host of it through the host manager, the
 * machine's subtrees mounted and its object. */
struct TreeSetup {
   standintest::Program publisher;
   int control = -1;
   std::unique_ptr<cui::HostMgr> mgr;
   std::unique_ptr<cui::VM> vm;
   RuntimeHooks saved = *RuntimeHooks_Get();
   std::string error;

   explicit TreeSetup(Setup &s)
   {
      const std::string fixture = s.console.Home() + "/tree.fixture";
      std::ofstream(fixture) << TreeFixture();
      int port = 0;
      int listenFd = authdstandin::ListenLoopback(0, &port);
      int pair[2];
      if (listenFd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
         error = "no loopback port";
         return;
      }
      fcntl(listenFd, F_SETFD, 0);
      fcntl(pair[1], F_SETFD, 0);
      bool started = publisher.Start({CUI_HOST_STANDIN, "--listen-fd", std::to_string(listenFd),
                                      "--control-fd", std::to_string(pair[1]), "--fixture",
                                      fixture, "--schema"});
      close(listenFd);
      close(pair[1]);
      control = pair[0];
      if (!started) {
         error = "the publisher did not start";
         return;
      }
      RuntimeHooks hooks = saved;
      hooks.prefGetBool = ClearTextLogin;
      RuntimeHooks_Install(&hooks);
      mgr = std::make_unique<cui::HostMgr>();
      cui::Host *host = nullptr;
      bool heard = false;
      mgr->ConnectRemote("127.0.0.1:" + std::to_string(port), "alice", "any",
                         [&](cui::Host *h, bool) { host = h; heard = true; },
                         [&](bool, const cui::Error &e) { error = e.what(); heard = true; });
      if (!Console::RunUntil([&] { return heard; }) || host == nullptr) {
         error = "no host of the publisher: " + error;
         return;
      }
      bool mounted = false, failed = false;
      host->GetConnection()->MountVMPaths(kTreeVM, [&] { mounted = true; },
                                          [&](const vmdb::Error &) { failed = true; });
      if (!Console::RunUntil([&] { return mounted || failed; }) || !mounted) {
         error = "the machine was not mounted";
         return;
      }
      vm.reset(new cui::VM(s.console.appCtx(), kTreeVM, &s.dlgs, host));
      if (vm->GetSnapshotTree()->GetCount() != (size_t)kSnapshots) {
         error = "the tree holds " + std::to_string(vm->GetSnapshotTree()->GetCount()) +
                 " snapshots";
      }
   }
   ~TreeSetup()
   {
      vm.reset();
      mgr.reset();
      if (control >= 0) {
         close(control);
      }
      RuntimeHooks_Install(&saved);
   }

   /* One snapshot is renamed on the publisher; true once the console has
    * it (the tree has then read itself again). */
   bool ChangeOne(Setup &s)
   {
      static int n = 0;
      const std::string node = std::string(kTreeVM) + "snapshot/tree/#500/displayName";
      const std::string name = "Renamed" + std::to_string(++n);
      return standintest::ControlStatement(control, "value " + node + " " + name) == "ok\n" &&
             Console::RunUntil([&] { return s.console.Get(node) == name; });
   }
};

TreeSetup &
TheTreeSetup()
{
   static TreeSetup setup(TheSetup());
   return setup;
}

/* Reads the tree after each change; with `layout` it is laid out too. */
void
RebuildTree(benchmark::State &state, bool layout)
{
   Setup &s = TheSetup();
   if (!Ready(state, s.error.empty(), s)) {
      return;
   }
   TreeSetup &t = TheTreeSetup();
   if (!Ready(state, t.error.empty(), s) || !t.error.empty()) {
      state.SkipWithError(t.error.c_str());
      return;
   }
   cui::SnapshotTree *tree = t.vm->GetSnapshotTree();
   size_t cells = 0;
   for (auto _ : state) {
      state.PauseTiming();
      if (!t.ChangeOne(s)) {
         state.SkipWithError("the change was not heard");
         break;
      }
      state.ResumeTiming();
      tree->Reload();
      if (layout) {
         cui::SnapshotLayout grid(tree);
         cells = (size_t)grid.GetGrid().GetRowCount() * grid.GetGrid().GetColumnCount();
      }
   }
   state.counters["snapshots"] = (double)tree->GetCount();
   if (layout) {
      state.counters["cells"] = (double)cells;
   }
}

/* Baseline: the tree read again alone. */
void
BM_SnapshotTreeLoad(benchmark::State &state)
{
   RebuildTree(state, false);
}
BENCHMARK(BM_SnapshotTreeLoad)->Unit(benchmark::kMillisecond);

/* The viewer's rebuild: read again and laid out. */
void
BM_SnapshotLayoutRebuild(benchmark::State &state)
{
   RebuildTree(state, true);
}
BENCHMARK(BM_SnapshotLayoutRebuild)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
