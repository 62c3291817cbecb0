/*
 * quillanVMPower.cpp --
 *
 *    Powering a connected VM on, off, reset, suspend, and asking its
 *    process to exit: hard (the VM process alone) or soft (with the guest
 *    tools), by the peer's IPC version.  Each operation sends its request
 *    and waits, running the poll loop, until the application-state words
 *    say it finished.  A wait first looks whether the VM is there already:
 *    a VM process that moves fast must not turn a success into a time-out.
 */

#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "dictionary.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

// Changes the power state of a connected VM by sending a message on its ipcThread and then
// watching fields of the QuillanVM that change while the poll loop runs. A typical call clears the
// last error, passes CommonSteps, picks a hard or soft message from the caller's choice and the
// peer's version, and hands over to a wait. Hard operations and soft stops are judged by the power
// word appState[0], a soft reset by guestOsPhase and guestHaltSeen, an exit by the loss of the
// connection. The reason for a failure is left in vm->error.
#define QUILLAN_FILE_TAG "F(2118)"

namespace {

enum {
   kAccessExecute = 1,
   kApmGuiRequestSuspend = 390,
   kToolsGuestOsHaltReboot = 522,
   kRukRequestPowerOn = 533,
   kRukRequestPowerOff = 534,
   kRukRequestReset = 535,
   kRukRequestExit = 536,
   kRukRequestSoftPowerOn = 546,
   kRukRequestSoftHalt = 547,
   kRukRequestSoftReboot = 548,
   kRukRequestSoftResume = 549,
   kRukRequestSoftSuspend = 550,
};

/* The first IPC version with the soft power requests. */
const int kSoftRequestsVersion = 9;
// Expected in appState[1] once the power word says off; this tells a suspended VM from one that
// was merely switched off.
const int32_t kSavedState = 1875;

const char kToolsNotRunning[] = "Make sure the Tamric Server Tools are running";
const char kLatestToolsNotRunning[] =
   "Make sure the latest version of Tamric Server Tools are running";
// Read with the prefix "Config." through Quillan_VMGetConfig but written bare through
// Quillan_VMSetConfig, so the name stands here without a prefix.
const char kExitOnHalt[] = "gui.ExitOnCLIHLT";

int
PeerVersion(QuillanVM *vm)
{
   int minor = 0;
   return IPC_GetThreadInterfaceVersion(vm->ipcThread, &minor);
}

bool
ValidMode(QuillanVM *vm, int mode)
{
   // One range test is enough only while vmPowerOpMode_Hard is the lowest and
   // vmPowerOpMode_TrySoft the highest of consecutive mode values.
   if (mode >= vmPowerOpMode_Hard && mode <= vmPowerOpMode_TrySoft) {
      return true;
   }
   Quillan_VMSetError(vm, vmErr_INVALIDARGS, "Invalid power operation mode");
   return false;
}

/*
 * The steps every power operation begins with: connection, access, what
 * is pending, the state (when `needed` is given, one of the two texts).
 */
bool
CommonSteps(QuillanVM *vm, const char *action, const char *needed, const char *needed2,
            const char *operation)
{
   if (!QuillanVMCheckConnected(vm, false) ||
       !QuillanVMAccessCheck(vm, kAccessExecute, action)) {
      return false;
   }
   // Messages already queued may change the state or end the connection, so they are handled first
   // and the connection is tested again before any state is read.
   QuillanProcessPending();
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   if (needed != NULL) {
      const char *state = QuillanVMGetAppState(vm, false);
      // No text means a lost connection or a state word without a name. While the VM is up, an
      // error already recorded is kept, and only an empty one is filled in.
      if (state == NULL) {
         if (!QuillanVMIsUp(vm)) {
            Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
         } else if (vm->error.code == vmErr_NOERR) {
            Quillan_VMSetError(vm, vmErr_BADSTATE, "The virtual machine reported an unknown state");
         }
         return false;
      }
      // A match with needed2 skips QuillanVMCheckState, which takes just one wanted state. For a
      // start, "suspended" passes here, while every other state is judged against "off" below.
      if (needed2 == NULL || strcmp(state, needed2) != 0) {
         if (!QuillanVMCheckState(vm, needed, operation)) {
            if (!QuillanVMIsUp(vm)) {
               Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
            }
            return false;
         }
      }
   }
   return QuillanVMCheckConnected(vm, true);
}

bool
WaitsForInput(const QuillanVM *vm)
{
   // The flag is a bit inside the power word, so a question that arrives also changes appState[0]
   // and ends a wait for a change of that word.
   return (vm->appState[0] & QUILLAN_WAITS_FOR_INPUT) != 0;
}

/* -16 when the VM waits for an answer, -8 otherwise. */
bool
WrongEnd(QuillanVM *vm)
{
   Quillan_VMSetError(vm, WaitsForInput(vm) ? vmErr_NEEDINPUT : vmErr_BADSTATE, NULL);
   return false;
}

/*
 * Waits for the power word to change, unless it shows `target` already
 * (once what has arrived is handled).
 */
bool
WaitPowerWord(QuillanVM *vm, int32_t target, uint64_t timeoutUs)
{
   QuillanProcessPending();
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   if (vm->appState[0] == target) {
      return true;
   }
   // Succeeds on any change of the word, not only on reaching the target; the callers check where
   // it ended.
   return QuillanVMWaitForChange(vm, &vm->appState[0], NULL, timeoutUs);
}

/* Off, passed through "off", or (with the word before the wait) moved elsewhere. */
bool
OffOrSeen(QuillanVM *vm, void *data)
{
   const int32_t *before = static_cast<const int32_t *>(data);
   return vm->appState[0] == QUILLAN_POWER_OFF || vm->offSeen ||
          (before != NULL && vm->appState[0] != *before);
}

/* Powered off, or passed through "off" since the request (a reset). */
bool
WaitPoweredOff(QuillanVM *vm)
{
   if (WaitsForInput(vm)) {
      Quillan_VMSetError(vm, vmErr_NEEDINPUT, NULL);
      return false;
   }
   // Set only after the early return above; from here on every path runs down to the line that
   // clears it.
   vm->waiting = true;
   QuillanProcessPending();
   bool ok = QuillanVMCheckConnected(vm, true);
   // Taken after the pending messages, so the first OffOrSeen below can hold only through off or
   // offSeen. During the wait any other change of the word ends it too, and the test afterwards
   // sorts a real power-off from a wrong end.
   int32_t before = vm->appState[0];
   if (ok && !OffOrSeen(vm, &before)) {
      ok = QuillanVMWaitUntil(vm, OffOrSeen, &before, 2 * vm->timeoutUs);
   }
   if (ok) {
      ok = vm->appState[0] == QUILLAN_POWER_OFF || vm->offSeen || WrongEnd(vm);
   }
   vm->waiting = false;
   return ok;
}

bool
WaitPoweredOn(QuillanVM *vm)
{
   if (WaitsForInput(vm)) {
      Quillan_VMSetError(vm, vmErr_NEEDINPUT, NULL);
      return false;
   }
   vm->waiting = true;
   bool ok = WaitPowerWord(vm, QUILLAN_POWER_ON, vm->timeoutUs);
   // The first change may lead only to the state between off and on. One more change, with twice
   // the time, should bring the final state, and anything but on is then a failure.
   if (ok && vm->appState[0] == QUILLAN_POWER_BETWEEN) {
      ok = QuillanVMWaitForChange(vm, &vm->appState[0], NULL, 2 * vm->timeoutUs);
   }
   if (ok) {
      ok = vm->appState[0] == QUILLAN_POWER_ON || WrongEnd(vm);
   }
   vm->waiting = false;
   return ok;
}

bool
WaitSuspended(QuillanVM *vm)
{
   vm->waiting = true;
   // Suspending gets twice the usual time. Any end other than off, a waiting question included,
   // goes to WrongEnd.
   bool ok = WaitPowerWord(vm, QUILLAN_POWER_OFF, 2 * vm->timeoutUs);
   if (ok && vm->appState[0] == QUILLAN_POWER_OFF) {
      ok = vm->appState[1] == kSavedState;
      if (!ok) {
         Quillan_VMSetError(vm, vmErr_BADSTATE, NULL);
      }
   } else if (ok) {
      ok = WrongEnd(vm);
   }
   vm->waiting = false;
   return ok;
}

bool
GuestPhaseMoved(QuillanVM *vm, void *data)
{
   return vm->guestHaltSeen || vm->guestOsPhase != QUILLAN_GUEST_RUNNING;
}

/*
 * The guest halts (phase 2) and runs again (1).  Both steps may have
 * come together: a halt seen since the request counts.
 */
bool
WaitSoftReset(QuillanVM *vm)
{
   QuillanProcessPending();
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   if (!GuestPhaseMoved(vm, NULL) &&
       !QuillanVMWaitUntil(vm, GuestPhaseMoved, NULL, vm->timeoutUs)) {
      return false;
   }
   // The wait also ends on a phase that is neither running nor halting; without a halt seen this
   // does not count as a reboot.
   if (!vm->guestHaltSeen) {
      Quillan_VMSetError(vm, vmErr_BADSTATE, NULL);
      return false;
   }
   // Skipped when halt and restart were handled together: the phase is running again by then, and
   // a wait for a further change would have nothing to see.
   if (vm->guestOsPhase == QUILLAN_GUEST_HALTING &&
       !QuillanVMWaitForChange(vm, &vm->guestOsPhase, NULL, 2 * vm->timeoutUs)) {
      return false;
   }
   if (vm->guestOsPhase != QUILLAN_GUEST_RUNNING) {
      Quillan_VMSetError(vm, vmErr_BADSTATE, NULL);
      return false;
   }
   return true;
}

// Keeps the exit wait from ever succeeding: it runs until the connection is lost or the time is
// up, and the caller then asks QuillanVMIsUp instead of using its result.
bool
ConnectionGone(QuillanVM *vm, void *data)
{
   return false;
}

/* The display over the framebuffer socket comes with the display library. */
bool
DisplayConnect(QuillanVM *vm)
{
   if (!vm->useVNC || !vm->connectDisplay) {
      return true;
   }
   Quillan_VMSetError(vm, vmErr_NOTSUPPORTED, NULL);
   return false;
}

void
DisplayDisconnect(QuillanVM *vm)
{
}

/* A soft request with its reply; false (with -13) when the connection went. */
bool
SoftRequest(QuillanVM *vm, int message, uint8_t *succeeded)
{
   *succeeded = 0;
   // The flag is zeroed beforehand, so a reply that never comes reads as not succeeded. The return
   // value speaks only of the connection, and callers must test the flag separately.
   DAZavo_SendMsg(message, vm->ipcThread, succeeded);
   return QuillanVMCheckConnected(vm, true);
}

bool
RequestStopOrReset(QuillanVM *vm, bool hard, bool stop)
{
   // The error and both flags are cleared before the request is sent. An offSeen left over from an
   // earlier operation would let WaitPoweredOff succeed at once.
   QuillanClearLastError(&vm->error);
   vm->offSeen = false;
   vm->guestHaltSeen = false;
   if (!CommonSteps(vm, stop ? "power off the virtual machine" : "reset the virtual machine",
                    "on", NULL, stop ? "stop" : "reset")) {
      return false;
   }
   if (hard) {
      // A hard request brings no reply to test, so a connection that survives the send is enough
      // here; the real result shows in the caller's wait.
      DAZavo_SendMsg(stop ? kRukRequestPowerOff : kRukRequestReset, vm->ipcThread);
      return QuillanVMCheckConnected(vm, true);
   }
   uint8_t succeeded = 0;
   if (PeerVersion(vm) >= kSoftRequestsVersion) {
      if (vm->toolsRunningState != 1) {
         Quillan_VMSetError(vm, vmErr_BADSTATE, kToolsNotRunning);
      }
      if (!SoftRequest(vm, stop ? kRukRequestSoftHalt : kRukRequestSoftReboot, &succeeded)) {
         return false;
      }
   } else {
      // Peers below version 9 take one message for both operations, with 0 for a halt and 1 for a
      // reboot.
      DAZavo_SendMsg(kToolsGuestOsHaltReboot, vm->ipcThread, stop ? 0 : 1, &succeeded);
      if (!QuillanVMCheckConnected(vm, true)) {
         return false;
      }
   }
   if (succeeded) {
      return true;
   }
   Quillan_VMSetError(vm, vmErr_BADSTATE, kToolsNotRunning);
   return false;
}

bool
StopWithRequest(QuillanVM *vm, bool hard)
{
   if (!Quillan_VMRequestStop(vm, hard)) {
      return false;
   }
   DisplayDisconnect(vm);
   return WaitPoweredOff(vm);
}

} // namespace

