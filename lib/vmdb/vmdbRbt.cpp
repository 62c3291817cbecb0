/*
 * vmdbRbt.cpp --
 *
 *    The string-keyed red-black trees (see rbtStr.h): two instances of the
 *    generic tree of rbtree_impl.h over one record type, differing only in
 *    their comparison.  What is left here is the string key (a copy owned
 *    by the tree), the two orders, and the tolerance of the database's
 *    callers for NULL keys and records without a body.
 */

#include <string.h>

#include "rbtStr.h"

namespace {

// Keys are held as offsets from tree->alloc.base, not as pointers, so each use turns the offset
// back into an address through the tree's own allocator.
struct StrTraits : RbtStrKeys {
   static bool Store(RbtStr *tree, const char *arg, MemOffset *key)
   {
      // The length counts the terminator, so the copy below is a complete C string that strcmp can
      // read: "ab" takes 3 bytes.
      size_t len = strlen(arg) + 1;
      char *copy = (char *)tree->alloc.alloc(&tree->alloc, len);
      // On a failed allocation *key is left untouched, so the caller may use it only after a true
      // result.
      if (copy == NULL) {
         return false;
      }
      memcpy(copy, arg, len);
      *key = MemAlloc_ToOffset(&tree->alloc, copy);
      return true;
   }

   static void Release(RbtStr *tree, MemOffset key)
   {
      tree->alloc.free(&tree->alloc, MemAlloc_ToPtr(&tree->alloc, key));
   }

   /* A live node's key offset is never 0, so no test for it here. */
   static int Compare(const RbtStr *tree, const char *arg, MemOffset key)
   {
      return strcmp(arg, tree->alloc.base + key);
   }
};

// Store and Release are inherited; Compare hides the base version. The choice is made at compile
// time through the template argument, not by a virtual call.
struct PathTraits : StrTraits {
   static int Compare(const RbtStr *tree, const char *arg, MemOffset key)
   {
      return RbtPath_Compare(arg, tree->alloc.base + key);
   }
};

// Both instances work on the same RbtStr record, and nothing here marks a tree with its order. A
// tree filled through Path must also be searched through Path: a search by strcmp could turn the
// wrong way and miss a node.
typedef RbtImpl<StrTraits, RbtStr> Str;
typedef RbtImpl<PathTraits, RbtStr> Path;

bool
Searchable(const RbtStr *tree, const char *key)
{
   return tree->body != NULL && key != NULL;
}

}  // namespace

// Equality here means covering, not identity: a path ending in "/" equals every path below it.
// "/a/" equals both "/a/b" and "/a/c", though those two differ from each other. Without the
// trailing slash there is no such match: "/a" against "/a/b" gives 0 - 47, so "/a" sorts first.
int
RbtPath_Compare(const char *a, const char *b)
{
   size_t i = 0;
   while (a[i] != '\0' && a[i] == b[i]) {
      i++;
   }
   if (a[i] == '\0' && b[i] == '\0') {
      return 0;
   }
   // The test of i comes first so that an empty string never leads to reading a[-1].
   if (i > 0 && a[i - 1] == '/' && (a[i] == '\0' || b[i] == '\0')) {
      return 0;
   }
   // Bytes are compared as signed, unlike strcmp: 0xC3 counts as -61 and sorts before "a" (97),
   // and even before the end of a string (0). Changing this would reorder keys with bytes above
   // 0x7F.
   return (int)(signed char)a[i] - (int)(signed char)b[i];
}

RbtStr *
RbtStr_Create(void)
{
   return Str::Create();
}

RbtStr *
RbtStr_Alloc(const MemAllocator *alloc)
{
   return Str::Alloc(alloc);
}

bool
RbtStr_Init(RbtStr *tree)
{
   return Str::Init(tree);
}

void
RbtStr_Destroy(RbtStr *tree)
{
   Str::Destroy(tree);
}

uint32_t
RbtStr_Count(const RbtStr *tree)
{
   return tree->body != NULL ? Str::Count(tree) : 0;
}

RbtStrFreeFn
RbtStr_SetFreeFn(RbtStr *tree, RbtStrFreeFn fn)
{
   return Str::SetFreeFn(tree, fn);
}

RbtStrFreeFn2
RbtStr_SetFreeFn2(RbtStr *tree, RbtStrFreeFn2 fn)
{
   return Str::SetFreeFn2(tree, fn);
}

RbtStrNode *
RbtStr_Insert(RbtStr *tree, const char *key, MemValue value)
{
   return Searchable(tree, key) ? Str::Insert(tree, key, value) : NULL;
}

// True only if key fits strictly between hint and its successor in strcmp order. With keys "a",
// "c", "e" and hint "c", "d" fits, while "c" and "e" do not.
bool
RbtStr_Follows(const RbtStr *tree, RbtStrNode *hint, const char *key)
{
   if (hint == NULL || !Searchable(tree, key) ||
       StrTraits::Compare(tree, key, hint->key) <= 0) {
      return false;
   }
   RbtStrNode *next = Str::Next(tree, hint);
   // With no successor, hint is the last node and any greater key fits.
   return next == NULL || StrTraits::Compare(tree, key, next->key) < 0;
}

