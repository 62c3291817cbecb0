/*
 * quillanConnect.cpp --
 *
 *    Connecting through the host's authentication service: a service's
 *    socket for a configuration path, and the server object's IPC
 *    connection to the server daemon ("serverd") with its protocol check
 *    and the negotiation of the "quillan-temp" interface.  Everything runs
 *    on the caller's thread; waits run the poll loop there.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "quillanInt.h"
#include "runtimeHooks.h"

// Opens sockets through the connection library and, for a server object, turns the socket into an
// IPC thread that must pass a protocol check and an interface negotiation. Both the service path
// and the server path validate their parameters, build connection parameters and hand them to
// ConnectCnx; the server path then goes on to QuillanServerIPCConnect. The state they turn on is
// the server's ipcThread, set there and cleared by LostConnection when the link vanishes. Since
// that can happen inside a wait, the connection is tested again after each exchange.
#define QUILLAN_FILE_TAG "F(2106)"

namespace {

/* A password is sent even when none was given: an empty one then. */
void
EmptyPasswordIfNone(QuillanConnectParams *params)
{
   // With neither host nor user the password stays NULL. The new string is stored in the record
   // passed in, so it lasts as long as that record's password does.
   if ((params->host != NULL || params->user != NULL) && params->password == NULL) {
      params->password = strdup("");
      QUILLAN_MEM_ALLOC(params->password);
   }
}

/* Connects `cnxParams`; the socket, or -1 with the error in `record`. */
intptr_t
ConnectCnx(CnxParams *cnxParams, QuillanConnectResult *result, QuillanLastError *record)
{
   // Takes over cnxParams: it is freed on every path, so callers must not touch it after the call.
   CnxConnection *cnx = Cnx_NewConnection();
   if (cnx == NULL) {
      Cnx_FreeParams(cnxParams);
      QuillanSetLastError(record, vmErr_NOMEM, NULL);
      return -1;
   }
   intptr_t socket = -1;
   if (Cnx_Connect(cnxParams, cnx)) {
      // Socket, channel kind and flags, or else the error, must be read out here because the
      // connection object is freed below. On failure the result keeps its old socket value.
      socket = Cnx_GetFd(cnx, true);
      result->socket = socket;
      result->channelKind = Cnx_UseSSL(cnx) ? IPC_CONN_SSL_CLIENT : IPC_CONN_SOCKET;
      result->flags = Cnx_GetDisplayProtocols(cnx);
   } else {
      QuillanSetCnxError(record, cnx);
   }
   Cnx_FreeParams(cnxParams);
   Cnx_FreeConnection(cnx);
   return socket;
}

void
LostConnection(IPCThread *thread, void *data, bool unexpected)
{
   QuillanServer *server = static_cast<QuillanServer *>(data);
   if (unexpected) {
      Warning("Lost connection to %s\n", IPC_GetThreadName(thread));
   }
   // The callback gets the server as its data, so the server must outlive the thread it is
   // registered on.
   QUILLAN_ASSERT(server != NULL && server->ipcThread == thread);
   server->ipcThread = NULL;
}

} // namespace

void
QuillanMismatchText(int major, int minor, const char *interfaceEnd, char *text, size_t size)
{
   // Version 0.0 stands for no version learned: QuillanServerIPCConnect starts from zeros and
   // passes them on when the initial check fails. That picks the protocol text, which ignores
   // interfaceEnd.
   if (major != 0 || minor != 0) {
      // Differing major numbers decide alone; the minor counts only when the majors match. An
      // equal minor still counts as newer, so a negotiation that failed on identical numbers tells
      // the user to update the server.
      bool newer = major != QUILLAN_INTERFACE_MAJOR ? QUILLAN_INTERFACE_MAJOR > major
                                                    : QUILLAN_INTERFACE_MINOR >= minor;
      snprintf(text, size,
               "This Tamric Quillan API is %s than the server with which you are trying to "
               "connect (interface mismatch).  You may want to update the Tamric %s.%s",
               newer ? "newer" : "older", newer ? "server" : "Quillan API", interfaceEnd);
   } else {
      snprintf(text, size,
               "This Tamric Quillan API is older than the server with which you are trying to "
               "connect (protocol mismatch).  You may to update your Quillan API.\n");
   }
}

