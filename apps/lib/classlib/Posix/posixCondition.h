/*
 * posixCondition.h --
 *
 *    The POSIX condition variable behind zel::ThreadLib::Condition.
 */
#pragma once

#include <pthread.h>

#include "classlib/ThreadLib/condition.h"

namespace zel {
namespace ThreadLib {

class PosixCondition : public Condition
{
public:
   PosixCondition();
   ~PosixCondition() override;

   void ToString(String &out) const override;
   void Wait(Mutex *mutex) override;
   int32_t TimedWait(Mutex *mutex, int32_t milliseconds) override;
   void Signal() override;
   void Broadcast() override;

private:
   pthread_cond_t mCondition;
};

} // namespace ThreadLib
} // namespace zel
