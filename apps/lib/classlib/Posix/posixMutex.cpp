/*
 * Wraps a pthread mutex and mirrors its state in a flag, which lets CheckLock test for a lock
 * without taking it.
 */
#include "classlib/Posix/posixMutex.h"

#include "classlib/exceptions.h"
#include "classlib/StringLib/stringLib.h"
#include "panic.h"

namespace zel {
namespace ThreadLib {

PosixMutex::PosixMutex()
   : mLocked(false)
{
   VERIFY(pthread_mutex_init(&mMutex, nullptr) == 0);
}

PosixMutex::~PosixMutex()
{
   pthread_mutex_destroy(&mMutex);
}

void
PosixMutex::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "PosixMutex");
}

void
PosixMutex::Lock()
{
   VERIFY(pthread_mutex_lock(&mMutex) == 0);
   mLocked.store(true, std::memory_order_relaxed);
}

void
PosixMutex::Unlock()
{
   // Cleared while still holding the mutex; done after the unlock, it could wipe out the flag the
   // next owner has just set.
   mLocked.store(false, std::memory_order_relaxed);
   VERIFY(pthread_mutex_unlock(&mMutex) == 0);
}

bool
PosixMutex::TryLock()
{
   if (pthread_mutex_trylock(&mMutex) != 0) {
      return false;
   }
   mLocked.store(true, std::memory_order_relaxed);
   return true;
}

void
PosixMutex::CheckLock() const
{
   // This shows that some thread holds the lock, not that the calling thread does.
   if (!mLocked.load(std::memory_order_relaxed)) {
      throw NewRuntimeException("CheckLock");
   }
}

void *
PosixMutex::GetNative()
{
   return &mMutex;
}

Mutex *
CreateMutex()
{
   return new PosixMutex();
}

} // namespace ThreadLib
} // namespace zel
