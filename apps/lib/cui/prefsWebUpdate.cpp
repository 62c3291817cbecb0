/*
 * prefsWebUpdate.cpp --
 *
 *    The update check's preferences: its period and the outcome of the
 *    last check.
 */

#include "cui/prefs.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "cui/cui.h"
#include "runtimeHooks.h"

namespace cui {

// Keeps the update check's period and the time and status of its last run as text values. The
// getters read mCtx under keys that begin with "val/", and the setters hand RequestValues the same
// keys without that prefix. Enum values are stored as words, which the tables translate in both
// directions. An unknown stored word is logged and replaced by a default, whereas an enum value
// out of range from a caller throws.
static const char kPeriodKey[] = "val/vaze/webUpdate/checkPeriod/";
static const char kDaysKey[] = "val/vaze/webUpdate/checkValue/";
static const char kTimeKey[] = "val/vaze/webUpdate/lastCheck/time/";
static const char kStatusKey[] = "val/vaze/webUpdate/lastCheck/status/";

// The order is tied to WebUpdatePeriod: the getter casts an index found here to the enum, and the
// setter indexes by the enum. The length is repeated as the literal 5 in GetWebUpdateCheckPeriod.
static const char *const kPeriodWords[] = {"monthly", "weekly", "daily", "custom", "manual"};
static const char *const kStatusWords[] = {"done_none", "done_updates", "err_general",
                                           "err_connect"};
static const char *const kStatusTexts[] = {
   "@&!*@*@(msg.cui.prefs.done_none)No updates were available",
   "@&!*@*@(msg.cui.prefs.done_updates)Updates are available",
   "@&!*@*@(msg.cui.prefs.err_general)An error occurred",
   ("@&!*@*@(msg.cui.prefs.err_connect)Unable to contact the update web server. Please check "
    "your system's Internet connection settings"),
};

/* The index of `word` in `words`, or -1. */
static int
WordIndex(const std::string &word, const char *const *words, int count)
{
   for (int i = 0; i < count; i++) {
      if (word == words[i]) {
         return i;
      }
   }
   return -1;
}

static void
CheckStatus(Prefs::WebUpdateStatus status)
{
   // The cast turns a negative status into a large number, so one comparison rejects both ends of
   // the range before a table is indexed.
   if ((uint32_t)status > Prefs::ErrConnect) {
      throw Error(Format("Prefs: no update-check status %d", (int)status));
   }
}

/* A non-negative decimal number of seconds, or false. */
static bool
ParseCheckTime(const std::string &text, int64_t *time)
{
   // strtoll would accept leading blanks and a sign, so texts such as "-5" or " 5" are refused
   // beforehand.
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
      return false;
   }
   // strtoll reports overflow through errno but does not clear it on success; a leftover error
   // would otherwise look like an overflow.
   errno = 0;
   char *end = nullptr;
   long long value = strtoll(text.c_str(), &end, 10);
   if (errno != 0 || *end != '\0') {
      return false;
   }
   *time = value;
   return true;
}

void
Prefs::GetWebUpdateLastCheck(int64_t *time, std::string *text)
{
   std::string stored = mCtx[kTimeKey];
   int64_t value = 0;
   // An empty value simply means that no check is recorded, so it gives 0 without a log line.
   if (!stored.empty() && !ParseCheckTime(stored, &value)) {
      Log("Prefs: the last update check's time \"%s\" is no number of seconds; no check is "
          "recorded\n", stored.c_str());
      value = 0;
   }
   *time = value;
   // *text stays untouched on this path, so a caller has to look at *time first.
   if (value <= 0) {
      return;
   }
   time_t t = (time_t)value;
   char buf[64];   // ctime_r needs 26 bytes
   // The comparison catches a value that a narrower time_t would cut short; ctime_r can also fail,
   // for a year it cannot represent.
   if ((int64_t)t == value && ctime_r(&t, buf) != nullptr) {
      buf[strcspn(buf, "\n")] = '\0';
      *text = buf;
   } else {
      *text = GetLocalizedMsg("@&!*@*@(msg.cui.prefs.webUpdate.lastCheckUnknown)Unknown");
   }
}

void
Prefs::SetWebUpdateLastCheck(int64_t time, WebUpdateStatus status)
{
   CheckStatus(status);
   RequestValues({{"vaze/webUpdate/lastCheck/time/", std::to_string(time)},
                  {"vaze/webUpdate/lastCheck/status/", kStatusWords[status]}});
}

Prefs::WebUpdateStatus
Prefs::GetWebUpdateStatus()
{
   std::string word = mCtx[kStatusKey];
   int i = WordIndex(word, kStatusWords, 4);
   if (i < 0) {
      Log("Prefs: unknown update-check status \"%s\"; using %s\n", word.c_str(),
          kStatusWords[DoneNone]);
      return DoneNone;
   }
   return (WebUpdateStatus)i;
}

std::string
Prefs::GetWebUpdateStatusText(WebUpdateStatus status)
{
   CheckStatus(status);
   return GetLocalizedMsg(kStatusTexts[status]);
}

void
Prefs::GetWebUpdateCheckPeriod(WebUpdatePeriod *period, uint32_t *days)
{
   std::string word = mCtx[kPeriodKey];
   int i = WordIndex(word, kPeriodWords, 5);
   if (i < 0) {
      Log("Prefs: unknown update-check period \"%s\"; using %s\n", word.c_str(),
          kPeriodWords[Weekly]);
      i = Weekly;
   }
   *period = (WebUpdatePeriod)i;
   // *days is written for Custom alone; with another period the caller's variable keeps its value.
   if (*period == Custom) {
      *days = ReadUint(kDaysKey, 1);
   }
}

void
Prefs::SetWebUpdateCheckPeriod(WebUpdatePeriod period, int32_t days)
{
   if ((uint32_t)period > Manual) {
      throw Error(Format("Prefs: no update-check period %d", (int)period));
   }
   Values values = {{"vaze/webUpdate/checkPeriod/", kPeriodWords[period]}};
   // The day count matters for Custom alone, where 0 is accepted. With another period it is
   // neither checked nor sent.
   if (period == Custom) {
      if (days < 0) {
         throw Error(Format("Prefs: no update-check period of %d days", days));
      }
      values.push_back({"vaze/webUpdate/checkValue/", std::to_string(days)});
   }
   RequestValues(values);
}

} // namespace cui
