/*
 * url.cpp --
 *
 *    Information-page addresses (see url.h).
 */

#include <stdlib.h>
#include <string.h>

#include "escape.h"
#include "panic.h"
#include "str.h"
#include "url.h"

typedef struct URLParamEntry {
   URLParameter param;
   const char *name;
   char *value;
} URLParamEntry;

/* In the order in which the parameters are appended to an address. */
static URLParamEntry urlParams[] = {
   {URL_PARAM_LOG_FILE, "logFile", NULL},
   {URL_PARAM_CORE_LOCATION, "coreLocation", NULL},
};

typedef struct URLPage {
   uint32_t page;
   uint32_t params;   // URLParameter bits
} URLPage;

static const URLPage urlPages[] = {
   {1, 0},   {2, 0},   {3, 0},   {4, 0},   {5, 0},   {6, 0},   {7, 0},
   {8, URL_PARAM_LOG_FILE | URL_PARAM_CORE_LOCATION},
   {9, 0},   {10, 0},  {11, 0},  {12, 0},  {14, 0},  {17, 0},  {18, 0},
   {19, 0},  {21, 0},  {25, 0},  {26, 0},  {28, 0},  {33, 0},  {34, 0},
   {35, 0},  {43, 0},  {46, 0},  {78, 0},  {80, 0},  {81, 0},  {97, 0},
   {98, 0},  {99, 0},  {100, 0}, {151, 0}, {152, 0}, {153, 0}, {154, 0},
   {161, 0}, {163, 0}, {164, 0}, {165, 0}, {166, 0}, {175, 0}, {176, 0},
   {177, 0}, {178, 0}, {181, 0}, {182, 0}, {195, 0},
};
static_assert(sizeof urlPages / sizeof urlPages[0] <= 50, "the page list holds at most 50 entries");

#define URL_ESCAPED_MAX 1024

static URLParamEntry *
URLFindParam(URLParameter param)
{
   for (URLParamEntry &e : urlParams) {
      if (e.param == param) {
         return &e;
      }
   }
   return NULL;
}

const char *
URL_SetParameter(URLParameter param, const char *value)
{
   URLParamEntry *e = URLFindParam(param);
   ASSERT(e != NULL);

   free(e->value);
   e->value = value != NULL ? strdup(value) : NULL;
   return e->value;
}

void
URL_Escape(const char *text, char *buf, size_t size)
{
   ASSERT(text != NULL);
   ASSERT(buf != NULL);

   EscapeSet set;
   for (int c = 0; c < 256; c++) {
      bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      set[c] = !alnum;
   }
   char *escaped = Escape_Do('%', set, text, strlen(text), NULL);
   Str_Snprintf(buf, size, "%s", escaped != NULL ? escaped : text);
   free(escaped);
}

char *
URL_GetInfoURL(uint32_t page, bool withParameters)
{
   const URLPage *found = NULL;
   for (const URLPage &p : urlPages) {
      if (page != 0 && p.page == page) {
         found = &p;
         break;
      }
   }
   if (found == NULL) {
      return NULL;
   }

   char *url = Str_Asprintf(NULL, "http://%s/info?id=%u", URL_INFO_HOST, page);
   if (url == NULL || !withParameters) {
      return url;
   }
   for (const URLParamEntry &e : urlParams) {
      if (!(found->params & e.param) || e.value == NULL) {
         continue;
      }
      char name[URL_ESCAPED_MAX];
      char value[URL_ESCAPED_MAX];
      URL_Escape(e.name, name, sizeof name);
      URL_Escape(e.value, value, sizeof value);
      char *longer = Str_Asprintf(NULL, "%1$s&%2$s=%3$s", url, name, value);
      free(url);
      if (longer == NULL) {
         return NULL;
      }
      url = longer;
   }
   return url;
}

void
URL_Destroy(void)
{
   for (URLParamEntry &e : urlParams) {
      free(e.value);
      e.value = NULL;
   }
}
