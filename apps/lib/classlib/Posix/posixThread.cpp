/*
 * Runs a Thread object's Run on a new detached thread, ends the calling thread and sleeps. A
 * detached thread cannot be joined, so a caller that needs to know when Run is over must be told
 * some other way.
 */
#include "classlib/ThreadLib/thread.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <pthread.h>

namespace zel {
namespace ThreadLib {

static void *
ThreadEntry(void *arg)
{
   static_cast<Thread *>(arg)->Run();
   return nullptr;
}

bool
StartThread(Thread *thread)
{
   pthread_attr_t attr;
   pthread_attr_init(&attr);
   pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
   pthread_t id;
   // pthread_create returns its error number instead of setting errno, so error is what strerror_r
   // gets.
   int error = pthread_create(&id, &attr, ThreadEntry, thread);
   pthread_attr_destroy(&attr);
   if (error != 0) {
      char buffer[256];
      fprintf(stderr, "pthread_create: %s\n", strerror_r(error, buffer, sizeof buffer));
      return false;
   }
   return true;
}

void
ExitThread()
{
   pthread_exit(nullptr);
}

void
Sleep(unsigned milliseconds)
{
   // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the unslept time back into left, so
   // the loop resumes after a signal.
   struct timespec left = {(time_t)(milliseconds / 1000), (long)(milliseconds % 1000) * 1000000L};
   while (nanosleep(&left, &left) != 0 && errno == EINTR) {
   }
}

} // namespace ThreadLib
} // namespace zel
