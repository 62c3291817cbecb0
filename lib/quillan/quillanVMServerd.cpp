/*
 * quillanVMServerd.cpp --
 *
 *    A VM's variables kept by the server daemon ("Resource." names): each
 *    call makes a temporary server object with the VM object's connect
 *    parameters, asks the daemon for the VM's configuration, and destroys
 *    the server object again.
 */

#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

#define QUILLAN_FILE_TAG "F(2114)"

namespace {

enum {
   kServerdGet = 650,
   kServerdSet = 651,
};

/* The VM's error from the failed server object's. */
void
TakeServerError(QuillanVM *vm, QuillanServer *server)
{
   Quillan_VMSetError(vm, server->error.code, server->error.detail);
}

/* A server object connected with the VM's parameters, or NULL with the VM's error. */
QuillanServer *
ConnectTemporaryServer(QuillanVM *vm)
{
   QuillanServer *server = Quillan_ServerNewEx();
   if (server == NULL) {
      Quillan_VMSetError(vm, vmErr_NOMEM, NULL);
      return NULL;
   }
   QUILLAN_ASSERT(vm->params != NULL);
   if (!Quillan_ServerConnectEx(server, vm->params)) {
      TakeServerError(vm, server);
      Quillan_ServerDestroy(server);
      return NULL;
   }
   return server;
}

} // namespace

char *
Quillan_VMGetAsStringServerd(QuillanVM *vm, const char *name)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_NOTCONNECTED, NULL);
      return NULL;
   }
   QuillanServer *server = ConnectTemporaryServer(vm);
   if (server == NULL) {
      return NULL;
   }
   char *value = NULL;
   DAZavo_SendMsg(kServerdGet, server->ipcThread, vm->configPath, name, &value);
   bool connected = QuillanServerIsConnected(server);
   Quillan_ServerDestroy(server);
   if (connected && value != NULL) {
      return QuillanHandOverString(value, &vm->error);
   }
   free(value);
   Quillan_VMSetError(vm, connected ? vmErr_NOPROPERTY : vmErr_NOTCONNECTED, NULL);
   return NULL;
}

bool
QuillanVMSetServerdVariable(QuillanVM *vm, const char *name, const char *value)
{
   QuillanClearLastError(&vm->error);
   if (!QuillanVMIsUp(vm)) {
      Quillan_VMSetError(vm, vmErr_NOTCONNECTED, NULL);
      return false;
   }
   QuillanServer *server = ConnectTemporaryServer(vm);
   if (server == NULL) {
      return false;
   }
   int minor = 0;
   bool ok = false;
   if (IPC_GetThreadInterfaceVersion(server->ipcThread, &minor) < 8) {
      Quillan_VMSetError(vm, vmErr_NOTSUPPORTED, NULL);
   } else {
      char *errorText = NULL;
      int32_t code = 0;
      DAZavo_SendMsg(kServerdSet, server->ipcThread, vm->configPath, name, value, &errorText,
                     &code);
      if (!QuillanServerIsConnected(server)) {
         Quillan_VMSetError(vm, vmErr_DISCONNECT, "Disconnected from serverd");
      } else if (code == 0) {
         ok = true;
      } else {
         Quillan_VMSetError(vm, code,
                            errorText != NULL ? errorText : Quillan_GetErrorMessage(code));
      }
      free(errorText);
   }
   Quillan_ServerDestroy(server);
   return ok;
}
