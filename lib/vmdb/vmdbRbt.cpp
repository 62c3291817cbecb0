/*
 * vmdbRbt.cpp --
 *
 *    The string-keyed red-black trees (see rbtStr.h).  One body of code,
 *    instantiated for the two comparisons; the rebalancing is the textbook
 *    one (CLRS) with a sentinel, and removal relinks the successor into the
 *    removed node's place so that nodes never move.
 */

#include <string.h>

#include "panic.h"
#include "rbtStr.h"

namespace {

typedef int (*CompareFn)(const char *a, const char *b);

int
StrCompare(const char *a, const char *b)
{
   return strcmp(a, b);
}

struct Tree {
   RbtStr *t;

   RbtStrNode *N(MemOffset off) const
   {
      return (RbtStrNode *)MemAlloc_ToPtr(&t->alloc, off);
   }
   MemOffset Off(const RbtStrNode *n) const { return MemAlloc_ToOffset(&t->alloc, n); }
   MemOffset Nil() const { return t->body->sentinel; }
   const char *Key(const RbtStrNode *n) const { return RbtStr_Key(t, n); }

   void RotateLeft(MemOffset x)
   {
      RbtStrNode *xn = N(x);
      MemOffset y = xn->right;
      RbtStrNode *yn = N(y);
      xn->right = yn->left;
      if (yn->left != Nil()) {
         N(yn->left)->parent = x;
      }
      yn->parent = xn->parent;
      if (xn->parent == Nil()) {
         t->body->root = y;
      } else if (x == N(xn->parent)->left) {
         N(xn->parent)->left = y;
      } else {
         N(xn->parent)->right = y;
      }
      yn->left = x;
      xn->parent = y;
   }

   void RotateRight(MemOffset x)
   {
      RbtStrNode *xn = N(x);
      MemOffset y = xn->left;
      RbtStrNode *yn = N(y);
      xn->left = yn->right;
      if (yn->right != Nil()) {
         N(yn->right)->parent = x;
      }
      yn->parent = xn->parent;
      if (xn->parent == Nil()) {
         t->body->root = y;
      } else if (x == N(xn->parent)->right) {
         N(xn->parent)->right = y;
      } else {
         N(xn->parent)->left = y;
      }
      yn->right = x;
      xn->parent = y;
   }

   MemOffset Min(MemOffset x) const
   {
      while (N(x)->left != Nil()) {
         x = N(x)->left;
      }
      return x;
   }
   MemOffset Max(MemOffset x) const
   {
      while (N(x)->right != Nil()) {
         x = N(x)->right;
      }
      return x;
   }
   MemOffset Succ(MemOffset x) const
   {
      if (N(x)->right != Nil()) {
         return Min(N(x)->right);
      }
      MemOffset y = N(x)->parent;
      while (y != Nil() && x == N(y)->right) {
         x = y;
         y = N(y)->parent;
      }
      return y;
   }
   MemOffset Pred(MemOffset x) const
   {
      if (N(x)->left != Nil()) {
         return Max(N(x)->left);
      }
      MemOffset y = N(x)->parent;
      while (y != Nil() && x == N(y)->left) {
         x = y;
         y = N(y)->parent;
      }
      return y;
   }

   RbtStrNode *Out(MemOffset x) const { return x == Nil() ? NULL : N(x); }

