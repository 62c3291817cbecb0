/*
 * The automation library's figures, each beside its baseline in the same
 * run:
 *   - event latency: Morwick_FireEvent to the callback on a worker, against
 *     a plain two-thread handoff (a byte over a pipe, the answer through a
 *     condition variable); goal at most 1.5x;
 *   - a no-op job's round trip, from starting the operation to the job's
 *     completion callback, with a worker and with the GLib loop (option 8),
 *     against the same handoff; goal at most 2x;
 *   - handle allocate, lookup and release cycles on one thread; goal at
 *     least 1,000,000 a second;
 *   - a database-stored property of an open VM read through
 *     Morwick_GetProperties, against Vmdb_Get of the same value; goal at
 *     most 1.5x;
 *   - connect, open and power on through the library on the local host,
 *     until the power-on job completes with the channel attached, against
 *     the lower layers doing the same (VMHS_Init, VMHS_ManageVM, the
 *     machine's "powerOn" command, CnxUnix_ConnectVMSocket with
 *     CnxUnix_PassFd to its endpoint); goal at most 1.2x;
 *   - a power-off round trip over the channel (soft, the state kept, so the
 *     machine stays up), against a 51-byte ping-pong on a raw socket pair;
 *     goal at most 2x.
 * The summary after the run prints each median, its ratio and its goal.
 */

#include <benchmark/benchmark.h>
#include <glib.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickCallback.h"
#include "morwick/morwickHandles.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickHandleProperties.h"
#include "morwick/morwickPropertyList.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickVM.h"
#include "vmdb.h"
#include "vmdbPoll.h"
#include "cnx.h"
#include "preference.h"
#include "vmhs.h"
#include "vmhsTestEnv.h"
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

/* Each figure is the median of this many runs. */
const int kRepetitions = 5;

/* A flag that one thread raises and another waits for. */
class Signal {
public:
   void Raise()
   {
      std::lock_guard<std::mutex> lock(mMutex);
      mRaised = true;
      mChanged.notify_one();
   }
   void WaitAndClear()
   {
      std::unique_lock<std::mutex> lock(mMutex);
      mChanged.wait(lock, [this] { return mRaised; });
      mRaised = false;
   }
   bool TakeIfRaised()
   {
      std::lock_guard<std::mutex> lock(mMutex);
      bool was = mRaised;
      mRaised = false;
      return was;
   }

private:
   std::mutex mMutex;
   std::condition_variable mChanged;
   bool mRaised = false;
};

/* The baseline: one byte over a pipe to a thread that answers through a
 * condition variable. */
void
BM_PipeConditionHandoff(benchmark::State &state)
{
   int fds[2];
   if (pipe(fds) != 0) {
      state.SkipWithError("pipe");
      return;
   }
   Signal answered;
   std::thread peer([&] {
      char byte;
      while (read(fds[0], &byte, 1) == 1 && byte == 'x') {
         answered.Raise();
      }
   });
   for (auto _ : state) {
      char byte = 'x';
      if (write(fds[1], &byte, 1) != 1) {
         state.SkipWithError("write");
         break;
      }
      answered.WaitAndClear();
   }
   char stop = 'q';
   (void)!write(fds[1], &stop, 1);
   peer.join();
   close(fds[0]);
   close(fds[1]);
}
BENCHMARK(BM_PipeConditionHandoff)->UseRealTime()->Repetitions(kRepetitions);

enum class Mode { Threaded, GLibLoop };

