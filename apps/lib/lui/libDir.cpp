/*
 * libDir.cpp --
 *
 *    The installation's library directory.
 */
#include "lui/libDir.h"

#include <stdlib.h>

#include "runtimeHooks.h"

namespace lui {

std::string
GetLibDir()
{
   char *dir = Preference_GetString(DEFAULT_LIB_DIR, "libdir");
   std::string result = dir != NULL ? dir : DEFAULT_LIB_DIR;
   free(dir);
   return result;
}

} // namespace lui
