/*
 * rbtree_impl.h --
 *
 *    A red-black tree over an allocator record (memAllocator.h), written
 *    once and instantiated per key kind with RBT_DECLARE.  It is an ordered
 *    multimap: a key equal to existing ones is placed after them.
 *
 *    Everything the tree keeps lives in its allocator's memory and refers to
 *    other parts by 32-bit offsets from the allocator's base, so a tree can
 *    sit in a region mapped at different addresses by several processes.
 *
 *    Record (process-local, or allocated through the allocator when the
 *    tree owns itself): the six allocator words, the one- and two-argument
 *    value-free functions (at most one set), the owns-itself flag and a
 *    pointer to the body.
 *    Body: root offset, sentinel offset, node count.
 *    Node: parent, left and right offsets, colour (1 red, 0 black), the key
 *    word (its meaning belongs to the instance: a number, or the offset of
 *    a string the tree owns) and the caller's value word (MemValue: pointer
 *    wide, since callers keep object pointers there).
 *    One black sentinel node with key 0 and value 0 stands for every
 *    missing child and for the root's parent; only its parent field is ever
 *    written after creation.  Operations never hand out the sentinel.
 *
 *    Invariants: in-order sequence ascending by the instance's comparison;
 *    no red node has a red child; every path from the root to the sentinel
 *    has the same number of black nodes.  A node keeps its address and key
 *    for its whole life: removal relinks nodes, so callers may hold node
 *    pointers across other insertions and removals.
 *
 *    The tree does not lock.  Allocation failure gives NULL / false and
 *    leaves the tree unchanged (the runtime's allocators stop the process
 *    instead).  A second initialisation of a record stops the process.
 *
 *    An instance supplies traits:
 *       Key                          the stored key word (4-byte aligned)
 *       KeyArg                       what callers pass
 *       Store(tree, arg, &key)       makes the stored key; false on failure
 *       Release(tree, key)           releases a stored key
 *       Compare(tree, arg, key)      <0, 0, >0
 *       FreeArg (optional)           what the one-argument value-free
 *                                    function takes: void * unless given
 *    Two instances that differ only in their comparison may share one
 *    record type: RbtImpl's second argument names the record (by default
 *    the instance's own), so their trees are interchangeable wherever the
 *    order does not matter.
 */
#pragma once

#include <stdint.h>

#include <type_traits>

#include "memAllocator.h"
#include "panic.h"

enum {
   RBT_BLACK = 0,
   RBT_RED = 1,
};

template <typename KeyT>
struct RbtNodeT {
   MemOffset parent;
   MemOffset left;
   MemOffset right;
   uint32_t color;
   KeyT key;
   MemValue value;
};

struct RbtBody {
   MemOffset root;
   MemOffset sentinel;
   uint32_t count;
};

template <typename Traits>
struct RbtFreeArgOf {
   typedef void *Type;
};

template <typename Traits>
   requires requires { typename Traits::FreeArg; }
struct RbtFreeArgOf<Traits> {
   typedef typename Traits::FreeArg Type;
};

template <typename Traits>
struct RbtTreeT {
   typedef typename Traits::Key Key;
   typedef typename Traits::KeyArg KeyArg;
   typedef RbtNodeT<Key> Node;
   typedef typename RbtFreeArgOf<Traits>::Type FreeArg;
   typedef void (*FreeFn)(FreeArg value);
   typedef void (*FreeFn2)(RbtTreeT *tree, uintptr_t value);

   MemAllocator alloc;
   FreeFn freeFn;
   FreeFn2 freeFn2;
   uint8_t ownsSelf;
   RbtBody *body;
};

template <typename Traits, typename Record = RbtTreeT<Traits>>
class RbtImpl {
public:
   typedef Record Tree;
   typedef typename Tree::Node Node;
   typedef typename Traits::Key Key;
   typedef typename Traits::KeyArg KeyArg;

   static_assert(std::is_same_v<Key, typename Tree::Key>,
                 "the record's nodes must hold this instance's key word");
   /* Region blocks are only 4-aligned (memAllocator.h). */
   static_assert(alignof(Node) <= 4, "a node must fit a region block");

