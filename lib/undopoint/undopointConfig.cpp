/*
 * undopointConfig.cpp --
 *
 *    Configuration access of an undo point info: typed reads with
 *    defaults and writes, to the info's own dictionary in host mode and
 *    to the (empty) process configuration otherwise, and the write of the
 *    configuration to the file of an undo point.
 */

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "dictionary.h"
#include "file.h"
#include "runtimeHooks.h"
#include "str.h"
#include "undopointInt.h"
#include "util.h"

namespace {

// Shared by the whole process and consulted at each configuration access. Set it before
// Undopoint_InitInfo, which creates the dictionary in host mode alone; switching it off later
// hides a dictionary already loaded.
bool gHostMode = false;

// Returned by value, so the getters have no key text to free. A key has room for 1023 characters
// and the terminator.
struct KeyName {
   char text[1024];
};

KeyName
VFormatKey(const char *fmt, va_list args)
{
   KeyName key;
   if (Str_Vsnprintf(key.text, sizeof key.text, fmt, args) < 0) {
      // An empty key stands for a failed format. The getters answer it with the default instead of
      // looking up a damaged name.
      key.text[0] = '\0';
   }
   return key;
}

/* The dictionary reads and writes go to; NULL: the process configuration. */
Dictionary *
ConfigOf(UndopointInfo *info)
{
   return gHostMode && info != NULL ? info->dictionary : NULL;
}

}  // namespace

// Existing infos are not reloaded. One set up with the mode off has no dictionary, so its reads
// still give defaults after a switch to on.
void
Undopoint_SetHostMode(bool on)
{
   gHostMode = on;
}

bool
Undopoint_GetHostMode(void)
{
   return gHostMode;
}

// The caller frees the result, also when it is the default, which is copied for that reason. The
// result can be NULL when the default is NULL.
char *
UndopointGetString(UndopointInfo *info, const char *defaultValue, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   KeyName key = VFormatKey(fmt, args);
   va_end(args);
   Dictionary *dict = ConfigOf(info);
   if (dict == NULL || key.text[0] == '\0') {
      return defaultValue != NULL ? UTIL_STRDUP(defaultValue) : NULL;
   }
   // The finished key goes in as an argument to "%s", so a percent sign in it is not taken as a
   // format again.
   return Dict_GetString(dict, defaultValue, "%s", key.text);
}

bool
UndopointGetBool(UndopointInfo *info, bool defaultValue, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   KeyName key = VFormatKey(fmt, args);
   va_end(args);
   Dictionary *dict = ConfigOf(info);
   if (dict == NULL || key.text[0] == '\0') {
      return defaultValue;
   }
   return Dict_GetBool(dict, defaultValue, "%s", key.text);
}

int32_t
UndopointGetLong(UndopointInfo *info, int32_t defaultValue, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   KeyName key = VFormatKey(fmt, args);
   va_end(args);
   Dictionary *dict = ConfigOf(info);
   if (dict == NULL || key.text[0] == '\0') {
      return defaultValue;
   }
   return Dict_GetLong(dict, defaultValue, "%s", key.text);
}

// Unlike the getters, the setters take a finished key and not a format, so callers build keys such
// as "scsi0:1.mode" first. Without a dictionary the value is dropped silently.
void
UndopointSetString(UndopointInfo *info, const char *value, const char *key)
{
   Dictionary *dict = ConfigOf(info);
   if (dict != NULL) {
      Dict_SetString(dict, value, "%s", key);
   }
}

void
UndopointSetLong(UndopointInfo *info, int32_t value, const char *key)
{
   Dictionary *dict = ConfigOf(info);
   if (dict != NULL) {
      Dict_SetLong(dict, value, "%s", key);
   }
}

void
UndopointSetBool(UndopointInfo *info, bool value, const char *key)
{
   Dictionary *dict = ConfigOf(info);
   if (dict != NULL) {
      Dict_SetBool(dict, value, "%s", key);
   }
}

// The result is a new string that the caller frees, and NULL goes through as NULL. In directory
// "/vm/a" the name "d.redo" becomes "/vm/a/d.redo", while a full path is copied unchanged.
char *
UndopointAbsolutePath(UndopointInfo *info, const char *name)
{
   if (name == NULL) {
      return NULL;
   }
   if (File_IsFullPath(name)) {
      return UTIL_STRDUP(name);
   }
   return Str_Asprintf(NULL, "%s%s%s", info->directory, "/", name);
}

char *
Undopoint_NumberedFileName(const char *path, int number)
{
   if (number == 0) {
      return UTIL_STRDUP(path);
   }
   char *volume = NULL;
   char *directory = NULL;
   char *base = NULL;
   File_SplitName(path, &volume, &directory, &base);
   // Number 3 turns the base name "a.cfg" into "03_a.cfg" in the same directory. Two digits are
   // the minimum, so 123 gives "123_a.cfg".
   char *name = Str_Asprintf(NULL, "%s%s%2.2d_%s", volume, directory, number, base);
   free(volume);
   free(directory);
   free(base);
   return name;
}

// Number 0 writes over the machine's own configuration file, since the numbered name is then the
// plain path. True means either written or nothing to write.
bool
WriteConfigForUndopoint(UndopointInfo *info, int number)
{
   Dictionary *dict = ConfigOf(info);
   if (dict == NULL) {
      return true;   // the process configuration keeps nothing
   }
   if (number != 0) {
      Warning("WriteConfigForUndopoint number %d. Should only happen if doing mid-chain "
              "removal.\n", number);
      Log("NOT_TESTED %s:%d\n", __FILE__, __LINE__);
   }
   char *target = Undopoint_NumberedFileName(info->path, number);
   bool ok = Dictionary_Write(dict, target);
   free(target);
   return ok;
}
