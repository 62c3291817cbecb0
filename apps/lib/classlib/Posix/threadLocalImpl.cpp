/*
 * Holds one pointer per thread under a pthread key that lives as long as the object. Get returns
 * null in a thread that has set nothing.
 */
#include "classlib/ThreadLib/threadLocal.h"

#include <cerrno>
#include <pthread.h>

#include "classlib/exceptions.h"
#include "classlib/systemHooks.h"
#include "panic.h"

namespace zel {
namespace ThreadLib {

// Called at thread exit for a non-null value; it frees nothing, so the pointee stays its owner's
// business.
static void
KeepValue(void *)
{
}

class ThreadLocalImpl : public _ThreadLocal
{
public:
   ThreadLocalImpl() { VERIFY(pthread_key_create(&mKey, KeepValue) == 0); }
   ~ThreadLocalImpl() override { pthread_key_delete(mKey); }

   void Set(void *value) override
   {
      int error = pthread_setspecific(mKey, value);
      if (error != 0) {
         // pthread_setspecific returns its error, and GetSystemErrorText is passed no number, so
         // errno has to carry it.
         errno = error;
         String text;
         GetSystemErrorText(text);
         throw new RuntimeException(text);
      }
   }

   void *Get() override { return pthread_getspecific(mKey); }

private:
   pthread_key_t mKey;
};

_ThreadLocal *
CreateThreadLocal()
{
   return new ThreadLocalImpl();
}

} // namespace ThreadLib
} // namespace zel
