/*
 * quillanMemory.cpp --
 *
 *    The caller's allocator and the hand-over of results into it.  The
 *    library's own buffers always come from the C runtime; a result whose
 *    caller allocates the same way is handed over as it is, any other is
 *    copied into the caller's memory and the library's copy freed.
 *
 *    With mingw every module of the process shares msvcrt.dll's malloc, and
 *    its address (taken through the import) is the same in each: a caller
 *    that installs the C runtime's own routines gets the library's buffers
 *    themselves.
 */

#include <stdlib.h>
#include <string.h>

#include "quillanInt.h"
#include "runtimeHooks.h"

#define QUILLAN_FILE_TAG "F(2102)"

namespace {

QuillanMemoryRoutines gRoutines = {malloc, calloc, free};

bool
CallerAllocatesLikeUs(void)
{
   return gRoutines.malloc == &malloc;
}

} // namespace

bool
Quillan_SetMemoryRoutines(const QuillanMemoryRoutines *routines)
{
   QUILLAN_ASSERT(routines != NULL);
   gRoutines = *routines;
   return true;
}

void
Quillan_Free(void *p)
{
   gRoutines.free(p);
}

const QuillanMemoryRoutines *
QuillanGetMemoryRoutines(void)
{
   return &gRoutines;
}

char *
QuillanHandOverString(char *s, QuillanLastError *record)
{
   if (s == NULL || CallerAllocatesLikeUs()) {
      return s;
   }
   size_t size = strlen(s) + 1;
   char *copy = static_cast<char *>(gRoutines.malloc(size));
   if (copy == NULL) {
      QuillanSetLastError(record, vmErr_NOMEM, NULL);
      free(s);
      return NULL;
   }
   memcpy(copy, s, size);
   free(s);
   return copy;
}

char **
QuillanHandOverArray(char **a, int count, QuillanLastError *record)
{
   if (a == NULL) {
      return NULL;
   }
   if (count < 0) {
      count = 0;
      while (a[count] != NULL) {
         count++;
      }
   }
   if (CallerAllocatesLikeUs()) {
      QUILLAN_ASSERT(a[count] == NULL);
      return a;
   }
   char **copy = static_cast<char **>(gRoutines.malloc((count + 1) * sizeof *copy));
   if (copy == NULL) {
      Log("NOT_TESTED (warning) %s:%d\n", QUILLAN_FILE_TAG, __LINE__);
      QuillanSetLastError(record, vmErr_NOMEM, NULL);
      for (int i = 0; i < count; i++) {
         free(a[i]);
      }
      free(a);
      return NULL;
   }
   for (int i = 0; i < count; i++) {
      copy[i] = QuillanHandOverString(a[i], record);
   }
   copy[count] = NULL;
   free(a);
   return copy;
}
