/*
 * hsTree.h --
 *
 *    The string tree: named nodes addressed by paths whose components are
 *    separated by one separator character, in an allocator's memory
 *    (memAllocator.h), so that a tree can live in a shared region.  The
 *    pattern operations (hstAA.h) extend it for database paths.
 *
 *    Record (HsTree, process-local unless allocated through the
 *    allocator): the six allocator words, the one- and two-argument
 *    value-free functions (at most one set), the owns-itself flag, a pointer
 *    to the body and, for the pattern operations only, three value
 *    functions (copy value, add item, remove item).
 *    Body: root offset, node count (root included), separator (a byte in a
 *    word), default value, initial capacity and growth step of child arrays.
 *    Node: parent offset (0 for the root), child array body offset (0 until
 *    the first child), name offset (a copy owned by the node), value
 *    (MemValue: pointer wide; in a region an offset or a number), subtree
 *    item count (used by the pattern operations).
 *    The children of a node are a sorted string array (esArray.h) keyed by
 *    name whose values are the children's node offsets.  The root is named
 *    "" and starts with the default value, as do nodes created on the way
 *    along a path.
 *
 *    Paths begin with the separator; a trailing separator is ignored, the
 *    separator alone names the root, and two separators in a row inside a
 *    path name a child called "".  The caller's string is never modified.
 *
 *    Values equal to the default value are shared (clones keep it), so the
 *    value-free function is never called for them.  Values read from the
 *    record are copied out: MemValue is only 4-aligned.
 *
 *    Failures: allocation failure gives false / NULL (the runtime's
 *    allocators stop the process instead).  Broken preconditions (a second
 *    create on a record, capacity < 1, step <= 0, a path not starting with
 *    the separator, deleting the root) stop the process.  No locking.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "memAllocator.h"

typedef struct HsTreeBody {
   MemOffset root;
   int32_t nodeCount;
   uint32_t separator;
   MemValue defaultValue;
   int32_t childCapacity;
   int32_t childStep;
} HsTreeBody;

typedef struct HsTreeNode {
   MemOffset parent;
   MemOffset children;
   MemOffset name;
   MemValue value;
   int32_t count;
} HsTreeNode;

typedef struct HsTree HsTree;
typedef void (*HsTreeFreeFn)(void *value);
typedef void (*HsTreeFreeFn2)(HsTree *tree, uintptr_t value);
typedef bool (*HsTreeCopyFn)(HsTree *tree, uintptr_t value, uintptr_t *copy);
typedef bool (*HsTreeItemFn)(HsTree *tree, uintptr_t value, uintptr_t item, uintptr_t *newValue);

struct HsTree {
   MemAllocator alloc;
   HsTreeFreeFn freeFn;
   HsTreeFreeFn2 freeFn2;
   uint8_t ownsSelf;
   HsTreeBody *body;
   // Pattern operations only.
   HsTreeCopyFn copyValue;
   HsTreeItemFn addItem;
   HsTreeItemFn removeItem;
};

HsTree *HsTree_AllocOnHeap(char separator, uintptr_t defaultValue, int32_t childCapacity,
                           int32_t childStep);
HsTree *HsTree_Alloc(const MemAllocator *rec, char separator, uintptr_t defaultValue,
                     int32_t childCapacity, int32_t childStep);
/* `tree` holds an allocator and no body. */
bool HsTree_Create(HsTree *tree, char separator, uintptr_t defaultValue, int32_t childCapacity,
                   int32_t childStep);
void HsTree_Destroy(HsTree *tree);

/* A record, not owning itself, without free or value functions, over a body. */
void HsTree_Attach(HsTree *tree, const MemAllocator *rec, MemOffset body);
MemOffset HsTree_BodyOffset(const HsTree *tree);

int32_t HsTree_GetNodeCount(const HsTree *tree);
HsTreeFreeFn HsTree_SetFreeFn(HsTree *tree, HsTreeFreeFn fn);
HsTreeFreeFn2 HsTree_SetFreeFn2(HsTree *tree, HsTreeFreeFn2 fn);

HsTreeNode *HsTree_GetRoot(const HsTree *tree);
HsTreeNode *HsTree_GetParent(const HsTree *tree, const HsTreeNode *node);
const char *HsTree_GetName(const HsTree *tree, const HsTreeNode *node);
uintptr_t HsTree_GetValue(const HsTree *tree, const HsTreeNode *node);
/* Overwrites the value; the old one is not freed. */
void HsTree_SetValue(HsTree *tree, HsTreeNode *node, uintptr_t value);

int32_t HsTree_GetChildCount(const HsTree *tree, const HsTreeNode *node);
/* The child at `index` in name order, or NULL. */
HsTreeNode *HsTree_GetChild(const HsTree *tree, const HsTreeNode *node, int32_t index);
HsTreeNode *HsTree_FindChild(const HsTree *tree, const HsTreeNode *node, const char *name);
/* A new child; does not look for an existing child of that name. */
HsTreeNode *HsTree_AddChild(HsTree *tree, HsTreeNode *parent, const char *name, uintptr_t value);
/* Inserts a detached node under `parent` by its name. */
HsTreeNode *HsTree_AttachChild(HsTree *tree, HsTreeNode *parent, HsTreeNode *node);
/* Renames the node; its parent's array is not reordered. */
bool HsTree_SetName(HsTree *tree, HsTreeNode *node, const char *name);

/* Walks the path creating missing nodes, and sets the last one's value. */
HsTreeNode *HsTree_Insert(HsTree *tree, const char *path, uintptr_t value);
HsTreeNode *HsTree_Lookup(const HsTree *tree, const char *path);
/* Frees the node and its subtree; not the root. */
void HsTree_DeleteNode(HsTree *tree, HsTreeNode *node);
/*
 * A copy of `source`'s subtree under `newParent`, named `newName` (or the
 * source's name); values other than the default go through `copy`.  On
 * failure nothing stays behind and the result is NULL.
 */
HsTreeNode *HsTree_CloneSubtree(HsTree *tree, const HsTreeNode *source, HsTreeCopyFn copy,
                                const char *newName, HsTreeNode *newParent);
int32_t HsTree_GetSubtreeCount(const HsTree *tree, const HsTreeNode *node);
/* Adds `delta` to the node's count and to every ancestor's. */
void HsTree_AddSubtreeCount(HsTree *tree, HsTreeNode *node, int32_t delta);
