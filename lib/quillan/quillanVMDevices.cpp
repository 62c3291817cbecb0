/*
 * quillanVMDevices.cpp --
 *
 *    Removable devices of a running VM (connect, disconnect, query, with
 *    the device report that ends a device wait), the start and end of a
 *    guest-tools installation, and the redo-log requests (commit, add),
 *    which only one server product from one version on carries out.
 */

#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"
#include "str.h"

// Turns API calls on a running machine into messages to its VM process, checking connection,
// access rights and power state before sending. Device requests go through a shared path that
// checks the name against the machine's device list, sends, and then waits until
// QuillanVMDeviceReport clears the awaited device. Commit and add-redo share a gate on product,
// version and state, and a commit can also wait for its commit word to run and return to idle. The
// waits share the object's appState words, awaitedDevice and commitSeen, so these must be set up
// before a wait begins. Failures leave their code in the object's last error.
#define QUILLAN_FILE_TAG "F(2116)"

namespace {

// The first value is the right handed to QuillanVMAccessCheck; the others are message numbers for
// DAZavo_SendMsg, and each fixes the arguments that must follow it.
enum {
   kAccessExecute = 1,
   kRukVersion = 4,
   kRukRequestCommit = 126,
   kRukAddRedo = 127,
   kVuiRequestDeviceConnect = 460,
   kDeviceConnect = 462,
   kToolInstallBegin = 510,
   kToolInstallEnd = 511,
};

const int32_t kCommitRunning = QUILLAN_COMMIT_RUNNING;
const int32_t kCommitIdle = QUILLAN_COMMIT_IDLE;

/* The only product that commits or adds redo logs, and its versions that cannot. */
const char kRedoProduct[] = "Tamric Dunmore Server";
// Compared as whole strings, not as an ordering: "1.0.1" is refused, while "1.0.2" passes.
const char *const kRedoRefusedVersions[] = {"1.0.1", "1.0.0"};

// Wait condition: `data` is the list head seen before the wait, so passing NULL waits for the
// first device list to arrive.
bool
DevicesChanged(QuillanVM *vm, void *data)
{
   return vm->devices != data;
}

// The result points into the VM's own list and must not be freed. `name` must not be NULL, as it
// goes straight to strcmp; NULL comes back when no device has that name.
QuillanDevice *
FindDevice(QuillanVM *vm, const char *name)
{
   for (QuillanDeviceNode *n = vm->devices; n != NULL; n = n->next) {
      if (strcmp(n->device->name, name) == 0) {
         return n->device;
      }
   }
   return NULL;
}

/* The state must be "on"; -8 (no detail), -16 when stuck, -13 when gone. */
bool
DeviceWaitStateOn(QuillanVM *vm)
{
   const char *state = QuillanVMGetAppState(vm, true);
   if (state != NULL && strcmp(state, "on") == 0) {
      return true;
   }
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
   } else if (state != NULL && strcmp(state, "stuck") == 0) {
      Quillan_VMSetError(vm, vmErr_NEEDINPUT, NULL);
   } else {
      Quillan_VMSetError(vm, vmErr_BADSTATE, NULL);
   }
   return false;
}

// Wait condition: ends on the awaited device's report or on any change of the power word from the
// snapshot in `data`. A power change ends it too, since a machine going off may never report; the
// caller has to tell the two apart.
bool
ReportOrPowerChanged(QuillanVM *vm, void *data)
{
   return vm->awaitedDevice == NULL || vm->appState[0] != *static_cast<int32_t *>(data);
}

bool
WaitDeviceReport(QuillanVM *vm, QuillanDevice *device)
{
   vm->waiting = true;
   vm->awaitedDevice = device;
   int32_t power = vm->appState[0];
   // The state is checked again after the wait because a power change also ends it: a machine that
   // left "on" fails here, although the wait itself succeeded.
   bool ok = DeviceWaitStateOn(vm) &&
             QuillanVMWaitUntil(vm, ReportOrPowerChanged, &power, vm->timeoutUs) &&
             DeviceWaitStateOn(vm);
   if (ok) {
      QuillanClearLastError(&vm->error);
   }
   // Reset on failure as well, so that a late report is not matched against a device no call is
   // waiting for.
   vm->waiting = false;
   vm->awaitedDevice = NULL;
   return ok;
}

