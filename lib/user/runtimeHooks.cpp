/*
 * runtimeHooks.cpp --
 *
 *    The table through which the bottom of the runtime reaches the log, the
 *    message layer, the preferences and the thread table, with the plain
 *    defaults that answer until those modules install themselves.
 */

#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "runtimeHooks.h"
#include "util.h"

namespace {

// Routes the public Log, Warning, Msg, Preference and VThread calls through function pointers in
// gHooks. The table starts as a copy of kDefaults; RuntimeHooks_Install replaces the slots for
// which the caller supplies a function, and RuntimeHooks_Reset puts the defaults back. The default
// message functions share gPending: appends collect text there, a post prints and empties it, and
// a question discards it. gPendingLock guards that string, not the table.
void DefaultLogV(const char *fmt, va_list args)
{
   vfprintf(stderr, fmt, args);
}

void DefaultWarningV(const char *fmt, va_list args)
{
   vfprintf(stderr, fmt, args);
}

/*
 * The default message backend keeps the pending texts here and shows them on
 * standard error when a message is posted, as the text-mode backend would.
 */
std::mutex gPendingLock;
std::string gPending;

void DefaultMsgAppendV(const char *fmt, va_list args)
{
   char buf[4096];
   // The message id is cut off the format before formatting, so it does not reach the screen; one
   // appended piece holds at most 4095 bytes and the rest is dropped.
   vsnprintf(buf, sizeof buf, Msg_StripMSGID(fmt), args);
   std::lock_guard<std::mutex> guard(gPendingLock);
   gPending += buf;
}

void DefaultMsgPostV(int severity, const char *fmt, va_list args)
{
   // The append takes gPendingLock itself, and std::mutex is not recursive, so the lock is taken
   // here only after it returns.
   DefaultMsgAppendV(fmt, args);
   std::string text;
   {
      std::lock_guard<std::mutex> guard(gPendingLock);
      // Swapping with an empty string empties gPending in one step and lets the slow write to
      // standard error run without the lock.
      text.swap(gPending);
   }
   fputs(text.c_str(), stderr);
   // A newline is added only when the text lacks one. The empty check comes first because back()
   // needs at least one character.
   if (text.empty() || text.back() != '\n') {
      fputc('\n', stderr);
   }
}

bool DefaultMsgPresent(void)
{
   std::lock_guard<std::mutex> guard(gPendingLock);
   return !gPending.empty();
}

int DefaultMsgQuestionV(const char *const *buttons, int defaultIndex,
                        const char *fmt, va_list args)
{
   // Nobody can answer yet: drop the text and take the default.
   std::lock_guard<std::mutex> guard(gPendingLock);
   gPending.clear();
   return defaultIndex;
}

bool DefaultPrefGetBool(bool defaultValue, const char *name)
{
   return defaultValue;
}

int32_t DefaultPrefGetLong(int32_t defaultValue, const char *name)
{
   return defaultValue;
}

char *DefaultPrefGetString(const char *defaultValue, const char *name)
{
   // The result is a fresh copy that the caller must free; a NULL default stays NULL because
   // strdup does not accept it.
   return defaultValue == NULL ? NULL : strdup(defaultValue);
}

const char *DefaultThreadName(void)
{
   return "unknown thread";
}

const char *DefaultLogFileName(void)
{
   // NULL means no log file; Panic_PostMessage then leaves out the sentence that names one.
   return NULL;
}

void DefaultLogSetAlwaysKeep(bool keep)
{
}

void DefaultLogDisableThrottling(void)
{
}

void DefaultBacktrace(int bugNumber)
{
   Util_Backtrace(bugNumber);
}

void DefaultPrefSetBool(bool value, const char *name)
{
}

int DefaultPrefGetTriState(int defaultValue, const char *name)
{
   return defaultValue;
}

char *DefaultPrefGetPathName(const char *defaultValue, const char *name)
{
   return defaultValue == NULL ? NULL : strdup(defaultValue);
}

// The initializers are positional: their order has to match the field order of RuntimeHooks. No
// entry is null, which lets the wrappers call through gHooks without a check.
const RuntimeHooks kDefaults = {
   DefaultLogV,
   DefaultWarningV,
   DefaultMsgAppendV,
   DefaultMsgPostV,
   DefaultMsgPresent,
   DefaultMsgQuestionV,
   DefaultPrefGetBool,
   DefaultPrefGetLong,
   DefaultPrefGetString,
   DefaultThreadName,
   DefaultLogFileName,
   DefaultLogSetAlwaysKeep,
   DefaultLogDisableThrottling,
   DefaultBacktrace,
   DefaultPrefSetBool,
   DefaultPrefGetTriState,
   DefaultPrefGetPathName,
};

RuntimeHooks gHooks = kDefaults;

// A null value leaves the slot as it is, so a caller can install a table with just a few functions
// set, and a filled slot cannot become null this way.
template <typename T>
void Take(T &slot, T value)
{
   if (value != nullptr) {
      slot = value;
   }
}

} // namespace

