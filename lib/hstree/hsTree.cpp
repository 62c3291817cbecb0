/*
 * hsTree.cpp --
 *
 *    The string tree (format and invariants in hsTree.h).
 */

#include <stdlib.h>
#include <string.h>

#include "hstreeInt.h"
#include "panic.h"

// Keeps a tree of named nodes, each with a value and an array of children keyed by name. Nodes,
// names and child arrays come from the tree's allocator and refer to each other by offset, with 0
// for none, so HsTree_Attach can bind a fresh record to an existing body. Paths are split into
// components and walked down from the root, and HsTree_Insert creates the nodes that are missing.
// A new node is built detached and then attached to its parent, so a failed step can free it
// without touching the tree. This helper opens a node's child array and returns false when none
// was created yet.
bool
HsTreeChildren(const HsTree *tree, const HsTreeNode *node, EsArray *children)
{
   if (node->children == 0) {
      return false;
   }
   EsArray_Attach(children, &tree->alloc, node->children);
   return true;
}

// Cuts a copy of `text` into components that point into that copy. The first character is skipped
// as the leading separator: "/a/b" gives "a" and "b", and "/" gives none, which callers take as
// the root. A trailing separator adds nothing, but a doubled one inside gives an empty component.
// If memory runs out, count stays -1 and nothing is left to free.
void
HsTreePath_Split(HsTreePath *path, const char *text, char separator)
{
   path->count = -1;
   path->component = NULL;
   path->copy = strdup(text);
   if (path->copy == NULL) {
      return;
   }
   // One more than the number of separators is always enough: "/a/b" reserves 3 slots and uses 2.
   size_t max = 1;
   for (const char *p = text; *p != '\0'; p++) {
      max += *p == separator;
   }
   path->component = (char **)malloc(max * sizeof(char *));
   if (path->component == NULL) {
      free(path->copy);
      path->copy = NULL;
      return;
   }
   path->count = 0;
   char *p = path->copy[0] != '\0' ? path->copy + 1 : path->copy;
   while (*p != '\0') {
      char *end = strchr(p, separator);
      path->component[path->count++] = p;
      if (end == NULL) {
         break;
      }
      *end = '\0';
      p = end + 1;
   }
}

void
HsTreePath_Free(HsTreePath *path)
{
   free(path->component);
   free(path->copy);
}

/* Node records. */

static void
FreeValue(HsTree *tree, uintptr_t value)
{
   // The default value is shared by every node that holds it.
   if (value == tree->body->defaultValue) {
      return;
   }
   // HsTree_SetFreeFn and HsTree_SetFreeFn2 clear each other's slot, so at most one of the two is
   // set.
   if (tree->freeFn != NULL) {
      tree->freeFn((void *)value);
   } else if (tree->freeFn2 != NULL) {
      tree->freeFn2(tree, value);
   }
}

// Makes a detached node with parent, children and count at zero. The node count goes up only once
// both record and name exist, to match the decrement in FreeSubtree.
static HsTreeNode *
NewNode(HsTree *tree, const char *name, uintptr_t value)
{
   HsTreeNode *node = (HsTreeNode *)tree->alloc.zalloc(&tree->alloc, 1, sizeof(HsTreeNode));
   if (node == NULL) {
      return NULL;
   }
   char *copy = MemAlloc_Strdup(&tree->alloc, name);
   if (copy == NULL) {
      tree->alloc.free(&tree->alloc, node);
      return NULL;
   }
   node->name = MemAlloc_ToOffset(&tree->alloc, copy);
   node->value = value;
   tree->body->nodeCount++;
   return node;
}

/* Frees the node and its subtree: children first, then the value, the
 * child array, the name and the record. */
static void
FreeSubtree(HsTree *tree, HsTreeNode *node)
{
   EsArray children;
   if (HsTreeChildren(tree, node, &children)) {
      for (int32_t i = 0; i < EsArray_Count(&children); i++) {
         FreeSubtree(tree, HsTreeNodeAt(tree, (MemOffset)EsArray_GetValue(&children, i)));
      }
      EsArray_Destroy(&children);   // keys only: the values are node offsets
      node->children = 0;
   }
   FreeValue(tree, node->value);
   tree->alloc.free(&tree->alloc, MemAlloc_ToPtr(&tree->alloc, node->name));
   tree->alloc.free(&tree->alloc, node);
   tree->body->nodeCount--;
}