bool
Quillan_VMStart(QuillanVM *vm, int mode)
{
   QuillanClearLastError(&vm->error);
   if (!ValidMode(vm, mode) ||
       !CommonSteps(vm, "power on the virtual machine", "off", "suspended", "start")) {
      return false;
   }
   bool soft;
   // From version 9 on, soft and try-soft both start softly. Below 9 try-soft becomes hard, while
   // an explicit soft start is refused.
   if (PeerVersion(vm) >= kSoftRequestsVersion) {
      soft = mode != vmPowerOpMode_Hard;
   } else if (mode == vmPowerOpMode_Soft) {
      Quillan_VMSetError(vm, vmErr_NOTSUPPORTED, NULL);
      return false;
   } else {
      soft = false;
   }
   if (soft) {
      // CommonSteps lets both off and suspended pass, so the state is read again to choose between
      // resume and power-on.
      const char *state = QuillanVMGetAppState(vm, false);
      bool resume = state != NULL && strcmp(state, "suspended") == 0;
      uint8_t succeeded = 0;
      if (!SoftRequest(vm, resume ? kRukRequestSoftResume : kRukRequestSoftPowerOn,
                       &succeeded)) {
         return false;
      }
      // Only a warning, because the power word decides in WaitPoweredOn whether the start worked.
      if (!succeeded) {
         Warning("Soft poweron / resume did not completely succeed. Tools script may not have "
                 "run.\n");
      }
   } else {
      DAZavo_SendMsg(kRukRequestPowerOn, vm->ipcThread);
      if (!QuillanVMCheckConnected(vm, true)) {
         return false;
      }
   }
   if (!WaitPoweredOn(vm)) {
      return false;
   }
   return DisplayConnect(vm);
}

