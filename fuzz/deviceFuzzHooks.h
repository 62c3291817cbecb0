/*
 * Shared set-up of the device emulation fuzz targets: a failed check stops
 * the run, logs and messages go nowhere, and every question gets its
 * default answer.
 */
#pragma once

#include <stdarg.h>
#include <stdlib.h>

#include "runtimeHooks.h"

static inline void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

static inline void
DeviceFuzzQuiet(const char *, va_list)
{
}

static inline void
DeviceFuzzQuietPost(int, const char *, va_list)
{
}

static inline int
DeviceFuzzDefaultAnswer(const char *const *, int defaultIndex, const char *, va_list)
{
   return defaultIndex;
}

static inline void
DeviceFuzzQuietHooks(void)
{
   RuntimeHooks hooks = {};
   hooks.logV = DeviceFuzzQuiet;
   hooks.warningV = DeviceFuzzQuiet;
   hooks.msgAppendV = DeviceFuzzQuiet;
   hooks.msgPostV = DeviceFuzzQuietPost;
   hooks.msgQuestionV = DeviceFuzzDefaultAnswer;
   RuntimeHooks_Install(&hooks);
}
