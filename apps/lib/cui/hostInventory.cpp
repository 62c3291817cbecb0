/*
 * hostInventory.cpp --
 *
 *    The host's inventory: deleting, registering and unregistering
 *    machines through the host's commands, and reading its registered
 *    list.  The operations keep no state of their own; each one's lives in
 *    the slots it binds and the command it sends.
 */

#include "cui/host.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/confirm.h"
#include "cui/cui.h"
#include "cui/hostRegisteredVM.h"
#include "cui/nullPointerError.h"
#include "cui/slotCall.h"
#include "cui/vm.h"
#include "cui/vmMgr.h"
#include "log.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/childIter.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

// These texts are printf formats. The number of %s in each, translations included, must match the
// Text overload it is passed to; where there are two for a machine, the name comes before the
// path.
const char kDeleteConfirm[] =
   "@&!*@*@(msg.cui.Host.DeleteVM.confirm)Warning! This action is irreversible!\nAre you sure "
   "you want to delete the virtual machine \"%s\" permanently?";
const char kDeletePoweredOn[] =
   "@&!*@*@(msg.cui.Host.DeleteVM.poweredOn)The virtual machine %s (%s) cannot be deleted "
   "because it is still powered on.";
const char kDeleteClonedConfirm[] =
   "@&!*@*@(msg.cui.Host.DeleteVM.cloned.confirm)Warning! The virtual machine %s (%s) has "
   "linked clones dependent on it.  Deleting this virtual machine will destroy the linked "
   "virtual machines, and you will no longer be able to use them.\n\nThis action is "
   "irreversible!\nAre you sure you want to delete this virtual machine permanently?";
const char kRegisterError[] =
   "@&!*@*@(msg.cui.Host.RegisterVM.error)Unable to add virtual machine \"%s\" to the "
   "inventory: %s\n";
const char kUnregisterNotPoweredOff[] =
   "@&!*@*@(msg.cui.Host.UnregisterVM.notPoweredOff)The virtual machine %s (%s) cannot be "
   "removed from the inventory because it is still powered on.";
const char kUnregisterError[] =
   "@&!*@*@(msg.cui.Host.UnregisterVM.error)Unable to remove virtual machine \"%s\" from the "
   "inventory: %s";
/* Callers that break what the operations expect of them, told instead of
 * stopping the console: another view may close a machine, or put it in a
 * team, while the question is prepared. */
const char kDeleteNotOpen[] =
   "@&!*@*@(msg.cui.Host.DeleteVM.notOpen)The virtual machine \"%s\" is no longer open.";
const char kDeleteInTeam[] =
   "@&!*@*@(msg.cui.Host.DeleteVM.inTeam)The virtual machine %s (%s) belongs to a team and "
   "is deleted with it.";
const char kUnregisterNoPath[] =
   "@&!*@*@(msg.cui.Host.UnregisterVM.noPath)No virtual machine was named.";

/* What a host answers for a "register" of a machine it already has and an
 * "unregister" of one it does not know: either way the inventory is as the
 * caller wants it. */
const int kAlreadyRegistered = -20;
const int kNotRegistered = -11;

const char kDeleteArea[] = "util/vm/cmd/##/";
const char kVmsArea[] = "vms/cmd/##/";
const char kRegisteredList[] = "vms/registeredvms/#/";

// For refusals decided here, as opposed to a cancelled question: the false tells the caller that
// this is a failure to show.
void
Report(const CompletionSlot &onError, const std::string &text)
{
   CallSlot(onError, false, Error(text));
}

std::string
Text(const char *msgId, const std::string &a)
{
   // The localized string is a temporary that lives until the end of this statement, so its
   // c_str() must be used within the call and not kept.
   return Format(GetLocalizedMsg(msgId).c_str(), a.c_str());
}

std::string
Text(const char *msgId, const std::string &a, const std::string &b)
{
   return Format(GetLocalizedMsg(msgId).c_str(), a.c_str(), b.c_str());
}

