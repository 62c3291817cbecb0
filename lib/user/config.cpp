/*
 * config.cpp --
 *
 *    Configuration lookup: the console answers every key with its default.
 */

#include "config.h"
#include "util.h"

char *
Config_GetString(const char *defaultValue, const char *key)
{
   return UTIL_STRDUP(defaultValue);
}

bool
Config_GetBool(bool defaultValue, const char *key)
{
   return defaultValue;
}

int32_t
Config_GetLong(int32_t defaultValue, const char *key)
{
   return defaultValue;
}

char *
Config_GetPathName(const char *defaultValue, const char *key)
{
   return NULL;
}