/* "on" for a device request; -8 with `detail` otherwise, -13 when gone. */
bool
RequireOn(QuillanVM *vm, const char *detail)
{
   const char *state = QuillanVMGetAppState(vm, true);
   if (state != NULL && strcmp(state, "on") == 0) {
      return true;
   }
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
   } else {
      Quillan_VMSetError(vm, vmErr_BADSTATE, detail);
   }
   return false;
}

bool
SetDeviceConnected(QuillanVM *vm, const char *name, bool connect)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false) ||
       !QuillanVMAccessCheck(vm, kAccessExecute, "connect or disconnect devices") ||
       !RequireOn(vm, "The virtual machine must be \"on\" in order to connect or disconnect "
                      "devices.")) {
      return false;
   }
   char *backing = NULL;
   // Called for its checks, not for the backing: it makes sure the device list has arrived and
   // rejects a NULL or unknown name, which is what lets the lookup below assert a result.
   if (!QuillanVMGetDeviceBacking(vm, name, &backing)) {
      return false;
   }
   free(backing);
   QuillanDevice *device = FindDevice(vm, name);
   QUILLAN_ASSERT(device != NULL);
   int minor = 0;
   // The interface version picks the message: 5 sends 462, 6 sends 460. Both take the name and a 1
   // or 0.
   int message =
      IPC_GetThreadInterfaceVersion(vm->ipcThread, &minor) < 6 ? kDeviceConnect
                                                               : kVuiRequestDeviceConnect;
   DAZavo_SendMsg(message, vm->ipcThread, name, connect ? 1 : 0);
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   return WaitDeviceReport(vm, device);
}

bool
CommitStartedOrPowerChanged(QuillanVM *vm, void *data)
{
   return vm->commitSeen || vm->appState[0] != *static_cast<const int32_t *>(data);
}

bool
CommitEndedOrPowerChanged(QuillanVM *vm, void *data)
{
   return vm->appState[3] != kCommitRunning || vm->appState[0] != *static_cast<const int32_t *>(data);
}

/* One wait of a commit: -7, -13 or -16 as it ends. */
bool
CommitWaitStep(QuillanVM *vm, QuillanVMCondition done, uint64_t timeoutUs)
{
   int32_t power = vm->appState[0];
   if (!done(vm, &power) && !QuillanVMWaitUntil(vm, done, &power, timeoutUs)) {
      if (QuillanVMIsUp(vm)) {
         Quillan_VMSetError(vm, vmErr_TIMEOUT, NULL);
      }
      return false;
   }
   // The condition may have ended on a power change to a state that waits for input; the commit
   // cannot go on until that is answered.
   if ((vm->appState[0] & QUILLAN_WAITS_FOR_INPUT) != 0) {
      Quillan_VMSetError(vm, vmErr_NEEDINPUT, NULL);
      return false;
   }
   return true;
}

/*
 * The commit word goes to "running" and back to "idle"; both may come
 * together, so "running" seen since the request counts as the start.
 */
bool
WaitCommit(QuillanVM *vm)
{
   if ((vm->appState[0] & QUILLAN_WAITS_FOR_INPUT) != 0) {
      Quillan_VMSetError(vm, vmErr_NEEDINPUT, NULL);
      return false;
   }
   vm->waiting = true;
   QuillanProcessPending();
   bool ok = QuillanVMCheckConnected(vm, true) &&
             CommitWaitStep(vm, CommitStartedOrPowerChanged, vm->timeoutUs);
   // The step ended on a power change without the commit having started, so there is no end to
   // wait for.
   if (ok && !vm->commitSeen) {
      ok = false;
   }
   // The end gets twice the object's time-out. The idle test is needed because the step also ends
   // on a power change, with the commit word possibly still at "running".
   if (ok) {
      ok = CommitWaitStep(vm, CommitEndedOrPowerChanged, 2 * vm->timeoutUs) &&
           vm->appState[3] == kCommitIdle;
   }
   if (ok) {
      QuillanClearLastError(&vm->error);
   } else if (vm->error.code == vmErr_NOERR) {
      // The VM process moved the commit word somewhere it has no meaning.
      Quillan_VMSetError(vm, vmErr_BADSTATE, NULL);
   }
   vm->waiting = false;
   return ok;
}