bool
Quillan_VMRequestStop(QuillanVM *vm, bool hard)
{
   return RequestStopOrReset(vm, hard, true);
}

bool
Quillan_VMRequestReset(QuillanVM *vm, bool hard)
{
   return RequestStopOrReset(vm, hard, false);
}

// A soft stop turns gui.ExitOnCLIHLT on for its own duration and afterwards tries to put the old
// value back, whether the stop worked or not. A hard stop leaves the setting alone.
bool
Quillan_VMStop(QuillanVM *vm, bool hard)
{
   QuillanClearLastError(&vm->error);
   char *oldValue = NULL;
   bool changed = false;
   if (!hard) {
      // The VM process should end when the guest halts.
      oldValue = Quillan_VMGetConfig(vm, kExitOnHalt);
      // An undefined setting counts as FALSE, and if it is changed, FALSE is what gets written
      // back afterwards.
      if (oldValue == NULL) {
         if (vm->error.code != vmErr_NOPROPERTY) {
            return false;
         }
         oldValue = strdup("FALSE");
         QUILLAN_MEM_ALLOC(oldValue);
      } else {
         // The caller's memory: keep a copy of our own.
         char *copy = strdup(oldValue);
         Quillan_Free(oldValue);
         oldValue = copy;
         QUILLAN_MEM_ALLOC(oldValue);
      }
      if (!DictStringToBool(oldValue, NULL)) {
         // Lack of access is tolerated and the stop goes ahead with the setting as it is. Any
         // other failure ends the call before a power request is sent.
         if (Quillan_VMSetConfig(vm, kExitOnHalt, "TRUE")) {
            changed = true;
         } else if (vm->error.code != vmErr_NOACCESS) {
            free(oldValue);
            return false;
         }
      }
      QuillanClearLastError(&vm->error);
   }
   bool ok = StopWithRequest(vm, hard);
   if (changed) {
      // Quillan_VMSetConfig begins by clearing the last error, so the code and detail left by the
      // stop are copied first and recorded again once the setting is restored.
      QuillanLastError kept = {vm->error.code, NULL};
      if (vm->error.detail != NULL) {
         kept.detail = strdup(vm->error.detail);
      }
      if (Quillan_VMSetConfig(vm, kExitOnHalt, oldValue)) {
         Quillan_VMSetError(vm, kept.code, kept.detail);
      } else {
         // A setting that cannot be restored fails the call even if the VM is off, and the error
         // is then the one from Quillan_VMSetConfig.
         ok = false;
      }
      free(kept.detail);
   }
   free(oldValue);
   return ok;
}

