/*
 * stringMap.h --
 *
 *    The string map's interfaces: a hash table from text keys to values of
 *    one fixed size, copied in and out as raw bytes (the map never looks
 *    inside them and owns nothing they point to).  Keys are compared by
 *    length and bytes, so keys that differ after an embedded NUL differ.
 *    No locking: a map shared between threads is locked by its user, and a
 *    map must not change while an iterator walks it.
 */
#pragma once

#include <cstdint>

#include "classlib/interface.h"
#include "classlib/StringLib/zelString.h"

namespace zel {
namespace StringLib {

class _StringMapIterator : public virtual Interface
{
public:
   /* The next entry: the key borrows the entry's text, the value is
    * copied.  False at the end, and on every call after. */
   virtual bool Next(String &key, void *value) = 0;
};

class _StringMap : public virtual Interface
{
public:
   /* 1 when the key was present (its old value copied to oldValue when
    * that is not null, then replaced), 0 for a new entry. */
   virtual int32_t Put(const String &key, const void *value, void *oldValue) = 0;
   virtual bool Get(const String &key, void *value) const = 0;
   /* True when present: the value copied out when asked, the entry gone. */
   virtual bool Remove(const String &key, void *value) = 0;
   /* Empties the map; the bucket array keeps its size. */
   virtual void Clear() = 0;
   /* A new iterator before the first entry; the caller deletes it. */
   virtual _StringMapIterator *NewIterator() const = 0;
};

/* threshold = buckets x loadFactor; past it the table grows to
 * (count x 2) / loadFactor buckets.  IllegalArgumentException for a value
 * size below 0, fewer than 1 bucket or a load factor not above 0. */
_StringMap *CreateStringMap(int32_t valueSize, int32_t bucketCount, float loadFactor);

} // namespace StringLib
} // namespace zel
