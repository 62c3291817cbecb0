/*
 * diskDB.cpp --
 *
 *    The disk database: a list of owned key and value texts, newest key
 *    first.
 */

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "diskDB.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

// Stores text settings in a singly linked list in which each key occurs once, because DDB_Set
// looks a key up before adding it. Lookups are linear and case-sensitive. Entries own their
// strings, and whatever the getters hand out is a fresh copy, so callers free results themselves
// and cannot disturb the list. There is no locking, so callers must serialize changes.
struct DiskDBEntry {
   char *key;
   char *value;
   DiskDBEntry *next;
};

static DiskDBEntry *
Find(const DiskDB *db, const char *key)
{
   for (DiskDBEntry *e = db->head; e != NULL; e = e->next) {
      if (strcmp(e->key, key) == 0) {
         return e;
      }
   }
   return NULL;
}

DiskDB *
DDB_Create(void)
{
   return (DiskDB *)Util_SafeCalloc(1, sizeof(DiskDB));
}

void
DDB_Free(DiskDB *db)
{
   ASSERT(db != NULL);
   DiskDBEntry *e = db->head;
   while (e != NULL) {
      DiskDBEntry *next = e->next;
      free(e->key);
      free(e->value);
      free(e);
      e = next;
   }
   free(db);
}

// Replacing a value keeps the entry's place in the list; only a new key goes to the front. Both
// strings are copied.
void
DDB_Set(DiskDB *db, const char *key, const char *value)
{
   ASSERT(db != NULL && key != NULL && value != NULL);
   DiskDBEntry *e = Find(db, key);
   if (e == NULL) {
      e = (DiskDBEntry *)Util_SafeCalloc(1, sizeof *e);
      e->key = UTIL_STRDUP(key);
      e->value = UTIL_STRDUP(value);
      e->next = db->head;
      db->head = e;
      return;
   }
   if (strcmp(e->value, value) != 0) {
      Log("DISKLIB-DDB   : \"%s\" = \"%s\" (was \"%s\")\n", key, value, e->value);
   }
   // Copy before freeing, since the caller's value may point into the old one.
   char *copy = UTIL_STRDUP(value);
   free(e->value);
   e->value = copy;
}

// Formats into a temporary string, which can be freed here because DDB_Set makes its own copy.
void
DDB_SetFormatted(DiskDB *db, const char *key, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   char *value = Str_Vasprintf(NULL, format, args);
   va_end(args);
   ASSERT_MEM_ALLOC(value);
   DDB_Set(db, key, value);
   free(value);
}

char *
DDB_Get(const DiskDB *db, const char *key)
{
   ASSERT(db != NULL && key != NULL);
   DiskDBEntry *e = Find(db, key);
   return e != NULL ? UTIL_STRDUP(e->value) : NULL;
}

// The output is written only on success, so a caller's default survives a missing or malformed
// value.
bool
DDB_GetInt(const DiskDB *db, const char *key, int *number)
{
   ASSERT(db != NULL && key != NULL && number != NULL);
   DiskDBEntry *e = Find(db, key);
   if (e == NULL) {
      return false;
   }
   /* The whole value is the number: "12abc" or an out-of-range value is no number. */
   char *end = NULL;
   // strtol reports overflow only through errno and never clears it, so a stale ERANGE would
   // reject a good number.
   errno = 0;
   long v = strtol(e->value, &end, 10);
   // The INT limits matter where long is wider than int: 3000000000 then parses without ERANGE but
   // does not fit. An empty value is caught by end not having moved.
   if (end == e->value || *end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
      return false;
   }
   *number = (int)v;
   return true;
}

char **
DDB_GetKeys(const DiskDB *db)
{
   ASSERT(db != NULL);
   size_t n = 0;
   for (DiskDBEntry *e = db->head; e != NULL; e = e->next) {
      n++;
   }
   // The zeroed extra slot is the NULL that ends the array.
   char **keys = (char **)Util_SafeCalloc(n + 1, sizeof *keys);
   size_t i = 0;
   for (DiskDBEntry *e = db->head; e != NULL; e = e->next) {
      keys[i++] = UTIL_STRDUP(e->key);
   }
   return keys;
}

void
DDB_Dump(const DiskDB *db)
{
   ASSERT(db != NULL);
   for (DiskDBEntry *e = db->head; e != NULL; e = e->next) {
      Log("DISKLIB-DDB   : %20s = '%s'\n", e->key, e->value);
   }
}