/* The library's queue in one mode, with the handle table fresh. */
class Library {
public:
   explicit Library(Mode mode) : mMode(mode)
   {
      Morwick_InitHandleTypes();
      uint32_t options = 0;
      if (mode == Mode::Threaded) {
         mPoll = VmdbPollPlain_Alloc();
      } else {
         mPoll = VmdbPoll_AllocOnGtk();
         options = MORWICK_OPTION_NO_WORKERS;
      }
      MorwickAsyncOps_Init(options, 1, mPoll, &mQueue);
      MorwickAsyncOps_SetCurrent(mQueue);
      MorwickHandles_SetCurrentHost(mQueue);
   }
   ~Library()
   {
      MorwickAsyncOps_Exit(mQueue);
      MorwickAsyncOps_SetCurrent(nullptr);
      MorwickHandles_SetCurrentHost(nullptr);
      VmdbPoll_Release(mPoll);
   }
   /* Waits for the signal; in the GLib mode this thread runs the loop. */
   void Wait(Signal &signal)
   {
      if (mMode == Mode::Threaded) {
         signal.WaitAndClear();
         return;
      }
      while (!signal.TakeIfRaised()) {
         g_main_context_iteration(nullptr, TRUE);
      }
   }
   MorwickAsyncOpQueue *Queue() { return mQueue; }

private:
   Mode mMode;
   VmdbPoll *mPoll = nullptr;
   MorwickAsyncOpQueue *mQueue = nullptr;
};

void
RaiseSignal(MorwickHandle, uint32_t, MorwickHandle, void *data)
{
   static_cast<Signal *>(data)->Raise();
}

void
BM_EventLatency(benchmark::State &state)
{
   Library library(Mode::Threaded);
   Signal called;
   MorwickHandle list = MORWICK_INVALID_HANDLE;
   Morwick_CreatePropertyList(&list);
   Morwick_AddEventCallback(list, OMNEL_EVENT_HANDLE_CHANGED, RaiseSignal, &called);
   MorwickHandleState *h = Morwick_GetHandleState(list, MORWICK_FIND_LIVE, nullptr);
   for (auto _ : state) {
      Morwick_FireEvent(h, OMNEL_EVENT_HANDLE_CHANGED, MORWICK_INVALID_HANDLE);
      library.Wait(called);
   }
   MorwickAsyncOps_WaitIdle(library.Queue());
   Omnel_ReleaseHandle(list);
}
BENCHMARK(BM_EventLatency)->UseRealTime()->Repetitions(kRepetitions);

void
FinishAtOnce(MorwickAsyncOp *op)
{
   Morwick_AsyncOpFinish(OMNEL_OK, op);
}

void
NoopJobRoundTrip(benchmark::State &state, Mode mode)
{
   Library library(mode);
   Signal completed;
   for (auto _ : state) {
      MorwickHandle job = Morwick_CreateJobWithCallback(RaiseSignal, &completed);
      MorwickAsyncOp *op = Morwick_AllocAsyncOp(0, FinishAtOnce, MorwickAsyncOp_DefaultDone,
                                                library.Queue(), 0, job);
      Morwick_StartAsyncOp(op);
      library.Wait(completed);
      Omnel_ReleaseHandle(job);
   }
   MorwickAsyncOps_WaitIdle(library.Queue());
}

void
BM_NoopJobThreaded(benchmark::State &state)
{
   NoopJobRoundTrip(state, Mode::Threaded);
}
BENCHMARK(BM_NoopJobThreaded)->UseRealTime()->Repetitions(kRepetitions);

void
BM_NoopJobGLibLoop(benchmark::State &state)
{
   NoopJobRoundTrip(state, Mode::GLibLoop);
}
BENCHMARK(BM_NoopJobGLibLoop)->UseRealTime()->Repetitions(kRepetitions);

void
BM_HandleCycle(benchmark::State &state)
{
   Library library(Mode::Threaded);
   for (auto _ : state) {
      MorwickHandle id = MORWICK_INVALID_HANDLE;
      Morwick_AllocHandle(MORWICK_HANDLE_PROPERTY_LIST, nullptr, nullptr, &id);
      benchmark::DoNotOptimize(Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr));
      Omnel_ReleaseHandle(id);
   }
   state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleCycle)->Repetitions(kRepetitions);

/* ---- Power ---- */

/* Where the stand-in machine process serves its endpoint, set for every
 * power figure: the run directory and the settings that trust it. */