   static Tree *Create(void)
   {
      MemAllocator heap;
      MemAlloc_InitHeap(&heap);
      return Alloc(&heap);
   }

   static Tree *Alloc(const MemAllocator *rec)
   {
      MemAllocator a = *rec;
      Tree *t = (Tree *)a.zalloc(&a, 1, sizeof(Tree));
      if (t == NULL) {
         return NULL;
      }
      t->alloc = a;
      t->freeFn = NULL;
      t->freeFn2 = NULL;
      t->ownsSelf = 1;
      t->body = NULL;
      if (!Init(t)) {
         a.free(&a, t);
         return NULL;
      }
      return t;
   }

   static bool Init(Tree *t)
   {
      ASSERT(t->body == NULL);
      RbtBody *body = (RbtBody *)t->alloc.zalloc(&t->alloc, 1, sizeof(RbtBody));
      if (body == NULL) {
         return false;
      }
      Node *nil = (Node *)t->alloc.zalloc(&t->alloc, 1, sizeof(Node));
      if (nil == NULL) {
         t->alloc.free(&t->alloc, body);
         return false;
      }
      MemOffset nilOff = MemAlloc_ToOffset(&t->alloc, nil);
      nil->parent = nil->left = nil->right = nilOff;
      nil->color = RBT_BLACK;
      nil->key = Key();
      nil->value = 0;
      body->sentinel = nilOff;
      body->root = nilOff;
      body->count = 0;
      t->body = body;
      return true;
   }

   /* Rebuilds a record around a body kept elsewhere (for instance at an
    * offset inside a shared region). */
   static void Attach(Tree *t, const MemAllocator *rec, MemOffset bodyOffset)
   {
      t->alloc = *rec;
      t->freeFn = NULL;
      t->freeFn2 = NULL;
      t->ownsSelf = 0;
      t->body = (RbtBody *)MemAlloc_ToPtr(rec, bodyOffset);
   }

   static MemOffset BodyOffset(const Tree *t)
   {
      return MemAlloc_ToOffset(&t->alloc, t->body);
   }

   static void Destroy(Tree *t)
   {
      if (t == NULL) {
         return;
      }
      if (t->body != NULL) {
         RemoveAll(t);
         t->alloc.free(&t->alloc, N(t, t->body->sentinel));
         t->alloc.free(&t->alloc, t->body);
         t->body = NULL;
      }
      if (t->ownsSelf) {
         MemAllocator a = t->alloc;
         a.free(&a, t);
      }
   }

   static uint32_t Count(const Tree *t) { return t->body->count; }

   static typename Tree::FreeFn SetFreeFn(Tree *t, typename Tree::FreeFn fn)
   {
      typename Tree::FreeFn old = t->freeFn;
      t->freeFn = fn;
      t->freeFn2 = NULL;
      return old;
   }

   static typename Tree::FreeFn2 SetFreeFn2(Tree *t, typename Tree::FreeFn2 fn)
   {
      typename Tree::FreeFn2 old = t->freeFn2;
      t->freeFn2 = fn;
      t->freeFn = NULL;
      return old;
   }

   /* A new red node holding a stored copy of key, its children the
    * sentinel; NULL when memory runs out. */
   static Node *NewNode(Tree *t, KeyArg key, uintptr_t value)
   {
      Node *z = (Node *)t->alloc.alloc(&t->alloc, sizeof(Node));
      if (z == NULL) {
         return NULL;
      }
      Key stored;
      if (!Traits::Store(t, key, &stored)) {
         t->alloc.free(&t->alloc, z);
         return NULL;
      }
      z->key = stored;
      z->value = value;
      z->color = RBT_RED;
      z->left = z->right = t->body->sentinel;
      return z;
   }

