/*
 * quillanWin32Bench.cpp --
 *
 *    The VM control library against the Linux stand-in host, each figure
 *    beside its baseline over the same loopback TCP from Wine:
 *      - a server connect (login over TLS, the daemon's IPC thread with its
 *        negotiation) and disconnect, beside a plain Winsock connect to the
 *        same service, its banner read and a close;
 *      - an enumerate round trip on a connected server, beside one byte
 *        echoed on an open Winsock connection (to the launcher's listener,
 *        which serves 64 connections in all);
 *      - a VM connect (login, "control", set-up questions) and disconnect,
 *        beside the server connect;
 *      - a hard power-on round trip (the request and the wait until the VM
 *        process reports "on"), beside one variable read on the same
 *        connection;
 *      - one database-backed snapshot take (connect to the daemon's tree
 *        over TLS, the two mounts, the command and its wait, the close),
 *        beside a has-snapshot call (the same connect, mounts and close
 *        around one read).
 *    Run it through the launcher, which starts the stand-ins:
 *      tests/support/winTestLauncher --listener --authd-ipc V11 11.4 \
 *         build/peers/tests/peers/authd/tamric-authd-standin \
 *         build/peers/tests/peers/hostd/tamric-hostd-standin \
 *         --hostd-vmdb build/peers/tests/peers/authd/tamric-authd-standin \
 *         build/peers/tests/peers/hostd/tamric-hostd-standin \
 *         build/peers/tests/peers/demo/tamric-demo-setup \
 *         build/peers/tests/peers/disktool/tamric-disktool \
 *         wine build/win/bench/win/quillanWin32Bench.exe
 */

#include <winsock2.h>
#include <ws2tcpip.h>

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string>

#include "quillanInt.h"
#include "quillanStandinTarget.h"
#include "runtimeHooks.h"
#include "ssl.h"

namespace {

using quillantest::ReadTarget;
using quillantest::Target;

void
Quiet(const char *fmt, va_list args)
{
}

int
NeverAccept(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   return 1;
}

/* The library once per process, and the stand-ins' addresses. */
bool
SetUp(Target *authd, Target *listener)
{
   static bool ready = false;
   static bool ok = false;
   if (!ready) {
      ready = true;
      RuntimeHooks hooks = {};
      hooks.msgQuestionV = NeverAccept;
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      hooks.msgAppendV = Quiet;
      RuntimeHooks_Install(&hooks);
      const char *ca = getenv("TAMRIC_TEST_AUTHD_CA");
      const char *hostCa = getenv("TAMRIC_TEST_HOSTD_CA");
      ok = Quillan_Init() && Quillan_VMInit() && ca != NULL && SSL_AddTrustedCAFile(ca) &&
           (hostCa == NULL || SSL_AddTrustedCAFile(hostCa));
   }
   return ok && ReadTarget("TAMRIC_TEST_AUTHD_V11", authd) &&
          ReadTarget("TAMRIC_TEST_LISTENER", listener);
}

QuillanServer *
NewServer(const Target &t)
{
   return Quillan_ServerNew(t.host.c_str(), t.port, getenv("TAMRIC_TEST_AUTHD_USER"),
                            getenv("TAMRIC_TEST_AUTHD_PASSWORD"));
}

SOCKET
PlainConnect(const Target &t)
{
   SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
   sockaddr_in addr = {};
   addr.sin_family = AF_INET;
   addr.sin_port = htons((u_short)t.port);
   inet_pton(AF_INET, t.host.c_str(), &addr.sin_addr);
   if (connect(s, (sockaddr *)&addr, sizeof addr) != 0) {
      closesocket(s);
      return INVALID_SOCKET;
   }
   BOOL on = TRUE;
   setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof on);
   return s;
}

bool
Echo(SOCKET s)
{
   char c = 'x';
   return send(s, &c, 1, 0) == 1 && recv(s, &c, 1, 0) == 1;
}

/* The service's first line, read up to its end; false when it does not come. */
bool
ReadBanner(SOCKET s)
{
   char c = 0;
   int n = 0;
   while (c != '\n' && n < 1024) {
      if (recv(s, &c, 1, 0) != 1) {
         return false;
      }
      n++;
   }
   return true;
}

