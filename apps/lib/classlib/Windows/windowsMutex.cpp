/*
 * Lock and TryLock wait on one kernel mutex, differing in timeout and in how they treat failure;
 * both set a flag that Unlock clears.
 */
#include "classlib/Windows/windowsMutex.h"

#include "classlib/StringLib/stringLib.h"
#include "classlib/Windows/systemErrorText.h"
#include "classlib/Windows/windowsNames.h"
#include "classlib/exceptions.h"

namespace zel {
namespace ThreadLib {

WindowsMutex::WindowsMutex()
   : mHandle(CreateMutexA(NULL, FALSE, NULL)), mLocked(false)
{
   if (mHandle == NULL) {
      throw NewSystemRuntimeException();
   }
}

WindowsMutex::~WindowsMutex()
{
   CloseHandle(mHandle);
}

void
WindowsMutex::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "WindowsMutex");
}

void
WindowsMutex::Lock()
{
   DWORD r = WaitForSingleObject(mHandle, INFINITE);
   // An abandoned mutex, whose owner thread ended without releasing it, still passes to the
   // waiter, so it counts as locked.
   if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
      throw NewSystemRuntimeException();
   }
   mLocked = true;
}

void
WindowsMutex::Unlock()
{
   // Cleared while still the owner: after the release another thread could have set it, and this
   // store would erase that.
   mLocked = false;
   if (!ReleaseMutex(mHandle)) {
      throw NewSystemRuntimeException();
   }
}

bool
WindowsMutex::TryLock()
{
   DWORD r = WaitForSingleObject(mHandle, 0);
   if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      mLocked = true;
      return true;
   }
   // A timeout and a failed wait both end here, without an exception.
   return false;
}

void
WindowsMutex::CheckLock() const
{
   if (!mLocked) {
      throw new RuntimeException("CheckLock");
   }
}

void *
WindowsMutex::GetNative()
{
   return mHandle;
}

Mutex *
CreateMutex()
{
   return new WindowsMutex();
}

} // namespace ThreadLib
} // namespace zel
