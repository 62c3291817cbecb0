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

#ifdef _WIN32
/*
 * The Windows form asks the machine's `ruk` process (the IPC thread of the
 * RUK module) through the IPC message table; each name is formatted from a
 * printf format.  Without a `ruk` every read gives its default with a
 * warning, and the path read gives NULL (no path): callers treat NULL as a
 * failure.  Writes are sent without looking for the process first.
 */
#define CONFIG_NAME_SIZE 1024
char *Config_GetString(const char *defaultValue, const char *format, ...)
   __attribute__((format(printf, 2, 3)));
bool Config_GetBool(bool defaultValue, const char *format, ...)
   __attribute__((format(printf, 2, 3)));
int32_t Config_GetLong(int32_t defaultValue, const char *format, ...)
   __attribute__((format(printf, 2, 3)));
char *Config_GetPathName(const char *target, const char *format, ...)
   __attribute__((format(printf, 2, 3)));
void Config_SetBool(bool value, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Config_SetLong(int32_t value, const char *format, ...) __attribute__((format(printf, 2, 3)));
/*
 * The key kept as "<name>.key" in the configuration, with a user key ring
 * holding it; each handed out only when asked for (free with
 * CryptoKey_Free and KeySafeUserRing_Destroy).  True with both NULL when
 * there is no key; false when neither is asked for or the text is no key.
 * The configuration text is wiped before it is freed.
 */
typedef struct CryptoKey CryptoKey;
typedef struct KeySafeUserRing KeySafeUserRing;
bool Config_GetCryptoKey(const char *name, CryptoKey **key, KeySafeUserRing **ring);
/* Stands where the library has no implementation: stops the process. */
[[noreturn]] void Stub_NotImplemented(void *argument);
#else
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
#endif
