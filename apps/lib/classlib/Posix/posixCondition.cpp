/*
 * Wraps a pthread condition variable that waits on the native mutex got from Mutex::GetNative.
 * Timed waits turn a relative delay into the absolute deadline the platform expects.
 */
#include "classlib/Posix/posixCondition.h"

#include <cerrno>
#include <sys/time.h>

#include "classlib/StringLib/stringLib.h"
#include "classlib/ThreadLib/mutex.h"
#include "panic.h"

namespace zel {
namespace ThreadLib {

struct timespec
DeadlineAfter(const struct timespec &now, int32_t milliseconds)
{
   // A negative delay becomes a deadline of now.
   if (milliseconds < 0) {
      milliseconds = 0;
   }
   /* Whole seconds carried out of the nanoseconds: a tv_nsec of a second
    * or more makes the platform refuse the wait with EINVAL. */
   int64_t nsec = (int64_t)now.tv_nsec + (int64_t)(milliseconds % 1000) * 1000000;
   struct timespec deadline;
   // From 10 s and 900000000 ns, 1500 ms gives nsec 1400000000, so the deadline is 10 + 1 + 1 = 12
   // s and 400000000 ns.
   deadline.tv_sec = now.tv_sec + milliseconds / 1000 + (time_t)(nsec / 1000000000);
   deadline.tv_nsec = (long)(nsec % 1000000000);
   return deadline;
}

PosixCondition::PosixCondition()
{
   VERIFY(pthread_cond_init(&mCondition, nullptr) == 0);
}

PosixCondition::~PosixCondition()
{
   pthread_cond_destroy(&mCondition);
}

void
PosixCondition::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "PosixCondition");
}

void
PosixCondition::Wait(Mutex *mutex)
{
   // The caller must hold the mutex and test its own state again afterwards, since POSIX allows
   // spurious wakeups.
   pthread_cond_wait(&mCondition, static_cast<pthread_mutex_t *>(mutex->GetNative()));
}

int32_t
PosixCondition::TimedWait(Mutex *mutex, int32_t milliseconds)
{
   struct timeval tv;
   // Wall-clock time, matching the default clock of a condition made with null attributes.
   gettimeofday(&tv, nullptr);
   struct timespec now = {tv.tv_sec, tv.tv_usec * 1000L};
   struct timespec deadline = DeadlineAfter(now, milliseconds);
   // The result is 0 or an error number such as ETIMEDOUT; errno is not used.
   return pthread_cond_timedwait(&mCondition, static_cast<pthread_mutex_t *>(mutex->GetNative()),
                                 &deadline);
}

void
PosixCondition::Signal()
{
   pthread_cond_signal(&mCondition);
}

void
PosixCondition::Broadcast()
{
   pthread_cond_broadcast(&mCondition);
}

Condition *
CreateCondition()
{
   return new PosixCondition();
}

} // namespace ThreadLib
} // namespace zel