bool
Quillan_VMReset(QuillanVM *vm, bool hard)
{
   QuillanClearLastError(&vm->error);
   if (!Quillan_VMRequestReset(vm, hard)) {
      return false;
   }
   if (!hard) {
      return WaitSoftReset(vm);
   }
   DisplayDisconnect(vm);
   // Through offSeen the first wait succeeds even when the VM is already on again; the second then
   // finds the word at on without waiting.
   if (!WaitPoweredOff(vm) || !WaitPoweredOn(vm)) {
      return false;
   }
   return DisplayConnect(vm);
}

bool
Quillan_VMSuspendToDisk(QuillanVM *vm, int mode)
{
   QuillanClearLastError(&vm->error);
   if (!ValidMode(vm, mode) ||
       !CommonSteps(vm, "suspend the virtual machine", "on", NULL, "suspend")) {
      return false;
   }
   if (PeerVersion(vm) < kSoftRequestsVersion) {
      if (mode == vmPowerOpMode_Soft) {
         Quillan_VMSetError(vm, vmErr_NOTSUPPORTED, NULL);
         return false;
      }
      mode = vmPowerOpMode_Hard;
   }
   // Runs at most twice. Try-soft turns into hard when the tools cannot take the request or report
   // no success, and the hard pass always leaves the loop; plain soft fails instead of changing
   // mode.
   for (;;) {
      if (!QuillanVMCheckConnected(vm, true)) {
         return false;
      }
      if (mode == vmPowerOpMode_Hard) {
         DAZavo_SendMsg(kApmGuiRequestSuspend, vm->ipcThread, 0);
         break;
      }
      if (vm->toolsRunningState == 1 && vm->toolsStateChangesSupported) {
         uint8_t succeeded = 0;
         if (!SoftRequest(vm, kRukRequestSoftSuspend, &succeeded)) {
            return false;
         }
         if (succeeded) {
            break;
         }
         if (mode == vmPowerOpMode_Soft) {
            Quillan_VMSetError(vm, vmErr_BADSTATE, kLatestToolsNotRunning);
            return false;
         }
         Warning("Retrying now with mode = %d\n", vmPowerOpMode_Hard);
         mode = vmPowerOpMode_Hard;
         continue;
      }
      if (mode == vmPowerOpMode_Soft) {
         Quillan_VMSetError(vm, vmErr_BADSTATE, kLatestToolsNotRunning);
         return false;
      }
      mode = vmPowerOpMode_Hard;
   }
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   DisplayDisconnect(vm);
   return WaitSuspended(vm);
}

