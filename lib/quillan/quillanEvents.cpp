/*
 * quillanEvents.cpp --
 *
 *    The event entry points a host program of the library may call: this
 *    library keeps no event log of its own, so each event becomes log lines.
 */

#include <stdarg.h>

#include "quillanInt.h"
#include "runtimeHooks.h"
#include "str.h"

void
Gui_EventPost(int event, int severity, int, int, const char *module, const char *user,
              const char *id, const char *format, int, va_list args)
{
   Log("Event(%d): Severity %d, Module %s, User %s, id %s\n", event, severity,
       module != NULL ? module : "(null)", user != NULL ? user : "(null)",
       id != NULL ? id : "(null)");
   char text[1024] = "";
   if (format != NULL) {
      Str_Vsnprintf(text, sizeof text, format, args);
   }
   Log("Event (English): %s\n", text);
}

void
Gui_EventAppend(int event, int type, int, const char *id, const char *format, int,
                va_list args)
{
   char text[1024] = "";
   if (format != NULL) {
      Str_Vsnprintf(text, sizeof text, format, args);
   }
   Log("EventAppend(%d): type %d, id %s, English: %s", event, type,
       id != NULL ? id : "(null)", text);
}