class PowerSetup {
public:
   static PowerSetup &Get()
   {
      static PowerSetup setup;
      return setup;
   }
   std::string Dir() const { return mDir; }
   /* After every connect: the library's settings start afresh. */
   void Trust() const
   {
      Preference_SetString(mRun.c_str(), "authd.runDirectory");
      Preference_SetString((mRun + "/authd_").c_str(), "authd.lockPrefix");
      Preference_SetLong((int32_t)getuid(), "authd.socketOwnerUid");
   }
   std::string Config(const char *name) const
   {
      std::string config = mDir + "/" + name;
      std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                               "displayName = \"bench\"\nmemsize = \"256\"\n";
      return config;
   }

private:
   PowerSetup()
   {
      char dir[] = "/tmp/morwickPowerXXXXXX";
      mDir = mkdtemp(dir) != nullptr ? dir : "/tmp";
      mRun = mDir + "/run";
      mkdir(mRun.c_str(), 0700);
      setenv("HOME", mDir.c_str(), 1);
      setenv("TAMRIC_RUK_FULLPATH", MORWICK_RUK_STANDIN, 1);
      setenv("TAMRIC_RUK_STANDIN_RUNDIR", mRun.c_str(), 1);
   }
   std::string mDir, mRun;
};

MorwickHandle
ConnectLocal()
{
   MorwickHandle host = MORWICK_INVALID_HANDLE;
   MorwickHandle job = Morwick_HostConnect(1, MORWICK_HOST_LOCAL, nullptr, 0, nullptr, nullptr,
                                           0, 0, nullptr, nullptr);
   if (Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &host, 0) != OMNEL_OK) {
      host = MORWICK_INVALID_HANDLE;
   }
   Omnel_ReleaseHandle(job);
   if (host != MORWICK_INVALID_HANDLE) {
      Omnel_ReleaseHandle(host);
      PowerSetup::Get().Trust();
   }
   return host;
}

void
BM_PowerOnLibrary(benchmark::State &state)
{
   PowerSetup &setup = PowerSetup::Get();
   std::string config = setup.Config("lib.ruk");
   for (auto _ : state) {
      MorwickHandle host = ConnectLocal();
      MorwickHandle vm = MORWICK_INVALID_HANDLE;
      MorwickHandle job = Morwick_OpenVM(host, config.c_str(), nullptr, nullptr);
      OmnelError err = Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &vm, 0);
      Omnel_ReleaseHandle(job);
      if (err == OMNEL_OK) {
         job = Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr);
         err = Morwick_JobWait(job, 0);
         Omnel_ReleaseHandle(job);
      }
      state.PauseTiming();
      if (vm != MORWICK_INVALID_HANDLE) {
         Omnel_ReleaseHandle(vm);
      }
      Morwick_HostDisconnect(host);
      state.ResumeTiming();
      if (err != OMNEL_OK) {
         state.SkipWithError("power-on failed");
         break;
      }
   }
}
BENCHMARK(BM_PowerOnLibrary)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

