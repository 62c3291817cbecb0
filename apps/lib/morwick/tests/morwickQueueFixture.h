/*
 * morwickQueueFixture.h --
 *
 *    A started operation queue in one of the library's three modes, with
 *    the handle table fresh, and a bounded way to let it run until a
 *    condition holds: workers are waited for through a condition variable
 *    that the tests' callbacks notify, the GLib mode runs the default main
 *    context, and the caller-driven mode has already run everything.
 */
#pragma once

#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "morwick/morwickAsyncOps.h"
#include "morwick/morwickHandles.h"
#include "vmdbPoll.h"

namespace morwicktest {

enum class Mode { Threaded, GLibLoop, CallerDriven };

inline const char *
ModeName(const ::testing::TestParamInfo<Mode> &info)
{
   switch (info.param) {
   case Mode::Threaded:
      return "Threaded";
   case Mode::GLibLoop:
      return "GLibLoop";
   default:
      return "CallerDriven";
   }
}

/* Far beyond anything the queue needs, so that only a fault reaches it. */
constexpr int kBoundSeconds = 60;

class QueueTest : public ::testing::TestWithParam<Mode> {
public:
   void SetUp() override
   {
      ASSERT_EQ(Morwick_InitHandleTypes(), OMNEL_OK);
      uint32_t options = 0;
      switch (GetParam()) {
      case Mode::Threaded:
         poll = VmdbPollPlain_Alloc();
         break;
      case Mode::GLibLoop:
         poll = VmdbPoll_AllocOnGtk();
         options = MORWICK_OPTION_NO_WORKERS;
         break;
      case Mode::CallerDriven:
         poll = VmdbPollPlain_Alloc();
         options = MORWICK_OPTION_CALLER_DRIVEN;
         break;
      }
      ASSERT_NE(poll, nullptr);
      ASSERT_EQ(MorwickAsyncOps_Init(options, 1, poll, &queue), OMNEL_OK);
      MorwickAsyncOps_SetCurrent(queue);
      MorwickHandles_SetCurrentHost(queue);
   }

   void TearDown() override
   {
      StopQueue();
      std::vector<MorwickHandle> live;
      MorwickHandleTable_ForEach(
         [](MorwickHandleState *h, void *data) {
            if (h->type != 0) {
               static_cast<std::vector<MorwickHandle> *>(data)->push_back(h->id);
            }
         },
         &live);
      for (MorwickHandle id : live) {
         while (Morwick_GetHandleRefCount(id) > 0) {
            Omnel_ReleaseHandle(id);
         }
      }
      MorwickHandles_SetCurrentHost(nullptr);
      VmdbPoll_Release(poll);
   }

protected:
   void StopQueue()
   {
      if (queue != nullptr) {
         MorwickAsyncOps_Exit(queue);
         queue = nullptr;
      }
   }

public:
   /* Whatever the tests run on the queue changes the tests' state through
    * this, so that RunUntil's conditions read it safely. */
   static void Record(const std::function<void()> &change)
   {
      std::lock_guard<std::mutex> lock(mutex);
      change();
      cv.notify_all();
   }

   /* Reads the tests' state outside RunUntil. */
   template <typename T>
   static T Read(const T &value)
   {
      std::lock_guard<std::mutex> lock(mutex);
      return value;
   }

protected:
   /* Lets the queue run until pred holds; false when the bound passed. */
   bool RunUntil(const std::function<bool()> &pred)
   {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kBoundSeconds);
      if (GetParam() == Mode::GLibLoop) {
         bool expired = false;
         guint timer = g_timeout_add_seconds(
            kBoundSeconds, [](gpointer data) -> gboolean {
               *static_cast<bool *>(data) = true;
               return G_SOURCE_REMOVE;
            },
            &expired);
         /* Another thread may run the queue too (a waiter that pumps). */
         auto holds = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return pred();
         };
         while (!holds() && !expired) {
            g_main_context_iteration(nullptr, TRUE);
         }
         if (!expired) {
            g_source_remove(timer);
         }
         return holds();
      }
      std::unique_lock<std::mutex> lock(mutex);
      while (!pred()) {
         if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            return pred();
         }
      }
      return true;
   }

   VmdbPoll *poll = nullptr;
   MorwickAsyncOpQueue *queue = nullptr;
   static inline std::mutex mutex;
   static inline std::condition_variable cv;
};

} // namespace morwicktest