void
BM_Baseline_PlainConnectBannerClose(benchmark::State &state)
{
   Target authd, listener;
   if (!SetUp(&authd, &listener)) {
      state.SkipWithError("run under the launcher with --listener and --authd-ipc");
      return;
   }
   for (auto _ : state) {
      SOCKET s = PlainConnect(authd);
      bool ok = s != INVALID_SOCKET && ReadBanner(s);
      closesocket(s);
      if (!ok) {
         state.SkipWithError("no banner");
         return;
      }
   }
}
BENCHMARK(BM_Baseline_PlainConnectBannerClose)->Unit(benchmark::kMillisecond);

void
BM_ServerConnectDisconnect(benchmark::State &state)
{
   Target authd, listener;
   if (!SetUp(&authd, &listener)) {
      state.SkipWithError("run under the launcher with --listener and --authd-ipc");
      return;
   }
   QuillanServer *server = NewServer(authd);
   for (auto _ : state) {
      if (!Quillan_ServerConnect(server)) {
         state.SkipWithError("the server connect failed");
         break;
      }
      Quillan_ServerDisconnect(server);
   }
   Quillan_ServerDestroy(server);
}
BENCHMARK(BM_ServerConnectDisconnect)->Unit(benchmark::kMillisecond);

void
BM_Baseline_PlainEchoRoundTrip(benchmark::State &state)
{
   Target authd, listener;
   if (!SetUp(&authd, &listener)) {
      state.SkipWithError("run under the launcher with --listener and --authd-ipc");
      return;
   }
   SOCKET s = PlainConnect(listener);
   for (auto _ : state) {
      if (!Echo(s)) {
         state.SkipWithError("the echo failed");
         break;
      }
   }
   closesocket(s);
}
BENCHMARK(BM_Baseline_PlainEchoRoundTrip)->Unit(benchmark::kMicrosecond);

void
BM_ServerEnumerateRoundTrip(benchmark::State &state)
{
   Target authd, listener;
   if (!SetUp(&authd, &listener)) {
      state.SkipWithError("run under the launcher with --listener and --authd-ipc");
      return;
   }
   QuillanServer *server = NewServer(authd);
   if (!Quillan_ServerConnect(server)) {
      state.SkipWithError("the server connect failed");
   } else {
      for (auto _ : state) {
         char **paths = Quillan_ServerEnumerate(server);
         if (paths == NULL) {
            state.SkipWithError("the enumerate failed");
            break;
         }
         Quillan_Free(paths);
      }
   }
   Quillan_ServerDestroy(server);
}
BENCHMARK(BM_ServerEnumerateRoundTrip)->Unit(benchmark::kMicrosecond);

void
BM_VMConnectDisconnect(benchmark::State &state)
{
   Target authd, listener;
   if (!SetUp(&authd, &listener)) {
      state.SkipWithError("run under the launcher with --listener and --authd-ipc");
      return;
   }
   QuillanServer *server = NewServer(authd);
   QuillanVM *vm = Quillan_VMNew(server, "/vms/Alpha/Alpha.ruk");
   for (auto _ : state) {
      if (!Quillan_VMConnect(vm, false)) {
         state.SkipWithError("the VM connect failed");
         break;
      }
      Quillan_VMDisconnect(vm);
   }
   Quillan_VMDestroy(vm);
   Quillan_ServerDestroy(server);
}
BENCHMARK(BM_VMConnectDisconnect)->Unit(benchmark::kMillisecond);

/* A VM object connected to its VM process, or NULL with the reason skipped. */
QuillanVM *
ConnectedVM(benchmark::State &state, QuillanServer *server, const std::string &path)
{
   QuillanVM *vm = Quillan_VMNew(server, path.c_str());
   if (!Quillan_VMConnect(vm, false)) {
      state.SkipWithError("the VM connect failed");
      Quillan_VMDestroy(vm);
      return NULL;
   }
   return vm;
}

/* The power machine of the stand-in host in *vm, connected (NULL with the
 * reason skipped); false, with nothing made, when the launcher gave no
 * stand-ins. */
bool
PowerVM(benchmark::State &state, QuillanServer **server, QuillanVM **vm)
{
   Target authd, listener;
   if (!SetUp(&authd, &listener)) {
      state.SkipWithError("run under the launcher with --listener and --authd-ipc");
      return false;
   }
   *server = NewServer(authd);
   *vm = ConnectedVM(state, *server, "/vms/Power/Power.ruk");
   return true;
}

