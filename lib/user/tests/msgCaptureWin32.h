/*
 * msgCaptureWin32.h --
 *
 *    Catches what the code under test appends to the pending message, for
 *    the life of the object.
 */
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string>

#include "runtimeHooks.h"

class MsgCapture {
public:
   MsgCapture()
   {
      saved = *RuntimeHooks_Get();
      RuntimeHooks hooks = saved;
      hooks.msgAppendV = Append;
      text().clear();
      RuntimeHooks_Install(&hooks);
   }
   ~MsgCapture() { RuntimeHooks_Install(&saved); }
   static std::string &text()
   {
      static std::string captured;
      return captured;
   }

private:
   static void Append(const char *fmt, va_list args)
   {
      char buf[2048];
      vsnprintf(buf, sizeof buf, fmt, args);
      text() += buf;
   }
   RuntimeHooks saved;
};
