/*
 * webUpdatePageFuzz.cpp --
 *
 *    The update check's information page reader on arbitrary bytes, read
 *    from a stream as the check reads its downloaded file.  It must take
 *    any page, and a period it reports is at most 2147483647 days.
 */

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "cui/webUpdateInfo.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   FILE *f = tmpfile();
   if (f == nullptr) {
      return 0;
   }
   if (size > 0 && fwrite(data, 1, size, f) != size) {
      abort();
   }
   cui::WebUpdatePage page = cui::WebUpdate_ReadPage(f);
   if (page.periodDays > 2147483647u || (!page.hasPeriod && page.periodDays != 0)) {
      abort();
   }
   fclose(f);
   return 0;
}
