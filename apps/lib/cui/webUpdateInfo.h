/*
 * webUpdateInfo.h --
 *
 *    The update check's decisions apart from its thread and database work:
 *    whether a check is due, which address to ask, and what the
 *    information page says.
 *
 *    The page is a dictionary text (one `name = "value"` a line; names in
 *    any letter case): "update" (an update exists when the value starts
 *    with "1" or is "true" in any case; once set by any line it stays set),
 *    "info" and "message" (texts for the caller) and "period" (days between
 *    checks from now on).  For "info", "message" and "period" the last line
 *    wins.  Other names and other lines are ignored.
 */
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "cui/prefs.h"

namespace cui {

/* Product kinds 0-6. */
const int kWebUpdateKindCount = 7;

/* Seconds in a day of the due test. */
const int64_t kWebUpdateDaySeconds = 86400;

/*
 * Whether a check is due after `last` (0: never) at `now` for the period.
 * Whole days are counted as an unsigned number, so a last check a day or
 * more in the future makes every period but Manual due.
 */
bool WebUpdate_IsDue(Prefs::WebUpdatePeriod period, uint32_t customDays, int64_t last,
                     int64_t now);
/* The same on the user's preferences and the clock. */
bool WebUpdate_IsCheckDue();

/*
 * The information (or, with `download`, the download) address of the
 * product kind: the preference "webUpdate.url.info" ("webUpdate.url.download")
 * when it is set at all, even to an empty text, else the kind's built-in
 * page.  A kind outside 0-6 throws cui::Error.
 */
std::string WebUpdate_GetURL(int kind, bool download);

struct WebUpdatePage {
   bool update = false;
   std::string info;
   std::string message;
   bool hasPeriod = false;     // a non-empty "period" value was the last one
   uint32_t periodDays = 0;    // its leading decimal digits (0 without any)
};

/* Reads the page from the stream's start to its end (or a read error). */
WebUpdatePage WebUpdate_ReadPage(FILE *stream);

/*
 * Reads the page, stores its period (as "custom" with its days) in the
 * preferences, and answers whether an update is available; the download
 * address is filled only then.
 */
bool WebUpdate_ParseInfo(FILE *stream, int kind, std::string *info, std::string *message,
                         std::string *download);

} // namespace cui
