/*
 * webUpdateInfo.cpp --
 *
 *    The due test, the addresses and the information page of the update
 *    check.
 */

#include "cui/webUpdateInfo.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include "cui/cui.h"
#include "dictll.h"
#include "runtimeHooks.h"
#include "url.h"

namespace cui {

/* The built-in pages of the maker's web site. */
enum WebUpdateLink : uint32_t {
   kAtelierUpdateInfo = 163,
   kAtelierUpdateDownload = 164,
   kQuaverUpdateInfo = 165,
   kQuaverUpdateDownload = 166,
   kCalderUpdateInfo = 181,
   kCalderUpdateDownload = 182,
};

/* Whole days after which each period is due: more than this many. */
const uint64_t kMonthlyDays = 29;
const uint64_t kWeeklyDays = 6;

bool
WebUpdate_IsDue(Prefs::WebUpdatePeriod period, uint32_t customDays, int64_t last, int64_t now)
{
   // The division drops part days: 604799 seconds since the last check give 6 days, so Weekly is
   // not yet due, and 604800 give 7, so it is. A last check less than a day in the future also
   // gives 0.
   const uint64_t days = (uint64_t)((now - last) / kWebUpdateDaySeconds);
   switch (period) {
   case Prefs::Monthly: return days > kMonthlyDays;
   case Prefs::Weekly: return days > kWeeklyDays;
   case Prefs::Daily: return days != 0;
   // Unlike the fixed periods this one is inclusive: 14 custom days are due on day 14, and 0
   // custom days make a check due at once.
   case Prefs::Custom: return days >= customDays;
   case Prefs::Manual: return false;
   }
   throw Error(Format("WebUpdate: no check period %d", (int)period));
}

bool
WebUpdate_IsCheckDue()
{
   Prefs *prefs = GetPrefs();
   int64_t last = 0;
   std::string text;
   // A time of 0 counts from the epoch, which puts Monthly, Weekly and Daily long past due.
   prefs->GetWebUpdateLastCheck(&last, &text);
   Prefs::WebUpdatePeriod period;
   uint32_t days = 0;
   prefs->GetWebUpdateCheckPeriod(&period, &days);
   return WebUpdate_IsDue(period, days, last, (int64_t)::time(nullptr));
}

std::string
WebUpdate_GetURL(int kind, bool download)
{
   // Tested before the preference is read, so a bad kind throws even when an address is set by
   // hand.
   if (kind < 0 || kind >= kWebUpdateKindCount) {
      throw Error(Format("WebUpdate: no product kind %d", kind));
   }
   char *set = Preference_GetPathName(nullptr, download ? "webUpdate.url.download"
                                                        : "webUpdate.url.info");
   if (set != nullptr) {
      std::string url = set;
      free(set);
      return url;
   }
   WebUpdateLink link;
   // Kind 5 has its own pair of pages, kinds 1 to 3 share one, and 0, 4 and 6 fall to the last
   // branch.
   if (kind == 5) {
      link = download ? kQuaverUpdateDownload : kQuaverUpdateInfo;
   } else if (kind >= 1 && kind <= 3) {
      link = download ? kCalderUpdateDownload : kCalderUpdateInfo;
   } else {
      link = download ? kAtelierUpdateDownload : kAtelierUpdateInfo;
   }
   // The text is owned here: it is copied and then freed, and null becomes an error.
   char *url = URL_GetInfoURL(link, true);
   if (url == nullptr) {
      throw Error(Format("WebUpdate: no address for page %u", (unsigned)link));
   }
   std::string out = url;
   free(url);
   return out;
}

/* The leading decimal digits of `text`, 0 without any, at most INT_MAX. */
static uint32_t
LeadingDays(const char *text)
{
   // The cap is tested after each digit, so the 64-bit sum cannot overflow. "14 days" gives 14 and
   // "-3" gives 0.
   uint64_t days = 0;
   for (const char *p = text; *p >= '0' && *p <= '9'; p++) {
      days = days * 10 + (uint64_t)(*p - '0');
      if (days > INT_MAX) {
         return INT_MAX;
      }
   }
   return (uint32_t)days;
}

WebUpdatePage
WebUpdate_ReadPage(FILE *stream)
{
   WebUpdatePage page;
   std::string period;
   // Parsing starts at the beginning wherever the stream was left; rewind also clears its error
   // flag.
   rewind(stream);
   for (;;) {
      char *line = nullptr;
      char *name = nullptr;
      char *value = nullptr;
      if (DictLL_ReadLine(stream, &line, &name, &value) != DICTLL_LINE) {
         break;
      }
      if (name != nullptr && value != nullptr) {
         if (strcasecmp(name, "update") == 0) {
            if (value[0] == '1' || strcasecmp(value, "true") == 0) {
               page.update = true;
            }
         } else if (strcasecmp(name, "info") == 0) {
            page.info = value;
         } else if (strcasecmp(name, "message") == 0) {
            page.message = value;
         } else if (strcasecmp(name, "period") == 0) {
            // Kept as text until the last line is read: "7" followed by an empty value leaves no
            // period at all.
            period = value;
         }
      }
      free(line);
      free(name);
      free(value);
   }
   if (!period.empty()) {
      page.hasPeriod = true;
      page.periodDays = LeadingDays(period.c_str());
   }
   return page;
}

bool
WebUpdate_ParseInfo(FILE *stream, int kind, std::string *info, std::string *message,
                    std::string *download)
{
   WebUpdatePage page = WebUpdate_ReadPage(stream);
   if (page.hasPeriod) {
      // Stored even when the page offers no update. The cast keeps the value because LeadingDays
      // stops at INT_MAX.
      GetPrefs()->SetWebUpdateCheckPeriod(Prefs::Custom, (int32_t)page.periodDays);
   }
   // Without an update the three output strings keep what the caller had in them.
   if (page.update) {
      *info = page.info;
      *message = page.message;
      *download = WebUpdate_GetURL(kind, true);
   }
   return page.update;
}

} // namespace cui