   /* Hangs z under y (the sentinel: as the root) on the given side. */
   static void Attach(Tree *t, Node *z, MemOffset y, bool left)
   {
      MemOffset zOff = MemAlloc_ToOffset(&t->alloc, z);
      z->parent = y;
      if (y == t->body->sentinel) {
         t->body->root = zOff;
      } else if (left) {
         N(t, y)->left = zOff;
      } else {
         N(t, y)->right = zOff;
      }
      InsertFixup(t, zOff);
      t->body->count++;
   }

   static Node *Insert(Tree *t, KeyArg key, uintptr_t value)
   {
      Node *z = NewNode(t, key, value);
      if (z == NULL) {
         return NULL;
      }
      // Equal keys go right, after the ones already there.
      MemOffset nil = t->body->sentinel;
      MemOffset y = nil;
      bool left = false;
      for (MemOffset x = t->body->root; x != nil;) {
         y = x;
         left = Traits::Compare(t, key, N(t, x)->key) < 0;
         x = left ? N(t, x)->left : N(t, x)->right;
      }
      Attach(t, z, y, left);
      return z;
   }

   /*
    * Inserts key right after `hint` in the order, without a search.  The
    * caller has made sure it belongs there: not before hint's key, and
    * before the key of hint's successor (if any).  The new node goes where
    * a search would have put it: hint's right child when hint has none,
    * else the left child of the successor, which then has none.
    */
   static Node *InsertAfter(Tree *t, Node *hint, KeyArg key, uintptr_t value)
   {
      Node *z = NewNode(t, key, value);
      if (z == NULL) {
         return NULL;
      }
      MemOffset nil = t->body->sentinel;
      MemOffset h = MemAlloc_ToOffset(&t->alloc, hint);
      if (hint->right == nil) {
         Attach(t, z, h, false);
      } else {
         Attach(t, z, Minimum(t, hint->right), true);
      }
      return z;
   }

   static void Remove(Tree *t, Node *node)
   {
      if (t->freeFn != NULL) {
         t->freeFn((typename Tree::FreeArg)node->value);
      } else if (t->freeFn2 != NULL) {
         t->freeFn2(t, node->value);
      }
      Unlink(t, MemAlloc_ToOffset(&t->alloc, node));
      Traits::Release(t, node->key);
      t->alloc.free(&t->alloc, node);
      t->body->count--;
   }

   static void RemoveRange(Tree *t, Node *first, Node *end)
   {
      while (first != NULL && first != end) {
         Node *next = Next(t, first);
         Remove(t, first);
         first = next;
      }
   }

   static void RemoveAll(Tree *t) { RemoveRange(t, First(t), NULL); }

   static Node *Find(const Tree *t, KeyArg key)
   {
      MemOffset nil = t->body->sentinel;
      for (MemOffset x = t->body->root; x != nil;) {
         int c = Traits::Compare(t, key, N(t, x)->key);
         if (c == 0) {
            return N(t, x);
         }
         x = c < 0 ? N(t, x)->left : N(t, x)->right;
      }
      return NULL;
   }

   static Node *LowerBound(const Tree *t, KeyArg key)
   {
      MemOffset nil = t->body->sentinel;
      for (MemOffset x = t->body->root; x != nil;) {
         Node *n = N(t, x);
         int c = Traits::Compare(t, key, n->key);
         if (c < 0) {
            if (n->left == nil) {
               return n;
            }
            x = n->left;
         } else if (c > 0) {
            if (n->right == nil) {
               return Next(t, n);
            }
            x = n->right;
         } else {
            for (Node *p = Prev(t, n); p != NULL && Traits::Compare(t, key, p->key) == 0;
                 p = Prev(t, p)) {
               n = p;
            }
            return n;
         }
      }
      return NULL;
   }

   static Node *UpperBound(const Tree *t, KeyArg key)
   {
      MemOffset nil = t->body->sentinel;
      for (MemOffset x = t->body->root; x != nil;) {
         Node *n = N(t, x);
         int c = Traits::Compare(t, key, n->key);
         if (c < 0) {
            if (n->left == nil) {
               return n;
            }
            x = n->left;
         } else if (c > 0) {
            if (n->right == nil) {
               return Next(t, n);
            }
            x = n->right;
         } else {
            Node *s = Next(t, n);
            while (s != NULL && Traits::Compare(t, key, s->key) == 0) {
               s = Next(t, s);
            }
            return s;
         }
      }
      return NULL;
   }