   RbtStrNode *Insert(const char *key, MemValue value, CompareFn cmp)
   {
      if (key == NULL || t->body == NULL) {
         return NULL;
      }
      size_t len = strlen(key) + 1;
      char *k = (char *)t->alloc.alloc(&t->alloc, len);
      if (k == NULL) {
         return NULL;
      }
      memcpy(k, key, len);
      RbtStrNode *z = (RbtStrNode *)t->alloc.zalloc(&t->alloc, 1, sizeof *z);
      if (z == NULL) {
         t->alloc.free(&t->alloc, k);
         return NULL;
      }
      MemOffset zo = Off(z);
      z->key = MemAlloc_ToOffset(&t->alloc, k);
      z->value = value;
      z->color = 1;
      z->left = z->right = Nil();

      MemOffset y = Nil();
      MemOffset x = t->body->root;
      while (x != Nil()) {
         y = x;
         x = cmp(key, Key(N(x))) < 0 ? N(x)->left : N(x)->right;
      }
      z->parent = y;
      if (y == Nil()) {
         t->body->root = zo;
      } else if (cmp(key, Key(N(y))) < 0) {
         N(y)->left = zo;
      } else {
         N(y)->right = zo;
      }

      MemOffset cur = zo;
      while (cur != t->body->root && N(N(cur)->parent)->color == 1) {
         MemOffset p = N(cur)->parent;
         MemOffset g = N(p)->parent;
         if (p == N(g)->left) {
            MemOffset u = N(g)->right;
            if (N(u)->color == 1) {
               N(p)->color = 0;
               N(u)->color = 0;
               N(g)->color = 1;
               cur = g;
            } else {
               if (cur == N(p)->right) {
                  cur = p;
                  RotateLeft(cur);
                  p = N(cur)->parent;
                  g = N(p)->parent;
               }
               N(p)->color = 0;
               N(g)->color = 1;
               RotateRight(g);
            }
         } else {
            MemOffset u = N(g)->left;
            if (N(u)->color == 1) {
               N(p)->color = 0;
               N(u)->color = 0;
               N(g)->color = 1;
               cur = g;
            } else {
               if (cur == N(p)->left) {
                  cur = p;
                  RotateRight(cur);
                  p = N(cur)->parent;
                  g = N(p)->parent;
               }
               N(p)->color = 0;
               N(g)->color = 1;
               RotateLeft(g);
            }
         }
      }
      N(t->body->root)->color = 0;
      t->body->count++;
      return z;
   }

   void DeleteFixup(MemOffset x)
   {
      while (x != t->body->root && N(x)->color == 0) {
         MemOffset p = N(x)->parent;
         if (x == N(p)->left) {
            MemOffset w = N(p)->right;
            if (N(w)->color == 1) {
               N(w)->color = 0;
               N(p)->color = 1;
               RotateLeft(p);
               w = N(p)->right;
            }
            if (N(N(w)->left)->color == 0 && N(N(w)->right)->color == 0) {
               N(w)->color = 1;
               x = p;
            } else {
               if (N(N(w)->right)->color == 0) {
                  N(N(w)->left)->color = 0;
                  N(w)->color = 1;
                  RotateRight(w);
                  w = N(p)->right;
               }
               N(w)->color = N(p)->color;
               N(p)->color = 0;
               N(N(w)->right)->color = 0;
               RotateLeft(p);
               x = t->body->root;
            }
         } else {
            MemOffset w = N(p)->left;
            if (N(w)->color == 1) {
               N(w)->color = 0;
               N(p)->color = 1;
               RotateRight(p);
               w = N(p)->left;
            }
            if (N(N(w)->right)->color == 0 && N(N(w)->left)->color == 0) {
               N(w)->color = 1;
               x = p;
            } else {
               if (N(N(w)->left)->color == 0) {
                  N(N(w)->right)->color = 0;
                  N(w)->color = 1;
                  RotateLeft(w);
                  w = N(p)->left;
               }
               N(w)->color = N(p)->color;
               N(p)->color = 0;
               N(N(w)->left)->color = 0;
               RotateRight(p);
               x = t->body->root;
            }
         }
      }
      N(x)->color = 0;
   }

