/*
 * hstAA.cpp --
 *
 *    Pattern operations on the string tree (rules in hstAA.h).
 */

#include <string.h>

#include "hstAA.h"
#include "hstreeInt.h"
#include "panic.h"

/* "#" or "##" for an element (#3, ##12), NULL for anything else. */
static const char *
PatternOf(const char *name)
{
   if (name[0] != '#' || strcmp(name, "#") == 0 || strcmp(name, "##") == 0) {
      return NULL;
   }
   return name[1] == '#' ? "##" : "#";
}

static bool
IsPattern(const char *name)
{
   return strcmp(name, "#") == 0 || strcmp(name, "##") == 0;
}

static HsTreeNode *AddFrom(HsTree *tree, HsTreeNode *node, char **component, int count,
                           uintptr_t item);
static void RemoveFrom(HsTree *tree, HsTreeNode *node, char **component, int count,
                       uintptr_t item);

/*
 * Applies an add or a removal made on the pattern child `pattern` of
 * `parent` to every existing element of that pattern, with the rest of the
 * path.  Elements are all children whose pattern is the pattern's name:
 * they sort after it among the names starting with "#", but the elements
 * of "#" come only after every "##" name, so the scan runs over the whole
 * "#" block rather than stopping at the first name of another pattern.
 */
static void
Propagate(HsTree *tree, HsTreeNode *parent, const HsTreeNode *pattern, char **rest, int count,
          uintptr_t item, bool adding)
{
   const char *patternName = HsTree_GetName(tree, pattern);
   EsArray children;
   int32_t i;
   if (!HsTreeChildren(tree, parent, &children) ||
       !EsArray_Find(&children, patternName, &i)) {
      return;
   }
   for (i++; i < EsArray_Count(&children);) {
      const char *name = EsArray_GetKey(&children, i);
      if (name[0] != '#') {
         break;
      }
      const char *p = PatternOf(name);
      if (p == NULL || strcmp(p, patternName) != 0) {
         i++;
         continue;
      }
      HsTreeNode *element = HsTreeNodeAt(tree, (MemOffset)EsArray_GetValue(&children, i));
      if (adding) {
         if (count > 0) {
            if (AddFrom(tree, element, rest, count, item) == NULL) {
               return;
            }
         } else {
            uintptr_t value;
            if (!tree->addItem(tree, element->value, item, &value)) {
               return;
            }
            element->value = value;
            HsTree_AddSubtreeCount(tree, element, 1);
         }
         i++;
      } else {
         RemoveFrom(tree, element, rest, count, item);
         if (element->count == 0) {
            HsTree_DeleteNode(tree, element);   // the next element moves to i
         } else {
            i++;
         }
      }
   }
}

static HsTreeNode *
AddFrom(HsTree *tree, HsTreeNode *node, char **component, int count, uintptr_t item)
{
   HsTreeNode *created = NULL;   // the first node this call made plainly
   for (int i = 0; i < count; i++) {
      const char *name = component[i];
      HsTreeNode *child = HsTree_FindChild(tree, node, name);
      if (child == NULL) {
         const char *pattern = PatternOf(name);
         HsTreeNode *model = pattern != NULL ? HsTree_FindChild(tree, node, pattern) : NULL;
         if (model != NULL) {
            // A new element starts with everything registered on its pattern.
            child = HsTree_CloneSubtree(tree, model, tree->copyValue, name, node);
            if (child == NULL) {
               return NULL;
            }
            HsTree_AddSubtreeCount(tree, node, child->count);
         } else {
            child = HsTree_AddChild(tree, node, name, tree->body->defaultValue);
            if (child == NULL) {
               return NULL;
            }
            if (created == NULL) {
               created = child;
            }
         }
      }
      if (IsPattern(name)) {
         Propagate(tree, node, child, component + i + 1, count - i - 1, item, true);
      }
      node = child;
   }
   uintptr_t value;
   if (!tree->addItem(tree, node->value, item, &value)) {
      /*
       * Nodes made by this call for the path hold nothing yet: take them
       * out again rather than leave empty branches behind.
       */
      if (created != NULL && created->count == 0) {
         HsTree_DeleteNode(tree, created);
      }
      return NULL;
   }
   node->value = value;
   HsTree_AddSubtreeCount(tree, node, 1);
   return node;
}

static void
RemoveFrom(HsTree *tree, HsTreeNode *node, char **component, int count, uintptr_t item)
{
   if (count == 0) {
      uintptr_t value;
      if (tree->removeItem(tree, node->value, item, &value)) {
         node->value = value;
         HsTree_AddSubtreeCount(tree, node, -1);
      }
      return;
   }
   const char *name = component[0];
   HsTreeNode *child = HsTree_FindChild(tree, node, name);
   if (child == NULL) {
      return;
   }
   if (IsPattern(name)) {
      Propagate(tree, node, child, component + 1, count - 1, item, false);
   }
   RemoveFrom(tree, child, component + 1, count - 1, item);
   if (child->count == 0) {
      HsTree_DeleteNode(tree, child);
      return;
   }
   const char *pattern = PatternOf(name);
   HsTreeNode *model = pattern != NULL ? HsTree_FindChild(tree, node, pattern) : NULL;
   if (model != NULL && model->count == child->count) {
      // Everything left on the element is what its pattern serves anyway.
      HsTree_AddSubtreeCount(tree, node, -child->count);
      HsTree_DeleteNode(tree, child);
   }
}

HsTreeNode *
HstAA_Add(HsTree *tree, const char *path, uintptr_t item)
{
   char sep = (char)tree->body->separator;
   ASSERT(tree->copyValue != NULL && tree->addItem != NULL && tree->removeItem != NULL);
   ASSERT(path != NULL && path[0] != '\0' && path[1] != sep);
   HsTreePath parts;
   HsTreePath_Split(&parts, path, sep);
   if (parts.count < 0) {
      return NULL;
   }
   HsTreeNode *node = AddFrom(tree, HsTree_GetRoot(tree), parts.component, parts.count, item);
   HsTreePath_Free(&parts);
   return node;
}

bool
HstAA_Remove(HsTree *tree, const char *path, uintptr_t item)
{
   char sep = (char)tree->body->separator;
   ASSERT(tree->removeItem != NULL);
   ASSERT(path != NULL && path[0] == sep);
   for (const char *p = path; *p != '\0'; p++) {
      ASSERT(!(p[0] == sep && p[1] == sep));
   }
   HsTreePath parts;
   HsTreePath_Split(&parts, path, sep);
   if (parts.count < 0) {
      return false;
   }
   RemoveFrom(tree, HsTree_GetRoot(tree), parts.component, parts.count, item);
   HsTreePath_Free(&parts);
   return true;
}

HsTreeNode *
HstAA_Lookup(const HsTree *tree, const char *path, bool *found)
{
   char sep = (char)tree->body->separator;
   ASSERT(path != NULL && path[0] == sep && path[1] != sep);
   HsTreePath parts;
   HsTreePath_Split(&parts, path, sep);
   HsTreeNode *node = HsTree_GetRoot(tree);
   *found = false;
   if (parts.count < 0) {
      return node;
   }
   for (int i = 0; i < parts.count; i++) {
      HsTreeNode *child = HsTree_FindChild(tree, node, parts.component[i]);
      if (child == NULL) {
         const char *pattern = PatternOf(parts.component[i]);
         child = pattern != NULL ? HsTree_FindChild(tree, node, pattern) : NULL;
      }
      if (child == NULL) {
         HsTreePath_Free(&parts);
         return node;
      }
      node = child;
   }
   HsTreePath_Free(&parts);
   *found = true;
   return node;
}
