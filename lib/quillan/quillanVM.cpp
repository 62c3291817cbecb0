/*
 * quillanVM.cpp --
 *
 *    The VM object: its own connect parameters and configuration path, the
 *    connect sequence through the host's authentication service to the VM
 *    process ("control", or "servercontrol" on the server's side), the
 *    disconnect and the lost connection, the time-out, and the steps every
 *    VM operation shares (application state, permission error).  Each
 *    object holds one Windows Sockets start-up from creation to
 *    destruction.
 */

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"
#include "str.h"

// Manages a VM object from creation through connect and disconnect to destruction, and gives its
// operations their common checks. The public connect calls check their inputs and then share one
// worker, which reaches the service, opens the IPC connection, asks for product and path, and last
// tries the display. The IPC thread pointer is the central shared state: the lost-connection
// callback clears it, possibly in the middle of a request, so the code tests the connection again
// after messages. Failures return false or NULL and normally leave their reason in the object's
// last error.
#define QUILLAN_FILE_TAG "F(2109)"

namespace {

// Message numbers for DAZavo_SendMsg; as each has its own argument list, a number and the
// arguments at its call must change together.
enum {
   kFarewell = 3,
   kRukVersion = 4,
   kRukVersionExtended = 5,
   kAclAccessCheckCaller = 382,
   kConfigFileGetFullPath = 450,
   kVuiIsBlocked = 573,
};

/* Connect-result flag: the display is served over a remote-framebuffer socket. */
const int kFlagDisplayOverVNC = 2;

bool
HasPath(const char *path)
{
   return path != NULL && *path != '\0';
}

/* Tears a half-made connection down; the error of the failing step stays. */
void
DisconnectKeepingError(QuillanVM *vm)
{
   // The record is moved out and the object's own is emptied first, because Quillan_VMDisconnect
   // begins by clearing the error and would clear this one. Whatever the disconnect recorded is
   // cleared before the kept record goes back.
   QuillanLastError kept = vm->error;
   vm->error = QuillanLastError{};
   Quillan_VMDisconnect(vm);
   QuillanClearLastError(&vm->error);
   vm->error = kept;
}

/* The display (its own transport) has not landed in this library. */
bool
DisplayConnect(QuillanVM *vm)
{
   Quillan_VMSetError(vm, vmErr_NOTSUPPORTED, NULL);
   return false;
}

} // namespace

// Creates an unconnected object with every field zero except the time-out, so it starts out
// interactive and without path or parameters. Quillan_VMConnectEx can supply those later.
QuillanVM *
Quillan_VMNewEx(void)
{
   QuillanVM *vm = static_cast<QuillanVM *>(calloc(1, sizeof *vm));
   if (vm == NULL) {
      return NULL;
   }
#ifdef _WIN32
   WSADATA data;
   if (WSAStartup(MAKEWORD(2, 0), &data) != 0) {
      Warning("No usable WinSock DLL. error: %d.\n", WSAGetLastError());
      // Freed directly and not through Quillan_VMDestroy, which would call WSACleanup for a
      // start-up this object never obtained.
      free(vm);
      return NULL;
   }
#endif
   vm->timeoutUs = QUILLAN_VM_TIMEOUT_US;
   QuillanClearLastError(&vm->error);
   return vm;
}

// The path and the server's parameters are copied, so the VM object does not depend on the server
// object afterwards. An empty path, or a server without parameters, gives NULL.
QuillanVM *
Quillan_VMNew(QuillanServer *server, const char *configPath)
{
   if (!HasPath(configPath) || server == NULL || server->params == NULL) {
      return NULL;
   }
   QuillanVM *vm = Quillan_VMNewEx();
   if (vm == NULL) {
      return NULL;
   }
   vm->configPath = strdup(configPath);
   vm->params = QuillanConnectParamsCopy(server->params);
   if (vm->configPath == NULL || vm->params == NULL) {
      // Either copy may be missing here; the destroy function copes with NULL in both fields.
      Quillan_VMDestroy(vm);
      return NULL;
   }
   return vm;
}