void
BM_PowerOnDirect(benchmark::State &state)
{
   PowerSetup &setup = PowerSetup::Get();
   std::string config = setup.Config("direct.ruk");
   /* The library only keeps the settings alive here. */
   MorwickHandle keeper = ConnectLocal();
   for (auto _ : state) {
      vmhstest::Host host;
      char root[VMDB_PATH_SIZE] = "";
      bool ok = host.Start(VMHS_SINGLE_USER) >= 0 && VMHS_ManageVM(host.hs, config.c_str(), 0, 0, root) >= 0;
      std::string status = ok ? host.Run(root, "powerOn", {}) : "";
      ok = status == "done";
      int channel = -1;
      if (ok) {
         int sock = CnxUnix_ConnectVMSocket(config.c_str(), "testAutomation-fd", 10);
         int mine = -1, theirs = -1;
         if (sock >= 0 && CnxUnix_SocketPair(&mine, &theirs) &&
             CnxUnix_PassFd(sock, theirs, nullptr, false, false, nullptr) == 0) {
            channel = mine;
            mine = -1;
         }
         for (int fd : {sock, mine, theirs}) {
            if (fd >= 0) {
               close(fd);
            }
         }
      }
      state.PauseTiming();
      if (channel >= 0) {
         close(channel);
      }
      if (root[0] != '\0') {
         VMHS_UnmanageVM(host.hs, root, true);
         vmhstest::RunUntil(host.poll, [&] {
            return vmhstest::Get(host.ctx, std::string(root) + "ruk/cfgVersion") != "8";
         });
      }
      host.Stop();
      state.ResumeTiming();
      if (channel < 0) {
         fprintf(stderr, "direct power-on: %s, root %s\n", status.c_str(), root);
         state.SkipWithError("direct power-on failed");
         break;
      }
   }
   Morwick_HostDisconnect(keeper);
}
BENCHMARK(BM_PowerOnDirect)->UseRealTime()->Iterations(1)->Repetitions(kRepetitions);

/* A 51-byte message to a thread that answers with one of the same size. */
void
BM_RawPingPong(benchmark::State &state)
{
   int pair[2];
   if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
      state.SkipWithError("no socket pair");
      return;
   }
   std::thread peer([fd = pair[1]] {
      uint8_t msg[MORWICK_MSG_HEADER_SIZE];
      for (;;) {
         size_t have = 0;
         while (have < sizeof msg) {
            ssize_t n = read(fd, msg + have, sizeof msg - have);
            if (n <= 0) {
               return;
            }
            have += (size_t)n;
         }
         if (write(fd, msg, sizeof msg) != (ssize_t)sizeof msg) {
            return;
         }
      }
   });
   uint8_t msg[MORWICK_MSG_HEADER_SIZE] = {};
   for (auto _ : state) {
      if (write(pair[0], msg, sizeof msg) != (ssize_t)sizeof msg) {
         break;
      }
      size_t have = 0;
      while (have < sizeof msg) {
         ssize_t n = read(pair[0], msg + have, sizeof msg - have);
         if (n <= 0) {
            break;
         }
         have += (size_t)n;
      }
   }
   close(pair[0]);
   peer.join();
   close(pair[1]);
}
BENCHMARK(BM_RawPingPong)->UseRealTime()->Repetitions(kRepetitions);

void
BM_PowerOffRoundTrip(benchmark::State &state)
{
   PowerSetup &setup = PowerSetup::Get();
   std::string config = setup.Config("roundtrip.ruk");
   /* The stand-in answers a power-off and stays up. */
   setenv("TAMRIC_RUK_STANDIN_SCRIPT", "1=body:", 1);
   MorwickHandle host = ConnectLocal();
   MorwickHandle vm = MORWICK_INVALID_HANDLE;
   MorwickHandle job = Morwick_OpenVM(host, config.c_str(), nullptr, nullptr);
   OmnelError err = Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &vm, 0);
   Omnel_ReleaseHandle(job);
   if (err == OMNEL_OK) {
      job = Morwick_PowerOnVM(vm, 0, 0, nullptr, nullptr);
      err = Morwick_JobWait(job, 0);
      Omnel_ReleaseHandle(job);
   }
   if (err != OMNEL_OK) {
      state.SkipWithError("power-on failed");
   } else {
      for (auto _ : state) {
         /* Soft, and the state left to the machine: the channel stays. */
         job = Morwick_PowerOffVM(vm, 0x1 | 0x8, nullptr, nullptr);
         if (Morwick_JobWait(job, 0) != OMNEL_OK) {
            state.SkipWithError("power-off failed");
            Omnel_ReleaseHandle(job);
            break;
         }
         Omnel_ReleaseHandle(job);
      }
   }
   unsetenv("TAMRIC_RUK_STANDIN_SCRIPT");
   if (vm != MORWICK_INVALID_HANDLE) {
      Omnel_ReleaseHandle(vm);
   }
   Morwick_HostDisconnect(host);
}
BENCHMARK(BM_PowerOffRoundTrip)->UseRealTime()->Repetitions(kRepetitions);

