/*
 * impersonate.cpp --
 *
 *    Impersonation changes no identity here; see impersonate.h.
 */

#include "impersonate.h"
#include "util.h"

bool Impersonate_Enabled(const char *user, const char *arg1, const char *arg2) { return true; }
bool Impersonate_Owner(const char *path) { return true; }
bool Impersonate_Do(void) { return true; }
bool Impersonate_Undo(void) { return true; }

char *
Impersonate_Who(void)
{
   return UTIL_STRDUP("");
}
