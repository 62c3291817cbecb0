/*
 * hstAA.h --
 *
 *    Pattern operations on a string tree (hsTree.h) for database paths: the
 *    components "#" and "##" are patterns standing for any array element
 *    (#3) or command instance (##12).  Items registered on a pattern are
 *    kept in step with the concrete elements that exist: an element node
 *    starts as a clone of its pattern's subtree, a registration made on a
 *    pattern is also made on every existing element, and an element whose
 *    registrations are all served by its pattern again is dropped.  The
 *    database keeps its change-callback registrations this way.
 *
 *    Each node's subtree count is the number of items registered at the
 *    node and below.  Element nodes always carry at least their pattern's
 *    registrations, so an element whose count equals its pattern's adds
 *    nothing.
 *
 *    The tree record must carry the copy-value, add-item and remove-item
 *    functions.  Paths begin with the separator and have no empty first
 *    component; HstAA_Remove refuses two separators in a row anywhere.
 */
#pragma once

#include "hsTree.h"

/* Registers `item` at `path`; the path's node, or NULL when the add-item
 * function failed. */
HsTreeNode *HstAA_Add(HsTree *tree, const char *path, uintptr_t item);
/* Unregisters `item` at `path`; true unless memory for the walk ran out. */
bool HstAA_Remove(HsTree *tree, const char *path, uintptr_t item);
/* The node serving `path`, elements falling back to their pattern; with
 * *found false, the deepest node reached. */
HsTreeNode *HstAA_Lookup(const HsTree *tree, const char *path, bool *found);
