/*
 * msg.cpp --
 *
 *    Localizable messages: the pending message, posts, questions, hints and
 *    progress through the program's callback table, and what of it goes to
 *    the log.
 *
 *    Until catalogs are loaded every text resolves to its English default;
 *    the identifier is still taken from every appended text, so the log
 *    form always names it.
 */

#include <ctype.h>
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "codeset.h"
#include "config.h"
#include "msg.h"
#include "msgCatalogInt.h"
#include "panic.h"
#include "str.h"
#include "util.h"

namespace {

// Collects localizable message text and delivers it through a table of callbacks. Appended text
// builds up twice in the shared state, localized for the user and in English with its identifier
// for the log. A post or question adds its own text last, logs the whole, takes a copy, clears the
// state and only then calls the backend, unless a preference or configuration value settles it
// first. Hints skip the pending text and are governed by preferences. The runtime hooks feed the
// same paths, and the text-mode functions at the end are the backend until Msg_SetCallback
// replaces it.
const char kRule[] = "----------------------------------------\n";
// The most labels QuestionInternal passes to a backend. Its label array has one slot more, so that
// a NULL always ends the list.
const int kMaxButtons = 9;

// Indexed by severity, so the order must follow the severity values. A severity without an entry
// here would get a null caption, as array initialization fills the rest with zeros.
const char *const kCaptions[MSG_NUM_SEVERITIES] = {
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.warning)Warning",
   "@&!*@*@(msg.msg.error)Error",
   "@&!*@*@(msg.msg.configEditor)Configuration editor",
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.info)Information",
   "@&!*@*@(msg.msg.homePageInfo)Home page info",
};

// One per process or common state, reached through GetState. The two pending strings grow and are
// cleared together; clearing just one would make the log disagree with what the user sees.
struct MsgState {
   MsgCallbackTable callbacks;
   std::string pending;       // localized texts since the last reset
   std::string pendingLog;    // "[id] English text" per append
   // Read by the text-mode post only, to decide whether to wait for Enter.
   bool nonInteractive = false;
   bool captionsFilled = false;
   // Filled by the first post and kept for later ones; Msg_Exit does not free these strings.
   const char *captions[MSG_NUM_SEVERITIES] = {};
   char *lastMessages = nullptr;  // kept by Msg_GetMessagesAndReset
};

// Entries go by position in the callback table. The secondary post, question and hint share the
// functions of the primary ones, and the trailing NULLs leave out callbacks the text mode does not
// offer.
const MsgCallbackTable kTextTable = {
   MsgTextPost, MsgTextGetFileName, MsgTextQuestion, MsgTextProgress, MsgTextHint,
   MsgTextPost, MsgTextQuestion, MsgTextHint, NULL, NULL, NULL,
};

void MsgAppendHook(const char *fmt, va_list args);
void MsgPostHook(int severity, const char *fmt, va_list args);
bool MsgPresentHook(void);
int MsgQuestionHook(const char *const *buttons, int defaultIndex, const char *fmt,
                    va_list args);

// Routes messages raised through the runtime's hooks into this state, so their texts join the same
// pending message as direct calls. The members not set here stay null.
void
InstallHooks(void)
{
   RuntimeHooks hooks = {};
   hooks.msgAppendV = MsgAppendHook;
   hooks.msgPostV = MsgPostHook;
   hooks.msgPresent = MsgPresentHook;
   hooks.msgQuestionV = MsgQuestionHook;
   RuntimeHooks_Install(&hooks);
}

MsgState *
NewState(void)
{
   // The non-throwing form returns null on failure, which leaves the failure to the assertion
   // rather than to an exception.
   MsgState *state = new (std::nothrow) MsgState;
   ASSERT_MEM_ALLOC(state);
   state->callbacks = kTextTable;
   return state;
}

/* The state, created on first use; a process without a common state uses
 * one built-in state. */