void
RuntimeHooks_Install(const RuntimeHooks *hooks)
{
   Take(gHooks.logV, hooks->logV);
   Take(gHooks.warningV, hooks->warningV);
   Take(gHooks.msgAppendV, hooks->msgAppendV);
   Take(gHooks.msgPostV, hooks->msgPostV);
   Take(gHooks.msgPresent, hooks->msgPresent);
   Take(gHooks.msgQuestionV, hooks->msgQuestionV);
   Take(gHooks.prefGetBool, hooks->prefGetBool);
   Take(gHooks.prefGetLong, hooks->prefGetLong);
   Take(gHooks.prefGetString, hooks->prefGetString);
   Take(gHooks.threadName, hooks->threadName);
   Take(gHooks.logFileName, hooks->logFileName);
   Take(gHooks.logSetAlwaysKeep, hooks->logSetAlwaysKeep);
   Take(gHooks.logDisableThrottling, hooks->logDisableThrottling);
   Take(gHooks.backtrace, hooks->backtrace);
   Take(gHooks.prefSetBool, hooks->prefSetBool);
   Take(gHooks.prefGetTriState, hooks->prefGetTriState);
   Take(gHooks.prefGetPathName, hooks->prefGetPathName);
}

void
RuntimeHooks_Reset(void)
{
   gHooks = kDefaults;
   std::lock_guard<std::mutex> guard(gPendingLock);
   gPending.clear();
}

const RuntimeHooks *
RuntimeHooks_Get(void)
{
   // Points at the live table, so a caller that keeps the pointer sees later installs and resets.
   return &gHooks;
}

void
Log(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   gHooks.logV(fmt, args);
   va_end(args);
}

void
LogV(const char *fmt, va_list args)
{
   gHooks.logV(fmt, args);
}

void
Warning(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   gHooks.warningV(fmt, args);
   va_end(args);
}

void
WarningV(const char *fmt, va_list args)
{
   gHooks.warningV(fmt, args);
}

void
Msg_Append(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   gHooks.msgAppendV(fmt, args);
   va_end(args);
}

void
Msg_AppendV(const char *fmt, va_list args)
{
   gHooks.msgAppendV(fmt, args);
}

void
Msg_Post(int severity, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   gHooks.msgPostV(severity, fmt, args);
   va_end(args);
}

bool
Msg_Present(void)
{
   return gHooks.msgPresent();
}

int
Msg_Question(const char *const *buttons, int defaultIndex, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int answer = gHooks.msgQuestionV(buttons, defaultIndex, fmt, args);
   va_end(args);
   return answer;
}

bool
Preference_GetBool(bool defaultValue, const char *name)
{
   return gHooks.prefGetBool(defaultValue, name);
}

int32_t
Preference_GetLong(int32_t defaultValue, const char *name)
{
   return gHooks.prefGetLong(defaultValue, name);
}

char *
Preference_GetString(const char *defaultValue, const char *name)
{
   return gHooks.prefGetString(defaultValue, name);
}

int
Preference_GetTriState(int defaultValue, const char *name)
{
   return gHooks.prefGetTriState(defaultValue, name);
}

char *
Preference_GetPathName(const char *defaultValue, const char *name)
{
   return gHooks.prefGetPathName(defaultValue, name);
}

void
Preference_SetBool(bool value, const char *name)
{
   gHooks.prefSetBool(value, name);
}

const char *
VThread_CurName(void)
{
   return gHooks.threadName();
}

// Skips a leading message id and returns a pointer into text, with nothing allocated. After the
// MSG_MAGIC prefix the first closing parenthesis ends the id, so the part (msg.panic.haveLog) goes
// and the words after it remain. Text without the prefix or without the parenthesis comes back
// unchanged, as does NULL.
const char *
Msg_StripMSGID(const char *text)
{
   if (text != NULL && strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0) {
      const char *close = strchr(text + MSG_MAGIC_LEN, ')');
      if (close != NULL) {
         return close + 1;
      }
   }
   return text;
}
