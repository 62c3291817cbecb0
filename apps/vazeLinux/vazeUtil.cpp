/*
 * vazeUtil.cpp --
 *
 *    Small text helpers.
 */
#include "vazeUtil.h"

#include <string.h>

#include "panic.h"

// Scans text for forbidden characters in the order of set, so "a/b:c" with set ":/" gives position
// 3, not 1.
bool
VAZEUtil_FindChar(const char *text, const char *set, size_t *position)
{
   ASSERT(text != NULL && set != NULL && position != NULL);
   for (const char *c = set; *c != '\0'; c++) {
      const char *found = strchr(text, *c);
      if (found != NULL) {
         *position = (size_t)(found - text);
         return false;
      }
   }
   return true;
}