   static Node *First(const Tree *t)
   {
      MemOffset root = t->body->root;
      return root == t->body->sentinel ? NULL : N(t, Minimum(t, root));
   }

   static Node *Next(const Tree *t, Node *node)
   {
      MemOffset s = Successor(t, MemAlloc_ToOffset(&t->alloc, node));
      return s == t->body->sentinel ? NULL : N(t, s);
   }

   static Node *Prev(const Tree *t, Node *node)
   {
      MemOffset nil = t->body->sentinel;
      if (node == NULL) {
         MemOffset root = t->body->root;
         return root == nil ? NULL : N(t, Maximum(t, root));
      }
      MemOffset p = Predecessor(t, MemAlloc_ToOffset(&t->alloc, node));
      return p == nil ? NULL : N(t, p);
   }

   static Node *N(const Tree *t, MemOffset off) { return (Node *)(t->alloc.base + off); }

private:
   static MemOffset Minimum(const Tree *t, MemOffset x)
   {
      while (N(t, x)->left != t->body->sentinel) {
         x = N(t, x)->left;
      }
      return x;
   }

   static MemOffset Maximum(const Tree *t, MemOffset x)
   {
      while (N(t, x)->right != t->body->sentinel) {
         x = N(t, x)->right;
      }
      return x;
   }

   static MemOffset Successor(const Tree *t, MemOffset x)
   {
      MemOffset nil = t->body->sentinel;
      if (N(t, x)->right != nil) {
         return Minimum(t, N(t, x)->right);
      }
      MemOffset y = N(t, x)->parent;
      while (y != nil && x == N(t, y)->right) {
         x = y;
         y = N(t, y)->parent;
      }
      return y;
   }

   static MemOffset Predecessor(const Tree *t, MemOffset x)
   {
      MemOffset nil = t->body->sentinel;
      if (N(t, x)->left != nil) {
         return Maximum(t, N(t, x)->left);
      }
      MemOffset y = N(t, x)->parent;
      while (y != nil && x == N(t, y)->left) {
         x = y;
         y = N(t, y)->parent;
      }
      return y;
   }

   /* Points the link that led to `old` (or the root) at `now`. */
   static void Replace(Tree *t, MemOffset parent, MemOffset old, MemOffset now)
   {
      if (parent == t->body->sentinel) {
         t->body->root = now;
      } else if (N(t, parent)->left == old) {
         N(t, parent)->left = now;
      } else {
         N(t, parent)->right = now;
      }
   }

   static void RotateLeft(Tree *t, MemOffset x)
   {
      MemOffset nil = t->body->sentinel;
      Node *xn = N(t, x);
      MemOffset y = xn->right;
      Node *yn = N(t, y);
      xn->right = yn->left;
      if (yn->left != nil) {
         N(t, yn->left)->parent = x;
      }
      yn->parent = xn->parent;
      Replace(t, xn->parent, x, y);
      yn->left = x;
      xn->parent = y;
   }

   static void RotateRight(Tree *t, MemOffset x)
   {
      MemOffset nil = t->body->sentinel;
      Node *xn = N(t, x);
      MemOffset y = xn->left;
      Node *yn = N(t, y);
      xn->left = yn->right;
      if (yn->right != nil) {
         N(t, yn->right)->parent = x;
      }
      yn->parent = xn->parent;
      Replace(t, xn->parent, x, y);
      yn->right = x;
      xn->parent = y;
   }

