/*
 * cfgValue.h --
 *
 *    A configuration value read as a number or a flag.  The configuration
 *    comes from a file anyone may have edited: a text that is no number
 *    (or a number out of range) loads as the setting's default and leaves
 *    a log line, instead of ending the whole load.
 */
#pragma once

#include <string>

#include "vmdbxx/error.h"
#include "vmdbxx/proxyContext.h"

namespace cui {

/* Logs that `node` held a text its setting cannot read. */
void LogUnreadableCfgValue(const vmdb::ProxyContext &node, const std::string &used);

template <class T>
T
ReadCfgValue(const vmdb::ProxyContext &node, T fallback)
{
   try {
      return static_cast<T>(node);
   } catch (const vmdb::Error &) {
      LogUnreadableCfgValue(node, std::to_string(fallback));
      return fallback;
   }
}

} // namespace cui