RbtStrNode *
RbtStr_InsertAfter(RbtStr *tree, RbtStrNode *hint, const char *key, MemValue value)
{
   // A hint that does not fit costs only the full search: a NULL hint, a wrong place or a key
   // equal to a neighbour all take the ordinary insertion, which also answers NULL for a NULL key.
   if (!RbtStr_Follows(tree, hint, key)) {
      return RbtStr_Insert(tree, key, value);
   }
   return Str::InsertAfter(tree, hint, key, value);
}

void
RbtStr_Remove(RbtStr *tree, RbtStrNode *node)
{
   Str::Remove(tree, node);
}

void
RbtStr_RemoveRange(RbtStr *tree, RbtStrNode *first, RbtStrNode *end)
{
   Str::RemoveRange(tree, first, end);
}

void
RbtStr_RemoveAll(RbtStr *tree)
{
   Str::RemoveRange(tree, RbtStr_First(tree), NULL);
}

RbtStrNode *
RbtStr_Find(const RbtStr *tree, const char *key)
{
   return Searchable(tree, key) ? Str::Find(tree, key) : NULL;
}

// NULL has two meanings the caller cannot tell apart: no key at or after this one, or a tree or
// key that could not be searched.
RbtStrNode *
RbtStr_LowerBound(const RbtStr *tree, const char *key)
{
   return Searchable(tree, key) ? Str::LowerBound(tree, key) : NULL;
}

RbtStrNode *
RbtStr_UpperBound(const RbtStr *tree, const char *key)
{
   return Searchable(tree, key) ? Str::UpperBound(tree, key) : NULL;
}

RbtStrNode *
RbtStr_First(const RbtStr *tree)
{
   return tree->body != NULL ? Str::First(tree) : NULL;
}

RbtStrNode *
RbtStr_Next(const RbtStr *tree, RbtStrNode *node)
{
   return Str::Next(tree, node);
}

RbtStrNode *
RbtStr_Prev(const RbtStr *tree, RbtStrNode *node)
{
   return tree->body != NULL ? Str::Prev(tree, node) : NULL;
}

/* RbtPath: the order matters only to insertion and the searches. */

RbtPath *RbtPath_Create(void) { return RbtStr_Create(); }
RbtPath *RbtPath_Alloc(const MemAllocator *alloc) { return RbtStr_Alloc(alloc); }
bool RbtPath_Init(RbtPath *tree) { return RbtStr_Init(tree); }
void RbtPath_Destroy(RbtPath *tree) { RbtStr_Destroy(tree); }
uint32_t RbtPath_Count(const RbtPath *tree) { return RbtStr_Count(tree); }
RbtStrFreeFn RbtPath_SetFreeFn(RbtPath *tree, RbtStrFreeFn fn) { return RbtStr_SetFreeFn(tree, fn); }
RbtStrFreeFn2 RbtPath_SetFreeFn2(RbtPath *tree, RbtStrFreeFn2 fn) { return RbtStr_SetFreeFn2(tree, fn); }
void RbtPath_Remove(RbtPath *tree, RbtPathNode *node) { RbtStr_Remove(tree, node); }
void RbtPath_RemoveRange(RbtPath *tree, RbtPathNode *first, RbtPathNode *end) { RbtStr_RemoveRange(tree, first, end); }
void RbtPath_RemoveAll(RbtPath *tree) { RbtStr_RemoveAll(tree); }
RbtPathNode *RbtPath_First(const RbtPath *tree) { return RbtStr_First(tree); }
RbtPathNode *RbtPath_Next(const RbtPath *tree, RbtPathNode *node) { return RbtStr_Next(tree, node); }
RbtPathNode *RbtPath_Prev(const RbtPath *tree, RbtPathNode *node) { return RbtStr_Prev(tree, node); }

RbtPathNode *
RbtPath_Insert(RbtPath *tree, const char *key, MemValue value)
{
   return Searchable(tree, key) ? Path::Insert(tree, key, value) : NULL;
}

// The stored key may be a parent of the one asked for: with "/a/" in the tree, "/a/b" compares
// equal to it.
RbtPathNode *
RbtPath_Find(const RbtPath *tree, const char *key)
{
   return Searchable(tree, key) ? Path::Find(tree, key) : NULL;
}

RbtPathNode *
RbtPath_LowerBound(const RbtPath *tree, const char *key)
{
   return Searchable(tree, key) ? Path::LowerBound(tree, key) : NULL;
}

// For a key ending in "/" the whole subtree compares equal and is passed over. With "/a/b", "/a/c"
// and "/b" stored, "/a/" gives "/b" here, while the lower bound gives "/a/b".
RbtPathNode *
RbtPath_UpperBound(const RbtPath *tree, const char *key)
{
   return Searchable(tree, key) ? Path::UpperBound(tree, key) : NULL;
}
