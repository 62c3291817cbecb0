/*
 * The class library's string map against std::unordered_map (put and get
 * of 100k keys), and the thread pool's latency from Schedule to the call
 * running against a plain mutex-and-condition queue with one worker.
 * Each figure is printed beside its baseline.
 */

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "classlib/StringLib/stringMap.h"
#include "classlib/ThreadLib/threadPool.h"
#include "classlib/TimeLib/timerService.h"

namespace {

// Both map benchmarks walk the same prebuilt vector of keys, and each iteration builds a map from
// nothing, fills it, reads every key back and tears it down. Both hand-over benchmarks schedule
// the same small call, which posts a semaphore that the timing thread waits on. One call is
// therefore outstanding at a time, and an iteration covers the trip to the worker and the wake-up
// back.
const int kKeys = 100000;

const std::vector<std::string> &
Keys()
{
   // Built once, on the first call. Both benchmarks call Keys before their timed loop, so making
   // the strings is never counted.
   static std::vector<std::string> keys = [] {
      std::vector<std::string> k;
      k.reserve(kKeys);
      for (int i = 0; i < kKeys; i++) {
         k.push_back("vm/" + std::to_string(i) + "/cfgState/val");
      }
      return k;
   }();
   return keys;
}

void
BM_StringMapPutGet(benchmark::State &state)
{
   const auto &keys = Keys();
   for (auto _ : state) {
      zel::StringLib::_StringMap *map = zel::StringLib::CreateStringMap(sizeof(int), 16, 0.75f);
      for (int i = 0; i < kKeys; i++) {
         // The pointer and length refer to the static vector's own string, which outlives the map.
         zel::String key(zel::String::Borrowed, keys[i].data(), (int32_t)keys[i].size());
         map->Put(key, &i, nullptr);
      }
      int sum = 0;
      for (int i = 0; i < kKeys; i++) {
         zel::String key(zel::String::Borrowed, keys[i].data(), (int32_t)keys[i].size());
         int value;
         map->Get(key, &value);
         sum += value;
      }
      benchmark::DoNotOptimize(sum);
      // Released inside the loop, so teardown is timed here just as the std::unordered_map's
      // destructor is in the baseline.
      zel::Release(map);
   }
   // One put and one get per key, so 200000 items per iteration.
   state.SetItemsProcessed(state.iterations() * kKeys * 2);
}
BENCHMARK(BM_StringMapPutGet)->Unit(benchmark::kMillisecond);

void
BM_UnorderedMapPutGet(benchmark::State &state)
{
   const auto &keys = Keys();
   for (auto _ : state) {
      std::unordered_map<std::string, int> map;
      for (int i = 0; i < kKeys; i++) {
         map[keys[i]] = i;
      }
      int sum = 0;
      for (int i = 0; i < kKeys; i++) {
         sum += map.find(keys[i])->second;
      }
      benchmark::DoNotOptimize(sum);
   }
   state.SetItemsProcessed(state.iterations() * kKeys * 2);
}
BENCHMARK(BM_UnorderedMapPutGet)->Unit(benchmark::kMillisecond);

void
Wake(void *arg)
{
   sem_post(static_cast<sem_t *>(arg));
}

void
BM_PoolScheduleToRun(benchmark::State &state)
{
   zel::TimeLib::StartTimerService(nullptr);
   zel::ThreadLib::ThreadPool *pool = zel::ThreadLib::CreateThreadPool();
   pool->Init(1, 1, 30);
   sem_t done;
   sem_init(&done, 0, 0);
   for (auto _ : state) {
      pool->Schedule(Wake, &done);
      sem_wait(&done);
   }
   // The pool goes before the semaphore, because its worker posts through a pointer to this local.
   pool->Shutdown();
   delete pool;
   sem_destroy(&done);
}
// Real time, because the timing thread sleeps in sem_wait and its own CPU time would leave out the
// worker's share.
BENCHMARK(BM_PoolScheduleToRun)->UseRealTime();

/* The baseline: one worker taking calls from a locked queue. */
class PlainQueue
{
public:
   PlainQueue() : mWorker([this] { Loop(); }) {}
   ~PlainQueue()
   {
      {
         std::lock_guard<std::mutex> hold(mLock);
         mStop = true;
      }
      mReady.notify_one();
      mWorker.join();
   }
   void Schedule(void (*function)(void *), void *argument)
   {
      {
         std::lock_guard<std::mutex> hold(mLock);
         mQueue.emplace_back(function, argument);
      }
      mReady.notify_one();
   }

private:
   void Loop()
   {
      std::unique_lock<std::mutex> hold(mLock);
      for (;;) {
         mReady.wait(hold, [this] { return mStop || !mQueue.empty(); });
         // Woken with nothing queued means mStop is set. Calls still queued at that point are run
         // first, one per pass.
         if (mQueue.empty()) {
            return;
         }
         auto item = mQueue.front();
         mQueue.pop_front();
         // Unlocked while the call runs, so Schedule is not held up by it.
         hold.unlock();
         item.first(item.second);
         hold.lock();
      }
   }

   std::mutex mLock;
   std::condition_variable mReady;
   std::deque<std::pair<void (*)(void *), void *>> mQueue;
   bool mStop = false;
   // Declared last so that the lock, condition, queue and flag exist before the thread starts
   // using them.
   std::thread mWorker;
};

void
BM_PlainQueueScheduleToRun(benchmark::State &state)
{
   PlainQueue queue;
   sem_t done;
   sem_init(&done, 0, 0);
   for (auto _ : state) {
      queue.Schedule(Wake, &done);
      sem_wait(&done);
   }
   sem_destroy(&done);
}
BENCHMARK(BM_PlainQueueScheduleToRun)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
