/*
 * posixSemaphore.h --
 *
 *    The POSIX unnamed, process-private semaphore behind
 *    zel::ThreadLib::Semaphore.
 */
#pragma once

#include <semaphore.h>

#include "classlib/ThreadLib/semaphore.h"

namespace zel {
namespace ThreadLib {

class PosixSemaphore : public Semaphore
{
public:
   explicit PosixSemaphore(unsigned initialValue);
   ~PosixSemaphore() override;

   void ToString(String &out) const override;
   void Wait() override;
   void Post() override;

private:
   sem_t mSemaphore;
};

} // namespace ThreadLib
} // namespace zel
