/*
 * httpStatusFuzz.cpp --
 *
 *    The HTTP client's reading of a header block on arbitrary bytes: the
 *    status line and the redirect header.  A status is 0 (none read) or
 *    100-999, success only below 400; a redirect target holds no carriage
 *    return and stays inside the block.
 */

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "httpInt.h"
#include "runtimeHooks.h"

static void
Quiet(const char *, va_list)
{
}

static void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   static bool hooked = false;
   if (!hooked) {
      RuntimeHooks hooks = *RuntimeHooks_Get();
      hooks.logV = Quiet;
      hooks.warningV = Quiet;
      RuntimeHooks_Install(&hooks);
      hooked = true;
   }
   /* The client holds its header block NUL-terminated. */
   std::string block(reinterpret_cast<const char *>(data), size);

   int status = -1;
   HttpResult r = HttpParseResponse(block.c_str(), &status);
   Check(status == 0 || (status >= 100 && status <= 999));
   Check(r != HTTP_OK || (status > 0 && status < 400));
   Check(r != HTTP_ERR_STATUS || status >= 400);
   Check(r != HTTP_ERR_BAD_RESPONSE || status == 0);

   char *location = HttpFindLocation(block.data(), block.size());
   if (location != nullptr) {
      Check(strchr(location, '\r') == nullptr && strlen(location) < size);
      free(location);
   }
   return 0;
}
