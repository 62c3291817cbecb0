/*
 * utilWin32.cpp --
 *
 *    The Windows forms of the runtime utilities that the panic path needs.
 */

#include <io.h>
#include <stdarg.h>
#include <string.h>

#include "util.h"

void
Util_WriteStderrSafe(const char *first, ...)
{
   va_list args;
   va_start(args, first);
   for (const char *text = first; text != NULL; text = va_arg(args, const char *)) {
      size_t len = strlen(text);
      while (len > 0) {
         int n = _write(2, text, (unsigned)(len > 0x7FFFFFFF ? 0x7FFFFFFF : len));
         if (n <= 0) {
            va_end(args);
            return;
         }
         text += n;
         len -= (size_t)n;
      }
   }
   va_end(args);
}