MsgState *
GetState(void)
{
   // Looked up on each call rather than cached, because Msg_Exit empties the slot and the next
   // call must then build a new state.
   CommonState *common = CommonState_Get();
   if (common == NULL) {
      // This state lives until the process ends; Msg_Exit handles only the one in the common slot.
      static MsgState *builtIn = nullptr;
      if (builtIn == nullptr) {
         builtIn = NewState();
         InstallHooks();
      }
      return builtIn;
   }
   if (common->slot[COMMONSTATE_MSG] == NULL) {
      common->slot[COMMONSTATE_MSG] = NewState();
      InstallHooks();
   }
   return static_cast<MsgState *>(common->slot[COMMONSTATE_MSG]);
}

/*
 * The format localized, converted from UTF-8 to the current code set and
 * formatted; allocated.  A catalog text the code set cannot express is used
 * as it stands rather than ending the program over an installed file.
 */
char *
FormatLocalized(const char *fmt, va_list args, bool english, char *idOut)
{
   // With `english` set the catalog is passed over. A null idOut means that the caller does not
   // need the identifier.
   const char *localized = MsgLocalize(fmt, english, idOut);
   char *converted = NULL;
   size_t convertedSize = 0;
   if (CodeSet_Utf8ToCurrent(localized, strlen(localized), &converted, &convertedSize)) {
      localized = converted;
   }
   va_list copy;
   // AppendInternal formats the same arguments twice, and a va_list that has been read cannot be
   // read again. Working on a copy leaves the caller's list untouched.
   va_copy(copy, args);
   char *text = Str_Vasprintf(NULL, localized, copy);
   va_end(copy);
   // Freed only after formatting, since `localized` may point into it. It is still NULL if nothing
   // was converted, and freeing NULL does nothing.
   free(converted);
   ASSERT_MEM_ALLOC(text);
   return text;
}

// Adds one text to both pending strings, with no separator between appends. idOut must be a buffer
// of MSG_ID_SIZE bytes, not NULL: the first formatting fills it and the log form then reads it.
void
AppendInternal(const char *fmt, va_list args, char *idOut)
{
   MsgState *state = GetState();
   char *localized = FormatLocalized(fmt, args, false, idOut);
   char *english = FormatLocalized(fmt, args, true, NULL);
   state->pending += localized;
   state->pendingLog += "[";
   state->pendingLog += idOut;
   state->pendingLog += "] ";
   state->pendingLog += english;
   free(localized);
   free(english);
}

// Together with LocalizedText this adds the localized form to a log entry only while a catalog is
// loaded. Without one the pending text is the English text already logged, and it would appear
// twice.
const char *
LocalizedPart(MsgState *state)
{
   return MsgCatalogIsLoaded() ? "[localized] " : "";
}

const char *
LocalizedText(MsgState *state)
{
   return MsgCatalogIsLoaded() ? state->pending.c_str() : "";
}

// Ends the pending message with this text and shows it all as one post. Texts appended earlier
// therefore appear in front of it, while the identifier handed to the backend is that of the last
// text.
void
PostInternal(bool secondary, int severity, const char *fmt, va_list args)
{
   ASSERT(severity >= 0 && severity < MSG_NUM_SEVERITIES && fmt != NULL);
   MsgState *state = GetState();
   char id[MSG_ID_SIZE];
   AppendInternal(fmt, args, id);

   if (!state->captionsFilled) {
      for (int i = 0; i < MSG_NUM_SEVERITIES; i++) {
         state->captions[i] = Msg_StripMSGID(kCaptions[i]);
      }
      state->captionsFilled = true;
   }
   Log("Msg_Post: %s\n%s%s%s%s", state->captions[severity], state->pendingLog.c_str(),
       LocalizedPart(state), LocalizedText(state), kRule);

   // The reset empties the pending string, so the backend needs its own copy. Resetting before the
   // call also lets a backend that raises messages itself start from an empty state.
   std::string text = state->pending;
   Msg_Reset(false);

   // With msg.autoAnswer no post reaches the backend; msg.noOK holds back all but errors. What is
   // held back becomes a warning, unless msg.noOKnoWarning silences that too.
   if (Preference_GetBool(false, "msg.autoAnswer") ||
       (severity != MSG_ERROR && Preference_GetBool(false, "msg.noOK"))) {
      if (!Preference_GetBool(false, "msg.noOKnoWarning")) {
         Warning("MSG: %s\n", text.c_str());
      }
      return;
   }
   if (secondary) {
      // Msg_SetCallback does not insist on the secondary callbacks, so their presence is checked
      // where they are needed.
      ASSERT_BUG(3, state->callbacks.postSecondary != NULL);
      state->callbacks.postSecondary(severity, text.c_str(), id);
   } else {
      ASSERT(state->callbacks.post != NULL);
      state->callbacks.post(severity, text.c_str(), id);
   }
}

