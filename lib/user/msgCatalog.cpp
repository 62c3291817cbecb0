/*
 * msgCatalog.cpp --
 *
 *    Message catalogs: dictionary files that map message identifiers to
 *    localized texts, "<libdir>/messages/<locale>/<module>.vmsg".
 *
 *    A catalog text becomes a format that the code's own arguments are fed
 *    to, so it is used only when its conversions take the same arguments,
 *    in the same order, as the English text's; otherwise the English text is
 *    shown.  A locale name is one path component of letters, digits and
 *    "_.@-" that does not start with ".", so it never leads outside the
 *    messages directory.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "dictionary.h"
#include "msg.h"
#include "msgCatalogInt.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

const char kDefaultLibDir[] = "/usr/lib/tamric-server-console";

Dictionary *gCatalog = nullptr;
char *gLocale = nullptr;

bool
IsLocaleChar(char c, bool first)
{
   return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '_' || c == '@' || c == '-' || (!first && c == '.');
}

bool
IsValidLocale(const char *locale)
{
   if (*locale == '\0' || strcmp(locale, ".") == 0 || strcmp(locale, "..") == 0) {
      return false;
   }
   for (const char *p = locale; *p != '\0'; p++) {
      if (!IsLocaleChar(*p, p == locale)) {
         return false;
      }
   }
   return true;
}

bool
RefuseLocale(const char *locale)
{
   if (IsValidLocale(locale)) {
      return false;
   }
   Warning("MSG: refusing the locale name \"%.64s\"\n", locale);
   return true;
}

/*
 * The argument types a format takes, one letter each (with its length
 * modifier); false for what a catalog text may never use: "%n", positional
 * arguments and conversions printf does not know.
 */
bool
Conversions(const char *fmt, std::string *sig)
{
   for (const char *p = fmt; *p != '\0'; p++) {
      if (*p != '%') {
         continue;
      }
      p++;
      if (*p == '%') {
         continue;
      }
      while (*p != '\0' && strchr("-+ #0'", *p) != NULL) {
         p++;
      }
      if (*p == '*') {
         *sig += '*';
         p++;
      }
      while (*p >= '0' && *p <= '9') {
         p++;
      }
      if (*p == '$') {
         return false;
      }
      if (*p == '.') {
         p++;
         if (*p == '*') {
            *sig += '*';
            p++;
         }
         while (*p >= '0' && *p <= '9') {
            p++;
         }
      }
      while (*p != '\0' && strchr("hlLqjzt", *p) != NULL) {
         *sig += *p++;
      }
      switch (*p) {
      case 'd':
      case 'i':
         *sig += 'd';
         break;
      case 'o':
      case 'u':
      case 'x':
      case 'X':
         *sig += 'u';
         break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
         *sig += 'f';
         break;
      case 'c':
      case 's':
      case 'p':
         *sig += *p;
         break;
      default:
         return false;
      }
      *sig += ',';
   }
   return true;
}

bool
SameConversions(const char *translated, const char *english)
{
   std::string a, b;
   return Conversions(translated, &a) && Conversions(english, &b) && a == b;
}

} // namespace

bool
MsgCatalogIsLoaded(void)
{
   return gCatalog != nullptr;
}

const char *
MsgCatalogLookup(const char *id, const char *english)
{
   if (gCatalog == nullptr || !Dictionary_IsDefined(gCatalog, id)) {
      return NULL;
   }
   const char *none = NULL;
   const char *text = *static_cast<char **>(Dictionary_Get(gCatalog, &none, DICT_STRING, id));
   if (text == NULL) {
      return NULL;
   }
   if (!SameConversions(text, english)) {
      Log("MSG: catalog text of %s does not match its arguments; using the English text\n",
          id);
      return NULL;
   }
   return text;
}

const char *
MsgCatalogLocale(void)
{
   return gLocale;
}

void
MsgCatalogExit(void)
{
   Dictionary_Free(gCatalog);
   gCatalog = nullptr;
   free(gLocale);
   gLocale = nullptr;
}

char *
MsgCatalogPath(const char *locale, const char *module, const char *extension)
{
   char *libdir = Preference_GetPathName(kDefaultLibDir, "libdir");
   if (libdir == NULL) {
      NOT_IMPLEMENTED();
   }
   char *path = Str_Asprintf(NULL, "%s%smessages%s%s%s%s.%s", libdir, "/", "/", locale, "/",
                             module, extension);
   ASSERT_MEM_ALLOC(path);
   free(libdir);
   return path;
}

bool
Msg_SetLocale(const char *locale, const char *module)
{
   if (locale == NULL) {
      MsgCatalogExit();
      return true;
   }
   if (RefuseLocale(locale)) {
      return false;
   }
   char *path = MsgCatalogPath(locale, module, "vmsg");
   Dictionary *catalog = Dictionary_Create();
   bool ok = Dictionary_Load(catalog, path, 0);
   if (ok) {
      MsgCatalogExit();
      gCatalog = catalog;
      gLocale = UTIL_STRDUP(locale);
   } else {
      Msg_Reset(true);
      Warning("Cannot load message dictionary \"%s\".\n", path);
      Dictionary_Free(catalog);
   }
   free(path);
   return ok;
}

bool
Msg_LoadMessageFile(const char *locale, const char *path)
{
   if (path == NULL) {
      return false;
   }
   if (locale != NULL && RefuseLocale(locale)) {
      return false;
   }
   bool created = gCatalog == nullptr;
   if (created) {
      gCatalog = Dictionary_Create();
   }
   bool ok = Dictionary_LoadAppend(gCatalog, path, 0);
   if (!ok) {
      Msg_Reset(true);
      Warning("Cannot load message dictionary \"%s\".\n", path);
   }
   if (created) {
      if (!ok && Dictionary_Iterate(gCatalog, [](const char *, const char *, int, void *) {},
                                    NULL, true) == 0) {
         MsgCatalogExit();   // nothing came of it: stay with the English texts
         return false;
      }
      free(gLocale);
      gLocale = UTIL_STRDUP(locale);
   }
   return ok;
}

bool
Msg_CompareAnswer(const char *const *buttons, int index, const char *text)
{
   char *label = Msg_GetStringSafe(buttons[index]);
   bool same = strcasecmp(label, text) == 0;
   free(label);
   return same;
}
