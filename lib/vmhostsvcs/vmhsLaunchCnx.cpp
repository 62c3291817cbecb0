/*
 * vmhsLaunchCnx.cpp --
 *
 *    Reaching a machine's process that is already running, through the
 *    authentication service's "ruk-vmdb" service of the local host,
 *    instead of starting one.
 */

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "cnx.h"
#include "panic.h"
#include "ssl.h"
#include "vmdbPipe.h"
#include "vmhsInt.h"

// Reaches the service with the configuration path as target, takes the bare descriptor out of the
// connection object, and wraps it first in an SSL socket and then in a pipe. Each failure path
// releases whatever holds the connection at that point: connection object, descriptor or socket.
// *pipeOut stays NULL unless the whole chain succeeds.
VmdbResult
VMHSConnectRukVmdb(VMHSState *state, const char *cfgPath, VmdbPipe **pipeOut)
{
   *pipeOut = NULL;
   CnxParams *params = Cnx_CreateParams(NULL, 0, NULL, NULL, cfgPath, "ruk-vmdb");
   CnxConnection *cnx = params != NULL ? Cnx_NewConnection() : NULL;
   if (cnx == NULL) {
      Cnx_FreeParams(params);
      return VMDB_E_MEMORY;
   }
   if (!Cnx_Connect(params, cnx)) {
      // The text is copied into the state's last error before the connection it was read from is
      // freed.
      const char *text = Cnx_GetLastError(cnx);
      VMHSSetLastError(state, "%s",
                       text != NULL ? text : Cnx_ResultToString(Cnx_GetErrorCode(cnx)));
      Cnx_FreeConnection(cnx);
      Cnx_FreeParams(params);
      return VMDB_E_MESSAGE;
   }
   int fd = Cnx_GetFd(cnx, true);
   // Read now, because the connection object is gone before the handshake is decided.
   bool useSSL = Cnx_UseSSL(cnx);
   Cnx_FreeConnection(cnx);
   Cnx_FreeParams(params);
   int fl = fcntl(fd, F_GETFL);
   VERIFY(fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0);
   // The wrapper is made for plain connections too, since the pipe is built on it; only the
   // handshake depends on useSSL.
   SSLSock sock = SSL_New(fd, true);
   if (sock == NULL) {
      close(fd);
      return VMDB_E_MEMORY;
   }
   if (useSSL && !SSL_Connect(sock)) {
      SSL_Shutdown(sock);
      VMHSSetLastError(state, "Failed to do SSL handshake");
      return VMDB_E_MESSAGE;
   }
   VmdbPipe *pipe = VmdbPipe_AllocOnStreams(sock, true);
   if (pipe == NULL) {
      SSL_Shutdown(sock);
      return VMDB_E_MEMORY;
   }
   VmdbPipe_AddRef(pipe);
   *pipeOut = pipe;
   return VMDB_S_OK;
}