/* A preset answer for the question `id`, or -1. */
int
PresetAnswer(bool fromPreferences, const char *id, const char *const *buttons, int defaultIndex)
{
   // Room for "answer." and the longest identifier with its terminator.
   char key[MSG_ID_SIZE + 16];
   Str_Sprintf(key, sizeof key, "answer.%s", id);
   // Secondary questions look in the preferences, others in the configuration.
   char *answer = fromPreferences ? Preference_GetString(NULL, key) : Config_GetString(NULL, key);
   int index = -1;
   if (answer != NULL) {
      for (int i = 0; buttons[i] != NULL && i < kMaxButtons; i++) {
         // The setting names the button by its label without the identifier, ignoring case. With
         // buttons OK and Cancel, "cancel" gives index 1; text that matches no label falls through
         // to the automatic answer below.
         if (strcasecmp(answer, Msg_StripMSGID(buttons[i])) == 0) {
            Log("MsgIsQuestionAnswered: Using config default '%s' as the answer for '%s'\n",
                answer, id);
            index = i;
            break;
         }
      }
      free(answer);
   }
   // Comes second, so an explicit answer for this question wins over the general switch.
   if (index < 0 && (fromPreferences ? Preference_GetBool(false, "msg.autoAnswer")
                                     : Config_GetBool(false, "msg.autoAnswer"))) {
      char *label = Msg_GetStringSafe(buttons[defaultIndex]);
      Log("MsgIsQuestionAnswered: Using builtin default '%s' as the answer for '%s'\n", label, id);
      free(label);
      index = defaultIndex;
   }
   return index;
}

// Asks with the pending text plus this one and returns the index of the chosen button. `buttons`
// is a NULL-terminated list, and the default must lie inside it.
int
QuestionInternal(bool secondary, const char *const *buttons, int defaultIndex, const char *fmt,
                 va_list args)
{
   ASSERT(fmt != NULL && buttons != NULL && defaultIndex >= 0);
   // Checks each entry up to the default, because a NULL before it would end the list early and
   // leave the default pointing past the end.
   for (int i = 0; i <= defaultIndex; i++) {
      ASSERT(buttons[i] != NULL);
   }
   MsgState *state = GetState();
   char id[MSG_ID_SIZE];
   AppendInternal(fmt, args, id);
   Log("Msg_Question:\n%s%s%s%s", state->pendingLog.c_str(), LocalizedPart(state),
       LocalizedText(state), kRule);

   int index = PresetAnswer(secondary, id, buttons, defaultIndex);
   if (index >= 0) {
      // A preset answer uses up the pending text too; otherwise it would turn up in front of the
      // next message.
      Msg_Reset(false);
   } else {
      // Starts out all NULL, which both terminates the list and lets the cleanup loop free every
      // slot.
      char *labels[kMaxButtons + 1] = {};
      for (int i = 0; i < kMaxButtons && buttons[i] != NULL; i++) {
         labels[i] = Msg_GetStringSafe(buttons[i]);
      }
      std::string text = state->pending;
      Msg_Reset(false);
      auto question = secondary ? state->callbacks.questionSecondary : state->callbacks.question;
      ASSERT(question != NULL);
      index = question(defaultIndex, labels, text.c_str(), id);
      for (char *label : labels) {
         free(label);
      }
   }
   Log("Msg_Question: %s reply=%d\n", id, index);
   return index;
}