// Returns the flag as stored, which is the inverse of the argument: after a successful change to
// interactive the result is false.
bool
Quillan_VMSetInteractive(QuillanVM *vm, bool interactive)
{
   // The VM process learns it when the object connects; later it would not.
   if (QuillanVMIsUp(vm)) {
      Log("Quillan: %s is connected; its interactive flag stays\n", vm->configPath);
      return vm->nonInteractive;
   }
   vm->nonInteractive = !interactive;
   return vm->nonInteractive;
}

bool
Quillan_VMIsConnected(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_NOTCONNECTED, NULL);
      return false;
   }
   return true;
}

// Fills three strings that the caller frees, or on failure leaves all three NULL with the error
// recorded, so a caller has nothing to release after false.
bool
QuillanVMGetVersionInfo(QuillanVM *vm, char **product, char **version, char **build,
                        int32_t *platform)
{
   *product = *version = *build = NULL;
   *platform = 0;
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_NOTCONNECTED, NULL);
      return false;
   }
   int minor = 0;
   if (IPC_GetThreadInterfaceVersion(vm->ipcThread, &minor) >= 6) {
      DAZavo_SendMsg(kRukVersionExtended, vm->ipcThread, product, version, build, platform);
   } else {
      DAZavo_SendMsg(kRukVersion, vm->ipcThread, product, version);
      *platform = 1;
      // Before major 6 the build is part of the version text: "3.2.1 build-1234" gives
      // "build-1234", the + 1 skipping the blank. Without it "build-000" stands in, which later
      // reads as build 0.
      const char *at = *version != NULL ? strstr(*version, " build-") : NULL;
      *build = strdup(at != NULL ? at + 1 : "build-000");
      QUILLAN_MEM_ALLOC(*build);
   }
   // Missing strings have two causes, told apart by the connection: still up means the peer sent a
   // bad answer, gone means the request was cut off.
   if (!QuillanVMIsUp(vm) || *product == NULL || *version == NULL || *build == NULL) {
      Quillan_VMSetError(vm, QuillanVMIsUp(vm) ? vmErr_GARBAGE : vmErr_DISCONNECT, NULL);
      free(*product);
      free(*version);
      free(*build);
      *product = *version = *build = NULL;
      return false;
   }
   return true;
}

bool
Quillan_VMGetProductInfo(QuillanVM *vm, int type, int32_t *result)
{
   QuillanClearLastError(&vm->error);
   if (type < 1 || type > 6) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, "Invalid product information type");
      return false;
   }
   char *product, *version, *build;
   int32_t platform;
   if (!QuillanVMGetVersionInfo(vm, &product, &version, &build, &platform)) {
      return false;
   }
   int value = 0;
   // The version text may be cut in place here, because it is this function's own copy and is
   // freed just below.
   QuillanCheckServerProduct(type, product, version, build, platform, &value);
   free(product);
   free(version);
   free(build);
   if (result != NULL) {
      *result = value;
   }
   return true;
}

