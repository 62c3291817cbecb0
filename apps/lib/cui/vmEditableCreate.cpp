/*
 * vmEditableCreate.cpp --
 *
 *    A new machine's configuration, committed with "createVMCfg".
 */

#include "cui/vmEditableCreate.h"

#include "cui/cfgCommit.h"
#include "cui/cuiAssert.h"

namespace cui {

// Commits a machine that does not exist yet: with no VM and no context path there is nothing to
// read, so Load sets only the execution state and leaves out the base loader, which asserts a
// valid machine.
VMEditableCreate::VMEditableCreate(Host *host)
   : VMEditableVMDB(host, nullptr, "", "cfgVal/")
{
}

VMEditableCreate::~VMEditableCreate() = default;

void
VMEditableCreate::Load()
{
   SetExecState(1);
}

void
VMEditableCreate::Commit(const CompletionSlot &onAbort, const sigc::slot<void> &onDone)
{
   CUI_ASSERT(CUI_UNIT("vmEditableCreate"), GetHost() != nullptr);
   SubmitCfgCmd(
      GetHost(), GetHost()->GetVmdbPath() + "util/vm/cmd/##/", "createVMCfg",
      [this](vmdbLayout::rpc::Cmd &cmd) {
         vmdb::Ref<vmdb::Context> in = cmd->InContext();
         const std::string node = in->GetCurrentPath();
         in[node + "file/"] = vmdb::Value(GetCfgPath());
         WriteConfig(in, node);
      },
      onAbort, onDone);
}

void
VMEditableCreate::WriteConfig(vmdb::Ref<vmdb::Context> ctx, const std::string &prefix)
{
   // Set before every write, because the base writes the guest only when this flag is set and then
   // clears it.
   guestOSChanged = true;
   VMEditableVMDB::WriteConfig(ctx, prefix);
}

} // namespace cui
