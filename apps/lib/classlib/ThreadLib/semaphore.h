/*
 * semaphore.h --
 *
 *    zel::ThreadLib::Semaphore: a process-private counting semaphore.
 */
#pragma once

#include "classlib/interface.h"

namespace zel {
namespace ThreadLib {

class Semaphore : public virtual Interface
{
public:
   /* Decrements, blocking while the count is 0. */
   virtual void Wait() = 0;
   virtual void Post() = 0;
};

Semaphore *CreateSemaphore(unsigned initialValue);

} // namespace ThreadLib
} // namespace zel
