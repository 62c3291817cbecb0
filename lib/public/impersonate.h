/*
 * impersonate.h --
 *
 *    Acting for another user.  On this platform it changes no identity:
 *    every call reports success and the caller goes on under the process's
 *    own ids.  The programs of the suite that serve other users run
 *    unprivileged, so nothing gains rights through it.
 */
#pragma once

#include <stdbool.h>

bool Impersonate_Enabled(const char *user, const char *arg1, const char *arg2);
bool Impersonate_Owner(const char *path);
bool Impersonate_Do(void);
bool Impersonate_Undo(void);
/* The user being impersonated, allocated (free() it): always "" here. */
char *Impersonate_Who(void);
