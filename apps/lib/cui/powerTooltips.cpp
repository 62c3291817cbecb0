/*
 * powerTooltips.cpp --
 *
 *    The machine power actions' tooltips.
 */

#include "cui/powerTooltips.h"

#include "cui/cui.h"
#include "cui/vm.h"

namespace cui {

namespace {

// A null machine counts as not soft, so the callers fall through to the "virtual machine" wording
// without a null test of their own.
bool
IsSoft(VM *vm, VM::PowerOp op)
{
   return vm != nullptr && vm->IsSoftPowerOp(op);
}

// Both arguments are message strings with their catalogue id in front; only the chosen one is
// localized, at the time of the call.
std::string
Pick(bool soft, const char *softText, const char *hardText)
{
   return GetLocalizedMsg(soft ? softText : hardText);
}

} // namespace

/* The power-on text asks about the power-on operation's softness also when
 * it says "resume". */
std::string
GetPowerOnTooltip(VM *vm)
{
   // A suspend still in progress already counts as suspended, so the text changes to "resume"
   // before the state reaches Done. The null test must come first, as the state is read through
   // the pointer.
   const bool suspended = vm != nullptr && (vm->GetSuspendState() == VM::InProgress ||
                                            vm->GetSuspendState() == VM::Done);
   if (suspended) {
      return Pick(IsSoft(vm, VM::PowerOn),
                  "@&!*@*@(msg.cui.resumeSoft.tooltip.linux)Resume this guest operating system",
                  "@&!*@*@(msg.cui.resume.tooltip.linux)Resume this virtual machine");
   }
   return Pick(IsSoft(vm, VM::PowerOn),
               "@&!*@*@(msg.cui.powerOnSoft.tooltip.linux)Start up this guest operating system",
               "@&!*@*@(msg.cui.powerOn.tooltip.linux)Power on this virtual machine");
}

std::string
GetPowerOffTooltip(VM *vm)
{
   return Pick(IsSoft(vm, VM::PowerOff),
               "@&!*@*@(msg.cui.shutDown.tooltip.linux)Shut down this guest operating system",
               "@&!*@*@(msg.cui.powerOff.tooltip.linux)Power off this virtual machine");
}

std::string
GetSuspendTooltip(VM *vm)
{
   return Pick(IsSoft(vm, VM::Suspend),
               "@&!*@*@(msg.cui.suspendSoft.tooltip.linux)Suspend this guest operating system",
               "@&!*@*@(msg.cui.suspend.tooltip.linux)Suspend this virtual machine");
}

std::string
GetResetTooltip(VM *vm)
{
   // The soft and hard texts differ in the verb too: a soft reset reads "Restart", a hard one
   // "Reset".
   return Pick(IsSoft(vm, VM::Reset),
               "@&!*@*@(msg.cui.restart.tooltip.linux)Restart this guest operating system",
               "@&!*@*@(msg.cui.reset.tooltip.linux)Reset this virtual machine");
}

} // namespace cui
