/*
 * httpUrlFuzz.cpp --
 *
 *    The HTTP client's URL split and request builder on arbitrary text.
 *    A split that succeeds gives a host without delimiters, a port of
 *    1-65535 and a path starting with "/"; a request that is built is one
 *    request line followed by the blank line, whatever the URL held.
 *
 *    Input: the URL; after a first NUL byte, a proxy for `http_proxy`.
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
   std::string input(reinterpret_cast<const char *>(data), size);
   size_t nul = input.find('\0');
   std::string url = input.substr(0, nul);

   char *scheme = nullptr, *host = nullptr, *path = nullptr;
   int port = 0;
   if (HttpParseURL(url.c_str(), &scheme, &host, &port, &path)) {
      Check(host[0] != '\0' && strpbrk(host, ":/") == nullptr);
      Check(port >= 1 && port <= 65535);
      Check(path[0] == '/');
      free(scheme);
      free(host);
      free(path);
   }

   if (nul != std::string::npos) {
      setenv("http_proxy", input.substr(nul + 1).c_str(), 1);
   } else {
      unsetenv("http_proxy");
   }
   char *request = nullptr;
   host = nullptr;
   if (HttpBuildRequest(url.c_str(), &host, &port, &request) == HTTP_OK) {
      std::string text = request;
      Check(text.compare(0, 4, "GET ") == 0);
      Check(text.find_first_of("\r\n") == text.size() - 4);   // only the closing blank line
      Check(text.compare(text.size() - 13, 13, " HTTP/1.0\r\n\r\n") == 0);
      Check(port >= 1 && port <= 65535 && host[0] != '\0');
      free(request);
      free(host);
   } else {
      Check(request == nullptr && host == nullptr);
   }
   return 0;
}