// The word must match exactly. On false *state is left as it was, so callers must not use it then.
bool
ReadExecState(const std::string &word, VM::ExecState *state)
{
   static const std::pair<const char *, VM::ExecState> kStates[] = {
      {"poweredOn", VM::PoweredOn},
      {"poweredOff", VM::PoweredOff},
      {"suspended", VM::Suspended},
   };
   for (const auto &s : kStates) {
      if (word == s.first) {
         *state = s.second;
         return true;
      }
   }
   return false;
}

// An error that is not a vmdb::Error has no code and gives -1. That equals neither of the codes
// above that count as success, so such an error is reported as a failure.
int
CodeOf(const Error &error)
{
   const vmdb::Error *e = dynamic_cast<const vmdb::Error *>(&error);
   return e != nullptr ? e->GetCode() : -1;
}

} // namespace

// Checks the machine, asks the user, and leaves the deletion to DoDeleteVM. Outcomes come through
// the slots: refusals and caught errors go to onError, and onDone runs only after the host's
// command succeeds.
void
Host::DeleteVM(const std::string &cfgPath, DlgMgr *dlgMgr, bool noConfirm,
               const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   // Skipping the question does not skip the checks on team and power state, since DoDeleteVM
   // makes them itself. A machine that is not open is refused only on the path with the question.
   if (noConfirm) {
      DoDeleteVM(cfgPath, onError, onDone);
      return;
   }
   try {
      std::string question = Text(kDeleteConfirm, cfgPath);
      VM *vm = GetVMMgr()->FindByCanonicalPath(cfgPath);
      if (vm == nullptr) {
         Report(onError, Text(kDeleteNotOpen, cfgPath));
         return;
      }
      if (vm->IsInTeam()) {
         Report(onError, Text(kDeleteInTeam, vm->GetName(), cfgPath));
         return;
      }
      if (vm->GetExecState() == VM::PoweredOn) {
         Report(onError, Text(kDeletePoweredOn, vm->GetName(), cfgPath));
         return;
      }
      // Replaces the plain question prepared above, so the user is asked once, with the warning
      // about the clones included.
      if (vm->HasLinkedClones()) {
         question = Text(kDeleteClonedConfirm, vm->GetName(), cfgPath);
      }
      Confirm *confirm = new Confirm("", dlgMgr, question, YesNoChoices, 0);
      // The choice slots are connected before Run, so that no answer can come before its handler.
      // The second choice ends in onError as a cancellation, not as a failure.
      confirm->secondChoiceSignal.connect(MakeCancelSlot(onError));
      // The path is bound, not the VM pointer: the machine may be closed while the question is up,
      // and DoDeleteVM looks it up again.
      confirm->firstChoiceSignal.connect(
         sigc::bind(sigc::mem_fun(*this, &Host::DoDeleteVM), cfgPath, onError, onDone));
      // An Error thrown again from here is caught by the outer handler and reaches onError; any
      // other exception goes on to the caller.
      try {
         confirm->Run();
      } catch (...) {
         confirm->DecRef();   // Run did not take the creator's reference
         throw;
      }
   } catch (const Error &e) {
      CallSlot(onError, false, e);
   }
}

