/*
 * pollWin32Bench.cpp --
 *
 *    The Windows poll loop: from a signalled event to its callback, and one
 *    pass over a full class of 63 handles (the last one signalled, so each
 *    pass fires the slot the wait reports last).
 */

#include <windows.h>

#include <benchmark/benchmark.h>
#include <vector>

#include "panic.h"
#include "poll.h"

namespace {

void
SetUpPoll(void)
{
   static bool ready = false;
   if (!ready) {
      CommonState_Init();
      Poll_Init(false);
      ready = true;
   }
   Poll_Reset();
}

struct Fired {
   HANDLE event;
   int64_t calls = 0;
   static void Callback(void *data)
   {
      Fired *f = (Fired *)data;
      f->calls++;
      ResetEvent(f->event);
   }
};

void
BM_SignalledEventToCallback(benchmark::State &state)
{
   SetUpPoll();
   Fired fired;
   fired.event = CreateEventA(NULL, TRUE, FALSE, NULL);
   Poll_CB_Device(Fired::Callback, &fired, fired.event, true);
   for (auto _ : state) {
      SetEvent(fired.event);
      Poll_LoopTimeout(false, NULL, 0, 0);
   }
   if (fired.calls != state.iterations()) {
      state.SkipWithError("a signal was not dispatched");
   }
   Poll_CB_DeviceRemove(Fired::Callback, &fired, true);
   CloseHandle(fired.event);
}
BENCHMARK(BM_SignalledEventToCallback);

void
BM_PassOverAFullClass(benchmark::State &state)
{
   SetUpPoll();
   std::vector<HANDLE> events;
   int64_t calls = 0;
   for (int i = 0; i < POLL_MAX_HANDLES; i++) {
      bool last = i == POLL_MAX_HANDLES - 1;
      events.push_back(CreateEventA(NULL, TRUE, last, NULL));
      Poll_CB_Device([](void *data) { (*(int64_t *)data)++; }, &calls, events.back(), true);
   }
   for (auto _ : state) {
      Poll_LoopTimeout(false, NULL, 0, 0);
   }
   if (calls != state.iterations()) {
      state.SkipWithError("the signalled handle was not dispatched every pass");
   }
   Poll_Reset();
   for (HANDLE h : events) {
      CloseHandle(h);
   }
}
BENCHMARK(BM_PassOverAFullClass);

} // namespace

BENCHMARK_MAIN();
