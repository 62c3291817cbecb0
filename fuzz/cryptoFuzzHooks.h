/*
 * Shared set-up of the crypto fuzz targets: quiet logs, a small ceiling on
 * the password rounds a text may ask for, in one derivation and in all the
 * derivations of one call, and one round for what a target wraps itself,
 * so that each input stays quick however many keys it holds.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtimeHooks.h"

static void
CryptoFuzzQuiet(const char *fmt, va_list args)
{
}

static int32_t
CryptoFuzzPrefs(int32_t def, const char *name)
{
   if (strcmp(name, "crypto.pass2key.rounds") == 0) {
      return 1;   // keys written by a target are wrapped quickly too
   }
   if (strcmp(name, "crypto.pass2key.maxTotalRounds") == 0) {
      return 256;   // what an accepted input spends, its re-read spends no more
   }
   return strcmp(name, "crypto.pass2key.maxRounds") == 0 ? 64 : def;
}

static void
CryptoFuzzSetUp(void)
{
   static bool done = false;
   if (!done) {
      RuntimeHooks h = {};
      h.logV = CryptoFuzzQuiet;
      h.warningV = CryptoFuzzQuiet;
      h.prefGetLong = CryptoFuzzPrefs;
      RuntimeHooks_Install(&h);
      done = true;
   }
}

static void
CryptoFuzzCheck(bool cond)
{
   if (!cond) {
      abort();
   }
}
