/*
 * preference.h --
 *
 *    The process-wide preference store (common-state slot 6).  Five
 *    dictionary files answer a name, the first that defines it winning:
 *      0  "<libdir>/settings"                 mandatory settings
 *      1  "~/.tamric/preferences"             the user's preferences
 *      2  "~/.tamric/config"                  the user's defaults
 *      3  "/etc/tamric-server-console/config" host defaults
 *      4  "<libdir>/config"                   site defaults
 *    where libdir is the host defaults' "libdir" (default
 *    "/usr/lib/tamric-server-console").  A name no layer defines is answered
 *    with the caller's default, which is remembered in layer 1 as a default
 *    (never written).
 *
 *    Only layer 1 is written, and only by the poll on the main loop (and at
 *    exit): a change marks the store dirty, the next poll saves it through a
 *    temporary file beside it, and a change made by another process is
 *    merged in on the poll after it.  The file has other writers (the host
 *    services' preferences and hints): a save takes the file's lock and
 *    merges what others wrote since the store last read or wrote it.  The poll runs between one second and
 *    fifteen minutes apart, 100 times its own average cost.  A save that
 *    keeps failing stays pending (and is retried and reported) until it
 *    succeeds or the process exits.
 *
 *    `Preference_GetBool`, `Preference_GetLong`, `Preference_GetString`,
 *    `Preference_GetTriState`, `Preference_GetPathName` and
 *    `Preference_SetBool` are entries of the early interface
 *    (runtimeHooks.h); Preference_InitEx installs this store behind them.
 *    Before it has finished (and after Preference_Exit) every read answers
 *    its default.  Everything runs on the main loop's thread; no lock.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "runtimeHooks.h"

struct KeySafeUserRing;

bool Preference_Init(void);
/* Loads the layers (decrypting with `keyRing` when given) and starts the
 * poll.  Returns true. */
bool Preference_InitEx(struct KeySafeUserRing *keyRing);
/* Before Preference_Init: never schedule the poll. */
void Preference_IDontWantPoll(void);
/* Before Preference_Init: create the state (the poll stays on). */
void PreferenceAllocState(void);
/* Before Preference_Init: read the host defaults from `path` instead of
 * "/etc/tamric-server-console/config" (a copy is kept). */
void PreferenceSetHostDefaultsPath(const char *path);
/* Where the host defaults are read (allocated): the path set above, else
 * "/etc/tamric-server-console/config". */
char *PreferenceGetHostDefaultsPath(void);
/* Saves pending changes, then frees the layers and the state. */
void Preference_Exit(void);

/* The host defaults' value alone, expanded; allocated, or NULL. */
char *Preference_GetHostDefaultPathName(const char *defaultValue, const char *name);

/* Setters on the user's preferences (Preference_SetBool is an early entry). */
void Preference_SetTriState(int value, const char *name);
void Preference_SetLong(int32_t value, const char *name);
void Preference_SetString(const char *value, const char *name);
/* Every "hint." preference becomes true: all hints show again. */
void Preference_ShowAllHints(void);

/* Grows with every change and every load of the user file. */
uint32_t Preference_Generation(void);
/* Logs layers 1 to 4. */
void Preference_Dump(void);
/* Schedules a poll at once and forgets pending changes. */
void Preference_RestartPolling(void);
