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

bool
VMEditableVM::IsStale()
{
   try {
      return (vmdb::int64)ownCtx[kGenerationNo] != generationNo;
   } catch (const Error &e) {
      /* Nothing proves the copy current. */
      Log("VMEditableVM: the generation of %s cannot be read (%s); stale\n",
          vm->GetVmdbPath().c_str(), e.what());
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