// Runs after the user's yes, or directly without a question. An open machine is checked and
// released before the command is sent, and its destroyed signal is what sends it.
void
Host::DoDeleteVM(const std::string &cfgPath, const CompletionSlot &onError,
                 const sigc::slot<void> &onDone)
{
   VM *vm = GetVMMgr()->FindByCanonicalPath(cfgPath);
   // No open object means there is nothing to check or release, so the command goes out at once.
   if (vm == nullptr) {
      SendDeleteVM(cfgPath, onError, onDone);
      return;
   }
   // The same checks as before the question, made again because the machine may have been powered
   // on or put in a team while the user was deciding.
   try {
      if (vm->IsInTeam()) {
         Report(onError, Text(kDeleteInTeam, vm->GetName(), cfgPath));
         return;
      }
      if (vm->GetExecState() == VM::PoweredOn) {
         Report(onError, Text(kDeletePoweredOn, vm->GetName(), cfgPath));
         return;
      }
   } catch (const Error &e) {
      CallSlot(onError, false, e);
      return;
   }
   /* The caller's hold is the one let go: the command goes once the object
    * does, which is at once unless another view still holds the machine.
    * The handler uses only the bound path, never the going object. */
   vm->destroyed.connect(
      sigc::bind(sigc::mem_fun(*this, &Host::SendDeleteVM), cfgPath, onError, onDone));
   // This must come after the connect above, since the release may destroy the object at once and
   // the signal would be missed. The slots passed are empty because the caller's slots are already
   // bound to SendDeleteVM, which reports the outcome.
   GetVMMgr()->ReleaseVM(vm, sigc::slot<void>(), CompletionSlot());
}

// The last step of a deletion, with no checks of its own; callers have to make them first.
void
Host::SendDeleteVM(const std::string &cfgPath, const CompletionSlot &onError,
                   const sigc::slot<void> &onDone)
{
   try {
      Log("Deleting %s on %s\n", cfgPath.c_str(), GetVmdbPath().c_str());
      vmdbLayout::rpc::Cmd cmd = NewCmd(kDeleteArea, "deleteVM");
      cmd.In("cfgPath/") = vmdb::Value(cfgPath);
      cmd.In("flags/") = vmdb::Value(0);
      /* The host's listeners hear of the deletion before the caller. */
      cmd->doneSignal.connect(sigc::hide(sigc::bind(
         sigc::mem_fun(vmDeleted, &sigc::signal<void, const std::string &>::emit), cfgPath)));
      // The done signal passes the command along, and hide drops it because onDone takes no
      // argument.
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      // Sent only after the slots are connected, so that an early answer is not lost. Failures the
      // host reports come through errorSignal, while an Error thrown while building or sending
      // lands in the catch below; both end in onError.
      cmd->Invoke();
   } catch (const Error &e) {
      CallSlot(onError, false, e);
   }
}

// The shared body of register and unregister. The two differ in the command name and in onFailure,
// which sees the host's error first and may turn it into success.
void
Host::SendVmsCmd(const char *op, const std::string &cfgPath,
                 void (Host::*onFailure)(bool, const Error &, const std::string &,
                                         const CompletionSlot &, const sigc::slot<void> &),
                 const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   try {
      vmdbLayout::rpc::Cmd cmd = NewCmd(kVmsArea, op);
      cmd.In("cfgPath/") = vmdb::Value(cfgPath);
      cmd.In("inVmList/") = vmdb::Value(true);
      // sigc::bind appends its values after the signal's own, so onFailure is called with
      // cancelled and error first, then the path and the two slots. Its parameter order depends on
      // this.
      cmd->errorSignal.connect(MakeErrorSlot(
         sigc::bind(sigc::mem_fun(*this, onFailure), cfgPath, onError, onDone)));
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->Invoke();
   } catch (const Error &e) {
      // An Error thrown here goes straight to onError, past onFailure, and so without the "Unable
      // to ..." wording.
      CallSlot(onError, false, e);
   }
}

void
Host::RegisterVM(const std::string &cfgPath, const CompletionSlot &onError,
                 const sigc::slot<void> &onDone)
{
   SendVmsCmd("register", cfgPath, &Host::OnRegisterVMError, onError, onDone);
}

void
Host::OnRegisterVMError(bool cancelled, const Error &error, const std::string &cfgPath,
                        const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   // A host that already has the machine answers -20, which is passed on as success, so
   // registering twice is harmless to the caller. Any other code is wrapped in the message with
   // the path, keeping the cancelled flag.
   if (CodeOf(error) == kAlreadyRegistered) {
      CallSlot(onDone);
      return;
   }
   CallSlot(onError, cancelled, Error(Text(kRegisterError, cfgPath, error.what())));
}