/*
 * A VM opened on the local host (the host services in this process, $HOME
 * a scratch folder), kept for the property figures; none when the open
 * fails, and those figures are then skipped.
 */
class OpenVM {
public:
   static OpenVM &Get()
   {
      static OpenVM vm;
      return vm;
   }
   bool Ready() const { return mVM != MORWICK_INVALID_HANDLE; }
   MorwickHandle Handle() const { return mVM; }
   VmdbCtx *Ctx() const { return mCtx; }
   /* Closes what a run opened (the host services unload the machine). */
   static void Close()
   {
      OpenVM &vm = Get();
      if (vm.mCtx != nullptr) {
         Vmdb_FreeCtx(vm.mCtx);
         vm.mCtx = nullptr;
      }
      if (vm.mVM != MORWICK_INVALID_HANDLE) {
         Omnel_ReleaseHandle(vm.mVM);
         vm.mVM = MORWICK_INVALID_HANDLE;
      }
      if (vm.mHost != MORWICK_INVALID_HANDLE) {
         Omnel_ReleaseHandle(vm.mHost);
         Morwick_HostDisconnect(vm.mHost);
         vm.mHost = MORWICK_INVALID_HANDLE;
      }
   }
   std::string Entry() const
   {
      MorwickHandleState *h = Morwick_GetHandleState(mVM, MORWICK_HANDLE_VM, nullptr);
      return h != nullptr && h->valuePath != nullptr ? h->valuePath : "";
   }

private:
   OpenVM()
   {
      char dir[] = "/tmp/morwickBenchXXXXXX";
      if (mkdtemp(dir) == nullptr) {
         return;
      }
      setenv("HOME", dir, 1);
      std::string config = std::string(dir) + "/bench.ruk";
      std::ofstream(config) << "config.version = \"8\"\nvirtualHW.version = \"4\"\n"
                               "displayName = \"bench\"\nmemsize = \"256\"\n";
      MorwickHandle job = Morwick_HostConnect(1, MORWICK_HOST_LOCAL, nullptr, 0, nullptr,
                                              nullptr, 0, 0, nullptr, nullptr);
      if (Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &mHost, 0) != OMNEL_OK) {
         return;
      }
      Omnel_ReleaseHandle(job);
      job = Morwick_OpenVM(mHost, config.c_str(), nullptr, nullptr);
      if (Morwick_JobWait(job, MORWICK_JOB_RESULT_HANDLE, &mVM, 0) != OMNEL_OK) {
         mVM = MORWICK_INVALID_HANDLE;
      }
      Omnel_ReleaseHandle(job);
      Vmdb_AllocCtx(Morwick_GetGlobalState()->db, &mCtx);
   }
   MorwickHandle mHost = MORWICK_INVALID_HANDLE;
   MorwickHandle mVM = MORWICK_INVALID_HANDLE;
   VmdbCtx *mCtx = nullptr;
};

void
BM_VmdbGetName(benchmark::State &state)
{
   OpenVM &vm = OpenVM::Get();
   if (!vm.Ready()) {
      state.SkipWithError("no VM");
      return;
   }
   std::string path = vm.Entry() + "ruk/cfgState/val/name";
   for (auto _ : state) {
      char value[256];
      benchmark::DoNotOptimize(Vmdb_Get(vm.Ctx(), path.c_str(), value, sizeof value));
   }
}
BENCHMARK(BM_VmdbGetName)->Repetitions(kRepetitions);

void
BM_VMPropertyRead(benchmark::State &state)
{
   OpenVM &vm = OpenVM::Get();
   if (!vm.Ready()) {
      state.SkipWithError("no VM");
      return;
   }
   for (auto _ : state) {
      char *name = nullptr;
      benchmark::DoNotOptimize(Morwick_GetProperties(vm.Handle(), 108, &name, 0));
      free(name);
   }
}
BENCHMARK(BM_VMPropertyRead)->Repetitions(kRepetitions);

