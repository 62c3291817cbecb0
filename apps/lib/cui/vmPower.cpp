/*
 * vmPower.cpp --
 *
 *    cui::VM power operations: the confirmations an operation needs, the
 *    choice between the guest's soft operation and the hard one, and the
 *    one power command sent to the machine's "cmd/##/".  The outcome comes
 *    back as changes of the machine's tree, which UpdateOpStates turns into
 *    three per-operation states and the active flag.
 */

#include "cui/vm.h"

#include <sigc++/adaptors/bind.h>
#include <sigc++/adaptors/hide.h>
#include <sigc++/functors/mem_fun.h>

#include "cui/confirm.h"
#include "cui/cuiAssert.h"
#include "cui/nullPointerError.h"
#include "cui/slotCall.h"
#include "runtimeHooks.h"
#include "vmdbLayout/cmd.h"
#include "vmdbxx/error.h"

namespace cui {

namespace {

const char kUnit[] = CUI_UNIT("vmPower");

/* Operation names of the machine's power commands, by VM::PowerOp. */
const char *const kPowerOpNames[] = {"powerOn", "powerOff", "suspend", "resume", "reset"};
/* The key of each operation under "ruk/cfgState/val/powerType/". */
const char *const kPowerTypeKeys[] = {"powerOn", "powerOff", "suspend", "powerOn", "reset"};

// Indexed by ExecState, and GetExecState walks it from PoweredOn to Suspended, so the order here
// must follow the enum.
const char kExecStates[][12] = {"poweredOn", "poweredOff", "suspended"};

// Guards the two tables above, which are indexed by op. It relies on the operations being numbered
// without gaps from PowerOn to Reset.
bool
IsValidOp(int op)
{
   return op >= VM::PowerOn && op <= VM::Reset;
}

/* Mode 4 is declared and never valid: refused before anything is asked. */
bool
RefuseMode(int mode, const CompletionSlot &onError)
{
   // True means refused and already reported through onError, so the caller only has to return.
   if (mode >= VM::Hard && mode <= VM::Other) {
      return false;
   }
   CallSlot(onError, false, Error(Format("Power mode %d is not valid", mode)));
   return true;
}

} // namespace

// Chooses what must happen before the command is sent, then leaves the sending to RunPowerCommand,
// which every path reaches in the end. An unknown op counts as a programming error, while a bad
// mode goes to the caller's slot. The steps behind a dialog run later, from its signals, so the
// catch here covers only the setting up; the later steps catch vmdb errors themselves.
void
VM::SetPowerState(PowerOp op, PowerMode mode, const CompletionSlot &onError,
                  const sigc::slot<void> &onDone)
{
   if (!IsValidOp(op)) {
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   if (RefuseMode(mode, onError)) {
      return;
   }
   try {
      switch (op) {
      case PowerOn:
      case Resume: {
         // The bound slot holds its own copies of op, mode and the two slots, so it can still run
         // after this call has returned, as it may when ClearTeamStartupOptions is given it as its
         // continuation.
         sigc::slot<void> next = sigc::bind(sigc::mem_fun(*this, &VM::RunPowerCommand), op,
                                            mode, onError, onDone);
         if (IsInTeam()) {
            ClearTeamStartupOptions(onError, next);
         } else {
            next();
         }
         break;
      }
      case PowerOff:
         ConfirmPowerOff(mode, true, onError, onDone);
         break;
      case Suspend:
         // Suspending asks nothing and leaves a running movie capture alone; only power-off and
         // reset go through StopMovieThen.
         RunPowerCommand(Suspend, mode, onError, onDone);
         break;
      case Reset: {
         Confirm *c = NewPowerConfirm(
            "vaze.reset",
            GetLocalizedMsg(movie == nullptr
                               ? "@&!*@*@(msg.cui.VM.stateChange.reset)Are you sure that you "
                                 "want to restart the guest operating system?"
                               : "@&!*@*@(msg.cui.VM.stateChange.resetWithMovie)Are you sure "
                                 "that you want to restart the guest operating system and stop "
                                 "the current movie capture?"),
            onError);
         sigc::slot<void> reset = sigc::bind(sigc::mem_fun(*this, &VM::RunPowerCommand), Reset,
                                             mode, onError, onDone);
         if (movie == nullptr) {
            c->firstChoiceSignal.connect(reset);
         } else {
            // On OK the capture is asked to end first, and the reset command follows when the
            // movie emits `stopped`. If the request to end fails, onError hears of it and no reset
            // is sent.
            c->firstChoiceSignal.connect(
               sigc::bind(sigc::mem_fun(*this, &VM::StopMovieThen), reset, onError));
         }
         SetPendingConfirm(c);
         break;
      }
      }
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

// The caller receives the creator's reference. Showing the dialog with Run passes that reference
// on; if Run throws, the caller must drop it with DecRef. The second choice is wired to onError
// here, so callers connect only the first one.
Confirm *
VM::NewPowerConfirm(const std::string &hintKey, const std::string &text,
                    const CompletionSlot &onError)
{
   Confirm *c = new Confirm(hintKey, dlgMgr, text, OkCancelChoices, 0);
   c->secondChoiceSignal.connect(MakeCancelSlot(onError));
   return c;
}

// The chain is built from its end backwards. When it runs, the order is this question, the end of
// a movie capture if there is one, the question about connected users, then the command. With ask
// false only the first question is skipped; the one about users can still appear.
void
VM::ConfirmPowerOff(PowerMode mode, bool ask, const CompletionSlot &onError,
                    const sigc::slot<void> &onDone)
{
   try {
      sigc::slot<void> next = sigc::bind(sigc::mem_fun(*this, &VM::ConfirmPowerOffUsers),
                                         PowerOff, mode, onError, onDone);
      if (movie != nullptr) {
         // StopMovieThen looks at the movie again when it runs, so a capture that ended while the
         // dialog was open does not block the power-off: the next step is then called at once.
         next = sigc::bind(sigc::mem_fun(*this, &VM::StopMovieThen), next, onError);
      }
      if (!ask) {
         next();
         return;
      }
      Confirm *c;
      if (movie == nullptr) {
         c = NewPowerConfirm(
            "vaze.poweroff",
            Format(GetLocalizedMsg("@&!*@*@(msg.cui.VM.stateChange.powerOffGuestOS)Please check "
                                   "that you have shut down your guest operating system before "
                                   "powering off.\n\nAre you sure you want to power off the "
                                   "virtual machine \"%s\"?").c_str(),
                   GetName().c_str()),
            onError);
      } else {
         c = NewPowerConfirm(
            "",
            Format(GetLocalizedMsg("@&!*@*@(msg.cui.VM.stateChange.powerOffGuestOSAndMovie)Stop "
                                   "the movie capture and power off the virtual machine \"%s\"?")
                      .c_str(),
                   GetName().c_str()),
            onError);
      }
      c->firstChoiceSignal.connect(next);
      SetPendingConfirm(c);
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

void
VM::ConfirmPowerOffUsers(PowerOp op, PowerMode mode, const CompletionSlot &onError,
                         const sigc::slot<void> &onDone)
{
   try {
      std::vector<ConnectedUser> users = GetConnectedUsers();
      // One user or none means nobody else would lose a session, so the command goes out without a
      // question. From two users on, the dialog lists each of them.
      if (users.size() < 2) {
         RunPowerCommand(op, mode, onError, onDone);
         return;
      }
      std::string list = "Connected users:\n";
      for (const ConnectedUser &u : users) {
         list += Format("    %s (%s)\n", u.first.c_str(), u.second.c_str());
      }
      std::string text = Format(
         GetLocalizedMsg("@&!*@*@(msg.cui.VM.stateChange.powerOffConnectedUsers)There are "
                         "currently %u users using the virtual machine \"%s\". The virtual "
                         "machine sessions for these users will be closed if you choose to power "
                         "off this virtual machine.\n\n%s\nClick OK to power off this virtual "
                         "machine. Click Cancel to cancel this operation.")
            .c_str(),
         (unsigned int)users.size(), GetName().c_str(), list.c_str());
      Confirm *c = NewPowerConfirm("", text, onError);
      c->firstChoiceSignal.connect(
         sigc::bind(sigc::mem_fun(*this, &VM::RunPowerCommand), op, mode, onError, onDone));
      try {
         c->Run();
      } catch (...) {
         // Run threw before taking the creator's reference, so it is dropped here. The rethrow
         // lets the outer handler report a vmdb error to onError.
         c->DecRef();
         throw;
      }
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

// Keeps at most one held power question: a new request replaces the dialog of the earlier one. The
// old question is dismissed even when confirm is null, which then throws.
void
VM::SetPendingConfirm(Confirm *confirm)
{
   // Must come before Hold, while powerConfirm still refers to the earlier question.
   powerConfirm.DeleteDialog();
   powerConfirm.Hold(confirm);
   if (confirm == nullptr) {
      throw NullPointerError();
   }
   try {
      confirm->Run();
   } catch (...) {
      confirm->DecRef();   // Run did not take the creator's reference
      throw;
   }
}

// The last step of every power operation. It checks op and mode itself because it also runs
// directly from dialog and movie signals. A successful Invoke only sends the request; onDone waits
// for the command's done signal.
void
VM::RunPowerCommand(PowerOp op, PowerMode mode, const CompletionSlot &onError,
                    const sigc::slot<void> &onDone)
{
   if (!IsValidOp(op)) {
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   if (RefuseMode(mode, onError)) {
      return;
   }
   try {
      const char *name = kPowerOpNames[op];
      // Powering on a suspended machine is sent as "resume". Only the name changes, and the soft
      // or hard choice below is unaffected, since both operations read the same "powerOn" key.
      if (op == PowerOn && ctx["ruk/execState/val/"] == "suspended") {
         name = kPowerOpNames[Resume];
      }
      // Default follows the machine's configured type and Other takes its opposite. If powerOff is
      // configured "soft", Default sends "soft" and Other sends "hard". Soft and Hard ignore the
      // configuration.
      bool soft = mode == Soft || (mode == Default && IsSoftPowerOp(op)) ||
                  (mode == Other && !IsSoftPowerOp(op));
      vmdbLayout::rpc::Cmd cmd = NewCmd(name);
      cmd.In("softOption/") = soft ? "soft" : "hard";
      /*
       * A team member's completion would be handed to its team, which then
       * decides when it runs.  No team of this console holds members, so
       * the completion is connected directly: it would otherwise never run.
       */
      cmd->doneSignal.connect(sigc::hide(onDone));
      cmd->errorSignal.connect(MakeErrorSlot(onError));
      cmd->Invoke();
   } catch (const vmdb::Error &e) {
      CallSlot(onError, false, static_cast<const Error &>(e));
   }
}

bool
VM::IsSoftPowerOp(PowerOp op)
{
   if (!IsValidOp(op)) {
      CUI_NOT_IMPLEMENTED(kUnit);
   }
   try {
      // Any word but "soft" counts as hard, as does an unreadable node, so Default then sends
      // "hard".
      return ctx[std::string("ruk/cfgState/val/powerType/") + kPowerTypeKeys[op] + "/"] ==
             "soft";
   } catch (const vmdb::Error &e) {
      Log("VM: power type of %s unreadable, taken as hard: %s\n", vmdbPath.c_str(), e.what());
      return false;
   }
}

VM::ExecState
VM::GetExecState()
{
   // Without a configuration name in the tree, the execution state is not read and the last known
   // one is returned.
   if (!ctx->IsSet("ruk/cfgState/val/name/")) {
      return execStateCache;
   }
   std::string state = ctx["ruk/execState/val/"];
   for (int s = PoweredOn; s <= Suspended; s++) {
      if (state == kExecStates[s]) {
         execStateCache = static_cast<ExecState>(s);
         return execStateCache;
      }
   }
   /* A peer's word outside the three: the safe reading is that nothing
    * runs, so no operation on a running machine is offered. */
   Log("VM: execution state \"%s\" of %s read as powered off\n", state.c_str(),
       vmdbPath.c_str());
   // Cached as well, so this reading is also what later calls return while the configuration name
   // is unset.
   execStateCache = PoweredOff;
   return execStateCache;
}

// Recomputes the states from the tree instead of stepping them, so it can be called after any
// change.
void
VM::UpdateOpStates()
{
   // Cleared first and set again only in the settled PoweredOn case, so they stay false while a
   // power operation is pending.
   canReset = canUseRemovableDevices = canShowConnectedUsers = false;
   if (IsOpPending(OpPower)) {
      // While an operation is pending, the one leading to the target state is InProgress and the
      // others are Unavailable. With target "suspended", suspendState is InProgress and
      // powerOnState and powerOffState are Unavailable.
      std::string target = ctx["ruk/execState/new/val/"];
      powerOnState = target == "poweredOn" ? InProgress : Unavailable;
      powerOffState = target == "poweredOff" ? InProgress : Unavailable;
      suspendState = target == "suspended" ? InProgress : Unavailable;
   } else {
      switch (GetExecState()) {
      case PoweredOn:
         powerOnState = Done;
         powerOffState = Available;
         suspendState = Available;
         canReset = canUseRemovableDevices = canShowConnectedUsers = true;
         break;
      case PoweredOff:
         powerOnState = Available;
         powerOffState = Done;
         suspendState = Unavailable;
         break;
      case Suspended:
         powerOnState = Available;
         powerOffState = Unavailable;
         suspendState = Done;
         break;
      }
   }
   stateChanged.emit();
   // Inactive only once the machine has settled as off or suspended. A power-on from off makes it
   // active as soon as the operation is pending, because powerOffState is then no longer Done.
   // Listeners of stateChanged above still see the old value of active.
   bool nowActive = suspendState != Done && powerOffState != Done;
   if (nowActive != active) {
      active = nowActive;
      activeChanged.emit();
   }
}

// True as soon as one of the kinds selected in mask is pending; kinds not in the mask are not
// looked at. The IsSet test keeps "status/" from being read while it is unset.
bool
VM::IsOpPending(int mask)
{
   if ((mask & OpBusy) && ctx->IsSet("status/") && ctx["status/"] == "busy") {
      return true;
   }
   if ((mask & OpPower) && ctx->IsSet("ruk/execState/new/")) {
      return true;
   }
   if ((mask & OpUi) && busyCount != 0) {
      return true;
   }
   return (mask & OpSnapshot) && ctx->IsSet("ruk/chkptState/new/");
}

bool
VM::CanChangeConfig()
{
   return !IsOpPending(7) && !ctx->IsSet("ruk/cfgState/new/");
}

// Busy periods nest: IsOpPending(OpUi) stays true until each BeginBusy has been matched by an
// EndBusy. Both emit stateChanged so that listeners can ask again.
void
VM::BeginBusy()
{
   busyCount++;
   stateChanged.emit();
}

void
VM::EndBusy()
{
   CUI_ASSERT(kUnit, busyCount > 0);
   busyCount--;
   stateChanged.emit();
}

void
VM::AdjustUseCount(int delta)
{
   CUI_ASSERT(kUnit, useCount + delta >= 0);
   bool wasZero = useCount == 0;
   useCount += delta;
   // Only crossing zero matters to the display: going from 0 to 1 or from 1 to 0 updates it, while
   // 1 to 2 changes nothing but the count.
   if (wasZero != (useCount == 0)) {
      UpdateDuzPresence();
   }
}

void
VM::UpdateDuzPresence()
{
   if (!(bool)ctx["duz/present/"]) {
      canGrabInput = canCaptureScreen = canFullScreen = canSendCtrlAltDel = false;
   } else {
      try {
         // Tells the display side whether the count is above zero. A broken pipe is ignored and
         // the flags below are still set; another error leaves the method before the flags change
         // or stateChanged is emitted.
         ctx["duz/releaseEvent/"] = useCount != 0;
      } catch (const vmdb::Error &e) {
         /* The display's connection broke: nothing to tell it any more. */
         if (e.GetCode() != VMDB_E_PIPE_READ_FAILED && e.GetCode() != VMDB_E_PIPE_WRITE_FAILED &&
             e.GetCode() != VMDB_E_PIPE) {
            throw;
         }
      }
      canCaptureScreen = canFullScreen = canSendCtrlAltDel = true;
      // Input can be grabbed only while the use count is zero, unlike the three abilities above,
      // which need just the display's presence.
      canGrabInput = useCount == 0;
   }
   stateChanged.emit();
}

// A suspended machine qualifies as well as one that is off. The host is asked first, and its
// refusal ends the test before the tree is read.
bool
VM::CanDelete()
{
   return host->CanDeleteVM() && GetExecState() != PoweredOn && !IsOpPending(3);
}

bool
VM::CanUnregister()
{
   return host->CanUnregisterVM() && GetExecState() != PoweredOn && !IsOpPending(21);
}

} // namespace cui
