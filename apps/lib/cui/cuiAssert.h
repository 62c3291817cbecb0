/*
 * cuiAssert.h --
 *
 *    Contract checks of the UI model.  The stop messages name the source
 *    unit ("apps/lib/cui/cui") rather than the compiler's file path, so a
 *    report reads the same in every build tree.
 */
#pragma once

#include "panic.h"

#define CUI_UNIT(name) "apps/lib/cui/" name

#define CUI_ASSERT(unit, cond)                       \
   do {                                              \
      if (!(cond)) {                                 \
         Panic("ASSERT %s:%d\n", (unit), __LINE__);  \
      }                                              \
   } while (0)

#define CUI_NOT_IMPLEMENTED(unit) Panic("NOT_IMPLEMENTED %s:%d\n", (unit), __LINE__)
