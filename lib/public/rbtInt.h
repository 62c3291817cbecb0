/*
 * rbtInt.h --
 *
 *    The integer-keyed red-black tree (handle tables): the key word is a
 *    signed 32-bit integer kept in the node and compared numerically;
 *    nothing is allocated or released for it.  Record, node layout,
 *    operations and invariants are those of rbtree_impl.h.
 */
#pragma once

#include "rbtree_impl.h"

struct RbtIntTraits {
   typedef int32_t Key;
   typedef int32_t KeyArg;

   template <typename Tree>
   static bool Store(const Tree *, KeyArg arg, Key *key)
   {
      *key = arg;
      return true;
   }
   template <typename Tree>
   static void Release(const Tree *, Key)
   {
   }
   template <typename Tree>
   static int Compare(const Tree *, KeyArg a, Key b)
   {
      return a < b ? -1 : a > b ? 1 : 0;
   }
};

RBT_DECLARE(RbtInt, RbtIntTraits)
