/*
 * config.cpp --
 *
 *    Configuration lookup: the console answers every key with its default.
 */

#include "config.h"
#include "util.h"

// Answers configuration calls with no store behind them: getters return the caller's default,
// setters drop the value, and Config_Write reports success without writing. A value that was set
// is therefore not seen by a later get. Config_GetPathName differs and returns NULL whatever the
// default.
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

int
Config_GetTriState(int defaultValue, const char *key)
{
   return defaultValue;
}

void
Config_SetString(const char *value, const char *key)
{
}

void
Config_SetBool(bool value, const char *key)
{
}

void
Config_SetLong(int32_t value, const char *key)
{
}

void
Config_SetTriState(int value, const char *key)
{
}

bool
Config_Write(void)
{
   return true;
}
