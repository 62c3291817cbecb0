/*
 * pollWin32Bench.cpp --
 *
 *    The Windows poll loop: from a signalled event to its callback, and one
 *    pass over a full class of 63 handles (the last one signalled, so each
 *    pass fires the slot the wait reports last), each beside its baseline:
 *    the system calls of a pass without the loop's bookkeeping (the
 *    message queue peeked, one wait over the same handles, and for the
 *    event its set and reset).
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

/* The system calls of one pass of the loop over `handles`: what it reports. */
DWORD
BarePass(const std::vector<HANDLE> &handles)
{
   MSG msg;
   PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
   return MsgWaitForMultipleObjectsEx((DWORD)handles.size(), handles.data(), 0, QS_ALLINPUT,
                                      MWMO_ALERTABLE);
}

void
BM_Baseline_SignalledEventWaitReset(benchmark::State &state)
{
   std::vector<HANDLE> event = {CreateEventA(NULL, TRUE, FALSE, NULL)};
   for (auto _ : state) {
      SetEvent(event[0]);
      if (BarePass(event) != WAIT_OBJECT_0) {
         state.SkipWithError("the event was not signalled");
         break;
      }
      ResetEvent(event[0]);
   }
   CloseHandle(event[0]);
}
BENCHMARK(BM_Baseline_SignalledEventWaitReset);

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

void
BM_Baseline_WaitOverAFullClass(benchmark::State &state)
{
   std::vector<HANDLE> events;
   for (int i = 0; i < POLL_MAX_HANDLES; i++) {
      events.push_back(CreateEventA(NULL, TRUE, i == POLL_MAX_HANDLES - 1, NULL));
   }
   for (auto _ : state) {
      if (BarePass(events) != WAIT_OBJECT_0 + POLL_MAX_HANDLES - 1) {
         state.SkipWithError("the last handle was not the one reported");
         break;
      }
   }
   for (HANDLE h : events) {
      CloseHandle(h);
   }
}
BENCHMARK(BM_Baseline_WaitOverAFullClass);

} // namespace

BENCHMARK_MAIN();