// Shows a hint unless preferences hide it. The result is the backend's answer, or 2 when the hint
// was not shown. Pending messages are neither used nor cleared.
int
HintInternal(bool secondary, bool shownByDefault, int hintType, const char *fmt, va_list args)
{
   ASSERT(hintType >= 0 && hintType <= 1 && fmt != NULL);
   MsgState *state = GetState();
   int result = 2;
   // hints.hideAll defaults to true, so hints appear only where it has been set to false.
   bool suppressed = Preference_GetBool(true, "hints.hideAll") ||
                     Preference_GetBool(false, "msg.autoAnswer");

   char id[MSG_ID_SIZE];
   // Called for the identifier alone; the text is formatted later, and only if the hint will be
   // shown.
   MsgLocalize(fmt, false, id);
   ASSERT(strncasecmp(id, "msg.", 4) == 0);
   // "hint." is one character longer than the "msg." it replaces, hence the extra byte. The
   // identifier msg.disk.full, for example, gives the key hint.disk.full.
   char key[MSG_ID_SIZE + 1];
   Str_Sprintf(key, sizeof key, "hint.%s", id + 4);
   bool shown = Preference_GetBool(shownByDefault, key);
   Log("Msg_Hint: %s (%sshown)\n", id, shown ? "" : "not ");

   if (shown && !suppressed) {
      char *text = FormatLocalized(fmt, args, false, NULL);
      bool keepShowing = true;
      auto hint = secondary ? state->callbacks.hintSecondary : state->callbacks.hint;
      ASSERT(hint != NULL);
      result = hint(key, text, hintType, &keepShowing);
      free(text);
      // The backend clears the flag when the user wants no more of this hint. The stored false
      // then overrides shownByDefault on later calls.
      if (!keepShowing) {
         Preference_SetBool(false, key);
      }
   }
   return result;
}

void
MsgAppendHook(const char *fmt, va_list args)
{
   char id[MSG_ID_SIZE];
   AppendInternal(fmt, args, id);
}

void
MsgPostHook(int severity, const char *fmt, va_list args)
{
   PostInternal(false, severity, fmt, args);
}

bool
MsgPresentHook(void)
{
   return !GetState()->pending.empty();
}

int
MsgQuestionHook(const char *const *buttons, int defaultIndex, const char *fmt, va_list args)
{
   return QuestionInternal(false, buttons, defaultIndex, fmt, args);
}

/* Reads one line into buf; false at end of input. */
bool
ReadLine(char *buf, size_t size)
{
   if (fgets(buf, (int)size, stdin) == NULL) {
      return false;
   }
   // Drop the rest of an over-long line so the next read starts afresh.
   if (strchr(buf, '\n') == NULL) {
      int c;
      while ((c = getchar()) != EOF && c != '\n') {
      }
   }
   return true;
}

/* A number in [0, count) alone on the line (blanks, tabs, CRs around). */
int
ParseChoice(const char *line, int count)
{
   const char *p = line;
   while (*p == ' ' || *p == '\t' || *p == '\r') {
      p++;
   }
   if (!isdigit((unsigned char)*p)) {
      return -1;
   }
   long value = 0;
   while (isdigit((unsigned char)*p)) {
      // The range test after each digit also keeps the value from overflowing. With a count of 3,
      // "12" gives 1, then 12, and is refused; "02" is accepted as 2.
      value = value * 10 + (*p - '0');
      if (value >= count) {
         return -1;
      }
      p++;
   }
   while (*p == ' ' || *p == '\t' || *p == '\r') {
      p++;
   }
   // Anything left after the number refuses the whole line, so "1x" is not taken as 1.
   return (*p == '\n' || *p == '\0') ? (int)value : -1;
}

/* Asks for a number until one in range comes; -1 at end of input. */
int
AskNumber(int count)
{
   for (;;) {
      char *prompt = Msg_Format("@&!*@*@(msg.msg.chooseNumber)Please choose a number [0-%d]: ",
                                count - 1);
      fputs(prompt, stdout);
      free(prompt);
      fflush(stdout);
      char line[1024];
      if (!ReadLine(line, sizeof line)) {
         printf("\n");
         return -1;
      }
      printf("\n");
      int choice = ParseChoice(line, count);
      if (choice >= 0) {
         return choice;
      }
   }
}

} // namespace

