/*
 * httpUrl.cpp --
 *
 *    Splitting a URL and building the request for it (directly or through
 *    the proxy).  Pure text work: no socket, no shared state.
 */

#include <stdlib.h>
#include <string.h>

#include "httpInt.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "strutil.h"
#include "util.h"

#define HTTP_SCHEME_SEPARATOR "://"
#define HTTP_MAX_PORT 65535

bool
HttpIsSafeURL(const char *url)
{
   for (const unsigned char *p = (const unsigned char *)url; *p != '\0'; p++) {
      if (*p <= ' ' || *p == 0x7f) {
         return false;
      }
   }
   return true;
}

char *
HttpLoggableURL(const char *url)
{
   char *copy = UTIL_STRDUP(url);
   for (unsigned char *p = (unsigned char *)copy; *p != '\0'; p++) {
      if (*p < ' ' || *p == 0x7f) {
         *p = '?';
      }
   }
   return copy;
}

/* Logs a refused URL (`what`: "" or "HTTP proxy "), made safe to show. */
static void
HttpLogRefused(const char *what, const char *url)
{
   char *shown = HttpLoggableURL(url);
   Log("HTTP: Unrecognized %sURL \"%s\".\n", what, shown);
   free(shown);
}

static void
HttpGive(char *value, char **out)
{
   if (out != NULL) {
      *out = value;
   } else {
      free(value);
   }
}

bool
HttpParseURL(const char *url, char **scheme, char **host, int *port, char **path)
{
   if (url == NULL) {
      return false;
   }
   char *schemeText;
   const char *rest;
   const char *sep = strstr(url, HTTP_SCHEME_SEPARATOR);
   if (sep != NULL) {
      schemeText = Util_SafeStrndup(url, (size_t)(sep - url));
      rest = sep + strlen(HTTP_SCHEME_SEPARATOR);
   } else {
      schemeText = UTIL_STRDUP(HTTP_SCHEME);
      rest = url;
   }

   unsigned int index = 0;
   char *hostText = StrUtil_GetNextToken(&index, rest, ":/");
   if (hostText == NULL) {
      free(schemeText);
      return false;
   }

   int portValue = HTTP_DEFAULT_PORT;
   if (rest[index] == ':') {
      bool ok = false;
      index++;
      int32_t value = StrUtil_GetNextIntToken(&ok, &index, rest, "/");
      if (!ok || value < 1 || value > HTTP_MAX_PORT) {
         free(schemeText);
         free(hostText);
         return false;
      }
      portValue = value;
   } else if (strcmp(schemeText, HTTP_SCHEME) != 0) {
      /* Only "http" has a port we know without being told. */
      free(schemeText);
      free(hostText);
      return false;
   }

   HttpGive(schemeText, scheme);
   HttpGive(hostText, host);
   if (port != NULL) {
      *port = portValue;
   }
   HttpGive(UTIL_STRDUP(rest[index] == '\0' ? "/" : rest + index), path);
   return true;
}

/* The split of `url` as a connection target: "http" only, and for a proxy
 * nothing after the host and port but "/". */
static bool
HttpSplitTarget(const char *url, bool isProxy, char **host, int *port)
{
   char *scheme = NULL;
   char *path = NULL;
   bool ok = HttpIsSafeURL(url) && HttpParseURL(url, &scheme, host, port, &path) &&
             strcmp(scheme, HTTP_SCHEME) == 0 && (!isProxy || strcmp(path, "/") == 0);
   free(scheme);
   free(path);
   if (!ok) {
      free(*host);
      *host = NULL;
   }
   return ok;
}

HttpResult
HttpBuildRequest(const char *url, char **host, int *port, char **request)
{
   if (url == NULL) {
      return HTTP_ERR_BAD_URL;
   }
   const char *proxy = getenv(HTTP_PROXY_VARIABLE);
   char *targetHost = NULL;
   int targetPort = 0;

   /* The target URL goes into the request line either way: it must be
    * safe and "http" even when a proxy carries it. */
   if (!HttpIsSafeURL(url) || !HttpSplitTarget(url, false, &targetHost, &targetPort)) {
      HttpLogRefused("", url);
      return HTTP_ERR_BAD_URL;
   }
   if (proxy != NULL) {
      free(targetHost);
      targetHost = NULL;
      if (!HttpSplitTarget(proxy, true, &targetHost, &targetPort)) {
         HttpLogRefused("HTTP proxy ", proxy);
         return HTTP_ERR_BAD_PROXY;
      }
   }

   HttpGive(targetHost, host);
   if (port != NULL) {
      *port = targetPort;
   }
   char *text = Str_Asprintf(NULL, HTTP_REQUEST_FORMAT, url);
   ASSERT_MEM_ALLOC(text);
   HttpGive(text, request);
   return HTTP_OK;
}
