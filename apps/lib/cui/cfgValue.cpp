/*
 * cfgValue.cpp --
 *
 *    The log line of a configuration value that could not be read.
 */

#include "cui/cfgValue.h"

#include "runtimeHooks.h"

namespace cui {

void
LogUnreadableCfgValue(const vmdb::ProxyContext &node, const std::string &used)
{
   std::string text;
   try {
      text = static_cast<std::string>(node);
   } catch (const vmdb::Error &) {
      /* Gone meanwhile: the path says enough. */
   }
   Log("Configuration: \"%s\" at %s cannot be read; %s used\n", text.c_str(),
       node.GetAbsPath().c_str(), used.c_str());
}

} // namespace cui