// Splits a text into identifier and English default and picks the catalog's text if there is a
// usable one. In "@&!*@*@(msg.msg.error)Error" the identifier is msg.msg.error and the default is
// Error. The result points into the argument or the catalog, so the caller must not free it.
const char *
MsgLocalize(const char *text, bool english, char *idOut)
{
   ASSERT(text != NULL && strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0);
   const char *idStart = text + MSG_MAGIC_LEN;
   const char *close = strchr(idStart, ')');
   ASSERT(close != NULL);
   const char *defaultText = close + 1;

   bool catalog = !english && MsgCatalogIsLoaded();
   // With no identifier wanted and no catalog to search, there is no need to copy the identifier
   // out.
   if (idOut == NULL && !catalog) {
      return defaultText;
   }
   char localId[MSG_ID_SIZE];
   char *id = idOut != NULL ? idOut : localId;
   size_t len = (size_t)(close - idStart);
   // An identifier that just fills the buffer is refused as well, as the terminator needs the last
   // byte.
   if (len >= MSG_ID_SIZE) {
      NOT_IMPLEMENTED();
   }
   memcpy(id, idStart, len);
   id[len] = '\0';
   const char *localized = catalog ? MsgCatalogLookup(id, defaultText) : NULL;
   return localized != NULL ? localized : defaultText;
}

char *
Msg_VFormat(const char *fmt, va_list args)
{
   return FormatLocalized(fmt, args, false, NULL);
}

char *
Msg_Format(const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   char *text = Msg_VFormat(fmt, args);
   va_end(args);
   return text;
}

char *
Msg_GetString(const char *text)
{
   return UTIL_STRDUP(MsgLocalize(text, false, NULL));
}

// Also takes plain text without an identifier, which is copied unchanged. Button labels may be of
// either kind.
char *
Msg_GetStringSafe(const char *text)
{
   if (text != NULL && strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0) {
      return Msg_GetString(text);
   }
   return UTIL_STRDUP(text);
}

char *
Msg_GetPlainString(const char *text)
{
   return UTIL_STRDUP(MsgLocalize(text, false, NULL));
}

char *
Msg_FormatFloat(double value, unsigned precision)
{
   char fmt[32];
   // Builds the format first: a precision of 2 gives "%'.2f". The apostrophe asks for the locale's
   // thousands grouping, so 1234.5 may print as 1,234.50.
   Str_Sprintf(fmt, sizeof fmt, "%%'.%uf", precision);
   char *text = Str_Asprintf(NULL, fmt, value);
   ASSERT_MEM_ALLOC(text);
   return text;
}

// Points into the state, so the result holds only until the next append or reset.
const char *
Msg_GetMessages(void)
{
   return GetState()->pending.c_str();
}

char *
Msg_GetMessagesAndReset(void)
{
   MsgState *state = GetState();
   // The returned string stays owned by the state: it is valid until the next call here or
   // Msg_Exit, and callers must not free it.
   free(state->lastMessages);
   state->lastMessages = UTIL_STRDUP(state->pending.c_str());
   Msg_Reset(false);
   return state->lastMessages;
}

void
Msg_Reset(bool log)
{
   MsgState *state = GetState();
   if (log && !state->pending.empty()) {
      Log("Msg_Reset:\n%s%s%s%s", state->pendingLog.c_str(), LocalizedPart(state),
          LocalizedText(state), kRule);
   }
   state->pending.clear();
   state->pendingLog.clear();
}

void
Msg_PostSecondary(int severity, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   PostInternal(true, severity, fmt, args);
   va_end(args);
}

int
Msg_QuestionSecondary(const char *const *buttons, int defaultIndex, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int index = QuestionInternal(true, buttons, defaultIndex, fmt, args);
   va_end(args);
   return index;
}

int
Msg_Hint(bool shownByDefault, int hintType, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int index = HintInternal(false, shownByDefault, hintType, fmt, args);
   va_end(args);
   return index;
}

int
Msg_HintSecondary(bool shownByDefault, int hintType, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   int index = HintInternal(true, shownByDefault, hintType, fmt, args);
   va_end(args);
   return index;
}

int
Msg_Progress(int percent, bool cancellable, const char *fmt, ...)
{
   MsgState *state = GetState();
   char *text;
   if (fmt != NULL) {
      va_list args;
      va_start(args, fmt);
      text = Msg_VFormat(fmt, args);
      va_end(args);
   } else {
      // Backends get an empty string rather than NULL when there is no new text.
      text = UTIL_STRDUP("");
   }
   int result = state->callbacks.progress(text, percent, cancellable);
   free(text);
   return result;
}

