/*
 * quillanVMIPC.cpp --
 *
 *    A VM object's IPC connection to its VM process: the thread over the
 *    socket the authentication service handed out, its checks and the
 *    questions asked right after connecting; the process-wide list through
 *    which the VM process's messages find their object; and the two
 *    primitives every waiting operation uses (handling what is pending,
 *    waiting for a watched word to change).  All of it runs on the caller's
 *    thread: waits run the poll loop there.
 */

#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "hostinfoWin32.h"
#include "poll.h"
#include "pollWin32.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

#define QUILLAN_FILE_TAG "F(2110)"

namespace {

QuillanVM *gVMList;

/* The VM-process messages this file sends. */
enum {
   kFarewell = 3,
   kRukVersion = 4,
   kAppStateQueryState = 401,
   kToolsGetGuestOsPhase = 523,
   kVuiRegister = 571,
};

/* What the library registers as, right after connecting (values of the VM process). */
const int32_t kRegisterFirst = 5;
const int32_t kRegisterThen[] = {14, 23, 16};
const int32_t kRegisterInteractive = 3;
const int32_t kRegisterNonInteractive = 4;

/* After a request: the connection gone is -13. */
bool
StillConnected(QuillanVM *vm)
{
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
      return false;
   }
   return true;
}

void
AppendToList(QuillanVM *vm)
{
   QuillanVM **link = &gVMList;
   for (; *link != NULL; link = &(*link)->nextVM) {
      QUILLAN_ASSERT(*link != vm);
   }
   vm->nextVM = NULL;
   *link = vm;
}

/* What is asked of the VM process once the interface is agreed. */
bool
SetUpAfterConnecting(QuillanVM *vm)
{
   DAZavo_SendMsg(kVuiRegister, vm->ipcThread, kRegisterFirst);
   if (!StillConnected(vm)) {
      return false;
   }
   for (int i = 0; i < QUILLAN_APPSTATE_WORDS; i++) {
      int32_t value = 0;
      DAZavo_SendMsg(kAppStateQueryState, vm->ipcThread, i, &value);
      if (!StillConnected(vm)) {
         return false;
      }
      vm->appState[i] = value;
   }
   vm->appStateReceived = true;
   QuillanVMComputeSuspended(vm);
   for (int32_t value : kRegisterThen) {
      DAZavo_SendMsg(kVuiRegister, vm->ipcThread, value);
      if (!StillConnected(vm)) {
         return false;
      }
   }
   int32_t phase = 0;
   DAZavo_SendMsg(kToolsGetGuestOsPhase, vm->ipcThread, &phase);
   if (!StillConnected(vm)) {
      return false;
   }
   vm->guestOsPhase = phase;
   DAZavo_SendMsg(kVuiRegister, vm->ipcThread,
                  vm->nonInteractive ? kRegisterNonInteractive : kRegisterInteractive);
   return StillConnected(vm);
}

void
WakeUp(void *data)
{
}

/*
 * One pass of the poll loop that returns within `us` (0: at once once
 * what has arrived is read).  The depth stays 0, so one-way messages of
 * the VM process are handled in the pass as replies are.
 */
void
PollPass(int64_t us)
{
   if (us <= 0) {
      // A timer due at once fires before the loop waits, and the wait
      // would then run its full second: look without waiting instead.
      Poll_LoopTimeout(false, NULL, 0, 0);   // the main class
      return;
   }
   static int marker;
   Poll_CB_RTime(WakeUp, &marker, us > 0 ? us : 0, false, NULL);
   DAZavo_Poll(true);
   Poll_CB_RTimeRemove(WakeUp, &marker, false);
}

} // namespace

void
QuillanVMComputeSuspended(QuillanVM *vm)
{
   vm->suspended = vm->appState[0] == QUILLAN_POWER_OFF &&
                   vm->appState[1] != QUILLAN_NO_SUSPEND_STATE;
}

bool
QuillanVMIsUp(const QuillanVM *vm)
{
   return vm->ipcThread != NULL;
}

void
QuillanVMRemoveFromList(QuillanVM *vm)
{
   for (QuillanVM **link = &gVMList; *link != NULL; link = &(*link)->nextVM) {
      if (*link == vm) {
         *link = vm->nextVM;
         vm->nextVM = NULL;
         return;
      }
   }
}

QuillanVM *
QuillanVMFind(IPCThread *thread)
{
   for (QuillanVM *vm = gVMList; vm != NULL; vm = vm->nextVM) {
      QUILLAN_ASSERT(vm->ipcThread != NULL);
      if (vm->ipcThread == thread) {
         return vm;
      }
   }
   return NULL;
}