IPCConnection *
QuillanNewIPCConnection(const QuillanConnectParams *params, const QuillanConnectResult *result)
{
   // The service's certificate must be the one of the host the login went
   // to, the same name the connection library checked its own session with.
   const char *peerName = params != NULL && params->host != NULL ? params->host : "localhost";
   return IPCConnection_NewToPeer(result->channelKind, (int)result->socket, false, peerName);
}

intptr_t
QuillanConnectService(QuillanConnectParams *params, QuillanConnectResult *result,
                      const char *cfgPath, const char *service, bool start)
{
   if (cfgPath == NULL || *cfgPath == '\0') {
      QuillanConnectResultSetError(result, vmErr_INVALIDARGS, "Must specify a config pathname");
      return -1;
   }
   if (service == NULL || *service == '\0') {
      QuillanConnectResultSetError(result, vmErr_INVALIDARGS, "Must specify a socket name");
      return -1;
   }
   // The caller must come in with a negative socket; an open one is refused here, since ConnectCnx
   // would overwrite it and lose the descriptor.
   if (result->socket >= 0) {
      QuillanConnectResultSetError(result, vmErr_ALREADYCONNECTED, NULL);
      return -1;
   }
   if (params->host != NULL && params->user == NULL) {
      QuillanConnectResultSetError(result, vmErr_INVALIDARGS,
                                   "Must specify a username and password");
      return -1;
   }
   EmptyPasswordIfNone(params);
   CnxParams *cnxParams = QuillanCnxParamsFromConnectParams(params, cfgPath, service, start);
   if (cnxParams == NULL) {
      QuillanConnectResultSetError(result, vmErr_NOMEM, NULL);
      return -1;
   }
   return ConnectCnx(cnxParams, result, &result->error);
}

bool
QuillanServerIPCConnect(QuillanServer *server, QuillanConnectResult *result)
{
   IPCConnection *conn = QuillanNewIPCConnection(server->params, result);
   IPCInitParams decl;
   IPC_InitParams(&decl, "serverd", 34, 0x800000, IPC_GetCurrentModule() != 1);
   server->ipcThread = IPC_DeclareThread(&decl, conn);
   if (server->ipcThread == NULL) {
      QuillanPanic("Unable to declare the \"%s\" thread.\n", "serverd");
   }
   // Registered before polling starts, so a link that drops during the checks below already clears
   // ipcThread.
   IPC_SetVanishCallback(server->ipcThread, LostConnection, server);
   if (IPC_ThreadStartPolling(server->ipcThread) != 0) {
      QuillanPanic("NOT_IMPLEMENTED %s:%d\n", QUILLAN_FILE_TAG, __LINE__);
   }
   IPC_SetThreadTimeout(server->ipcThread, (int64_t)server->timeoutUs);

   int major = 0;
   int minor = 0;
   bool checked = IPC_CheckInitial(server->ipcThread);
   // A link lost during the check is reported as a disconnect; only a live peer that fails it gets
   // the version error further down.
   if (!QuillanServerIsConnected(server)) {
      QuillanSetServerError(server, vmErr_DISCONNECT, NULL);
      return false;
   }
   bool negotiated = false;
   if (checked) {
      negotiated = IPC_VersionNegotiateThread(server->ipcThread, "quillan-temp", &major, &minor);
      if (!QuillanServerIsConnected(server)) {
         QuillanSetServerError(server, vmErr_DISCONNECT, NULL);
         return false;
      }
      if (negotiated) {
         return true;
      }
   }
   char text[1024];
   QuillanMismatchText(major, minor, "\n", text, sizeof text);
   QuillanSetServerError(server, vmErr_BADVERSION, text);
   DAZavo_SendMsg(3, server->ipcThread);   // IPC_Farewell
   // Sending can itself lose the link, in which case LostConnection has already cleared the
   // pointer and there is nothing left to disconnect.
   if (server->ipcThread != NULL) {
      IPC_Disconnect(server->ipcThread);
      server->ipcThread = NULL;
   }
   return false;
}

