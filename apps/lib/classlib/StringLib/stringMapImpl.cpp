/*
 * Stores fixed-size values under String keys in an array of linked chains. Put, Get and Remove
 * begin with FindLink, so a key is matched in one place. Put enlarges the table before it adds an
 * entry, and growing relinks the existing entries rather than copying them. Iterators hold raw
 * pointers to the map and its next entry, so the map must outlive them.
 */
#include "classlib/StringLib/stringMapImpl.h"

#include <climits>
#include <cstring>
#include <new>

#include "classlib/exceptions.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {
namespace StringLib {

_StringMap *
CreateStringMap(int32_t valueSize, int32_t bucketCount, float loadFactor)
{
   return new StringMapImpl(valueSize, bucketCount, loadFactor);
}

/* Truncated toward zero, refused past int32 rather than wrapped. */
static int32_t
ToCount(double value)
{
   // Written as a negation so that NaN is refused too.
   if (!(value < (double)INT32_MAX + 1.0)) {
      throw NewRuntimeException("StringMap: table too large");
   }
   return (int32_t)value;
}

StringMapImpl::StringMapImpl(int32_t valueSize, int32_t bucketCount, float loadFactor)
   : mValueSize(valueSize), mBuckets(nullptr), mBucketCount(bucketCount), mCount(0),
     mLoadFactor(loadFactor), mThreshold(0)
{
   // The negated test also catches a NaN load factor.
   if (valueSize < 0 || bucketCount < 1 || !(loadFactor > 0.0f)) {
      throw NewIllegalArgumentException("CreateStringMap");
   }
   // 16 buckets at 0.75 give 12, so the 13th entry makes the table grow. Computed before the
   // allocation, because the destructor does not run when a constructor throws.
   mThreshold = ToCount((double)bucketCount * loadFactor);
   mBuckets = static_cast<Entry **>(Malloc(sizeof(Entry *) * (size_t)bucketCount));
   memset(mBuckets, 0, sizeof(Entry *) * (size_t)bucketCount);
}

StringMapImpl::~StringMapImpl()
{
   Clear();
   Free(mBuckets);
}

void
StringMapImpl::ToString(String &out) const
{
   IdentityString(out, this, "StringMapImpl");
}

// Returns the address of the pointer to the matching entry, or of the null that ends its chain.
// Remove can thus unlink an entry without knowing whether it is the first.
StringMapImpl::Entry **
StringMapImpl::FindLink(const String &key) const
{
   int32_t bucket = Hash(key.GetData(), key.GetLength()) % mBucketCount;
   Entry **link = &mBuckets[bucket];
   while (*link != nullptr) {
      const String &k = (*link)->key;
      if (k.GetLength() == key.GetLength() &&
          (k.GetLength() == 0 || memcmp(k.GetData(), key.GetData(), (size_t)k.GetLength()) == 0)) {
         return link;
      }
      link = &(*link)->next;
   }
   return link;
}

// Adding a 13th entry at 0.75 gives 26 / 0.75, cut to 34 buckets, and a threshold of 25. Both
// sizes are worked out and the new array allocated before any entry moves, so a size that is
// refused leaves the table intact.
void
StringMapImpl::Grow(int32_t newCount)
{
   int32_t newBucketCount = ToCount((double)newCount * 2.0 / (double)mLoadFactor);
   if (newBucketCount < 1) {
      newBucketCount = 1;
   }
   int32_t newThreshold = ToCount((double)newBucketCount * mLoadFactor);
   Entry **newBuckets = static_cast<Entry **>(Malloc(sizeof(Entry *) * (size_t)newBucketCount));
   memset(newBuckets, 0, sizeof(Entry *) * (size_t)newBucketCount);
   for (int32_t b = 0; b < mBucketCount; b++) {
      Entry *entry = mBuckets[b];
      while (entry != nullptr) {
         // Saved first, because relinking the entry overwrites its next pointer.
         Entry *next = entry->next;
         int32_t to = Hash(entry->key.GetData(), entry->key.GetLength()) % newBucketCount;
         entry->next = newBuckets[to];
         newBuckets[to] = entry;
         entry = next;
      }
   }
   Free(mBuckets);
   mBuckets = newBuckets;
   mBucketCount = newBucketCount;
   mThreshold = newThreshold;
}

int32_t
StringMapImpl::Put(const String &key, const void *value, void *oldValue)
{
   Entry **link = FindLink(key);
   if (*link != nullptr) {
      // The old value must be copied out before the new one overwrites it.
      if (oldValue != nullptr) {
         memcpy(oldValue, (*link)->Value(), (size_t)mValueSize);
      }
      memcpy((*link)->Value(), value, (size_t)mValueSize);
      return 1;
   }
   if (mCount == INT32_MAX) {
      throw NewRuntimeException("StringMap: too many entries");
   }
   int32_t newCount = mCount + 1;
   // Growing replaces the bucket array, so the link found above no longer counts and the bucket is
   // computed again below.
   if (newCount > mThreshold) {
      Grow(newCount);
   }
   /* The key is copied before the block exists, so a failure leaks nothing. */
   String keyCopy(String::Copy, key);
   // One block holds the entry with the value's bytes right behind it. They are moved with memcpy
   // only, so they need no alignment.
   void *block = Malloc(sizeof(Entry) + (size_t)mValueSize);
   Entry *entry = new (block) Entry{static_cast<String &&>(keyCopy), nullptr};
   memcpy(entry->Value(), value, (size_t)mValueSize);
   int32_t bucket = Hash(key.GetData(), key.GetLength()) % mBucketCount;
   entry->next = mBuckets[bucket];
   mBuckets[bucket] = entry;
   // Counted only once the entry is linked, so a throw on the way leaves the count right.
   mCount = newCount;
   return 0;
}

bool
StringMapImpl::Get(const String &key, void *value) const
{
   // For a missing key the caller's value is left untouched.
   Entry *entry = *FindLink(key);
   if (entry == nullptr) {
      return false;
   }
   memcpy(value, entry->Value(), (size_t)mValueSize);
   return true;
}

bool
StringMapImpl::Remove(const String &key, void *value)
{
   Entry **link = FindLink(key);
   Entry *entry = *link;
   if (entry == nullptr) {
      return false;
   }
   // Copied before FreeEntry releases the block that holds it.
   if (value != nullptr) {
      memcpy(value, entry->Value(), (size_t)mValueSize);
   }
   *link = entry->next;
   FreeEntry(entry);
   mCount--;
   return true;
}

void
StringMapImpl::FreeEntry(Entry *entry)
{
   // The entry was built by placement new in a Malloc block, so its destructor is called by hand
   // to release the key before the block is freed.
   entry->~Entry();
   Free(entry);
}

void
StringMapImpl::Clear()
{
   for (int32_t b = 0; b < mBucketCount; b++) {
      Entry *entry = mBuckets[b];
      while (entry != nullptr) {
         Entry *next = entry->next;
         FreeEntry(entry);
         entry = next;
      }
      // Emptied heads keep the map usable after Clear.
      mBuckets[b] = nullptr;
   }
   mCount = 0;
}

_StringMapIterator *
StringMapImpl::NewIterator() const
{
   return new StringMapIteratorImpl(this, mValueSize);
}

// Starting at bucket -1 with no entry makes the first Next step to bucket 0.
StringMapIteratorImpl::StringMapIteratorImpl(const StringMapImpl *map, int32_t valueSize)
   : mActive(true), mMap(map), mBucket(-1), mNext(nullptr), mValueSize(valueSize)
{
}

void
StringMapIteratorImpl::ToString(String &out) const
{
   IdentityString(out, this, "StringMapIteratorImpl");
}

bool
StringMapIteratorImpl::Next(String &key, void *value)
{
   if (!mActive) {
      return false;
   }
   // Passes over empty buckets; mNext is null at the start and whenever a chain has run out.
   while (mNext == nullptr) {
      mBucket++;
      if (mBucket >= mMap->GetBucketCount()) {
         mActive = false;
         return false;
      }
      mNext = mMap->GetBucket(mBucket);
   }
   // The key is valid only as long as its entry stays in the map.
   key.Assign(String::Borrowed, mNext->key);
   memcpy(value, mNext->Value(), (size_t)mValueSize);
   mNext = mNext->next;
   return true;
}

} // namespace StringLib
} // namespace zel
