/*
 * hashTable.h --
 *
 *    A chained hash table with a power-of-two number of buckets, keyed by
 *    strings compared without regard to case (strcasecmp) or by integers.
 *
 *    Keys are stored, never copied: a string key must stay valid and
 *    unchanged while it is in the table; an integer key travels in the key
 *    word itself ((const void *)(uintptr_t)n).  A key occurs at most once;
 *    within a bucket, entries stand in insertion order, and Hash_ToArray
 *    lists values bucket by bucket in that order.
 *
 *    Bucket of a string key: h = 0; for each byte, h = rotl5(h ^ tolower(c))
 *    in 32 bits; then, while h > mask, h = (h >> bits) ^ (h & mask).  Bucket
 *    of an integer key k: (k & mask) ^ ((k >> bits) & mask).  A one-bucket
 *    table puts every key in bucket 0.
 *
 *    Values are opaque words.  A table may own its values through a
 *    value-free function in one of two forms, the value alone
 *    (Hash_SetFreeFn) or the table and the value (Hash_SetFreeFn2); setting
 *    one form clears the other.  Deleting, clearing and freeing hand every
 *    removed value to it; a refused insert never does.
 *
 *    Allocation failure stops the process ("MEM_ALLOC %s:%d\n"); so do a
 *    NULL table and a NULL string key.  No locking.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

typedef struct HashTable HashTable;

typedef void (*HashFreeFn)(void *value);
typedef void (*HashFreeFn2)(HashTable *table, void *value);

/* `numBuckets` must be a power of two (else the process stops with
 * "Hash_Alloc only takes powers of 2 \n"); `freeFn` may be NULL. */
HashTable *Hash_Alloc(uint32_t numBuckets, HashFreeFn freeFn, bool stringKeys);
HashTable *Hash_AllocString(uint32_t numBuckets, HashFreeFn freeFn);
HashTable *Hash_AllocInt(uint32_t numBuckets, HashFreeFn freeFn);
/* Hash_Clear, then frees the table. */
void Hash_Free(HashTable *table);
/* Removes every entry; the table stays usable. */
void Hash_Clear(HashTable *table);
/* Installs the one-argument value-free function, clears the two-argument
 * one, and returns the previous one-argument function. */
HashFreeFn Hash_SetFreeFn(HashTable *table, HashFreeFn freeFn);
/* Installs the two-argument value-free function, clears the one-argument
 * one, and returns the previous two-argument function. */
HashFreeFn2 Hash_SetFreeFn2(HashTable *table, HashFreeFn2 freeFn);
/* True when `key` is present; its value goes to `value` when not NULL. */
bool Hash_Lookup(const HashTable *table, const void *key, void **value);
/* False, changing nothing, when the key is already present. */
bool Hash_Insert(HashTable *table, const void *key, void *value);
/* False when the key is absent. */
bool Hash_Delete(HashTable *table, const void *key);
/* Every value, bucket by bucket; *array is NULL and *count 0 for an empty
 * table, else a heap array the caller frees. */
void Hash_ToArray(const HashTable *table, void ***array, size_t *count);