bool
QuillanServerConnectWorker(QuillanServer *server, const char *service)
{
   if (QuillanServerIsConnected(server)) {
      QuillanSetServerError(server, vmErr_ALREADYCONNECTED, NULL);
      return false;
   }
   QUILLAN_ASSERT(server->params != NULL);
   QuillanConnectParams *params = server->params;
   if (params->host != NULL && params->user == NULL) {
      QuillanSetServerError(server, vmErr_INVALIDARGS, "Must specify a username and password");
      return false;
   }
   EmptyPasswordIfNone(params);
   CnxParams *cnxParams = QuillanCnxParamsFromConnectParams(params, NULL, service, true);
   if (cnxParams == NULL) {
      QuillanSetServerError(server, vmErr_NOMEM, NULL);
      return false;
   }
   // Only the socket details travel in this local result; connection errors go straight to the
   // server's own record.
   QuillanConnectResult result = {-1, {}, 0, 0};
   if (ConnectCnx(cnxParams, &result, &server->error) < 0) {
      return false;
   }
   bool ok = QuillanServerIPCConnect(server, &result);
   QUILLAN_ASSERT(ok == QuillanServerIsConnected(server));
   return ok;
}

bool
Quillan_ServerConnectEx(QuillanServer *server, const QuillanConnectParams *params)
{
   QuillanClearLastError(&server->error);
   QuillanConnectParams *copy = params != NULL ? QuillanConnectParamsCopy(params) : NULL;
   if (copy == NULL) {
      QuillanSetServerError(server, vmErr_NOMEM, NULL);
      return false;
   }
   // The new parameters are installed before the attempt because the worker reads them from the
   // server. Any failure, including already being connected, puts the former ones back, so a live
   // connection keeps the parameters it was made with.
   QuillanConnectParams *former = server->params;
   server->params = copy;
   if (!QuillanServerConnectWorker(server, "server")) {
      Quillan_ConnectParamsDestroy(copy);
      server->params = former;
      return false;
   }
   Quillan_ConnectParamsDestroy(former);
   return true;
}

bool
Quillan_ServerConnect(QuillanServer *server)
{
   QuillanClearLastError(&server->error);
   return QuillanServerConnectWorker(server, "server");
}

int
Quillan_ServerSetTimeout(QuillanServer *server, int ms)
{
   int previous = (int)(server->timeoutUs / 1000);
   QuillanClearLastError(&server->error);
   // A negative time means the largest int in milliseconds. Widening to 64 bits first keeps the
   // product from overflowing: 2147483647 ms becomes 2147483647000 us, and dividing by 1000 gives
   // back a value that fits an int.
   int64_t value = ms < 0 ? 2147483647 : ms;
   server->timeoutUs = (uint64_t)(value * 1000);
   if (QuillanServerIsConnected(server)) {
      IPC_SetThreadTimeout(server->ipcThread, (int64_t)server->timeoutUs);
   }
   return previous;
}

bool
Quillan_ServerIsConnected(QuillanServer *server)
{
   // Even this query clears the last error, so a caller must read the error of a failed call
   // before asking.
   QuillanClearLastError(&server->error);
   return QuillanServerIsConnected(server);
}

int
Quillan_ServerGetTimeout(QuillanServer *server)
{
   QuillanClearLastError(&server->error);
   return (int)(server->timeoutUs / 1000);
}
