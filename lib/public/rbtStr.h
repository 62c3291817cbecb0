/*
 * rbtStr.h --
 *
 *    String-keyed red-black trees of the tree database: RbtStr, an ordered
 *    multimap from strings to one-word values in strcmp order, and RbtPath,
 *    a set of subtree paths in which a key ending in "/" compares equal to
 *    every longer path that begins with it (RbtPath_Compare).
 *
 *    Storage: the tree lives in memory from one MemAllocator and stores only
 *    32-bit offsets from its base.  A node's key is a NUL-terminated copy of
 *    the caller's string made when the node is inserted and freed with it;
 *    the caller's string is never kept.  Equal keys are allowed; a new key
 *    goes after the equal ones.  Nodes never move: a node pointer stays good
 *    until that node is removed.  The sentinel (key 0, value 0, black)
 *    stands for every missing child; operations return NULL in its place.
 *    Record, body, node layout and algorithms are the generic tree's
 *    (rbtree_impl.h); the two instances differ only in their order.
 *    A NULL key, or a record not yet initialised, gives NULL from insert
 *    and the searches (and a count of 0) instead of stopping.
 *
 *    RbtPath users keep the invariant that no two stored keys compare equal
 *    (they search before inserting); under it RbtPath_Find of a path returns
 *    the stored subtree that contains it (or one that lies inside it, when
 *    the path itself ends in "/").
 *
 *    No locking: users hold their own locks.
 */
#pragma once

#include "memAllocator.h"
#include "rbtree_impl.h"

/*
 * What both orders share: the key word is the offset of the tree's own
 * copy of the string, and the value-free functions take the value word as
 * it is.  The orders themselves (strcmp, RbtPath_Compare) are the
 * instances' traits, kept with the operations.
 */
struct RbtStrKeys {
   typedef MemOffset Key;
   typedef const char *KeyArg;
   typedef uintptr_t FreeArg;   // a MemValue
};

/* Record, body and node are the generic tree's (rbtree_impl.h). */
typedef RbtTreeT<RbtStrKeys> RbtStr;
typedef RbtStr::Node RbtStrNode;
typedef RbtBody RbtStrBody;
typedef RbtStr::FreeFn RbtStrFreeFn;     // (MemValue value)
typedef RbtStr::FreeFn2 RbtStrFreeFn2;   // (RbtStr *tree, MemValue value)

/* Same record and node; only the comparison differs. */
typedef RbtStr RbtPath;
typedef RbtStrNode RbtPathNode;

/* The key string of a node. */
static inline const char *
RbtStr_Key(const RbtStr *tree, const RbtStrNode *node)
{
   return (const char *)MemAlloc_ToPtr(&tree->alloc, node->key);
}

RbtStr *RbtStr_Create(void);
RbtStr *RbtStr_Alloc(const MemAllocator *alloc);
/* `tree->alloc` filled by the caller; false when memory runs out. */
bool RbtStr_Init(RbtStr *tree);
void RbtStr_Destroy(RbtStr *tree);
uint32_t RbtStr_Count(const RbtStr *tree);
RbtStrFreeFn RbtStr_SetFreeFn(RbtStr *tree, RbtStrFreeFn fn);
RbtStrFreeFn2 RbtStr_SetFreeFn2(RbtStr *tree, RbtStrFreeFn2 fn);
RbtStrNode *RbtStr_Insert(RbtStr *tree, const char *key, MemValue value);
/* True when key sorts strictly between hint's key and its successor's (if
 * any): key is not in the tree, and its place is right after hint. */
bool RbtStr_Follows(const RbtStr *tree, RbtStrNode *hint, const char *key);
/* RbtStr_Insert that costs two comparisons instead of a search when
 * RbtStr_Follows(tree, hint, key) holds; otherwise a plain insertion.
 * Callers inserting keys in ascending order pass the node inserted last. */
RbtStrNode *RbtStr_InsertAfter(RbtStr *tree, RbtStrNode *hint, const char *key,
                               MemValue value);
void RbtStr_Remove(RbtStr *tree, RbtStrNode *node);
void RbtStr_RemoveRange(RbtStr *tree, RbtStrNode *first, RbtStrNode *end);
void RbtStr_RemoveAll(RbtStr *tree);
RbtStrNode *RbtStr_Find(const RbtStr *tree, const char *key);
RbtStrNode *RbtStr_LowerBound(const RbtStr *tree, const char *key);
RbtStrNode *RbtStr_UpperBound(const RbtStr *tree, const char *key);
RbtStrNode *RbtStr_First(const RbtStr *tree);
RbtStrNode *RbtStr_Next(const RbtStr *tree, RbtStrNode *node);
RbtStrNode *RbtStr_Prev(const RbtStr *tree, RbtStrNode *node);

int RbtPath_Compare(const char *a, const char *b);
RbtPath *RbtPath_Create(void);
RbtPath *RbtPath_Alloc(const MemAllocator *alloc);
bool RbtPath_Init(RbtPath *tree);
void RbtPath_Destroy(RbtPath *tree);
uint32_t RbtPath_Count(const RbtPath *tree);
RbtStrFreeFn RbtPath_SetFreeFn(RbtPath *tree, RbtStrFreeFn fn);
RbtStrFreeFn2 RbtPath_SetFreeFn2(RbtPath *tree, RbtStrFreeFn2 fn);
RbtPathNode *RbtPath_Insert(RbtPath *tree, const char *key, MemValue value);
void RbtPath_Remove(RbtPath *tree, RbtPathNode *node);
void RbtPath_RemoveRange(RbtPath *tree, RbtPathNode *first, RbtPathNode *end);
void RbtPath_RemoveAll(RbtPath *tree);
RbtPathNode *RbtPath_Find(const RbtPath *tree, const char *key);
RbtPathNode *RbtPath_LowerBound(const RbtPath *tree, const char *key);
RbtPathNode *RbtPath_UpperBound(const RbtPath *tree, const char *key);
RbtPathNode *RbtPath_First(const RbtPath *tree);
RbtPathNode *RbtPath_Next(const RbtPath *tree, RbtPathNode *node);
RbtPathNode *RbtPath_Prev(const RbtPath *tree, RbtPathNode *node);
