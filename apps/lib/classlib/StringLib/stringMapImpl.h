/*
 * stringMapImpl.h --
 *
 *    zel::StringLib::StringMapImpl: the chained hash table behind
 *    CreateStringMap.  An entry is one heap block holding its key (an owned
 *    copy), the next link of its chain and the value's bytes; a new entry
 *    goes to the head of its bucket's chain.
 */
#pragma once

#include "classlib/StringLib/stringMap.h"

namespace zel {
namespace StringLib {

class StringMapImpl : public _StringMap
{
public:
   struct Entry {
      String key;
      Entry *next;
      /* The value's bytes follow. */
      unsigned char *Value() { return reinterpret_cast<unsigned char *>(this + 1); }
   };

   StringMapImpl(int32_t valueSize, int32_t bucketCount, float loadFactor);
   ~StringMapImpl() override;

   void ToString(String &out) const override;
   int32_t Put(const String &key, const void *value, void *oldValue) override;
   bool Get(const String &key, void *value) const override;
   bool Remove(const String &key, void *value) override;
   void Clear() override;
   _StringMapIterator *NewIterator() const override;

   int32_t GetCount() const { return mCount; }
   int32_t GetBucketCount() const { return mBucketCount; }
   int32_t GetThreshold() const { return mThreshold; }
   /* For the iterator. */
   Entry *GetBucket(int32_t index) const { return mBuckets[index]; }

private:
   Entry **FindLink(const String &key) const;
   void Grow(int32_t newCount);
   void FreeEntry(Entry *entry);

   int32_t mValueSize;
   Entry **mBuckets;
   int32_t mBucketCount;
   int32_t mCount;
   float mLoadFactor;
   int32_t mThreshold;
};

class StringMapIteratorImpl : public _StringMapIterator
{
public:
   explicit StringMapIteratorImpl(const StringMapImpl *map, int32_t valueSize);
   void ToString(String &out) const override;
   bool Next(String &key, void *value) override;

private:
   bool mActive;
   const StringMapImpl *mMap;
   int32_t mBucket;
   StringMapImpl::Entry *mNext;
   int32_t mValueSize;
};

} // namespace StringLib
} // namespace zel
