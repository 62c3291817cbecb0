/*
 * quillanStandinTarget.h --
 *
 *    Where the launcher started a stand-in authentication service: its
 *    "host:port" in an environment variable.
 */
#pragma once

#include <stdlib.h>

#include <string>

namespace quillantest {

struct Target {
   std::string host;
   int port = 0;
};

inline bool
ReadTarget(const char *variable, Target *out)
{
   const char *address = getenv(variable);
   if (address == NULL) {
      return false;
   }
   std::string text = address;
   size_t colon = text.rfind(':');
   out->host = text.substr(0, colon);
   out->port = atoi(text.c_str() + colon + 1);
   return true;
}

} // namespace quillantest
