/*
 * hashTable.cpp --
 *
 *    Chained hash table over circular lists (one head per bucket).  Bucket
 *    selection uses shifts and masks only, which is why the bucket count
 *    must be a power of two.
 */

#include <ctype.h>
#include <stdlib.h>
#include <strings.h>

#include "dbllnklst.h"
#include "hashTable.h"
#include "panic.h"

// Maps string or pointer-sized keys to values, each bucket being a ring headed by one element of a
// fixed array. Insert, lookup and delete go through HashFind, which picks the bucket and compares
// keys inside it; stringKeys, set at allocation, decides both the hashing and the comparison.
// Removal takes an entry out of its ring first, then hands its value to the free function, of
// which at most one kind is set at a time. The array never grows, so chains lengthen as entries
// are added.
struct HashTable {
   uint32_t numBuckets;
   // Base-2 logarithm of numBuckets: 16 buckets give 4.
   uint32_t numBits;
   bool stringKeys;
   HashFreeFn freeFn;
   HashFreeFn2 freeFn2;
   DblLnkLst_Links *buckets;
};

typedef struct HashEntry {
   DblLnkLst_Links links;
   // Only the pointer is kept, so a string key must stay allocated and unchanged while its entry
   // is in the table. Removing the entry does not free the key.
   const void *key;
   void *value;
} HashEntry;

static uint32_t
HashBucketOf(const HashTable *table, const void *key)
{
   uint32_t mask = table->numBuckets - 1;
   if (!table->stringKeys) {
      uintptr_t k = (uintptr_t)key;
      // With 16 buckets, key 0x35 gives 5 ^ 3 = 6.
      return (uint32_t)((k & mask) ^ ((k >> table->numBits) & mask));
   }
   uint32_t h = 0;
   for (const char *p = (const char *)key; *p != '\0'; p++) {
      // Fold as a signed char widened to 32 bits, so that every byte lands
      // in the same bucket on every platform we build for.
      uint32_t folded = (uint32_t)tolower((signed char)*p);
      h ^= folded;
      // Rotates left by five, so the order of the characters matters and no bits are lost.
      h = (h << 5) | (h >> 27);
   }
   if (table->numBits == 0) {
      return 0;   // the folding below would never end with no bits to fold into
   }
   // With 16 buckets, 0x123 folds to 0x12 ^ 3 = 0x11, then to 1 ^ 1 = 0.
   while (h > mask) {
      h = (h >> table->numBits) ^ (h & mask);
   }
   return h;
}

static bool
HashKeysEqual(const HashTable *table, const void *a, const void *b)
{
   if (table->stringKeys) {
      // Ignores case because the hash does too; keys that compare equal have to share a bucket or
      // HashFind would miss them.
      return strcasecmp((const char *)a, (const char *)b) == 0;
   }
   return a == b;
}

static HashEntry *
HashFind(const HashTable *table, const void *key)
{
   ASSERT(table != NULL);
   ASSERT(!table->stringKeys || key != NULL);
   DblLnkLst_Links *head = &table->buckets[HashBucketOf(table, key)];
   DblLnkLst_Links *curr;
   DblLnkLst_ForEach(curr, head) {
      HashEntry *entry = DblLnkLst_Container(curr, HashEntry, links);
      if (HashKeysEqual(table, entry->key, key)) {
         return entry;
      }
   }
   return NULL;
}

/* Frees an entry that is already out of its bucket, so that a value-free
 * function may use the table without meeting it. */
static void
HashFreeEntry(HashTable *table, HashEntry *entry)
{
   void *value = entry->value;
   free(entry);
   if (table->freeFn != NULL) {
      table->freeFn(value);
   } else if (table->freeFn2 != NULL) {
      table->freeFn2(table, value);
   }
}

HashTable *
Hash_Alloc(uint32_t numBuckets, HashFreeFn freeFn, bool stringKeys)
{
   ASSERT(numBuckets != 0);
   // A power of two has a single bit set: 8 & 7 is 0, but 12 & 11 is 8 and stops here.
   if ((numBuckets & (numBuckets - 1)) != 0) {
      Panic("Hash_Alloc only takes powers of 2 \n");
   }
   HashTable *table = (HashTable *)malloc(sizeof *table);
   ASSERT_MEM_ALLOC(table);
   table->numBuckets = numBuckets;
   table->numBits = (uint32_t)__builtin_ctz(numBuckets);
   table->stringKeys = stringKeys;
   table->freeFn = freeFn;
   table->freeFn2 = NULL;
   table->buckets = (DblLnkLst_Links *)malloc((size_t)numBuckets * sizeof table->buckets[0]);
   ASSERT_MEM_ALLOC(table->buckets);
   for (uint32_t i = 0; i < numBuckets; i++) {
      DblLnkLst_Init(&table->buckets[i]);
   }
   return table;
}

