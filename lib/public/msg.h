/*
 * msg.h --
 *
 *    Localizable user messages.  Every text that reaches a user is written
 *    as MSG_MAGIC + identifier + ")" + English default text, for example
 *    "@&!*@*@(msg.log.initFailed)Unable to proceed without a log file.\n".
 *    An identifier is at most 127 bytes; hints need the "msg." prefix.
 *
 *    The module keeps (common-state slot 3, created on first use):
 *      - the pending message: the localized, formatted texts appended since
 *        the last reset, and beside it the log form, "[identifier] English
 *        text" per append.  Runtime modules append why an operation failed;
 *        the caller posts (Msg_Post), resets (Msg_Reset) or discards it.
 *        Every post and question empties it;
 *      - the callback table through which texts reach the running program's
 *        user interface; the built-in table is a text-mode backend on
 *        standard input and output;
 *      - the catalog of localized texts (none until catalogs are loaded: the
 *        English default is used).
 *
 *    Everything posted or asked is also written to the log.  `Msg_Append`,
 *    `Msg_Post`, `Msg_Present` and `Msg_Question` are the entries of the
 *    early interface (runtimeHooks.h); this module installs itself behind
 *    them when its state is created.  The state has no lock: messages belong
 *    to the thread that runs the user interface.
 */
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>

#include "runtimeHooks.h"

typedef enum MsgSeverity {
   MSG_INFO = 0,
   MSG_INFO_TIMEOUT = 1,
   MSG_WARNING = 2,
   MSG_ERROR = 3,            /* shown even when other posts are suppressed */
   MSG_CONFIG_EDITOR = 4,
   MSG_RESERVED_5 = 5,
   MSG_RESERVED_6 = 6,
   MSG_RESERVED_7 = 7,
   MSG_HOME_PAGE_INFO = 8,
   MSG_NUM_SEVERITIES = 9,
} MsgSeverity;

/* An identifier fits in this many bytes with its terminator. */
#define MSG_ID_SIZE 128

typedef struct MsgCallbackTable {
   /* 0 */ void (*post)(int severity, const char *text, const char *id);
   /* 1 */ char *(*getFileName)(const char *title, const char *suggestion);
   /* 2 */ int (*question)(int defaultIndex, const char *const *labels, const char *text,
                           const char *id);
   /* 3 */ int (*progress)(const char *text, int percent, bool cancellable);
   /* 4 */ int (*hint)(const char *key, const char *text, int hintType, bool *keepShowing);
   /* 5 */ void (*postSecondary)(int severity, const char *text, const char *id);
   /* 6 */ int (*questionSecondary)(int defaultIndex, const char *const *labels,
                                    const char *text, const char *id);
   /* 7 */ int (*hintSecondary)(const char *key, const char *text, int hintType,
                                bool *keepShowing);
   /* 8 */ int (*notify)(const char *text);          /* optional */
   /* 9 */ void (*notifyPair)(const char *a, const char *b); /* optional */
   /* 10 */ void *reserved;                          /* copied, never called */
} MsgCallbackTable;

/* Building texts. */
const char *MsgLocalize(const char *text, bool english, char *idOut /* MSG_ID_SIZE or NULL */);
char *Msg_Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *Msg_VFormat(const char *fmt, va_list args);
char *Msg_GetString(const char *text);
char *Msg_GetStringSafe(const char *text);
char *Msg_GetPlainString(const char *text);
char *Msg_FormatFloat(double value, unsigned precision);

/*
 * A module's table of result-code texts: row i holds code i and its
 * localizable message.  Msg_CodeText gives the message of `code`, or
 * `unknown` for a code past the table; a row out of place is an assertion.
 */
typedef struct MsgCodeRow {
   unsigned code;
   const char *msg;
} MsgCodeRow;
const char *Msg_CodeText(const MsgCodeRow *rows, size_t count, unsigned code,
                         const char *unknown);

/* The pending message (Msg_Append and Msg_Present are early entries). */
const char *Msg_GetMessages(void);
char *Msg_GetMessagesAndReset(void);
void Msg_Reset(bool log);

/* Talking to the user (Msg_Post and Msg_Question are early entries). */
void Msg_PostSecondary(int severity, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int Msg_QuestionSecondary(const char *const *buttons, int defaultIndex, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
/* Hint type 0: OK; 1: OK and Cancel.  2 when the hint was not shown. */
int Msg_Hint(bool shownByDefault, int hintType, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
int Msg_HintSecondary(bool shownByDefault, int hintType, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
int Msg_Progress(int percent, bool cancellable, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));
int Msg_ProgressScaled(int percent, int index, int count, bool cancellable);
char *Msg_GetFileName(const char *title, const char *suggestion);
int Msg_Notify(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Msg_NotifyPair(const char *a, const char *b);

/* Raw forms: no localization, no formatting, no identifier. */
void Msg_PostRaw(int severity, const char *text);
int Msg_QuestionRaw(const char *const *buttons, const char *text);
int Msg_HintRaw(const char *text, int hintType, bool *keepShowing);
int Msg_ProgressRaw(const char *text, int percent, bool cancellable);

/* Setup. */
void Msg_SetCallback(const MsgCallbackTable *table);
void Msg_SetInteractive(bool interactive);
const char *Msg_GetLocale(void);
/*
 * Catalogs: dictionary files mapping identifiers to localized texts.
 * Msg_SetLocale replaces the catalog with "<libdir>/messages/<locale>/
 * <module>.vmsg" (NULL drops it); Msg_LoadMessageFile adds one file to it.
 * A failure keeps the old catalog and says why with Warning.  A locale name
 * is letters, digits and "_.@-", not starting with "."; any other is
 * refused.  A catalog text is used only when its conversions take the same
 * arguments as the English text's.
 */
bool Msg_SetLocale(const char *locale, const char *module);
bool Msg_LoadMessageFile(const char *locale, const char *path);
/* "<libdir>/messages/<locale>/<module>.<extension>", allocated. */
char *MsgCatalogPath(const char *locale, const char *module, const char *extension);
/* Whether the localized label of buttons[index] is `text`, ignoring case. */
bool Msg_CompareAnswer(const char *const *buttons, int index, const char *text);
void Msg_Exit(void);

/* The built-in text-mode backend. */
void MsgTextPost(int severity, const char *text, const char *id);
int MsgTextQuestion(int defaultIndex, const char *const *labels, const char *text,
                    const char *id);
int MsgTextHint(const char *key, const char *text, int hintType, bool *keepShowing);
int MsgTextProgress(const char *text, int percent, bool cancellable);
char *MsgTextGetFileName(const char *title, const char *suggestion);