/* Index of `node` in its parent's child array, or -1. */
static int32_t
IndexInParent(const HsTree *tree, const HsTreeNode *node, EsArray *children)
{
   HsTreeNode *parent = HsTreeNodeAt(tree, node->parent);
   // Parent offset 0 means the root or a node not yet attached.
   if (parent == NULL || !HsTreeChildren(tree, parent, children)) {
      return -1;
   }
   MemOffset off = HsTreeOffsetOf(tree, node);
   int32_t i;
   if (EsArray_Find(children, HsTree_GetName(tree, node), &i)) {
      // Several children may share a name: look among the equal keys.
      const char *name = EsArray_GetKey(children, i);
      // The search may land anywhere in a run of equal keys, so step back to its start and then
      // compare offsets. With keys a, b, b, b and a hit at 2, this goes back to 1 and checks 1 to
      // 3.
      while (i > 0 && strcmp(EsArray_GetKey(children, i - 1), name) == 0) {
         i--;
      }
      for (; i < EsArray_Count(children) && strcmp(EsArray_GetKey(children, i), name) == 0; i++) {
         if ((MemOffset)EsArray_GetValue(children, i) == off) {
            return i;
         }
      }
   }
   // Renamed since it was attached: its key is the old name.
   for (i = 0; i < EsArray_Count(children); i++) {
      if ((MemOffset)EsArray_GetValue(children, i) == off) {
         return i;
      }
   }
   return -1;
}

/* Tree records. */

HsTree *
HsTree_AllocOnHeap(char separator, uintptr_t defaultValue, int32_t childCapacity,
                   int32_t childStep)
{
   MemAllocator heap;
   // A local record will do, because HsTree_Alloc copies it into the tree.
   MemAlloc_InitHeap(&heap);
   return HsTree_Alloc(&heap, separator, defaultValue, childCapacity, childStep);
}

HsTree *
HsTree_Alloc(const MemAllocator *rec, char separator, uintptr_t defaultValue,
             int32_t childCapacity, int32_t childStep)
{
   MemAllocator a = *rec;
   HsTree *tree = (HsTree *)a.zalloc(&a, 1, sizeof(HsTree));
   if (tree == NULL) {
      return NULL;
   }
   tree->alloc = a;
   tree->ownsSelf = 1;
   if (!HsTree_Create(tree, separator, defaultValue, childCapacity, childStep)) {
      // The body is still NULL here, so this frees only the record.
      HsTree_Destroy(tree);
      return NULL;
   }
   return tree;
}

// Expects a record whose allocator is set and whose body is NULL. On failure the body is NULL
// again, so the call leaves nothing behind.
bool
HsTree_Create(HsTree *tree, char separator, uintptr_t defaultValue, int32_t childCapacity,
              int32_t childStep)
{
   ASSERT(tree->body == NULL);
   ASSERT(childCapacity >= 1 && childStep > 0);
   HsTreeBody *body = (HsTreeBody *)tree->alloc.zalloc(&tree->alloc, 1, sizeof(HsTreeBody));
   if (body == NULL) {
      return false;
   }
   body->separator = (unsigned char)separator;
   body->defaultValue = defaultValue;
   body->childCapacity = childCapacity;
   body->childStep = childStep;
   tree->body = body;
   // The root has an empty name and parent 0, which ends every walk up the tree.
   HsTreeNode *root = NewNode(tree, "", defaultValue);
   if (root == NULL) {
      tree->alloc.free(&tree->alloc, body);
      tree->body = NULL;
      return false;
   }
   body->root = MemAlloc_ToOffset(&tree->alloc, root);
   return true;
}

void
HsTree_Destroy(HsTree *tree)
{
   if (tree == NULL) {
      return;
   }
   if (tree->body != NULL) {
      FreeSubtree(tree, HsTree_GetRoot(tree));
      tree->alloc.free(&tree->alloc, tree->body);
      tree->body = NULL;
   }
   if (tree->ownsSelf) {
      // The allocator lives inside the record being freed, so the call works from a copy.
      MemAllocator a = tree->alloc;
      a.free(&a, tree);
   }
}

// Binds a record to a body made earlier, at the offset HsTree_BodyOffset returned. The record is
// cleared first, so it isn't marked as owning itself, and any free function must be set again
// because those belong to the record, not the body.
void
HsTree_Attach(HsTree *tree, const MemAllocator *rec, MemOffset body)
{
   memset(tree, 0, sizeof *tree);
   tree->alloc = *rec;
   tree->body = (HsTreeBody *)MemAlloc_ToPtr(rec, body);
}

MemOffset
HsTree_BodyOffset(const HsTree *tree)
{
   return MemAlloc_ToOffset(&tree->alloc, tree->body);
}

int32_t
HsTree_GetNodeCount(const HsTree *tree)
{
   return tree->body->nodeCount;
}