void
BM_Baseline_VMVariableRead(benchmark::State &state)
{
   QuillanServer *server = NULL;
   QuillanVM *vm = NULL;
   if (!PowerVM(state, &server, &vm)) {
      return;
   }
   for (auto _ : state) {
      if (vm == NULL) {
         break;
      }
      char *power = Quillan_VMGetAsString(vm, "Status.power");
      if (power == NULL) {
         state.SkipWithError("the read failed");
         break;
      }
      Quillan_Free(power);
   }
   Quillan_VMDestroy(vm);
   Quillan_ServerDestroy(server);
}
BENCHMARK(BM_Baseline_VMVariableRead)->Unit(benchmark::kMicrosecond);

/* The power-on alone is timed; the power-off that makes the next one
 * possible is not. */
void
BM_HardPowerOnRoundTrip(benchmark::State &state)
{
   QuillanServer *server = NULL;
   QuillanVM *vm = NULL;
   if (!PowerVM(state, &server, &vm)) {
      return;
   }
   for (auto _ : state) {
      if (vm == NULL) {
         break;
      }
      if (!Quillan_VMStart(vm, vmPowerOpMode_Hard)) {
         state.SkipWithError("the power-on failed");
         break;
      }
      state.PauseTiming();
      bool off = Quillan_VMStop(vm, true);
      state.ResumeTiming();
      if (!off) {
         state.SkipWithError("the power-off failed");
         break;
      }
   }
   Quillan_VMDestroy(vm);
   Quillan_ServerDestroy(server);
}
BENCHMARK(BM_HardPowerOnRoundTrip)->Unit(benchmark::kMillisecond);

/* The version-6 machine of the database-serving stand-in host, with its
 * run-as user set; NULL with the reason skipped. */
QuillanVM *
DatabaseHostVM(benchmark::State &state, QuillanServer **server)
{
   Target authd, listener, host;
   const char *data = getenv("TAMRIC_TEST_HOSTD_DATA");
   if (!SetUp(&authd, &listener) || !ReadTarget("TAMRIC_TEST_HOSTD", &host) || data == NULL) {
      state.SkipWithError("run under the launcher with --hostd-vmdb too");
      return NULL;
   }
   const char *password = getenv("TAMRIC_TEST_HOSTD_PASSWORD");
   *server = Quillan_ServerNew(host.host.c_str(), host.port, getenv("TAMRIC_TEST_HOSTD_USER"),
                               password);
   QuillanVM *vm =
      ConnectedVM(state, *server, std::string(data) + "/vms/legacy/legacy.ruk");
   if (vm != NULL &&
       !Quillan_VMSetRunAsUser(vm, getenv("TAMRIC_TEST_HOSTD_USER"), password, true)) {
      state.SkipWithError("the run-as user was refused");
      Quillan_VMDestroy(vm);
      vm = NULL;
   }
   return vm;
}

void
BM_Baseline_DatabaseHasSnapshot(benchmark::State &state)
{
   QuillanServer *server = NULL;
   QuillanVM *vm = DatabaseHostVM(state, &server);
   for (auto _ : state) {
      uint8_t has = 0;
      if (vm == NULL || !Quillan_VMHasSnapshot(vm, &has)) {
         state.SkipWithError("has-snapshot failed");
         break;
      }
   }
   Quillan_VMDestroy(vm);
   if (server != NULL) {
      Quillan_ServerDestroy(server);
   }
}
BENCHMARK(BM_Baseline_DatabaseHasSnapshot)->Unit(benchmark::kMillisecond);

/* The take alone is timed; the removal that makes the next one possible is
 * not. */
void
BM_DatabaseSnapshotTake(benchmark::State &state)
{
   QuillanServer *server = NULL;
   QuillanVM *vm = DatabaseHostVM(state, &server);
   for (auto _ : state) {
      if (vm == NULL || !Quillan_VMCreateSnapshot(vm)) {
         state.SkipWithError("the take failed");
         break;
      }
      state.PauseTiming();
      bool removed = Quillan_VMDeleteSnapshot(vm);
      state.ResumeTiming();
      if (!removed) {
         state.SkipWithError("the removal failed");
         break;
      }
   }
   Quillan_VMDestroy(vm);
   if (server != NULL) {
      Quillan_ServerDestroy(server);
   }
}
BENCHMARK(BM_DatabaseSnapshotTake)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