// Maps the progress of step `index` out of `count` onto the whole bar. For step 1 of 3 at 50
// percent, low is 33 and high is 66, giving 33 + 33 * 50 / 100 = 49. A count of 0 passes the
// percentage on unscaled.
int
Msg_ProgressScaled(int percent, int index, int count, bool cancellable)
{
   if (count == 0) {
      return Msg_Progress(percent, cancellable, NULL);
   }
   ASSERT(index >= 0 && index < count);
   // These values mark the start and end of a single step. Passed on, they would make the text
   // backend take a new title or end the line in the middle of the whole run.
   if (percent == -1 || percent == 101) {
      return 0;
   }
   int low = index * 100 / count;
   // Equals the next step's low value, so consecutive steps join without a gap.
   int high = (index * 100 + 100) / count;
   return Msg_Progress(low + (high - low) * percent / 100, cancellable, NULL);
}

char *
Msg_GetFileName(const char *title, const char *suggestion)
{
   return GetState()->callbacks.getFileName(title, suggestion);
}

int
Msg_Notify(const char *fmt, ...)
{
   MsgState *state = GetState();
   // This callback is optional; without it nothing is formatted and the result is 0.
   if (state->callbacks.notify == NULL) {
      return 0;
   }
   va_list args;
   va_start(args, fmt);
   char *text = Msg_VFormat(fmt, args);
   va_end(args);
   int result = state->callbacks.notify(text);
   free(text);
   return result;
}

void
Msg_NotifyPair(const char *a, const char *b)
{
   MsgState *state = GetState();
   if (state->callbacks.notifyPair != NULL) {
      state->callbacks.notifyPair(a, b);
   }
}

// The raw calls hand text straight to the backend, with no localizing, logging, pending text or
// preset answers. The identifier is NULL, which a backend must be ready for.
void
Msg_PostRaw(int severity, const char *text)
{
   GetState()->callbacks.post(severity, text, NULL);
}

int
Msg_QuestionRaw(const char *const *buttons, const char *text)
{
   // Button 0 is the default, and the labels go through as given, so the list must already be
   // localized and end with NULL.
   return GetState()->callbacks.question(0, buttons, text, NULL);
}

int
Msg_HintRaw(const char *text, int hintType, bool *keepShowing)
{
   // There is no preference key, so storing the user's wish in keepShowing is left to the caller.
   return GetState()->callbacks.hint(NULL, text, hintType, keepShowing);
}

int
Msg_ProgressRaw(const char *text, int percent, bool cancellable)
{
   return GetState()->callbacks.progress(text, percent, cancellable);
}

void
Msg_SetCallback(const MsgCallbackTable *table)
{
   // Only these five are required; the others are tested when used. The table is copied, so the
   // caller need not keep it.
   ASSERT(table != NULL && table->post != NULL && table->getFileName != NULL &&
          table->question != NULL && table->progress != NULL && table->hint != NULL);
   MsgState *state = GetState();
   state->callbacks = *table;
   InstallHooks();
}

void
Msg_SetInteractive(bool interactive)
{
   GetState()->nonInteractive = !interactive;
}

// NULL while no locale is set. The string belongs to the catalog and goes away with it.
const char *
Msg_GetLocale(void)
{
   return MsgCatalogLocale();
}

void
Msg_Exit(void)
{
   CommonState *common = CommonState_Get();
   if (common == NULL || common->slot[COMMONSTATE_MSG] == NULL) {
      return;
   }
   MsgState *state = static_cast<MsgState *>(common->slot[COMMONSTATE_MSG]);
   MsgCatalogExit();
   free(state->lastMessages);
   delete state;
   // Lets a later call build a fresh state, which begins with the text-mode callbacks again.
   common->slot[COMMONSTATE_MSG] = NULL;
}

/* The text-mode backend. */