   static void InsertFixup(Tree *t, MemOffset z)
   {
      while (N(t, N(t, z)->parent)->color == RBT_RED) {
         MemOffset p = N(t, z)->parent;
         MemOffset g = N(t, p)->parent;
         if (p == N(t, g)->left) {
            MemOffset u = N(t, g)->right;
            if (N(t, u)->color == RBT_RED) {
               N(t, p)->color = RBT_BLACK;
               N(t, u)->color = RBT_BLACK;
               N(t, g)->color = RBT_RED;
               z = g;
            } else {
               if (z == N(t, p)->right) {
                  z = p;
                  RotateLeft(t, z);
                  p = N(t, z)->parent;
               }
               N(t, p)->color = RBT_BLACK;
               N(t, g)->color = RBT_RED;
               RotateRight(t, g);
            }
         } else {
            MemOffset u = N(t, g)->left;
            if (N(t, u)->color == RBT_RED) {
               N(t, p)->color = RBT_BLACK;
               N(t, u)->color = RBT_BLACK;
               N(t, g)->color = RBT_RED;
               z = g;
            } else {
               if (z == N(t, p)->left) {
                  z = p;
                  RotateRight(t, z);
                  p = N(t, z)->parent;
               }
               N(t, p)->color = RBT_BLACK;
               N(t, g)->color = RBT_RED;
               RotateLeft(t, g);
            }
         }
      }
      N(t, t->body->root)->color = RBT_BLACK;
   }

   static void DeleteFixup(Tree *t, MemOffset x)
   {
      while (x != t->body->root && N(t, x)->color == RBT_BLACK) {
         MemOffset p = N(t, x)->parent;
         if (x == N(t, p)->left) {
            MemOffset w = N(t, p)->right;
            if (N(t, w)->color == RBT_RED) {
               N(t, w)->color = RBT_BLACK;
               N(t, p)->color = RBT_RED;
               RotateLeft(t, p);
               w = N(t, p)->right;
            }
            if (N(t, N(t, w)->left)->color == RBT_BLACK &&
                N(t, N(t, w)->right)->color == RBT_BLACK) {
               N(t, w)->color = RBT_RED;
               x = p;
            } else {
               if (N(t, N(t, w)->right)->color == RBT_BLACK) {
                  N(t, N(t, w)->left)->color = RBT_BLACK;
                  N(t, w)->color = RBT_RED;
                  RotateRight(t, w);
                  w = N(t, p)->right;
               }
               N(t, w)->color = N(t, p)->color;
               N(t, p)->color = RBT_BLACK;
               N(t, N(t, w)->right)->color = RBT_BLACK;
               RotateLeft(t, p);
               x = t->body->root;
            }
         } else {
            MemOffset w = N(t, p)->left;
            if (N(t, w)->color == RBT_RED) {
               N(t, w)->color = RBT_BLACK;
               N(t, p)->color = RBT_RED;
               RotateRight(t, p);
               w = N(t, p)->left;
            }
            if (N(t, N(t, w)->right)->color == RBT_BLACK &&
                N(t, N(t, w)->left)->color == RBT_BLACK) {
               N(t, w)->color = RBT_RED;
               x = p;
            } else {
               if (N(t, N(t, w)->left)->color == RBT_BLACK) {
                  N(t, N(t, w)->right)->color = RBT_BLACK;
                  N(t, w)->color = RBT_RED;
                  RotateLeft(t, w);
                  w = N(t, p)->left;
               }
               N(t, w)->color = N(t, p)->color;
               N(t, p)->color = RBT_BLACK;
               N(t, N(t, w)->left)->color = RBT_BLACK;
               RotateRight(t, p);
               x = t->body->root;
            }
         }
      }
      N(t, x)->color = RBT_BLACK;
   }

   /* Takes node z out of the tree without moving any other node's key or
    * value: when z has two children its successor y is spliced out and then
    * put into z's place. */
   static void Unlink(Tree *t, MemOffset z)
   {
      MemOffset nil = t->body->sentinel;
      Node *zn = N(t, z);
      MemOffset y = (zn->left == nil || zn->right == nil) ? z : Successor(t, z);
      Node *yn = N(t, y);
      MemOffset x = yn->left != nil ? yn->left : yn->right;
      N(t, x)->parent = yn->parent;   // also when x is the sentinel
      Replace(t, yn->parent, y, x);
      bool wasBlack = yn->color == RBT_BLACK;
      if (wasBlack) {
         DeleteFixup(t, x);
      }
      if (y != z) {
         yn->parent = zn->parent;
         yn->left = zn->left;
         yn->right = zn->right;
         yn->color = zn->color;
         Replace(t, zn->parent, z, y);
         N(t, yn->left)->parent = y;
         N(t, yn->right)->parent = y;
      }
   }
};

