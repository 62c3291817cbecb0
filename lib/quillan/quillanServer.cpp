/*
 * quillanServer.cpp --
 *
 *    The server object: its own connect parameters, the IPC connection to
 *    the server daemon while it is connected, its last error and the
 *    request time-out.  Each object holds one Windows Sockets start-up
 *    from creation to destruction (the system counts them).
 */

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <stdlib.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

#define QUILLAN_FILE_TAG "F(2105)"

/* The connection's vanish callback forgets the thread when the peer goes. */
bool
QuillanServerIsConnected(const QuillanServer *server)
{
   return server->ipcThread != NULL;
}

QuillanServer *
Quillan_ServerNewEx(void)
{
   QuillanServer *server = static_cast<QuillanServer *>(calloc(1, sizeof *server));
   if (server == NULL) {
      return NULL;
   }
#ifdef _WIN32
   WSADATA data;
   if (WSAStartup(MAKEWORD(2, 0), &data) != 0) {
      Warning("No usable WinSock DLL. error: %d.\n", WSAGetLastError());
      free(server);
      return NULL;
   }
#endif
   server->timeoutUs = QUILLAN_SERVER_TIMEOUT_US;
   QuillanClearLastError(&server->error);
   return server;
}

QuillanServer *
Quillan_ServerNew(const char *host, int port, const char *user, const char *password)
{
   QuillanServer *server = Quillan_ServerNewEx();
   if (server == NULL) {
      return NULL;
   }
   server->params = Quillan_ConnectParamsNew(host, port, user, password);
   if (server->params == NULL) {
      Quillan_ServerDestroy(server);
      return NULL;
   }
   return server;
}

bool
Quillan_ServerDisconnect(QuillanServer *server)
{
   if (QuillanServerIsConnected(server)) {
      DAZavo_SendMsg(3, server->ipcThread);   // IPC_Farewell
      if (server->ipcThread != NULL) {
         IPC_Disconnect(server->ipcThread);
         server->ipcThread = NULL;
      }
   }
   QUILLAN_ASSERT(!QuillanServerIsConnected(server));
   return false;
}

void
Quillan_ServerDestroy(QuillanServer *server)
{
   Quillan_ServerDisconnect(server);
   Quillan_ConnectParamsDestroy(server->params);
   QuillanClearLastError(&server->error);
   free(server);
#ifdef _WIN32
   if (WSACleanup() != 0) {
      Log("Quillan: Can't clean WinSock DLL: %d.\n", WSAGetLastError());
   }
#endif
}
