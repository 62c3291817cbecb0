/*
 * windowsMutex.h --
 *
 *    The ThreadLib mutex on a Win32 mutex object: recursive, as the object
 *    is.  The locked flag beside it is written by the holder only (set after
 *    locking, cleared before unlocking) and read by CheckLock.
 */
#pragma once

#include <atomic>

#include "classlib/ThreadLib/mutex.h"

namespace zel {
namespace ThreadLib {

class WindowsMutex : public Mutex
{
public:
   WindowsMutex();
   ~WindowsMutex() override;

   void ToString(String &out) const override;
   void Lock() override;
   void Unlock() override;
   bool TryLock() override;
   void CheckLock() const override;
   void *GetNative() override;

private:
   void *mHandle;   // the Win32 mutex; never null once constructed
   std::atomic<bool> mLocked;
};

} // namespace ThreadLib
} // namespace zel