/*
 * RBT_DECLARE(Rbt, Traits) declares the instance `Rbt` (the tree record),
 * `RbtNode`, and the seventeen operations Rbt_Create ... Rbt_Prev, plus
 * Rbt_Attach and Rbt_BodyOffset for records rebuilt around a kept body.
 */
#define RBT_DECLARE(P, TRAITS)                                                         \
   typedef RbtTreeT<TRAITS> P;                                                         \
   typedef RbtTreeT<TRAITS>::Node P##Node;                                             \
   static inline P *P##_Create(void) { return RbtImpl<TRAITS>::Create(); }             \
   static inline P *P##_Alloc(const MemAllocator *rec) { return RbtImpl<TRAITS>::Alloc(rec); } \
   static inline bool P##_Init(P *t) { return RbtImpl<TRAITS>::Init(t); }              \
   static inline void P##_Attach(P *t, const MemAllocator *rec, MemOffset body)        \
   {                                                                                   \
      RbtImpl<TRAITS>::Attach(t, rec, body);                                           \
   }                                                                                   \
   static inline MemOffset P##_BodyOffset(const P *t)                                  \
   {                                                                                   \
      return RbtImpl<TRAITS>::BodyOffset(t);                                           \
   }                                                                                   \
   static inline void P##_Destroy(P *t) { RbtImpl<TRAITS>::Destroy(t); }               \
   static inline uint32_t P##_Count(const P *t) { return RbtImpl<TRAITS>::Count(t); }  \
   static inline P::FreeFn P##_SetFreeFn(P *t, P::FreeFn fn)                           \
   {                                                                                   \
      return RbtImpl<TRAITS>::SetFreeFn(t, fn);                                        \
   }                                                                                   \
   static inline P::FreeFn2 P##_SetFreeFn2(P *t, P::FreeFn2 fn)                        \
   {                                                                                   \
      return RbtImpl<TRAITS>::SetFreeFn2(t, fn);                                       \
   }                                                                                   \
   static inline P##Node *P##_Insert(P *t, P::KeyArg key, uintptr_t value)             \
   {                                                                                   \
      return RbtImpl<TRAITS>::Insert(t, key, value);                                   \
   }                                                                                   \
   static inline void P##_Remove(P *t, P##Node *n) { RbtImpl<TRAITS>::Remove(t, n); }  \
   static inline void P##_RemoveRange(P *t, P##Node *first, P##Node *end)              \
   {                                                                                   \
      RbtImpl<TRAITS>::RemoveRange(t, first, end);                                     \
   }                                                                                   \
   static inline void P##_RemoveAll(P *t) { RbtImpl<TRAITS>::RemoveAll(t); }           \
   static inline P##Node *P##_Find(const P *t, P::KeyArg key)                          \
   {                                                                                   \
      return RbtImpl<TRAITS>::Find(t, key);                                            \
   }                                                                                   \
   static inline P##Node *P##_LowerBound(const P *t, P::KeyArg key)                    \
   {                                                                                   \
      return RbtImpl<TRAITS>::LowerBound(t, key);                                      \
   }                                                                                   \
   static inline P##Node *P##_UpperBound(const P *t, P::KeyArg key)                    \
   {                                                                                   \
      return RbtImpl<TRAITS>::UpperBound(t, key);                                      \
   }                                                                                   \
   static inline P##Node *P##_First(const P *t) { return RbtImpl<TRAITS>::First(t); }  \
   static inline P##Node *P##_Next(const P *t, P##Node *n)                             \
   {                                                                                   \
      return RbtImpl<TRAITS>::Next(t, n);                                              \
   }                                                                                   \
   static inline P##Node *P##_Prev(const P *t, P##Node *n)                             \
   {                                                                                   \
      return RbtImpl<TRAITS>::Prev(t, n);                                              \
   }