/* The steps commit and add-redo share, up to the request. */
bool
RedoRequestAllowed(QuillanVM *vm, const char *operation, const char *action)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false)) {
      return false;
   }
   char *product = NULL;
   char *version = NULL;
   DAZavo_SendMsg(kRukVersion, vm->ipcThread, &product, &version);
   if (!QuillanVMCheckConnected(vm, true)) {
      free(product);
      free(version);
      return false;
   }
   bool supported = product != NULL && version != NULL && strcmp(product, kRedoProduct) == 0;
   for (const char *refused : kRedoRefusedVersions) {
      // `supported` is tested first so that strcmp is not reached with a NULL version.
      supported = supported && strcmp(version, refused) != 0;
   }
   if (!supported) {
      char detail[512];
      Str_Snprintf(detail, sizeof detail,
                   "The requested operation (\"%s\") could not be completed because it is not "
                   "supported for %s %s\n",
                   operation, product != NULL ? product : "", version != NULL ? version : "");
      Quillan_VMSetError(vm, vmErr_BADVERSION, detail);
   }
   free(product);
   free(version);
   if (!supported || !QuillanVMAccessCheck(vm, kAccessExecute, action)) {
      return false;
   }
   // Done before the state words are read, so that the checks below do not judge by values that
   // pending messages would replace.
   QuillanProcessPending();
   if (!QuillanVMCheckConnected(vm, true) || !QuillanVMCheckState(vm, "on", operation)) {
      return false;
   }
   if (vm->appState[3] == kCommitRunning) {
      char detail[512];
      Str_Snprintf(detail, sizeof detail,
                   "The requested operation (\"%s\") could not be completed because a commit "
                   "operation was in progress\n",
                   operation);
      Quillan_VMSetError(vm, vmErr_BADSTATE, detail);
      return false;
   }
   if ((vm->appState[0] & QUILLAN_WAITS_FOR_INPUT) != 0) {
      Quillan_VMSetError(vm, vmErr_NEEDINPUT, NULL);
      return false;
   }
   return true;
}

} // namespace

// True with *backing NULL means the device exists but is not connected, or has no backing;
// otherwise the caller frees the copy. The last error is not cleared here, so callers clear it
// first.
bool
QuillanVMGetDeviceBacking(QuillanVM *vm, const char *name, char **backing)
{
   *backing = NULL;
   if (!QuillanVMCheckConnected(vm, false)) {
      return false;
   }
   const char *state = QuillanVMGetAppState(vm, false);
   // When the state could not be read and an error is already recorded, that error is kept; the
   // message with the state is for the other cases.
   if (state == NULL || strcmp(state, "on") != 0) {
      if (!QuillanVMIsUp(vm)) {
         Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
      } else if (state != NULL || vm->error.code == vmErr_NOERR) {
         // Devices are there only while the VM runs; say why there is no answer.
         char detail[256];
         Str_Snprintf(detail, sizeof detail,
                      "The virtual machine must be \"on\" to report its devices (it is \"%s\")",
                      state != NULL ? state : "unknown");
         Quillan_VMSetError(vm, vmErr_BADSTATE, detail);
      }
      return false;
   }
   // An empty list is taken as not yet received, so the first query may block for up to the
   // object's time-out.
   if (vm->devices == NULL &&
       !QuillanVMWaitUntil(vm, DevicesChanged, NULL, vm->timeoutUs)) {
      Log("failed to receive configurable device information from the RUK\n");
      return false;
   }
   QuillanDevice *device = name != NULL ? FindDevice(vm, name) : NULL;
   if (device == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, "no such device");
      return false;
   }
   if (device->connected && device->backing != NULL) {
      *backing = strdup(device->backing);
      QUILLAN_MEM_ALLOC(*backing);
   }
   return true;
}

