/*
 * threadPoolTimer.h --
 *
 *    The reaper of a thread pool: a timer whose firing reaps the pool.
 */
#pragma once

#include "classlib/TimeLib/timer.h"

namespace zel {
namespace ThreadLib {

class ThreadPoolImpl;

class ThreadPoolTimer : public TimeLib::Timer
{
public:
   explicit ThreadPoolTimer(ThreadPoolImpl *pool) : mPool(pool) {}
   void Fire() override;

private:
   ThreadPoolImpl *mPool;
};

} // namespace ThreadLib
} // namespace zel
