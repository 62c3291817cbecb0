/*
 * cfgCommit.h --
 *
 *    Sends one configuration command ("setCfgState" on a machine,
 *    "createVMCfg" on a host): the element, its operation and every input
 *    go to the host together when the command is invoked, and exactly one
 *    of the caller's two slots hears the outcome.
 *
 *    A command whose inputs cannot be written is never sent: its open
 *    input transaction is dropped and its element removed, so nothing
 *    half-built stays in the tree, and the abort slot hears the failure
 *    before the call returns.
 */
#pragma once

#include <functional>
#include <string>

#include <sigc++/functors/slot.h>

#include "cui/cui.h"
#include "vmdbLayout/cmd.h"

namespace cui {

class Host;

/*
 * A command on the array `array` (absolute, "…/cmd/##/") running `op`,
 * through `host`'s command tracking; `build` writes its inputs.  A
 * vmdb::Error of the building or the invoke reaches `onAbort` (cancelled
 * false) before the return; later the host's answer reaches `onDone` or
 * `onAbort` (-48 and -57 count as cancelled).  Other exceptions leave.
 */
void SubmitCfgCmd(Host *host, const std::string &array, const std::string &op,
                  const std::function<void(vmdbLayout::rpc::Cmd &)> &build,
                  const CompletionSlot &onAbort, const sigc::slot<void> &onDone);

} // namespace cui
