/*
 * Shared set-up of the crypto fuzz targets: quiet logs, and a small ceiling
 * on the password rounds a text may ask for, so that each input stays quick.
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