/* Keeps the median time per iteration of each benchmark's repetitions for
 * the summary: the machine may be shared, and one slow repetition of the
 * baseline or of a subject would swing a ratio. */
class SummaryReporter : public benchmark::ConsoleReporter {
public:
   void ReportRuns(const std::vector<Run> &runs) override
   {
      ConsoleReporter::ReportRuns(runs);
      for (const Run &run : runs) {
         if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
            mSamples[run.run_name.function_name].push_back(
               run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9);
         }
      }
   }
   /* The median nanoseconds of a benchmark, or 0 when it did not run. */
   double Nanoseconds(const std::string &name) const
   {
      auto found = mSamples.find(name);
      if (found == mSamples.end()) {
         return 0;
      }
      std::vector<double> sorted = found->second;
      std::sort(sorted.begin(), sorted.end());
      return sorted[sorted.size() / 2];
   }

private:
   std::map<std::string, std::vector<double>> mSamples;
};

void
PrintRatio(const SummaryReporter &r, const char *what, const char *name, double goal)
{
   double subject = r.Nanoseconds(name);
   double base = r.Nanoseconds("BM_PipeConditionHandoff");
   if (subject <= 0 || base <= 0) {
      return;
   }
   double ratio = subject / base;
   printf("%-34s %10.0f ns   handoff %8.0f ns   %5.2fx (goal <= %.1fx) %s\n", what, subject,
          base, ratio, goal, ratio <= goal ? "met" : "NOT MET");
}

} // namespace

int
main(int argc, char **argv)
{
   benchmark::Initialize(&argc, argv);
   SummaryReporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   OpenVM::Close();
   printf("\n");
   PrintRatio(reporter, "event latency (threaded)", "BM_EventLatency", 1.5);
   PrintRatio(reporter, "no-op job (threaded)", "BM_NoopJobThreaded", 2.0);
   PrintRatio(reporter, "no-op job (option 8, GLib loop)", "BM_NoopJobGLibLoop", 2.0);
   double read = reporter.Nanoseconds("BM_VMPropertyRead");
   double get = reporter.Nanoseconds("BM_VmdbGetName");
   if (read > 0 && get > 0) {
      printf("%-34s %10.0f ns   Vmdb_Get %7.0f ns   %5.2fx (goal <= 1.5x) %s\n",
             "VM property read", read, get, read / get, read / get <= 1.5 ? "met" : "NOT MET");
   }
   double lib = reporter.Nanoseconds("BM_PowerOnLibrary");
   double direct = reporter.Nanoseconds("BM_PowerOnDirect");
   if (lib > 0 && direct > 0) {
      printf("%-34s %10.0f ns   direct %9.0f ns   %5.2fx (goal <= 1.2x) %s\n",
             "connect + open + power on", lib, direct, lib / direct,
             lib / direct <= 1.2 ? "met" : "NOT MET");
   }
   double off = reporter.Nanoseconds("BM_PowerOffRoundTrip");
   double ping = reporter.Nanoseconds("BM_RawPingPong");
   if (off > 0 && ping > 0) {
      printf("%-34s %10.0f ns   ping-pong %6.0f ns   %5.2fx (goal <= 2x) %s\n",
             "power-off round trip", off, ping, off / ping, off / ping <= 2.0 ? "met" : "NOT MET");
   }
   double cycle = reporter.Nanoseconds("BM_HandleCycle");
   if (cycle > 0) {
      double perSecond = 1e9 / cycle;
      printf("%-34s %10.0f a second (goal >= 1000000) %s\n", "handle cycles", perSecond,
             perSecond >= 1e6 ? "met" : "NOT MET");
   }
   benchmark::Shutdown();
   return 0;
}
