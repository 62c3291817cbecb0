/*
 * readWriteLock.h --
 *
 *    Many readers or one writer.  A writer waits until no reader and no
 *    writer holds the lock; readers wait only while a writer holds it.  An
 *    unbalanced unlock aborts the process.
 */
#pragma once

#include <cstdint>

namespace zel {
namespace ThreadLib {

class Mutex;
class Condition;

class ReadWriteLock
{
public:
   ReadWriteLock();
   ~ReadWriteLock();
   ReadWriteLock(const ReadWriteLock &) = delete;
   ReadWriteLock &operator=(const ReadWriteLock &) = delete;

   void ReadLock();
   void ReadUnlock();
   void WriteLock();
   void WriteUnlock();

private:
   Mutex *mMutex;
   Condition *mCondition;
   int32_t mReaders;
   bool mWriter;
};

} // namespace ThreadLib
} // namespace zel
