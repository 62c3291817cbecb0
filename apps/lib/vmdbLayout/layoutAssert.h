/*
 * layoutAssert.h --
 *
 *    Contract checks of the request layer and the connection layout.  The
 *    stop messages name the source unit ("apps/lib/vmdbLayout/cmd") rather
 *    than the compiler's file path, so that a report reads the same in
 *    every build tree.
 */
#pragma once

#include "panic.h"

#define LAYOUT_UNIT(name) "apps/lib/vmdbLayout/" name

#define LAYOUT_ASSERT(unit, cond)                    \
   do {                                              \
      if (!(cond)) {                                 \
         Panic("ASSERT %s:%d\n", (unit), __LINE__);  \
      }                                              \
   } while (0)

#define LAYOUT_NOT_IMPLEMENTED(unit) Panic("NOT_IMPLEMENTED %s:%d\n", (unit), __LINE__)
#define LAYOUT_NOT_REACHED(unit) Panic("NOT_REACHED %s:%d\n", (unit), __LINE__)