void
MsgTextPost(int severity, const char *text, const char *id)
{
   MsgState *state = GetState();
   bool interactive = !state->nonInteractive;
   // Msg_PostRaw does not check the severity, so one past the table gets the first caption.
   char *caption = Msg_GetString(kCaptions[severity < MSG_NUM_SEVERITIES ? severity : 0]);
   char *press = interactive
                    ? Msg_GetString("@&!*@*@(msg.msg.pressEnter)Press \"Enter\" to continue...")
                    : UTIL_STRDUP("");
   fprintf(stderr, "\n\n%s %s:\n%s\n%s", PRODUCT_DISPLAY_NAME, caption, text, press);
   fflush(stderr);
   free(caption);
   free(press);
   if (interactive) {
      int c;
      // Consumes the whole line, so that nothing typed before Enter is taken as the answer to a
      // later question.
      while ((c = getchar()) != EOF && c != '\n') {
      }
   }
   fputc('\n', stderr);
}

// The printed numbers are the label indexes, so the number typed is returned as it is.
int
MsgTextQuestion(int defaultIndex, const char *const *labels, const char *text, const char *id)
{
   char *title = Msg_GetString("@&!*@*@(msg.msg.question)Question");
   printf("\n\n%s %s:\n%s\n", PRODUCT_DISPLAY_NAME, title, text);
   free(title);
   int count = 0;
   for (; labels[count] != NULL; count++) {
      printf("%d) %s\n", count, labels[count]);
   }
   printf("\n");
   int choice = AskNumber(count);
   // At the end of input nobody can answer: take the default.
   return choice < 0 ? defaultIndex : choice;
}

int
MsgTextHint(const char *key, const char *text, int hintType, bool *keepShowing)
{
   char *title = Msg_GetString("@&!*@*@(msg.msg.hint)Hint");
   char *ok = Msg_GetString("@&!*@*@(button.ok)OK");
   printf("\n\n%s %s:\n%s\n", PRODUCT_DISPLAY_NAME, title, text);
   printf("0) %s\n", ok);
   free(title);
   free(ok);
   if (hintType == 1) {
      char *cancel = Msg_GetString("@&!*@*@(button.cancel)Cancel");
      printf("1) %s\n", cancel);
      free(cancel);
   }
   printf("\n");
   // Type 1 offers OK and Cancel, returned as 0 and 1; otherwise 0 is the only choice.
   int choice = AskNumber(hintType == 1 ? 2 : 1);
   if (choice < 0) {
      // End of input: the hint was seen, nothing more is decided.
      return 0;
   }
   for (;;) {
      char *prompt = Msg_GetString("@&!*@*@(msg.msg.refuseHint)Never show this hint again [y/n]: ");
      fputs(prompt, stdout);
      free(prompt);
      fflush(stdout);
      char line[1024];
      if (!ReadLine(line, sizeof line)) {
         printf("\n");
         // The choice already made stands, and keepShowing is left as the caller set it.
         break;
      }
      if (line[0] == 'y' || line[0] == 'Y') {
         *keepShowing = false;
         break;
      }
      if (line[0] == 'n' || line[0] == 'N') {
         break;
      }
   }
   return choice;
}

int
MsgTextProgress(const char *text, int percent, bool cancellable)
{
   // Kept between calls, because later updates may bring only a percentage and an empty text. A
   // negative percentage replaces it.
   static char title[80];
   if (percent < 0) {
      Str_Snprintf(title, sizeof title, "%s", text);
   }
   char line[128];
   Str_Snprintf(line, sizeof line, "%.*s (%d%%)", 64, title, percent);
   // The carriage return redraws the same line, and padding to 79 columns wipes out what a longer
   // one left behind. Above 100 the line is ended for good.
   printf("\r%-79s", line);
   if (percent > 100) {
      printf("\n");
   }
   fflush(stdout);
   return 0;
}

// Returns an allocated name, or NULL at the end of input. The suggestion is only displayed: an
// empty line asks again.
char *
MsgTextGetFileName(const char *title, const char *suggestion)
{
   if (title != NULL && *title != '\0') {
      printf("-- %s --\n", title);
   }
   for (;;) {
      if (suggestion != NULL) {
         printf("Enter a file name (suggestion: %s) > ", suggestion);
      } else {
         printf("Enter a file name > ");
      }
      fflush(stdout);
      char line[1050];
      if (!ReadLine(line, sizeof line)) {
         return NULL;
      }
      char word[1050];
      // The width leaves one byte of `word` for the terminator.
      if (sscanf(line, "%1049s", word) == 1) {
         return UTIL_STRDUP(word);
      }
   }
}