bool
QuillanVMIPCConnect(QuillanVM *vm, QuillanConnectResult *result)
{
   IPCConnection *conn = QuillanNewIPCConnection(vm->params, result);
   // The connection owns the socket from here on.
   result->socket = -1;
   IPCInitParams decl;
   IPC_InitParams(&decl, vm->configPath, 1, 0x10000, 1);
   IPCThread *thread = IPC_DeclareThread(&decl, conn);
   if (thread == NULL) {
      Quillan_VMSetError(vm, vmErr_INSUFFICIENT_RESOURCES, "Maximum number of connections reached");
      IPCConnection_Free(conn);
      return false;
   }
   int started = IPC_ThreadStartPolling(thread);
   if (started != 0) {
      if (started == POLL_ERR_FULL) {
         Quillan_VMSetError(vm, vmErr_INSUFFICIENT_RESOURCES, "Maximum number of connections reached");
      } else {
         Quillan_VMSetError(vm, vmErr_UNSPECIFIED, NULL);
      }
      IPC_Disconnect(thread);
      return false;
   }
   return Quillan_VMIPCInitThread(vm, thread);
}

bool
Quillan_VMIPCInitThread(QuillanVM *vm, IPCThread *thread)
{
   QUILLAN_ASSERT(vm->ipcThread == NULL);
   vm->appStateReceived = false;
   vm->configGeneration = -1;
   vm->ipcThread = thread;
   QuillanVMFreeQuestions(vm);
   QuillanVMFreeDevices(vm);
   vm->waiting = false;
   QUILLAN_ASSERT(vm->questions == NULL && vm->devices == NULL);

   IPC_SetVanishCallback(thread, QuillanVMLostConnection, vm);
   IPC_SetThreadTimeout(thread, (int64_t)vm->timeoutUs);

   char *product = NULL;
   char *version = NULL;
   DAZavo_SendMsg(kRukVersion, vm->ipcThread, &product, &version);
   bool connected = QuillanVMIsUp(vm);
   // A VM process that answers without its texts is refused, not trusted.
   bool answered = product != NULL && version != NULL;
   free(product);
   free(version);
   if (!connected) {
      Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
      return false;
   }
   if (!answered) {
      Log("Quillan: the VM process %s answered its version without the texts\n",
          vm->configPath);
      Quillan_VMSetError(vm, vmErr_GARBAGE, NULL);
      IPC_Disconnect(vm->ipcThread);
      return false;
   }

   bool checked = IPC_CheckInitial(vm->ipcThread);
   if (!StillConnected(vm)) {
      return false;
   }
   int major = 0;
   int minor = 0;
   if (checked) {
      bool negotiated =
         IPC_VersionNegotiateThread(vm->ipcThread, "quillan-temp", &major, &minor);
      if (!StillConnected(vm)) {
         return false;
      }
      if (negotiated) {
         AppendToList(vm);
         return SetUpAfterConnecting(vm);
      }
   }
   // The VM process's text ends with two line ends.
   char text[1024];
   QuillanMismatchText(major, minor, "\n\n", text, sizeof text);
   Quillan_VMSetError(vm, vmErr_BADVERSION, text);
   DAZavo_SendMsg(kFarewell, vm->ipcThread);
   if (vm->ipcThread != NULL) {
      IPC_Disconnect(vm->ipcThread);
   }
   return false;
}

void
QuillanProcessPending(void)
{
   if (!DAZavoProcessQueue()) {
      PollPass(0);
   }
}

namespace {

struct WatchedWords {
   const int32_t *word;
   const int32_t *word2;
   int32_t before;
   int32_t before2;
};

bool
WordsChanged(QuillanVM *vm, void *data)
{
   const WatchedWords *w = static_cast<const WatchedWords *>(data);
   return *w->word != w->before || (w->word2 != NULL && *w->word2 != w->before2);
}

} // namespace

bool
QuillanVMWaitUntil(QuillanVM *vm, QuillanVMCondition done, void *data, uint64_t timeoutUs)
{
   uint64_t start = Hostinfo_ReadRealTime();
   bool reached = false;
   for (;;) {
      uint64_t elapsed = Hostinfo_ReadRealTime() - start;
      PollPass(elapsed < timeoutUs ? (int64_t)(timeoutUs - elapsed) : 0);
      if (!QuillanVMIsUp(vm)) {
         Quillan_VMSetError(vm, vmErr_DISCONNECT, NULL);
         return false;
      }
      if (done(vm, data)) {
         reached = true;
         break;
      }
      if (Hostinfo_ReadRealTime() - start >= timeoutUs) {
         break;
      }
   }
   if (!reached) {
      Quillan_VMSetError(vm, vmErr_TIMEOUT, NULL);
      return false;
   }
   QuillanClearLastError(&vm->error);
   return true;
}

bool
QuillanVMWaitForChange(QuillanVM *vm, const int32_t *word, const int32_t *word2,
                       uint64_t timeoutUs)
{
   WatchedWords w = {word, word2, *word, word2 != NULL ? *word2 : 0};
   return QuillanVMWaitUntil(vm, WordsChanged, &w, timeoutUs);
}

namespace {

struct WatchedPointer {
   void *const *pointer;
   const void *before;
};

bool
PointerChanged(QuillanVM *vm, void *data)
{
   const WatchedPointer *w = static_cast<const WatchedPointer *>(data);
   return *w->pointer != w->before;
}

} // namespace

bool
QuillanVMWaitForPointerChange(QuillanVM *vm, void *const *pointer, uint64_t timeoutUs)
{
   WatchedPointer w = {pointer, *pointer};
   return QuillanVMWaitUntil(vm, PointerChanged, &w, timeoutUs);
}
