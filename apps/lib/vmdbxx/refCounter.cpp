#include "vmdbxx/refCounter.h"

#include "panic.h"

namespace vmdb {

RefCounter::RefCounter()
   : mRefCount(1)
{
}

RefCounter::RefCounter(const RefCounter &)
   : mRefCount(1)
{
}

RefCounter &
RefCounter::operator=(const RefCounter &)
{
   return *this;   // the count belongs to this object's holders, not the source's
}

RefCounter::~RefCounter() = default;

void
RefCounter::IncRef()
{
   mRefCount++;
}

void
RefCounter::DecRef()
{
   ASSERT(mRefCount > 0);
   if (--mRefCount == 0) {
      delete this;
   }
}

} // namespace vmdb