// Expects the caller to have cleared the error and checked that path and parameters are set. The
// order matters: each step after the IPC connection sends its request over it, and a failing step
// closes what was opened while keeping its own error.
bool
QuillanVMConnectWorker(QuillanVM *vm, bool serverSide, bool start, bool connectDisplay)
{
   vm->connectDisplay = connectDisplay;
   // On a connected object only a display over IPC can still be asked for; any other request is an
   // error and leaves the existing connection alone.
   if (QuillanVMIsUp(vm)) {
      if (!vm->useVNC && connectDisplay) {
         return DisplayConnect(vm);
      }
      Quillan_VMSetError(vm, vmErr_ALREADYCONNECTED, NULL);
      return false;
   }
   QuillanConnectResult result = {-1, {}, IPC_CONN_SOCKET, 0};
   // No IPC connection exists yet at this point, so a failure needs no disconnect.
   if (QuillanConnectService(vm->params, &result, vm->configPath,
                             serverSide ? "servercontrol" : "control", start) < 0) {
      // Taken over as it is: the result's own record already logged it.
      vm->error = result.error;
      return false;
   }
   QuillanClearLastError(&result.error);
   if (!QuillanVMIPCConnect(vm, &result)) {
      DisconnectKeepingError(vm);
      return false;
   }
   int32_t platform = 0;
   // Type 2 yields a derived number, not the platform the VM process reported: a reported 2 is
   // stored as 1, and a reported 1 as 2 or 3. QuillanVMPermissionError compares against the
   // derived number.
   if (!Quillan_VMGetProductInfo(vm, 2, &platform)) {
      DisconnectKeepingError(vm);
      return false;
   }
   vm->platform = platform;
   char *fullPath = NULL;
   DAZavo_SendMsg(kConfigFileGetFullPath, vm->ipcThread, &fullPath);
   // A path from an earlier connection may still be held. When the VM process gives none, the
   // configured path is used instead.
   free(vm->canonicalPath);
   vm->canonicalPath = fullPath != NULL ? fullPath : strdup(vm->configPath);
   QUILLAN_MEM_ALLOC(vm->canonicalPath);
   // The connection is already gone, so there is nothing left to disconnect.
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_NOTCONNECTED, NULL);
      return false;
   }
   vm->useVNC = (result.flags & kFlagDisplayOverVNC) != 0;
   Log(vm->useVNC ? "Quillan: use vnc for unifiedDraw\n" : "Quillan: use IPC for non-unifiedDraw\n");
   if (!vm->useVNC) {
      if (!vm->connectDisplay) {
         return true;
      }
      if (!DisplayConnect(vm)) {
         DisconnectKeepingError(vm);
         return false;
      }
      return true;
   }
   if (!vm->connectDisplay) {
      return true;
   }
   // With the remote-framebuffer display the attempt is made only for a machine that is on;
   // otherwise the connect succeeds without a display.
   const char *state = QuillanVMGetAppState(vm, false);
   if (state != NULL && strcmp(state, "on") == 0) {
      return DisplayConnect(vm);
   }
   return true;
}