// Returns the previous function of this kind only: if a HsTreeFreeFn2 was in place, it is cleared
// and the result is NULL.
HsTreeFreeFn
HsTree_SetFreeFn(HsTree *tree, HsTreeFreeFn fn)
{
   HsTreeFreeFn old = tree->freeFn;
   tree->freeFn = fn;
   tree->freeFn2 = NULL;
   return old;
}

HsTreeFreeFn2
HsTree_SetFreeFn2(HsTree *tree, HsTreeFreeFn2 fn)
{
   HsTreeFreeFn2 old = tree->freeFn2;
   tree->freeFn2 = fn;
   tree->freeFn = NULL;
   return old;
}

/* Nodes. */

HsTreeNode *
HsTree_GetRoot(const HsTree *tree)
{
   return HsTreeNodeAt(tree, tree->body->root);
}

HsTreeNode *
HsTree_GetParent(const HsTree *tree, const HsTreeNode *node)
{
   return HsTreeNodeAt(tree, node->parent);
}

const char *
HsTree_GetName(const HsTree *tree, const HsTreeNode *node)
{
   return (const char *)MemAlloc_ToPtr(&tree->alloc, node->name);
}

uintptr_t
HsTree_GetValue(const HsTree *tree, const HsTreeNode *node)
{
   return node->value;
}

// Only stores the new value; the old one is not passed to the free function, so it remains the
// caller's to release.
void
HsTree_SetValue(HsTree *tree, HsTreeNode *node, uintptr_t value)
{
   node->value = value;
}

int32_t
HsTree_GetChildCount(const HsTree *tree, const HsTreeNode *node)
{
   EsArray children;
   return HsTreeChildren(tree, node, &children) ? EsArray_Count(&children) : 0;
}

HsTreeNode *
HsTree_GetChild(const HsTree *tree, const HsTreeNode *node, int32_t index)
{
   EsArray children;
   if (index < 0 || !HsTreeChildren(tree, node, &children)) {
      return NULL;
   }
   return HsTreeNodeAt(tree, (MemOffset)EsArray_GetValue(&children, index));
}

// Searches by the key the child was attached under. Among children with the same name, whichever
// one the search hits is returned.
HsTreeNode *
HsTree_FindChild(const HsTree *tree, const HsTreeNode *node, const char *name)
{
   EsArray children;
   int32_t i;
   if (!HsTreeChildren(tree, node, &children) || !EsArray_Find(&children, name, &i)) {
      return NULL;
   }
   return HsTreeNodeAt(tree, (MemOffset)EsArray_GetValue(&children, i));
}

HsTreeNode *
HsTree_AttachChild(HsTree *tree, HsTreeNode *parent, HsTreeNode *node)
{
   EsArray children;
   if (!HsTreeChildren(tree, parent, &children)) {
      // First child: the array is created on demand with the tree's capacity and step, and its
      // offset is stored in the parent.
      memset(&children, 0, sizeof children);
      children.alloc = tree->alloc;
      if (!EsArray_Create(&children, tree->body->childCapacity, tree->body->childStep)) {
         return NULL;
      }
      parent->children = EsArray_BodyOffset(&children);
   }
   if (!EsArray_Insert(&children, HsTree_GetName(tree, node), HsTreeOffsetOf(tree, node))) {
      return NULL;
   }
   // Set only after the insert succeeded, so on failure the node is still detached and remains the
   // caller's to free.
   node->parent = HsTreeOffsetOf(tree, parent);
   return node;
}

HsTreeNode *
HsTree_AddChild(HsTree *tree, HsTreeNode *parent, const char *name, uintptr_t value)
{
   HsTreeNode *node = NewNode(tree, name, value);
   if (node == NULL) {
      return NULL;
   }
   if (HsTree_AttachChild(tree, parent, node) == NULL) {
      node->value = tree->body->defaultValue;   // the caller keeps its value
      FreeSubtree(tree, node);
      return NULL;
   }
   return node;
}

// The new name is copied before the old one is freed, so failure leaves the node as it was. The
// key in the parent's array doesn't change; that is why HsTree_CloneSubtree renames before
// attaching and IndexInParent can fall back to comparing offsets.
bool
HsTree_SetName(HsTree *tree, HsTreeNode *node, const char *name)
{
   char *copy = MemAlloc_Strdup(&tree->alloc, name);
   if (copy == NULL) {
      return false;
   }
   tree->alloc.free(&tree->alloc, MemAlloc_ToPtr(&tree->alloc, node->name));
   node->name = MemAlloc_ToOffset(&tree->alloc, copy);
   return true;
}

