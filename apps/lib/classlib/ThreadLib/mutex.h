/*
 * mutex.h --
 *
 *    zel::ThreadLib::Mutex: a plain (not recursive) lock.  Its locked flag
 *    records that some thread holds it, not which one; CheckLock throws
 *    zel::RuntimeException "CheckLock" when nobody does.  GetNative gives
 *    the platform object, which conditions wait with.
 */
#pragma once

#include "classlib/interface.h"

namespace zel {
namespace ThreadLib {

class Mutex : public virtual Interface
{
public:
   virtual void Lock() = 0;
   virtual void Unlock() = 0;
   virtual bool TryLock() = 0;
   virtual void CheckLock() const = 0;
   virtual void *GetNative() = 0;
};

Mutex *CreateMutex();

/* Holds a mutex for a scope. */
class MutexLocker
{
public:
   explicit MutexLocker(Mutex *mutex) : mMutex(mutex) { mMutex->Lock(); }
   ~MutexLocker() { mMutex->Unlock(); }
   MutexLocker(const MutexLocker &) = delete;
   MutexLocker &operator=(const MutexLocker &) = delete;

private:
   Mutex *mMutex;
};

} // namespace ThreadLib
} // namespace zel
