/*
 * hstreeInt.h --
 *
 *    Between the string tree and its pattern operations.
 */
#pragma once

#include "esArray.h"
#include "hsTree.h"

static inline HsTreeNode *
HsTreeNodeAt(const HsTree *tree, MemOffset off)
{
   return (HsTreeNode *)MemAlloc_ToPtr(&tree->alloc, off);
}

static inline MemOffset
HsTreeOffsetOf(const HsTree *tree, const HsTreeNode *node)
{
   return MemAlloc_ToOffset(&tree->alloc, node);
}

/* A record over the node's child array; false when it has none. */
bool HsTreeChildren(const HsTree *tree, const HsTreeNode *node, EsArray *children);

/*
 * A path cut into components on a heap copy: after the leading character,
 * pieces between separators; a trailing separator ends the walk.  `count`
 * is -1 when the copy could not be made.
 */
typedef struct HsTreePath {
   char *copy;
   char **component;
   int count;
} HsTreePath;

void HsTreePath_Split(HsTreePath *path, const char *text, char separator);
void HsTreePath_Free(HsTreePath *path);
