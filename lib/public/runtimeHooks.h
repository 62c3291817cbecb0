/*
 * runtimeHooks.h --
 *
 *    The early interface of the runtime.  The bottom modules (panic, strings,
 *    containers, files) need the log, the message layer, the preferences and
 *    the thread table, and those modules in turn need the bottom ones.  This
 *    table breaks the circle once: the bottom modules call the entries below,
 *    and each upper module installs its own implementation when it starts.
 *
 *    Until a slot is installed it answers with a plain default:
 *      - log and warning lines go to standard error;
 *      - messages are kept in a small pending list and shown on standard
 *        error when posted (the message identifier prefix is dropped);
 *      - a question gets its default answer;
 *      - a preference read gives its default, and a preference write is
 *        dropped;
 *      - the name of a thread that no thread table knows is "unknown thread",
 *        never a second panic;
 *      - the log has no file name, and keep / throttle requests do nothing;
 *      - a backtrace goes to the log through Util_Backtrace.
 *
 *    The entries are the names the rest of the system uses (`Log`, `Warning`,
 *    `Msg_Append`, `Msg_Post`, `Msg_Present`, `Msg_Question`,
 *    `Preference_GetBool`, `Preference_GetLong`, `Preference_GetString`,
 *    `Preference_GetTriState`, `Preference_GetPathName`,
 *    `Preference_SetBool`, `VThread_CurName`): the modules that implement them define the slot
 *    functions, not the entries, and install them with RuntimeHooks_Install.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>

typedef struct RuntimeHooks {
   void (*logV)(const char *fmt, va_list args);
   void (*warningV)(const char *fmt, va_list args);
   void (*msgAppendV)(const char *fmt, va_list args);
   void (*msgPostV)(int severity, const char *fmt, va_list args);
   bool (*msgPresent)(void);
   int (*msgQuestionV)(const char *const *buttons, int defaultIndex,
                       const char *fmt, va_list args);
   bool (*prefGetBool)(bool defaultValue, const char *name);
   int32_t (*prefGetLong)(int32_t defaultValue, const char *name);
   char *(*prefGetString)(const char *defaultValue, const char *name);
   const char *(*threadName)(void);
   const char *(*logFileName)(void);
   void (*logSetAlwaysKeep)(bool keep);
   void (*logDisableThrottling)(void);
   void (*backtrace)(int bugNumber);
   void (*prefSetBool)(bool value, const char *name);
   int (*prefGetTriState)(int defaultValue, const char *name);
   char *(*prefGetPathName)(const char *defaultValue, const char *name);
} RuntimeHooks;

/* Copies every non-NULL slot of `hooks` into the process's table. */
void RuntimeHooks_Install(const RuntimeHooks *hooks);
/* Puts every slot back to its default (tests, and a module that exits). */
void RuntimeHooks_Reset(void);
/* The table as it stands; every slot is set. */
const RuntimeHooks *RuntimeHooks_Get(void);

/* Entries over the table. */
void Log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void LogV(const char *fmt, va_list args);
void Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void WarningV(const char *fmt, va_list args);

void Msg_Append(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Msg_AppendV(const char *fmt, va_list args);
void Msg_Post(int severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
bool Msg_Present(void);
int Msg_Question(const char *const *buttons, int defaultIndex, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

bool Preference_GetBool(bool defaultValue, const char *name);
int32_t Preference_GetLong(int32_t defaultValue, const char *name);
/* An allocated copy (free() it), or NULL when there is no value and no default. */
char *Preference_GetString(const char *defaultValue, const char *name);
/* -1, 0 or 1. */
int Preference_GetTriState(int defaultValue, const char *name);
/* As Preference_GetString, with "~" and "$VAR" expanded in a found value. */
char *Preference_GetPathName(const char *defaultValue, const char *name);
/* Stores a user preference (the default table forgets it). */
void Preference_SetBool(bool value, const char *name);

/* The calling thread's name from the thread table. */
const char *VThread_CurName(void);

/* The marker that opens a localizable message: marker, identifier, ')'. */
#define MSG_MAGIC "@&!*@*@("
#define MSG_MAGIC_LEN 8
/* The English text of a message: `text` without its marker and identifier. */
const char *Msg_StripMSGID(const char *text);