   void Remove(RbtStrNode *zn)
   {
      if (t->freeFn != NULL) {
         t->freeFn(zn->value);
      } else if (t->freeFn2 != NULL) {
         t->freeFn2(t, zn->value);
      }
      MemOffset z = Off(zn);
      MemOffset y = (zn->left == Nil() || zn->right == Nil()) ? z : Succ(z);
      RbtStrNode *yn = N(y);
      MemOffset x = yn->left != Nil() ? yn->left : yn->right;
      bool yBlack = yn->color == 0;

      N(x)->parent = yn->parent;
      if (yn->parent == Nil()) {
         t->body->root = x;
      } else if (y == N(yn->parent)->left) {
         N(yn->parent)->left = x;
      } else {
         N(yn->parent)->right = x;
      }
      if (yBlack) {
         DeleteFixup(x);
      }
      if (y != z) {
         /* Put the successor into z's place. */
         yn->parent = zn->parent;
         yn->left = zn->left;
         yn->right = zn->right;
         yn->color = zn->color;
         if (zn->parent == Nil()) {
            t->body->root = y;
         } else if (N(zn->parent)->left == z) {
            N(zn->parent)->left = y;
         } else {
            N(zn->parent)->right = y;
         }
         if (yn->left != Nil()) {
            N(yn->left)->parent = y;
         }
         if (yn->right != Nil()) {
            N(yn->right)->parent = y;
         }
      }
      t->alloc.free(&t->alloc, MemAlloc_ToPtr(&t->alloc, zn->key));
      t->alloc.free(&t->alloc, zn);
      t->body->count--;
   }

   RbtStrNode *Find(const char *key, CompareFn cmp) const
   {
      if (t->body == NULL || key == NULL) {
         return NULL;
      }
      MemOffset x = t->body->root;
      while (x != Nil()) {
         int c = cmp(key, Key(N(x)));
         if (c == 0) {
            return N(x);
         }
         x = c < 0 ? N(x)->left : N(x)->right;
      }
      return NULL;
   }

   /* First node not less than key (upper: greater than key). */
   RbtStrNode *Bound(const char *key, CompareFn cmp, bool upper) const
   {
      if (t->body == NULL || key == NULL) {
         return NULL;
      }
      MemOffset x = t->body->root;
      MemOffset best = Nil();
      while (x != Nil()) {
         int c = cmp(key, Key(N(x)));
         if (upper ? c < 0 : c <= 0) {
            best = x;
            x = N(x)->left;
         } else {
            x = N(x)->right;
         }
      }
      return Out(best);
   }
};

RbtStr *
TreeAlloc(const MemAllocator *alloc)
{
   MemAllocator a = *alloc;
   RbtStr *t = (RbtStr *)a.zalloc(&a, 1, sizeof *t);
   if (t == NULL) {
      return NULL;
   }
   t->alloc = a;
   t->ownsSelf = 1;
   if (!RbtStr_Init(t)) {
      a.free(&a, t);
      return NULL;
   }
   return t;
}

}  // namespace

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
   if (i > 0 && a[i - 1] == '/' && (a[i] == '\0' || b[i] == '\0')) {
      return 0;
   }
   return (int)(signed char)a[i] - (int)(signed char)b[i];
}

RbtStr *
RbtStr_Create(void)
{
   MemAllocator a;
   MemAlloc_InitHeap(&a);
   return TreeAlloc(&a);
}

RbtStr *
RbtStr_Alloc(const MemAllocator *alloc)
{
   return TreeAlloc(alloc);
}

bool
RbtStr_Init(RbtStr *tree)
{
   ASSERT(tree->body == NULL);
   RbtStrBody *body = (RbtStrBody *)tree->alloc.zalloc(&tree->alloc, 1, sizeof *body);
   if (body == NULL) {
      return false;
   }
   RbtStrNode *s = (RbtStrNode *)tree->alloc.zalloc(&tree->alloc, 1, sizeof *s);
   if (s == NULL) {
      tree->alloc.free(&tree->alloc, body);
      return false;
   }
   MemOffset so = MemAlloc_ToOffset(&tree->alloc, s);
   s->parent = s->left = s->right = so;
   body->sentinel = so;
   body->root = so;
   tree->body = body;
   return true;
}

