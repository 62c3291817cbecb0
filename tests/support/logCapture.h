/*
 * logCapture.h --
 *
 *    Keeps what a module writes through `Log` and `Warning` while a test
 *    runs, instead of sending it to standard error.  One LogCapture at a
 *    time; its destructor puts the default hooks back.
 */
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string>

#include "runtimeHooks.h"

class LogCapture {
public:
   LogCapture()
   {
      Log().clear();
      Warnings().clear();
      RuntimeHooks hooks = {};
      hooks.logV = RecordLog;
      hooks.warningV = RecordWarning;
      RuntimeHooks_Install(&hooks);
   }
   ~LogCapture() { RuntimeHooks_Reset(); }
   LogCapture(const LogCapture &) = delete;
   LogCapture &operator=(const LogCapture &) = delete;

   /* Log lines and warning lines, each in the order written. */
   static std::string &Log()
   {
      static std::string text;
      return text;
   }
   static std::string &Warnings()
   {
      static std::string text;
      return text;
   }
   void Clear()
   {
      Log().clear();
      Warnings().clear();
   }

private:
   static void Append(std::string &to, const char *fmt, va_list args)
   {
      char buf[4096];
      vsnprintf(buf, sizeof buf, fmt, args);
      to += buf;
   }
   static void RecordLog(const char *fmt, va_list args) { Append(Log(), fmt, args); }
   static void RecordWarning(const char *fmt, va_list args) { Append(Warnings(), fmt, args); }
};
