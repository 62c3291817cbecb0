/*
 * config.h --
 *
 *    Configuration lookup for the low-level modules' tuning settings.  The
 *    console keeps no configuration of its own at this level, so every lookup
 *    answers with the caller's default: the string lookup with a copy of it
 *    (NULL when the default is NULL), the path lookup with NULL.  A write
 *    changes nothing, and writing the configuration back reports success.
 *    Keeping the calls in the modules leaves one place to plug a
 *    configuration in.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* An allocated copy of the value (free() it), or NULL. */
char *Config_GetString(const char *defaultValue, const char *key);
bool Config_GetBool(bool defaultValue, const char *key);
int32_t Config_GetLong(int32_t defaultValue, const char *key);
/* An allocated, expanded path (free() it), or NULL. */
char *Config_GetPathName(const char *defaultValue, const char *key);
/* -1, 0 or 1. */
int Config_GetTriState(int defaultValue, const char *key);

/* Writes are dropped: the console keeps no process configuration. */
void Config_SetString(const char *value, const char *key);
void Config_SetBool(bool value, const char *key);
void Config_SetLong(int32_t value, const char *key);
void Config_SetTriState(int value, const char *key);
/* Writing the configuration back: nothing to write, always true. */
bool Config_Write(void);