void
RbtStr_Destroy(RbtStr *tree)
{
   if (tree == NULL) {
      return;
   }
   if (tree->body != NULL) {
      RbtStr_RemoveAll(tree);
      tree->alloc.free(&tree->alloc, MemAlloc_ToPtr(&tree->alloc, tree->body->sentinel));
      tree->alloc.free(&tree->alloc, tree->body);
      tree->body = NULL;
   }
   if (tree->ownsSelf) {
      MemAllocator a = tree->alloc;
      a.free(&a, tree);
   }
}

uint32_t
RbtStr_Count(const RbtStr *tree)
{
   return tree->body != NULL ? tree->body->count : 0;
}

RbtStrFreeFn
RbtStr_SetFreeFn(RbtStr *tree, RbtStrFreeFn fn)
{
   RbtStrFreeFn old = tree->freeFn;
   tree->freeFn = fn;
   tree->freeFn2 = NULL;
   return old;
}

RbtStrFreeFn2
RbtStr_SetFreeFn2(RbtStr *tree, RbtStrFreeFn2 fn)
{
   RbtStrFreeFn2 old = tree->freeFn2;
   tree->freeFn2 = fn;
   tree->freeFn = NULL;
   return old;
}

RbtStrNode *
RbtStr_Insert(RbtStr *tree, const char *key, MemValue value)
{
   return Tree{tree}.Insert(key, value, StrCompare);
}

void
RbtStr_Remove(RbtStr *tree, RbtStrNode *node)
{
   Tree{tree}.Remove(node);
}

void
RbtStr_RemoveRange(RbtStr *tree, RbtStrNode *first, RbtStrNode *end)
{
   while (first != NULL && first != end) {
      RbtStrNode *next = RbtStr_Next(tree, first);
      RbtStr_Remove(tree, first);
      first = next;
   }
}

void
RbtStr_RemoveAll(RbtStr *tree)
{
   RbtStr_RemoveRange(tree, RbtStr_First(tree), NULL);
}

RbtStrNode *
RbtStr_Find(const RbtStr *tree, const char *key)
{
   return Tree{(RbtStr *)tree}.Find(key, StrCompare);
}

RbtStrNode *
RbtStr_LowerBound(const RbtStr *tree, const char *key)
{
   return Tree{(RbtStr *)tree}.Bound(key, StrCompare, false);
}

RbtStrNode *
RbtStr_UpperBound(const RbtStr *tree, const char *key)
{
   return Tree{(RbtStr *)tree}.Bound(key, StrCompare, true);
}

RbtStrNode *
RbtStr_First(const RbtStr *tree)
{
   if (tree->body == NULL || tree->body->root == tree->body->sentinel) {
      return NULL;
   }
   Tree tr{(RbtStr *)tree};
   return tr.N(tr.Min(tree->body->root));
}

RbtStrNode *
RbtStr_Next(const RbtStr *tree, RbtStrNode *node)
{
   Tree tr{(RbtStr *)tree};
   return tr.Out(tr.Succ(tr.Off(node)));
}

RbtStrNode *
RbtStr_Prev(const RbtStr *tree, RbtStrNode *node)
{
   Tree tr{(RbtStr *)tree};
   if (node == NULL) {
      if (tree->body == NULL || tree->body->root == tree->body->sentinel) {
         return NULL;
      }
      return tr.N(tr.Max(tree->body->root));
   }
   return tr.Out(tr.Pred(tr.Off(node)));
}

/* RbtPath: the same record and code with the subtree-aware comparison. */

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
   return Tree{tree}.Insert(key, value, RbtPath_Compare);
}

RbtPathNode *
RbtPath_Find(const RbtPath *tree, const char *key)
{
   return Tree{(RbtStr *)tree}.Find(key, RbtPath_Compare);
}

RbtPathNode *
RbtPath_LowerBound(const RbtPath *tree, const char *key)
{
   return Tree{(RbtStr *)tree}.Bound(key, RbtPath_Compare, false);
}

RbtPathNode *
RbtPath_UpperBound(const RbtPath *tree, const char *key)
{
   return Tree{(RbtStr *)tree}.Bound(key, RbtPath_Compare, true);
}
