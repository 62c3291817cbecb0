/*
 * thread.h --
 *
 *    zel::ThreadLib::Thread: what a detached thread runs.  The object handed
 *    to StartThread belongs to the new thread, which disposes of it itself
 *    (there is deliberately no virtual destructor: only the concrete class
 *    knows how).
 */
#pragma once

namespace zel {
namespace ThreadLib {

class Thread
{
public:
   virtual void Run() = 0;

protected:
   ~Thread() = default;
};

/* Starts a detached thread that calls thread->Run().  False (with the
 * system's text on standard error after "pthread_create") when the thread
 * cannot be made; the caller still owns the object then. */
bool StartThread(Thread *thread);
[[noreturn]] void ExitThread();
void Sleep(unsigned milliseconds);

} // namespace ThreadLib
} // namespace zel
