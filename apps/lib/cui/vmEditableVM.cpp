/*
 * vmEditableVM.cpp --
 *
 *    A live machine's configuration: loaded with its generation number,
 *    committed with "setCfgState".
 */

#include "cui/vmEditableVM.h"

#include "cui/cfgCommit.h"
#include "cui/slotCall.h"
#include "cui/vm.h"
#include "log.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kGenerationNo[] = "val/generationNo/";
/* The host's answer to a change made against another generation. */
const int kStale = -20;

} // namespace

VMEditableVM::VMEditableVM(VM *vm)
   : VMEditableVMDB(vm->GetHost(), vm, vm->GetVmdbPath() + "ruk/cfgState/", "val/")
{
}

VMEditableVM::~VMEditableVM() = default;

void
VMEditableVM::Load()
{
   VMEditableVMDB::Load();
   generationNo = (vmdb::int64)ownCtx[kGenerationNo];
}

/*
 * Nothing proves the copy current unless the machine still publishes a
 * generation.  A machine that has gone reads as the schema's default (0),
 * which a copy loaded at 0 would take for its own; the machine object may
 * be gone with it, so only the copy's own path is named.
 */
bool
VMEditableVM::IsStale()
{
   try {
      if (!ownCtx->IsSet(kGenerationNo)) {
         Log("VMEditableVM: %s has no generation; stale\n", ownCtx->GetCurrentPath().c_str());
         return true;
      }
      return (vmdb::int64)ownCtx[kGenerationNo] != generationNo;
   } catch (const Error &e) {
      Log("VMEditableVM: the generation of %s cannot be read (%s); stale\n",
          ownCtx->GetCurrentPath().c_str(), e.what());
      return true;
   }
}

void
VMEditableVM::Commit(const CompletionSlot &onAbort, const sigc::slot<void> &onDone)
{
   if (generationNo < 0) {
      CallSlot(onAbort, false,
               static_cast<const Error &>(vmdb::Error(
                  kStale, GetLocalizedMsg("@&!*@*@(msg.cui.VMEditableVM.notLoaded)The "
                                          "configuration was not loaded from the virtual "
                                          "machine and cannot be saved"))));
      return;
   }
   SubmitCfgCmd(
      GetHost(), vm->GetVmdbPath() + "cmd/##/", "setCfgState",
      [this](vmdbLayout::rpc::Cmd &cmd) {
         cmd.In(valueSubpath + "generationNo/") = vmdb::Value(std::to_string(generationNo));
         vmdb::Ref<vmdb::Context> in = cmd->InContext();
         WriteConfig(in, in->GetCurrentPath());
      },
      onAbort, onDone);
}

} // namespace cui
