/*
 * panic.cpp --
 *
 *    The program-wide fatal-error path.
 *
 *    Exactly one thread takes the first-panic path: the panic count is read
 *    and incremented in one atomic step.  The first panic logs, keeps the
 *    log, tells the user and exits with status 255.  A panic raised while
 *    that runs (from the log, the message backend, another thread) logs
 *    "Panic loop" and exits with status 1 without running exit handlers,
 *    which could panic again.
 */

#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

// Turns a formatted message into an orderly end of the process. Panic_VPanic formats into a stack
// buffer and writes it to standard error before it goes through the hook table, so the text is out
// even if a hook panics in turn. gPanicCount then picks the path, and gSettings decides whether
// the first panic loops and whether it posts a message. Panic_Init overwrites four of the settings
// from the preferences, so a setter called before it for one of those is lost, while postMessage
// and coreFileName keep their values.
struct PanicSettings {
   std::atomic<bool> postMessage{true};
   bool coreDump = true;
   std::atomic<bool> loopOnPanic{false};
   int breakOnPanic = 0;
   int coreDumpFlags = 0;
   char *coreFileName = nullptr;
};

PanicSettings gSettings;
std::atomic<unsigned> gPanicCount{0};

const char kPanicLoop[] = "Panic loop\n";

} // namespace

void
Panic(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   Panic_VPanic(fmt, args);
}

void
Panic_VPanic(const char *fmt, va_list args)
{
   char buf[1024];

   // args can be walked only once, so the text is formatted here and buf is passed on under "%s",
   // which also keeps a percent sign in it from being read as a format.
   Str_Vsnprintf(buf, sizeof buf, fmt, args);
   Util_WriteStderrSafe(buf, NULL);

   const RuntimeHooks *hooks = RuntimeHooks_Get();
   hooks->logDisableThrottling();

   // fetch_add returns the value before the increment: the first caller sees 0, the second 1, and
   // later ones 2 or more.
   unsigned count = gPanicCount.fetch_add(1);
   if (count == 0) {
      Log("%s", buf);
      hooks->backtrace(0);
      hooks->logSetAlwaysKeep(true);
      if (gSettings.loopOnPanic) {
         char looping[64];
         snprintf(looping, sizeof looping, "Looping pid=%d\n", (int)getpid());
         Util_WriteStderrSafe(looping, NULL);
         // The flag is read again on each pass, so clearing it, through Panic_SetLoopOnPanic from
         // another thread for instance, lets the panic go on to the message and exit.
         while (gSettings.loopOnPanic) {
            sleep(1);
         }
      }
      Panic_PostMessage(buf);
      exit(-1);
   }
   // Only the second panic goes to the log; from the third on the log is left alone, because the
   // log itself may be what keeps panicking.
   if (count == 1) {
      Log("%s", buf);
      Log("%s", kPanicLoop);
   }
   Util_WriteStderrSafe(kPanicLoop, NULL);
   _exit(1);
}

void
Panic_PostMessage(const char *message)
{
   if (!gSettings.postMessage) {
      return;
   }
   const char *logName = RuntimeHooks_Get()->logFileName();
   const char *core = gSettings.coreFileName;

   Msg_Append("@&!*@*@(msg.log.error.unrecoverable)%s%s unrecoverable error: (%s)\n%s",
              Msg_Present() ? "\n" : "", PRODUCT_DISPLAY_NAME, VThread_CurName(),
              message);
   if (logName != NULL) {
      Msg_Append("@&!*@*@(msg.panic.haveLog)A log file is available in \"%s\".  ", logName);
   }
   // The name has three states: NULL means no core file is mentioned, an empty string means one
   // exists under an unknown name, and other text is the name shown.
   if (core != NULL) {
      if (*core != '\0') {
         Msg_Append("@&!*@*@(msg.panic.haveCore)A core file is available in \"%s\".  ", core);
      } else {
         Msg_Append("@&!*@*@(msg.panic.haveCoreAnon)A core file is available somewhere.  ");
      }
   }
   if (core != NULL && logName != NULL) {
      Msg_Append("@&!*@*@(msg.panic.requestSupport.withLogAndCore)Please request support "
                 "and include the contents of the log file and core file.  ");
   } else if (core != NULL) {
      Msg_Append("@&!*@*@(msg.panic.requestSupport.withCore)Please request support "
                 "and include the contents of the core file.  ");
   } else if (logName != NULL) {
      Msg_Append("@&!*@*@(msg.panic.requestSupport.withLog)Please request support "
                 "and include the contents of the log file.  ");
   } else {
      Msg_Append("@&!*@*@(msg.panic.requestSupport.withoutLog)Please request support.  ");
   }
   Msg_Append("@&!*@*@(msg.panic.requestSupport.linux)\nTo collect files to submit to "
              "Tamric support, run tamric-support.\n");
   Msg_Post(3, "@&!*@*@(msg.panic.response)We will respond on the basis of your "
               "support entitlement.\n");
}

void
Panic_Init(void)
{
   gSettings.coreDump = Preference_GetBool(true, "coreDumpOnPanic");
   gSettings.loopOnPanic = Preference_GetBool(false, "panic.loopOnPanic");
   gSettings.breakOnPanic = Preference_GetLong(0, "panic.breakOnPanic");
   gSettings.coreDumpFlags = Preference_GetLong(0, "coreDumpFlags");
}

void Panic_SetPostMessage(bool post) { gSettings.postMessage = post; }
bool Panic_GetPostMessage(void) { return gSettings.postMessage; }
void Panic_SetCoreDumpOnPanic(bool dump) { gSettings.coreDump = dump; }
bool Panic_GetCoreDumpOnPanic(void) { return gSettings.coreDump; }
int Panic_GetCoreDumpFlags(void) { return gSettings.coreDumpFlags; }
void Panic_SetBreakOnPanic(bool brk) { gSettings.breakOnPanic = brk ? 2 : 0; }
// True only for values above 1: the setter stores 2 or 0, while a preference value of 1 reads back
// as false.
bool Panic_GetBreakOnPanic(void) { return gSettings.breakOnPanic > 1; }
void Panic_SetLoopOnPanic(bool loop) { gSettings.loopOnPanic = loop; }
bool Panic_GetLoopOnPanic(void) { return gSettings.loopOnPanic; }
const char *Panic_GetCoreFileName(void) { return gSettings.coreFileName; }

void
Panic_SetCoreFileName(const char *name)
{
   free(gSettings.coreFileName);
   gSettings.coreFileName = NULL;
   if (name != NULL) {
      gSettings.coreFileName = strdup(name);
      if (gSettings.coreFileName == NULL) {
         Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
      }
   }
}