// Ends the wait in WaitDeviceReport by clearing awaitedDevice when the names match, two NULL names
// counting as equal. Reports on other devices leave the wait running, and without a wait nothing
// happens.
void
QuillanVMDeviceReport(QuillanVM *vm, void *record)
{
   const QuillanDeviceReport *report = static_cast<const QuillanDeviceReport *>(record);
   QuillanDevice *awaited = vm->awaitedDevice;
   if (awaited == NULL) {
      return;
   }
   if ((awaited->name == NULL && report->name == NULL) ||
       (awaited->name != NULL && report->name != NULL &&
        strcmp(awaited->name, report->name) == 0)) {
      vm->awaitedDevice = NULL;
   }
}

bool
Quillan_VMDeviceConnect(QuillanVM *vm, const char *device)
{
   return SetDeviceConnected(vm, device, true);
}

bool
Quillan_VMDeviceDisconnect(QuillanVM *vm, const char *device)
{
   return SetDeviceConnected(vm, device, false);
}

bool
Quillan_VMDeviceIsConnected(QuillanVM *vm, const char *device, uint8_t *connected)
{
   QuillanClearLastError(&vm->error);
   char *backing = NULL;
   if (!QuillanVMGetDeviceBacking(vm, device, &backing)) {
      return false;
   }
   *connected = backing != NULL ? 1 : 0;
   free(backing);
   return true;
}

// True means the request was sent and the connection held, not that the installation has finished.
bool
Quillan_GuestToolsInstallBegin(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false) ||
       !QuillanVMAccessCheck(vm, kAccessExecute, "install Tamric Tools") ||
       !RequireOn(vm, "The virtual machine must be \"on\" in order to begin the tools "
                      "install.")) {
      return false;
   }
   DAZavo_SendMsg(kToolInstallBegin, vm->ipcThread);
   return QuillanVMCheckConnected(vm, true);
}

// Unlike the begin call, this does not require the machine to be "on".
bool
Quillan_GuestToolsInstallEnd(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMCheckConnected(vm, false) ||
       !QuillanVMAccessCheck(vm, kAccessExecute, "stop installation of Tamric Tools")) {
      return false;
   }
   DAZavo_SendMsg(kToolInstallEnd, vm->ipcThread);
   return QuillanVMCheckConnected(vm, true);
}

bool
Quillan_VMCommit(QuillanVM *vm, const char *disk, int32_t level, int freeze, int wait)
{
   if (!RedoRequestAllowed(vm, "commit", "request commit of the virtual machine")) {
      return false;
   }
   // Cleared before the request goes out, so that an earlier commit is not taken for the start of
   // this one.
   vm->commitSeen = false;
   // `freeze` is cut to its low byte and sign-extended: 1 stays 1, 255 becomes -1 and 256 becomes
   // 0.
   DAZavo_SendMsg(kRukRequestCommit, vm->ipcThread, disk, level, (int32_t)(int8_t)freeze);
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   // Just the low byte of `wait` counts, so 256 means no wait. Without a wait, true says the
   // request was sent, not that the commit succeeded.
   return (wait & 0xff) == 0 ? true : WaitCommit(vm);
}

// There is no wait here: the result covers the checks and the sending, not the outcome of adding
// the redo log.
bool
Quillan_VMAddRedo(QuillanVM *vm, const char *disk)
{
   if (!RedoRequestAllowed(vm, "add_redo", "add a redo log")) {
      return false;
   }
   DAZavo_SendMsg(kRukAddRedo, vm->ipcThread, disk);
   return QuillanVMCheckConnected(vm, true);
}
