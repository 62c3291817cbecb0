/*
 * Wraps a POSIX semaphore: Wait takes one from the count, blocking while it is zero, and Post adds
 * one.
 */
#include "classlib/Posix/posixSemaphore.h"

#include <cerrno>

#include "classlib/StringLib/stringLib.h"
#include "panic.h"

namespace zel {
namespace ThreadLib {

PosixSemaphore::PosixSemaphore(unsigned initialValue)
{
   VERIFY(sem_init(&mSemaphore, 0, initialValue) == 0);
}

PosixSemaphore::~PosixSemaphore()
{
   sem_destroy(&mSemaphore);
}

void
PosixSemaphore::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "PosixSemaphore");
}

void
PosixSemaphore::Wait()
{
   // A signal handler can interrupt sem_wait before the count was taken, so the wait starts again.
   while (sem_wait(&mSemaphore) != 0 && errno == EINTR) {
   }
}

void
PosixSemaphore::Post()
{
   sem_post(&mSemaphore);
}

Semaphore *
CreateSemaphore(unsigned initialValue)
{
   return new PosixSemaphore(initialValue);
}

} // namespace ThreadLib
} // namespace zel
