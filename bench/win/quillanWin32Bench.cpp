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
 *        beside the server connect.
 *    Run it through the launcher, which starts the stand-ins:
 *      tests/support/winTestLauncher --listener --authd-ipc V11 11.4 \
 *         build/peers/tests/peers/authd/tamric-authd-standin \
 *         build/peers/tests/peers/hostd/tamric-hostd-standin \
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
      ok = Quillan_Init() && ca != NULL && SSL_AddTrustedCAFile(ca);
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

} // namespace

BENCHMARK_MAIN();
