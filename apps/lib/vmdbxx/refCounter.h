/*
 * refCounter.h --
 *
 *    vmdb::RefCounter: an intrusive reference count for objects shared by
 *    several holders (contexts, callback registrations, commands, requests,
 *    jobs).  The count is 1 when construction ends: the creator holds the
 *    first reference and normally hands it to a vmdb::Ref built from the new
 *    pointer.  The object deletes itself, through its virtual destructor,
 *    when the count goes from 1 to 0; nothing may touch it afterwards.
 *
 *    Counts are plain integers: these objects live on the main thread only.
 */
#pragma once

#include <cstdint>

namespace vmdb {

class RefCounter
{
public:
   RefCounter();
   /* A copy is a new object: it starts with its own single reference. */
   RefCounter(const RefCounter &other);
   RefCounter &operator=(const RefCounter &other);
   virtual ~RefCounter();

   void IncRef();
   void DecRef();

   /* For diagnostics and tests. */
   int32_t GetRefCount() const { return mRefCount; }

private:
   int32_t mRefCount;
};

} // namespace vmdb
