/*
 * authdIpcServer.cpp --
 *
 *    The stand-in server daemon's IPC side (see authdIpcServer.h), built
 *    on the same IPC layer as the clients: the layer speaks both sides.
 */

#include <glib.h>
#include <unistd.h>

#include "authdIpcServer.h"
#include "dazavo.h"
#include "ipc.h"
#include "panic.h"
#include "poll.h"

namespace authdstandin {

namespace {

IpcServerVersion gVersion;
bool gGone;

int32_t
QueryInterface(DAZavoArgs *args)
{
   *static_cast<int32_t *>(args->out[0]) = gVersion.major;
   *static_cast<int32_t *>(args->out[1]) = gVersion.minor;
   *static_cast<int32_t *>(args->out[2]) = 0;
   const char *name = args->in[0].u.s;
   return name != NULL && g_strcmp0(name, "quillan-temp") == 0 &&
          args->in[1].u.d == gVersion.major && args->in[2].u.d == gVersion.minor;
}

void
Vanished(IPCThread *thread, void *data, bool unexpected)
{
   gGone = true;
}

} // namespace

void
ServeIpcServer(int fd, bool ssl, const IpcServerVersion &version)
{
   gVersion = version;
   if (CommonState_Get() == NULL) {
      CommonState_Init();
   }
   Poll_InitGtk(NULL);
   IPC_Init(NULL);
   IPCInitParams own;
   IPC_InitParams(&own, "serverd", 34, 0x800000, false);
   IPC_RemoteInit(&own);
   IPC_RegisterCoreHandlers();
   DAZavo_ReplaceReturnHandler(2, 0, QueryInterface);
   DAZavo_Init();

   // The descriptor stays the session's: the channel gets its own copy.
   IPCConnection *conn =
      IPCConnection_New(ssl ? IPC_CONN_SSL_SERVER : IPC_CONN_SOCKET, dup(fd), true);
   IPCInitParams peer;
   IPC_InitParams(&peer, "Quillan", 2, 0x400000, false);
   IPCThread *client = IPC_DeclareThread(&peer, conn);
   if (client == NULL || IPC_ThreadStartPolling(client) != 0) {
      return;
   }
   IPC_SetVanishCallback(client, Vanished, NULL);
   while (!gGone) {
      g_main_context_iteration(NULL, TRUE);
   }
}

} // namespace authdstandin