bool
Quillan_VMStopOrReset(QuillanVM *vm, bool stop, int mode)
{
   QuillanClearLastError(&vm->error);
   if (!ValidMode(vm, mode)) {
      return false;
   }
   // Both operations share one signature and clear the last error themselves, so a hard retry does
   // not carry over the error of the soft try.
   bool (*operation)(QuillanVM *, bool) = stop ? Quillan_VMStop : Quillan_VMReset;
   if (mode == vmPowerOpMode_Hard) {
      return operation(vm, true);
   }
   if (operation(vm, false)) {
      return true;
   }
   // Only a bad state, such as tools that did not carry out the request, leads to the hard retry.
   // A time-out, a waiting question or a lost connection is returned as it is.
   if (mode == vmPowerOpMode_TrySoft && Quillan_VMGetLastError(vm, NULL) == vmErr_BADSTATE) {
      return operation(vm, true);
   }
   return false;
}

bool
Quillan_VMExit(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   // NULL for the needed state skips the state check, so the process can be asked to exit whether
   // the VM is on or off.
   if (!CommonSteps(vm, "request the tamric process to exit", NULL, NULL, NULL)) {
      return false;
   }
   DAZavo_SendMsg(kRukRequestExit, vm->ipcThread);
   // The device-report callback stays registered: it serves every object of the process.
   if (!QuillanVMIsUp(vm)) {
      return true;
   }
   // Only the loss of the connection ends this wait.
   QuillanVMWaitUntil(vm, ConnectionGone, NULL, vm->timeoutUs);
   if (!QuillanVMIsUp(vm)) {
      return true;
   }
   Quillan_VMSetError(vm, vmErr_TIMEOUT, NULL);
   return false;
}
