/*
 * hostCmdOutput.h --
 *
 *    The check every done handler of a host command makes before it reads
 *    its outputs: a host that reports "done" without writing the output a
 *    record is built from has not answered, and reading on would hand the
 *    caller a record of defaults.  The vmdb::Error thrown here reaches the
 *    caller's completion slot through the command's own error handling.
 */
#pragma once

#include <string>

#include "cui/cui.h"
#include "vmdb.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/error.h"
#include "vmdbxx/proxyContext.h"

namespace cui {

inline void
RequireCmdOutput(const vmdbLayout::rpc::Cmd &cmd, const char *node)
{
   if (!cmd.Out(node).IsSet()) {
      throw vmdb::Error(VMDB_E_NOT_FOUND,
                        Format("The host's answer has no \"%s\" output", node));
   }
}

} // namespace cui
