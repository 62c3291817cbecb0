/*
 * configWin32.cpp --
 *
 *    Configuration access on Windows: the running machine's `ruk` process
 *    keeps the configuration, and every read or write is a call to it
 *    through the IPC message table.  Without a `ruk` nothing is sent: reads
 *    give their defaults (the path read NULL) and writes are dropped, each
 *    with a warning.
 */

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "config.h"
#include "cryptoKey.h"
#include "dazavo.h"
#include "ipc.h"
#include "keySafe.h"
#include "runtimeHooks.h"
#include "util.h"

/* The calls' numbers in the message table. */
enum {
   CONFIG_MSG_GET_STRING = 430,
   CONFIG_MSG_GET_PATH_NAME = 433,
   CONFIG_MSG_GET_LONG = 434,
   CONFIG_MSG_GET_BOOL = 436,
   CONFIG_MSG_SET_LONG = 441,
   CONFIG_MSG_SET_BOOL = 443,
};
/* The word every request but the path read sends first. */
static const int32_t kConfigTarget = 11;

/* The name of a request; a name that does not fit is cut (the process's
 * keys are far shorter). */
static void
ConfigName(char name[CONFIG_NAME_SIZE], const char *format, va_list args)
{
   vsnprintf(name, CONFIG_NAME_SIZE, format, args);
}

/* The `ruk` process's IPC thread, or NULL after the warning. */
static IPCThread *
FindRuk(const char *name)
{
   IPCThread *ruk = IPC_FindThreadByClass(IPC_MODULE_RUK);
   if (ruk == NULL) {
      Warning("Config_Get/Set '%s' without a RUK\n", name);
   }
   return ruk;
}

char *
Config_GetString(const char *defaultValue, const char *format, ...)
{
   char name[CONFIG_NAME_SIZE];
   va_list args;
   va_start(args, format);
   ConfigName(name, format, args);
   va_end(args);
   if (FindRuk(name) == NULL) {
      return defaultValue != NULL ? UTIL_STRDUP(defaultValue) : NULL;
   }
   const char *answer = NULL;
   DAZavo_SendMsg(CONFIG_MSG_GET_STRING, NULL, kConfigTarget, name, defaultValue, &answer);
   return (char *)answer;
}

bool
Config_GetBool(bool defaultValue, const char *format, ...)
{
   char name[CONFIG_NAME_SIZE];
   va_list args;
   va_start(args, format);
   ConfigName(name, format, args);
   va_end(args);
   if (FindRuk(name) == NULL) {
      return defaultValue;
   }
   uint8_t answer = defaultValue;
   DAZavo_SendMsg(CONFIG_MSG_GET_BOOL, NULL, kConfigTarget, name, (int)defaultValue, &answer);
   return answer != 0;
}

int32_t
Config_GetLong(int32_t defaultValue, const char *format, ...)
{
   char name[CONFIG_NAME_SIZE];
   va_list args;
   va_start(args, format);
   ConfigName(name, format, args);
   va_end(args);
   if (FindRuk(name) == NULL) {
      return defaultValue;
   }
   int32_t answer = defaultValue;
   DAZavo_SendMsg(CONFIG_MSG_GET_LONG, NULL, kConfigTarget, name, (int)defaultValue, &answer);
   return answer;
}

/*
 * Without a `ruk` there is no path to give: the caller gets NULL, which it
 * already treats as failure, and the process goes on.
 */
char *
Config_GetPathName(const char *target, const char *format, ...)
{
   char name[CONFIG_NAME_SIZE];
   va_list args;
   va_start(args, format);
   ConfigName(name, format, args);
   va_end(args);
   if (IPC_FindThreadByClass(IPC_MODULE_RUK) == NULL) {
      Warning("Config_GetPathName '%s' without a RUK\n", name);
      return NULL;
   }
   const char *answer = NULL;
   DAZavo_SendMsg(CONFIG_MSG_GET_PATH_NAME, NULL, target, name, &answer);
   return (char *)answer;
}

/* A write: sent only when there is a `ruk` to take it. */
static void
ConfigSet(int message, int32_t value, const char *format, va_list args)
{
   char name[CONFIG_NAME_SIZE];
   ConfigName(name, format, args);
   if (FindRuk(name) != NULL) {
      DAZavo_SendMsg(message, NULL, kConfigTarget, name, (int)value);
   }
}

void
Config_SetBool(bool value, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ConfigSet(CONFIG_MSG_SET_BOOL, value, format, args);
   va_end(args);
}

void
Config_SetLong(int32_t value, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   ConfigSet(CONFIG_MSG_SET_LONG, value, format, args);
   va_end(args);
}

bool
Config_GetCryptoKey(const char *name, CryptoKey **key, KeySafeUserRing **ring)
{
   if (key == NULL && ring == NULL) {
      return false;
   }
   if (key != NULL) {
      *key = NULL;
   }
   if (ring != NULL) {
      *ring = NULL;
   }
   char *text = Config_GetString(NULL, "%s.key", name);
   if (text == NULL) {
      return true;   // no key configured
   }
   CryptoKey *found = NULL;
   KeySafeUserRing *made = NULL;
   bool ok = CryptoKey_Import(text, strlen(text), NULL, &found) == CRYPTO_ERROR_SUCCESS &&
             KeySafeUserRing_Create(&made) == KEYSAFE_ERROR_SUCCESS &&
             KeySafeUserRing_AddLocator(made, found) == KEYSAFE_ERROR_SUCCESS;
   // The text is the key itself: it leaves no copy behind.
   SecureZeroMemory(text, strlen(text));
   free(text);
   if (ok && key != NULL) {
      *key = found;
      found = NULL;
   }
   if (ok && ring != NULL) {
      *ring = made;
      made = NULL;
   }
   CryptoKey_Free(found);
   KeySafeUserRing_Destroy(made);
   return ok;
}
