/*
 * cfgCommit.cpp --
 *
 *    Configuration commands built in one transaction, and taken back
 *    whole when the building fails.
 */

#include "cui/cfgCommit.h"

#include <sigc++/adaptors/hide.h>

#include "cui/host.h"
#include "cui/slotCall.h"
#include "log.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

/*
 * Drops a command that was never sent: releasing the handle frees the
 * command's input context and with it the open transaction; the element,
 * made before that transaction, is removed by hand.
 */
void
Discard(vmdbLayout::rpc::Cmd &cmd)
{
   const std::string element = cmd->GetPath();
   cmd = vmdbLayout::rpc::Cmd();
   try {
      NewVmdbCtx()[element].LocalArrayUnset(true);
   } catch (const vmdb::Error &e) {
      Log("cfgCommit: the unsent command %s stays (%s)\n", element.c_str(), e.what());
   }
}

} // namespace

void
SubmitCfgCmd(Host *host, const std::string &array, const std::string &op,
             const std::function<void(vmdbLayout::rpc::Cmd &)> &build,
             const CompletionSlot &onAbort, const sigc::slot<void> &onDone)
{
   vmdbLayout::rpc::Cmd cmd;
   bool invoked = false;
   try {
      cmd = host->NewCmdAt(array, op);
      build(cmd);
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->errorSignal.connect(MakeErrorSlot(onAbort));
      invoked = true;
      /* A refused commit is reported through the error signal. */
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      if (cmd && !invoked) {
         Discard(cmd);
      }
      CallSlot(onAbort, false, static_cast<const Error &>(e));
   } catch (...) {
      if (cmd && !invoked) {
         Discard(cmd);
      }
      throw;
   }
}

} // namespace cui