HashTable *
Hash_AllocString(uint32_t numBuckets, HashFreeFn freeFn)
{
   return Hash_Alloc(numBuckets, freeFn, true);
}

HashTable *
Hash_AllocInt(uint32_t numBuckets, HashFreeFn freeFn)
{
   return Hash_Alloc(numBuckets, freeFn, false);
}

void
Hash_Free(HashTable *table)
{
   ASSERT(table != NULL);
   Hash_Clear(table);
   free(table->buckets);
   free(table);
}

void
Hash_Clear(HashTable *table)
{
   ASSERT(table != NULL);
   for (uint32_t i = 0; i < table->numBuckets; i++) {
      DblLnkLst_Links *head = &table->buckets[i];
      // Starts again from the head each time, since a free function may itself change the table
      // and a saved next pointer could go stale.
      while (DblLnkLst_IsLinked(head)) {
         DblLnkLst_Links *first = head->next;
         DblLnkLst_Unlink1(first);
         HashFreeEntry(table, DblLnkLst_Container(first, HashEntry, links));
      }
   }
}

HashFreeFn
Hash_SetFreeFn(HashTable *table, HashFreeFn freeFn)
{
   ASSERT(table != NULL);
   HashFreeFn old = table->freeFn;
   table->freeFn = freeFn;
   // Setting one kind of free function drops the other. The return value covers this kind only, so
   // it is NULL if the other kind was in use.
   table->freeFn2 = NULL;
   return old;
}

HashFreeFn2
Hash_SetFreeFn2(HashTable *table, HashFreeFn2 freeFn)
{
   ASSERT(table != NULL);
   HashFreeFn2 old = table->freeFn2;
   table->freeFn2 = freeFn;
   table->freeFn = NULL;
   return old;
}

bool
Hash_Lookup(const HashTable *table, const void *key, void **value)
{
   HashEntry *entry = HashFind(table, key);
   if (entry == NULL) {
      return false;
   }
   // Passing NULL just tests for presence. A stored NULL value still counts as found.
   if (value != NULL) {
      *value = entry->value;
   }
   return true;
}

bool
Hash_Insert(HashTable *table, const void *key, void *value)
{
   if (HashFind(table, key) != NULL) {
      // A duplicate key leaves the old value in place, and the rejected value is not freed here.
      return false;
   }
   HashEntry *entry = (HashEntry *)malloc(sizeof *entry);
   ASSERT_MEM_ALLOC(entry);
   DblLnkLst_Init(&entry->links);
   entry->key = key;
   entry->value = value;
   DblLnkLst_LinkLast(&table->buckets[HashBucketOf(table, key)], &entry->links);
   return true;
}

bool
Hash_Delete(HashTable *table, const void *key)
{
   HashEntry *entry = HashFind(table, key);
   if (entry == NULL) {
      return false;
   }
   DblLnkLst_Unlink1(&entry->links);
   HashFreeEntry(table, entry);
   return true;
}

void
Hash_ToArray(const HashTable *table, void ***array, size_t *count)
{
   ASSERT(table != NULL);
   ASSERT(array != NULL);
   ASSERT(count != NULL);
   size_t n = 0;
   DblLnkLst_Links *curr;
   for (uint32_t i = 0; i < table->numBuckets; i++) {
      DblLnkLst_ForEach(curr, &table->buckets[i]) {
         n++;
      }
   }
   *count = n;
   *array = NULL;
   if (n == 0) {
      return;
   }
   // The array is a new block, but its elements are the table's own value pointers, not copies.
   void **values = (void **)malloc(n * sizeof values[0]);
   ASSERT_MEM_ALLOC(values);
   size_t j = 0;
   for (uint32_t i = 0; i < table->numBuckets; i++) {
      DblLnkLst_ForEach(curr, &table->buckets[i]) {
         values[j++] = DblLnkLst_Container(curr, HashEntry, links)->value;
      }
   }
   *array = values;
}