// Takes an open machine, refuses it while powered on, and continues by path. A suspended machine
// is let through. Even a null vm is reported through onError and not thrown.
void
Host::RemoveVM(VM *vm, const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   if (vm == nullptr) {
      CallSlot(onError, false, NullPointerError());
      return;
   }
   std::string cfgPath;
   try {
      cfgPath = vm->GetCfgPath();
      if (vm->GetExecState() == VM::PoweredOn) {
         Report(onError, Text(kUnregisterNotPoweredOff, vm->GetName(), cfgPath));
         return;
      }
   } catch (const Error &e) {
      CallSlot(onError, false, e);
      return;
   }
   UnregisterVM(cfgPath, onError, onDone);
}

// Works from the path alone and does not look at the power state; RemoveVM makes that check before
// coming here.
void
Host::UnregisterVM(const std::string &cfgPath, const CompletionSlot &onError,
                   const sigc::slot<void> &onDone)
{
   if (cfgPath.empty()) {
      Report(onError, GetLocalizedMsg(kUnregisterNoPath));
      return;
   }
   SendVmsCmd("unregister", cfgPath, &Host::OnUnregisterVMError, onError, onDone);
}

void
Host::OnUnregisterVMError(bool cancelled, const Error &error, const std::string &cfgPath,
                          const CompletionSlot &onError, const sigc::slot<void> &onDone)
{
   // Code -11 says that the host does not know the machine, which is the state the caller asked
   // for, so onDone runs.
   if (CodeOf(error) == kNotRegistered) {
      CallSlot(onDone);
      return;
   }
   CallSlot(onError, cancelled, Error(Text(kUnregisterError, cfgPath, error.what())));
}

/*
 * The list is the peer's: an entry that does not read, or whose state is
 * none of the three, is left out with a log line rather than shown wrong.
 */
std::list<Host::RegisteredVM>
Host::GetRegisteredVMs()
{
   std::list<RegisteredVM> vms;
   for (vmdb::ChildIter it = ctx[kRegisteredList].Children(); it; ++it) {
      const std::string elem = *it;
      // The try is inside the loop so that one bad entry costs only itself. Errors from walking
      // the list itself are not caught here and reach the caller.
      try {
         RegisteredVM vm;
         vm.name = static_cast<std::string>(ctx[elem + "name/"]);
         vm.cfgPath = static_cast<std::string>(ctx[elem + "cfgPath/"]);
         vm.vmdbPath = static_cast<std::string>(ctx[elem + "vm/"]);
         const std::string state = ctx[elem + "execState/"];
         if (!ReadExecState(state, &vm.execState)) {
            // The state text comes from the host, so the log takes at most 32 characters of it.
            Log("Host: %s%s left out: execution state \"%.32s\" is none of the three\n",
                path.c_str(), elem.c_str(), state.c_str());
            continue;
         }
         vms.push_back(vm);
      } catch (const vmdb::Error &e) {
         Log("Host: %s%s left out: %s\n", path.c_str(), elem.c_str(), e.what());
      }
   }
   return vms;
}

// Returns the first entry whose path IsSamePath accepts, or an empty string when there is none.
// The execution state is not read, so an entry that GetRegisteredVMs leaves out for its state can
// still be found here.
std::string
Host::GetRegisteredVmdbPath(const std::string &cfgPath)
{
   for (vmdb::ChildIter it = ctx[kRegisteredList].Children(); it; ++it) {
      const std::string elem = *it;
      try {
         if (IsSamePath(ctx[elem + "cfgPath/"], cfgPath)) {
            return ctx[elem + "vm/"];
         }
      } catch (const vmdb::Error &e) {
         Log("Host: %s%s skipped: %s\n", path.c_str(), elem.c_str(), e.what());
      }
   }
   return "";
}

} // namespace cui
