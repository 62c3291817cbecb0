/*
 * posixMutex.h --
 *
 *    The POSIX mutex, condition and semaphore behind the ThreadLib
 *    interfaces.  The mutex keeps a locked flag beside the platform mutex
 *    (set after locking, cleared before unlocking).
 */
#pragma once

#include <atomic>
#include <pthread.h>

#include "classlib/ThreadLib/mutex.h"

namespace zel {
namespace ThreadLib {

class PosixMutex : public Mutex
{
public:
   PosixMutex();
   ~PosixMutex() override;

   void ToString(String &out) const override;
   void Lock() override;
   void Unlock() override;
   bool TryLock() override;
   void CheckLock() const override;
   void *GetNative() override;

private:
   pthread_mutex_t mMutex;
   /* Read by CheckLock without the lock. */
   std::atomic<bool> mLocked;
};

} // namespace ThreadLib
} // namespace zel
