/*
 * snapshotConfigDict.cpp --
 *
 *    Typed, change-detecting access to the two dictionaries of a snapshot
 *    configuration, and the counted lists stored in them.
 */

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "dictionary.h"
#include "runtimeHooks.h"
#include "snapshotInt.h"
#include "str.h"
#include "util.h"

// Reads and writes typed dictionary values, where a setter first reads the key back with the same
// default and stores only on a difference. That comparison drives the caller's changed flag, which
// the setters raise but do not clear, so one flag can gather the outcome of many calls. Lists are
// built from the same helpers: a count key plus one numbered key per item.
SnapshotError
SnapshotMakeSuccess(void)
{
   return Snapshot_MakeError(SNAPSHOT_ERR_SUCCESS, 0);
}

// Returns the buffer by value, so a caller may pass the result's text straight to a call; that
// temporary lives until the full expression ends, and the pointer must not be kept longer.
SnapshotKey
SnapshotKeyFormat(const char *fmt, ...)
{
   SnapshotKey key;
   va_list args;
   va_start(args, fmt);
   Str_Vsnprintf(key.text, sizeof key.text, fmt, args);
   va_end(args);
   return key;
}

// The caller owns the returned string in both cases, because the default is duplicated.
char *
SnapshotDictGetString(Dictionary *dict, const char *defaultValue, const char *key)
{
   char *value = Dict_GetString(dict, NULL, "%s", key);
   if (value != NULL && value[0] != '\0') {
      return value;
   }
   // Reached with NULL or with an allocated empty string; the latter would leak without this.
   free(value);
   if (defaultValue == NULL || defaultValue[0] == '\0') {
      return NULL;
   }
   return UTIL_STRDUP(defaultValue);
}

int32_t
SnapshotDictGetLong(Dictionary *dict, int32_t defaultValue, const char *key)
{
   return Dict_GetLong(dict, defaultValue, "%s", key);
}

bool
SnapshotDictGetBool(Dictionary *dict, bool defaultValue, const char *key)
{
   return Dict_GetBool(dict, defaultValue, "%s", key);
}

void
SnapshotDictSetString(Dictionary *dict, bool *changed, const char *value,
                      const char *defaultValue, const char *key)
{
   // With default "a" and no stored key, old is "a", so setting "a" or NULL writes nothing, while
   // "b" is stored.
   char *old = SnapshotDictGetString(dict, defaultValue, key);
   // Compared as they would read back: empty is absent, absent the default.
   const char *now = value;
   if (now == NULL || now[0] == '\0') {
      now = defaultValue != NULL && defaultValue[0] != '\0' ? defaultValue : NULL;
   }
   bool same = (old == NULL && now == NULL) ||
               (old != NULL && now != NULL && strcmp(old, now) == 0);
   free(old);
   if (!same) {
      Dict_SetString(dict, value, "%s", key);
      *changed = true;
   }
}

void
SnapshotDictSetLong(Dictionary *dict, bool *changed, int32_t value, int32_t defaultValue,
                    const char *key)
{
   if (SnapshotDictGetLong(dict, defaultValue, key) != value) {
      Dict_SetLong(dict, value, "%s", key);
      *changed = true;
   }
}

void
SnapshotDictSetBool(Dictionary *dict, bool *changed, bool value, bool defaultValue,
                    const char *key)
{
   if (SnapshotDictGetBool(dict, defaultValue, key) != value) {
      Dict_SetBool(dict, value, "%s", key);
      *changed = true;
   }
}

SnapshotError
SnapshotDictReadCount(Dictionary *dict, int32_t defaultValue, int32_t cap, const char *key,
                      int32_t *count)
{
   *count = SnapshotDictGetLong(dict, defaultValue, key);
   // The count may come from a damaged file, so it is bounded before a caller loops on it, and
   // zeroed on failure.
   if (*count < 0 || *count > cap) {
      Log("SNAPSHOT: %s = %d is out of range (0 to %d).\n", key, *count, cap);
      *count = 0;
      return Snapshot_MakeError(SNAPSHOT_ERR_CONFIG, 0);
   }
   return SnapshotMakeSuccess();
}

SnapshotError
SnapshotDictReadList(Dictionary *dict, const char *countKey, const char *itemPrefix,
                     SnapshotStringList **list)
{
   *list = NULL;
   int32_t count;
   SnapshotError err = SnapshotDictReadCount(dict, 0, SNAPSHOT_CONFIG_MAX_LIST, countKey, &count);
   if (!Snapshot_IsSuccess(err)) {
      return err;
   }
   // Appending through the tail pointer keeps item order. A missing or empty item still gets a
   // node, with a NULL string, so positions match the stored numbers.
   SnapshotStringList **tail = list;
   for (int32_t i = 0; i < count; i++) {
      SnapshotStringList *node =
         static_cast<SnapshotStringList *>(Util_SafeCalloc(1, sizeof *node));
      node->string = SnapshotDictGetString(dict, NULL, SnapshotKeyFormat("%s%d", itemPrefix, i).text);
      *tail = node;
      tail = &node->next;
   }
   return err;
}

void
SnapshotDictWriteList(Dictionary *dict, bool *changed, const char *countKey,
                      const char *itemPrefix, const SnapshotStringList *list)
{
   // Items are numbered from 0: two nodes under prefix "p" give p0, p1 and a count of 2. The count
   // alone bounds what is read back.
   int32_t count = 0;
   for (const SnapshotStringList *node = list; node != NULL; node = node->next, count++) {
      SnapshotDictSetString(dict, changed, node->string, NULL,
                            SnapshotKeyFormat("%s%d", itemPrefix, count).text);
   }
   SnapshotDictSetLong(dict, changed, count, 0, countKey);
}