// Returns the node at `path`, adding missing ones with the default value on the way; "/" sets the
// root's value. If memory runs out midway the result is NULL, the nodes already added stay, and
// the caller keeps `value`.
HsTreeNode *
HsTree_Insert(HsTree *tree, const char *path, uintptr_t value)
{
   char sep = (char)tree->body->separator;
   ASSERT(path != NULL && path[0] == sep);
   HsTreePath parts;
   HsTreePath_Split(&parts, path, sep);
   if (parts.count < 0) {
      return NULL;
   }
   HsTreeNode *node = HsTree_GetRoot(tree);
   for (int i = 0; i < parts.count && node != NULL; i++) {
      HsTreeNode *child = HsTree_FindChild(tree, node, parts.component[i]);
      node = child != NULL ? child
                           : HsTree_AddChild(tree, node, parts.component[i], tree->body->defaultValue);
   }
   HsTreePath_Free(&parts);
   if (node != NULL) {
      node->value = value;
   }
   return node;
}

HsTreeNode *
HsTree_Lookup(const HsTree *tree, const char *path)
{
   char sep = (char)tree->body->separator;
   ASSERT(path != NULL && path[0] == sep);
   HsTreePath parts;
   HsTreePath_Split(&parts, path, sep);
   if (parts.count < 0) {
      return NULL;
   }
   HsTreeNode *node = HsTree_GetRoot(tree);
   for (int i = 0; i < parts.count && node != NULL; i++) {
      // A missing component makes `node` NULL, which ends the loop and becomes the result.
      node = HsTree_FindChild(tree, node, parts.component[i]);
   }
   HsTreePath_Free(&parts);
   return node;
}

void
HsTree_DeleteNode(HsTree *tree, HsTreeNode *node)
{
   // The root has no parent array to leave; it goes only with the whole tree.
   ASSERT(node->parent != 0);
   EsArray children;
   int32_t i = IndexInParent(tree, node, &children);
   ASSERT(i >= 0);
   // Unlinked before it is freed, since finding the entry reads the node's name and the parent
   // must not keep an offset to freed memory. Subtree counts of the ancestors are not adjusted
   // here.
   EsArray_RemoveAt(&children, i);
   FreeSubtree(tree, node);
}

// Copies a node and everything below it, leaving the copy detached. The default value is shared
// and not passed to `copy`. A failure at any depth frees the part built so far, including values
// already copied.
static HsTreeNode *
CloneNode(HsTree *tree, const HsTreeNode *source, HsTreeCopyFn copy)
{
   uintptr_t value = tree->body->defaultValue;
   if (source->value != value && !copy(tree, source->value, &value)) {
      return NULL;
   }
   HsTreeNode *node = NewNode(tree, HsTree_GetName(tree, source), value);
   if (node == NULL) {
      FreeValue(tree, value);
      return NULL;
   }
   node->count = source->count;
   int32_t n = HsTree_GetChildCount(tree, source);
   for (int32_t i = 0; i < n; i++) {
      HsTreeNode *child = CloneNode(tree, HsTree_GetChild(tree, source, i), copy);
      if (child == NULL) {
         FreeSubtree(tree, node);
         return NULL;
      }
      if (HsTree_AttachChild(tree, node, child) == NULL) {
         // The child isn't in the node's array yet, so freeing the node alone would miss it.
         FreeSubtree(tree, child);
         FreeSubtree(tree, node);
         return NULL;
      }
   }
   return node;
}

HsTreeNode *
HsTree_CloneSubtree(HsTree *tree, const HsTreeNode *source, HsTreeCopyFn copy,
                    const char *newName, HsTreeNode *newParent)
{
   // The whole copy is finished before it is attached, so a `newParent` inside `source` doesn't
   // make the copy include itself.
   HsTreeNode *node = CloneNode(tree, source, copy);
   if (node == NULL) {
      return NULL;
   }
   if ((newName != NULL && !HsTree_SetName(tree, node, newName)) ||
       HsTree_AttachChild(tree, newParent, node) == NULL) {
      FreeSubtree(tree, node);
      return NULL;
   }
   return node;
}

int32_t
HsTree_GetSubtreeCount(const HsTree *tree, const HsTreeNode *node)
{
   return node->count;
}

// Adds `delta` to the node and each ancestor up to the root: 2 added at /a/b raises b, a and the
// root by 2. Attaching, cloning and deleting don't do this, so the caller must keep the counts in
// step.
void
HsTree_AddSubtreeCount(HsTree *tree, HsTreeNode *node, int32_t delta)
{
   if (delta == 0) {
      return;
   }
   for (; node != NULL; node = HsTreeNodeAt(tree, node->parent)) {
      node->count += delta;
   }
}
