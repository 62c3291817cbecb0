/*
 * threadLocalWin32.cpp --
 *
 *    Thread-local storage on a TLS slot.  A slot that cannot be had is a
 *    RuntimeException at construction rather than a slot shared by
 *    accident; Windows runs no clean-up routine for a slot's values.
 */

#include "classlib/ThreadLib/threadLocal.h"

#include "classlib/Windows/systemErrorText.h"
#include "classlib/Windows/windowsNames.h"
#include "classlib/exceptions.h"

namespace zel {
namespace ThreadLib {

class ThreadLocalImpl : public _ThreadLocal
{
public:
   ThreadLocalImpl()
      : mIndex(TlsAlloc())
   {
      if (mIndex == TLS_OUT_OF_INDEXES) {
         throw NewSystemRuntimeException();
      }
   }
   ~ThreadLocalImpl() override { TlsFree(mIndex); }

   void Set(void *value) override
   {
      if (!TlsSetValue(mIndex, value)) {
         throw NewSystemRuntimeException();
      }
   }

   void *Get() override { return TlsGetValue(mIndex); }

private:
   DWORD mIndex;
};

_ThreadLocal *
CreateThreadLocal()
{
   return new ThreadLocalImpl();
}

_ThreadLocal *
CreateThreadLocal(void (*)(void *value))
{
   return new ThreadLocalImpl();
}

} // namespace ThreadLib
} // namespace zel
