/*
 * refCount.h --
 *
 *    zel::ThreadLib::RefCount: a reference count guarded by its own mutex,
 *    starting at 1.  Once it has reached 0 it is spent: Inc throws
 *    "RefCount::Inc" and Dec "RefCount::Dec" (zel::RuntimeException).
 */
#pragma once

#include <cstdint>

namespace zel {
namespace ThreadLib {

class Mutex;

class RefCount
{
public:
   RefCount();
   ~RefCount();
   RefCount(const RefCount &) = delete;
   RefCount &operator=(const RefCount &) = delete;

   void Inc();
   /* True when the count reached 0. */
   bool Dec();

private:
   Mutex *mMutex;
   int32_t mCount;
};

} // namespace ThreadLib
} // namespace zel
