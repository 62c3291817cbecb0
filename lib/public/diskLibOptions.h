/*
 * diskLibOptions.h --
 *
 *    The disk library's options (DiskLib_Options) read from a host's
 *    configuration: every key named beside a field of DiskLibOptions is
 *    read with the built-in default of its field and overrides it.  Texts
 *    read are allocated and kept by the options (a text replaced later is
 *    freed unless it is the built-in one).  A metadata write policy is one
 *    of "noDelay" 0, "delayToFlush" 1, "delayToGTChange" or "delayToGT" 2,
 *    "delayToNChanges" 3, "periodic" 4 (letter case ignored); an absent key
 *    leaves the policy as it is and any other text selects 0 with a log
 *    line.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

/* How to read the configuration: three readers and their dictionary. */
typedef struct DiskLibOptionsReader {
   int32_t (*getLong)(void *dict, int32_t defaultValue, const char *key);
   bool (*getBool)(void *dict, bool defaultValue, const char *key);
   /* An allocated text, or NULL when absent and the default is NULL. */
   char *(*getString)(void *dict, const char *defaultValue, const char *key);
   void *dict;
} DiskLibOptionsReader;

void DiskLibOptions_Read(const DiskLibOptionsReader *reader);
/* The value of a policy text, or -1 when it names none. */
int DiskLibOptions_ParseWritePolicy(const char *text);
