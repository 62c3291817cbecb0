/*
 * prefSettings.h --
 *
 *    Settings a test gives the code under test: the preference slots of the
 *    runtime hooks read a map the test fills.  Install() puts the slots in
 *    (after a LogCapture, whose constructor resets the hooks); names not in
 *    the map answer their default.  InstallPathNames() puts the map behind
 *    the path-name slot alone, over the hooks in place.
 */
#pragma once

#include <map>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "runtimeHooks.h"

namespace PrefSettings {

inline std::map<std::string, std::string> &
Values()
{
   static std::map<std::string, std::string> values;
   return values;
}

inline char *
GetString(const char *defaultValue, const char *name)
{
   auto it = Values().find(name);
   const char *v = it != Values().end() ? it->second.c_str() : defaultValue;
   return v != nullptr ? strdup(v) : nullptr;
}

inline int32_t
GetLong(int32_t defaultValue, const char *name)
{
   auto it = Values().find(name);
   return it != Values().end() ? atoi(it->second.c_str()) : defaultValue;
}

/* Empties the map and installs the slots. */
inline void
Install()
{
   Values().clear();
   RuntimeHooks hooks = {};
   hooks.prefGetString = GetString;
   hooks.prefGetLong = GetLong;
   RuntimeHooks_Install(&hooks);
}

/* Empties the map and puts it behind the path-name slot, keeping the other
 * slots; returns the hooks that were in place, for the test to put back. */
inline RuntimeHooks
InstallPathNames()
{
   RuntimeHooks saved = *RuntimeHooks_Get();
   RuntimeHooks hooks = saved;
   hooks.prefGetPathName = GetString;
   RuntimeHooks_Install(&hooks);
   Values().clear();
   return saved;
}

}  // namespace PrefSettings