bool
Quillan_VMConnect(QuillanVM *vm, bool connectDisplay)
{
   QuillanClearLastError(&vm->error);
   if (!HasPath(vm->configPath) || vm->params == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   return QuillanVMConnectWorker(vm, false, true, connectDisplay);
}

bool
Quillan_VMConnectNoStart(QuillanVM *vm, bool serverSide)
{
   QuillanClearLastError(&vm->error);
   if (!HasPath(vm->configPath) || vm->params == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   return QuillanVMConnectWorker(vm, serverSide, false, false);
}

// Connects with new parameters and a new path, and keeps them only on success. Both are copied
// before the old ones are touched, so the caller may even pass the object's own.
bool
Quillan_VMConnectEx(QuillanVM *vm, const QuillanConnectParams *params, const char *configPath,
                    bool connectDisplay)
{
   QuillanClearLastError(&vm->error);
   if (!HasPath(configPath) || params == NULL) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   QuillanConnectParams *newParams = QuillanConnectParamsCopy(params);
   char *newPath = strdup(configPath);
   if (newParams == NULL || newPath == NULL) {
      Quillan_ConnectParamsDestroy(newParams);
      free(newPath);
      Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
      return false;
   }
   QuillanConnectParams *oldParams = vm->params;
   char *oldPath = vm->configPath;
   // Installed before the connect because the worker reads both from the object. The old pair is
   // held back until the outcome is known and restored on failure.
   vm->params = newParams;
   vm->configPath = newPath;
   if (!QuillanVMConnectWorker(vm, false, true, connectDisplay)) {
      vm->params = oldParams;
      vm->configPath = oldPath;
      Quillan_ConnectParamsDestroy(newParams);
      free(newPath);
      return false;
   }
   Quillan_ConnectParamsDestroy(oldParams);
   free(oldPath);
   return true;
}

// Can be called on an unconnected object, where it only clears the last error. The result is
// always 0.
int
Quillan_VMDisconnect(QuillanVM *vm)
{
   QuillanClearLastError(&vm->error);
   if (QuillanVMIsUp(vm)) {
      // Handling queued messages, and then sending the farewell, can each let the lost-connection
      // callback run and clear the thread. That is why the connection is tested again before each
      // use of it.
      DAZavoProcessQueue();
      if (QuillanVMIsUp(vm)) {
         DAZavo_SendMsg(kFarewell, vm->ipcThread);
      }
      if (QuillanVMIsUp(vm)) {
         IPC_Disconnect(vm->ipcThread);
      }
   }
   QUILLAN_ASSERT(!QuillanVMIsUp(vm));
   return 0;
}

// Called with the VM object as `data` when its connection ends. The thread's name is read for the
// warning before the pointer is cleared.
void
QuillanVMLostConnection(IPCThread *thread, void *data, bool unexpected)
{
   QuillanVM *vm = static_cast<QuillanVM *>(data);
   QUILLAN_ASSERT(vm != NULL && vm->ipcThread == thread);
   if (unexpected) {
      Warning("Lost connection to %s (%s) unexpectedly.\n", IPC_GetThreadName(thread),
              vm->configPath);
   }
   vm->ipcThread = NULL;
   QuillanVMRemoveFromList(vm);
}

void
Quillan_VMDestroy(QuillanVM *vm)
{
   if (vm == NULL) {
      return;
   }
   // Must come first: the lost-connection callback uses the object and its configuration path,
   // which are freed below.
   Quillan_VMDisconnect(vm);
   QuillanVMFreeQuestions(vm);
   QuillanVMFreeDevices(vm);
   Quillan_ConnectParamsDestroy(vm->params);
   QuillanClearLastError(&vm->error);
   free(vm->canonicalPath);
   free(vm->configPath);
   free(vm);
#ifdef _WIN32
   if (WSACleanup() != 0) {
      Log("Quillan: Can't clean WinSock DLL: %d.\n", WSAGetLastError());
   }
#endif
}

int
Quillan_VMGetTimeout(QuillanVM *vm)
{
   return (int)(vm->timeoutUs / 1000);
}

// Takes milliseconds, stores microseconds and returns the previous value in milliseconds. A
// connected thread gets the new limit at once.
int
Quillan_VMSetTimeout(QuillanVM *vm, int ms)
{
   int previous = (int)(vm->timeoutUs / 1000);
   QuillanClearLastError(&vm->error);
   // A negative value means the longest time an int can hold. The 64-bit type is needed for the
   // next step: 2147483647 ms becomes 2147483647000 us, and Quillan_VMGetTimeout still reads it
   // back as 2147483647.
   int64_t value = ms < 0 ? 2147483647 : ms;
   vm->timeoutUs = (uint64_t)(value * 1000);
   if (QuillanVMIsUp(vm)) {
      IPC_SetThreadTimeout(vm->ipcThread, (int64_t)vm->timeoutUs);
   }
   return previous;
}

bool
Quillan_VMAccessTimeout(QuillanVM *vm, int id, const int *newValue, int *current)
{
   QuillanClearLastError(&vm->error);
   if (id != QUILLAN_TIMEOUT_ID_DEFAULT) {
      Quillan_VMSetError(vm, vmErr_INVALIDARGS, NULL);
      return false;
   }
   // Read before the new value is set, so one call can fetch the old time-out and replace it.
   if (current != NULL) {
      *current = Quillan_VMGetTimeout(vm);
   }
   if (newValue != NULL) {
      Quillan_VMSetTimeout(vm, *newValue);
   }
   return true;
}

// Returns a constant string that must not be freed, or NULL. `checkBlocked` decides whether a
// machine waiting for an answer counts as "stuck" or by its power state alone.
const char *
QuillanVMGetAppState(QuillanVM *vm, bool checkBlocked)
{
   if (!QuillanVMIsUp(vm) || !vm->appStateReceived) {
      Quillan_VMSetError(vm, vmErr_NOTCONNECTED, NULL);
      return NULL;
   }
   // The readiness word may not have arrived yet; this waits for it to change, up to the object's
   // time-out.
   if (vm->appState[2] == QUILLAN_READINESS_UNKNOWN &&
       !QuillanVMWaitForChange(vm, &vm->appState[2], NULL, vm->timeoutUs)) {
      Log("failed to receive appState information from the RUK\n");
      return NULL;
   }
   if (checkBlocked && !vm->nonInteractive) {
      uint8_t blocked = 0;
      DAZavo_SendMsg(kVuiIsBlocked, vm->ipcThread, &blocked);
      if (!QuillanVMIsUp(vm)) {
         Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
         return NULL;
      }
      if (blocked) {
         return "stuck";
      }
   }
   int32_t power = vm->appState[0];
   // With the waiting bit removed, a powered-on machine that waits for input reads "on"; with the
   // bit left in, it fails the next comparison and reads "stuck".
   if (!checkBlocked) {
      power &= ~QUILLAN_WAITS_FOR_INPUT;
   }
   if (power == QUILLAN_POWER_ON) {
      return "on";
   }
   if ((power & QUILLAN_WAITS_FOR_INPUT) != 0) {
      return "stuck";
   }
   if (power == QUILLAN_POWER_OFF || power == QUILLAN_POWER_BETWEEN) {
      return vm->suspended ? "suspended" : "off";
   }
   // A word outside the table: no state this library knows.
   return NULL;
}

// `sent` tells whether a request was already under way, which separates -13 (lost during it) from
// -5 (not connected to begin with).
bool
QuillanVMCheckConnected(QuillanVM *vm, bool sent)
{
   if (QuillanVMIsUp(vm)) {
      return true;
   }
   Quillan_VMSetError(vm, sent ? vmErr_DISCONNECT : vmErr_NOTCONNECTED, NULL);
   return false;
}

bool
QuillanVMAccessCheck(QuillanVM *vm, int accessKind, const char *action)
{
   uint8_t allowed = 0;
   DAZavo_SendMsg(kAclAccessCheckCaller, vm->ipcThread, accessKind, &allowed);
   // Must precede the test of `allowed`: a lost connection leaves it 0 and would otherwise be
   // reported as a missing permission.
   if (!QuillanVMCheckConnected(vm, true)) {
      return false;
   }
   if (!allowed) {
      QuillanVMPermissionError(vm, accessKind, action);
      return false;
   }
   return true;
}

bool
QuillanVMCheckState(QuillanVM *vm, const char *needed, const char *operation)
{
   // Asked without the blocked check, so a machine that is on but waits for input still satisfies
   // a need for "on".
   const char *state = QuillanVMGetAppState(vm, false);
   if (state == NULL) {
      // A word outside the table records nothing itself; a failure is
      // never reported without its code.
      if (!QuillanVMIsUp(vm)) {
         Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
      } else if (vm->error.code == vmErr_NOERR) {
         Quillan_VMSetError(vm, vmErr_BADSTATE, "The virtual machine reported an unknown state");
      }
      return false;
   }
   if (strcmp(state, needed) == 0) {
      return true;
   }
   char detail[512];
   Str_Snprintf(detail, sizeof detail,
                "The requested operation (\"%s\") could not be completed because it conflicted "
                "with the state of the virtual machine (\"%s\") at the time the request was "
                "received.  This error often occurs because the state of the virtual machine "
                "changed before it received the request.",
                operation, state);
   Quillan_VMSetError(vm, vmErr_BADSTATE, detail);
   return false;
}

void
QuillanVMPermissionError(QuillanVM *vm, int accessKind, const char *action)
{
   // The word is "execute" only for access kind 1 on a platform other than 1, and "write" in all
   // other cases.
   const char *word = accessKind == 1 && vm->platform != 1 ? "execute" : "write";
   char detail[256];
   Str_Snprintf(detail, sizeof detail, "You need %s permission in order to %s", word, action);
   Quillan_VMSetError(vm, vmErr_NOACCESS, detail);
}

bool
Quillan_VMInit(void)
{
   // Once per process; it stays registered for every object (an exit of one
   // object must not end the device reports of the others).
   static bool registered;
   if (!registered) {
      // The flag takes the outcome of the registration, so a failed one is tried again on the next
      // call.
      registered = Quillan_VMRegisterCallback(QUILLAN_CALLBACK_DEVICE, QuillanVMDeviceReport);
   }
   return true;
}
