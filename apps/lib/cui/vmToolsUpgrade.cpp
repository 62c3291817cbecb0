/*
 * vmToolsUpgrade.cpp --
 *
 *    cui::VM's two maintenance operations that the machine's process
 *    carries out: starting or cancelling the guest tools installation (a
 *    request on "ruk/guestTools/installState/") and upgrading the virtual
 *    hardware (a job element of "ruk/upgradeJob/").  The views follow the
 *    outcome through the machine's tree.
 */

#include "cui/vm.h"

#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/dlgMgr.h"
#include "cui/slotCall.h"
#include "runtimeHooks.h"
#include "vmdbLayout/job.h"
#include "vmdbLayout/req.h"
#include "vmdbLayout/rpcMgr.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kToolsName[] = "Tamric Tools";
const char kToolsError[] = "Error toggling %s Install: %s.";
const char kNotPoweredOff[] = "VM::UpgradeHardware: Can only upgrade when powered off\n";
const char kJobExists[] = "Another client has already initiated the hardware upgrade operation.\n";
/* What the error slot of a refused upgrade hears, shown by default after
 * "Unable to upgrade virtual machine: ". */
const char kNotPoweredOffText[] = "The virtual machine is not powered off";
const char kJobExistsText[] = "Another client has already started the hardware upgrade";


} // namespace

void
VM::ToggleToolsInstall()
{
   try {
      vmdbLayout::rpc::Req req =
         GetRpcMgr()->NewReq(vmdbPath + "ruk/guestTools/installState/req/#/");
      /* Anything but "none" reads as under way: the answer is a cancel. */
      bool none = ctx["ruk/guestTools/installState/val/"] == "none";
      req["val/"] = none ? "initiated" : "none";
      req->errorSignal.connect(
         MakeErrorSlot(sigc::mem_fun(*this, &VM::OnToggleToolsInstallDone)));
      req->Submit();
   } catch (const vmdb::Error &e) {
      ShowError(Format(kToolsError, kToolsName, e.what()));
   }
}

void
VM::OnToggleToolsInstallDone(bool cancelled, const Error &error)
{
   if (!cancelled) {
      ShowError(Format(kToolsError, kToolsName, error.what()));
   }
}

bool
VM::GetToolsInstallState()
{
   return ctx["ruk/guestTools/installState/val/"] == "initiated";
}

/*
 * A refused upgrade also reaches the error slot: a caller that waits for
 * one of its slots would otherwise wait for ever.
 */
void
VM::UpgradeHardware(const CompletionSlot &errorSlot, const sigc::slot<void> &onDone)
{
   CompletionSlot onError = errorSlot;
   if (onError.empty()) {
      onError = sigc::mem_fun(*this, &VM::OnUpgradeHardwareError);
   }
   try {
      const char *refusal = nullptr;
      const char *text = nullptr;
      if (GetExecState() != PoweredOff) {
         refusal = kNotPoweredOff;
         text = kNotPoweredOffText;
      } else if (ctx["ruk/upgradeJob/#"].Children()) {
         refusal = kJobExists;
         text = kJobExistsText;
      }
      if (refusal != nullptr) {
         Warning("%s", refusal);
         CallSlot(onError, false, Error(text));
         return;
      }
      vmdbLayout::rpc::Job job = GetRpcMgr()->NewJob(vmdbPath + "ruk/upgradeJob/#/");
      job->errorSignal.connect(MakeErrorSlot(onError));
      job->doneSignal.connect(sigc::hide(onDone));
      job->Run();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

void
VM::OnUpgradeHardwareError(bool cancelled, const Error &error)
{
   if (!cancelled && error.what()[0] != '\0') {
      ShowError(Format("Unable to upgrade virtual machine: %s.\n", error.what()));
   }
}

bool
VM::CanStartUpgrade()
{
   if (IsOpPending(7) || GetExecState() != PoweredOff) {
      return false;
   }
   return !ctx["ruk/upgradeJob/#/"].Children();
}

} // namespace cui
