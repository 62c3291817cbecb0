/*
 * httpResponse.cpp --
 *
 *    Reading the header block of an answer: the status code of its first
 *    line and the target of a redirect.  Pure text work.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "httpInt.h"
#include "runtimeHooks.h"
#include "util.h"

// Takes the status code and the redirect target out of a header block already in memory.
// HttpParseResponse needs NUL-terminated text and looks at the first line alone; HttpFindLocation
// goes by length and skips that line. HttpFetchOnce calls the second only after the first has
// returned HTTP_OK with a redirect status.
#define HTTP_STATUS_DIGITS 3
#define HTTP_FIRST_STATUS 100
#define HTTP_FIRST_ERROR_STATUS 400
#define HTTP_FIRST_SERVER_ERROR_STATUS 500

static bool
HttpIsDigit(char c)
{
   return c >= '0' && c <= '9';
}

// For "HTTP/1.0 404 Not Found" the first blank leads to 404, so *status is 404 and the result
// HTTP_ERR_STATUS. The text before the blank is not checked.
HttpResult
HttpParseResponse(const char *headers, int *status)
{
   *status = 0;
   size_t lineLength = strcspn(headers, "\r\n");
   const char *blank = (const char *)memchr(headers, ' ', lineLength);
   if (blank == NULL) {
      Warning("HTTP: no blank in the status line\n");
      return HTTP_ERR_BAD_RESPONSE;
   }
   const char *code = blank + 1;
   const char *lineEnd = headers + lineLength;
   int value = 0;
   int digits = 0;
   while (code + digits < lineEnd && HttpIsDigit(code[digits])) {
      value = value * 10 + (code[digits] - '0');
      digits++;
      // Stopping at a fourth digit makes "2000" fail the count below and keeps a long run of
      // digits from overflowing value.
      if (digits > HTTP_STATUS_DIGITS) {
         break;
      }
   }
   /* The code is three digits, then a blank or the end of the line. */
   if (digits != HTTP_STATUS_DIGITS || value < HTTP_FIRST_STATUS ||
       (code + digits < lineEnd && code[digits] != ' ')) {
      Warning("HTTP: no status code in the status line\n");
      return HTTP_ERR_BAD_RESPONSE;
   }
   *status = value;
   if (value >= HTTP_FIRST_ERROR_STATUS) {
      Warning("HTTP: %s error: %d\n",
              value >= HTTP_FIRST_SERVER_ERROR_STATUS ? "server" : "client", value);
      return HTTP_ERR_STATUS;
   }
   return HTTP_OK;
}

char *
HttpFindLocation(const char *headers, size_t length)
{
   const size_t nameLength = strlen(HTTP_LOCATION_HEADER);
   const char *end = headers + length;
   const char *line = (const char *)memmem(headers, length, HTTP_LINE_END, HTTP_LINE_END_LENGTH);
   while (line != NULL) {
      line += HTTP_LINE_END_LENGTH;
      // The length test comes first so that the comparison stays inside the block.
      if ((size_t)(end - line) >= nameLength &&
          strncasecmp(line, HTTP_LOCATION_HEADER, nameLength) == 0) {
         const char *value = line + nameLength;
         // The caller's length stops before the blank line that ends the headers, so the last
         // header has no carriage return and its value runs to end. An empty value gives an empty
         // string, not NULL, and still counts as a redirect.
         const char *valueEnd = (const char *)memchr(value, '\r', (size_t)(end - value));
         return Util_SafeStrndup(value, (size_t)((valueEnd != NULL ? valueEnd : end) - value));
      }
      line = (const char *)memmem(line, (size_t)(end - line), HTTP_LINE_END,
                                  HTTP_LINE_END_LENGTH);
   }
   return NULL;
}
