/*
 * quillanInit.cpp --
 *
 *    The library's one-time start-up: the IPC layer as the "Quillan"
 *    module, the messages peers may send it, the VM-transfer layer on the
 *    poll loop, SSL and Windows Sockets.  Messages, preferences and the log
 *    are the runtime's hooks: a host installs its own modules there.  The
 *    IPC thread's name marks a process that is set up already (a second
 *    call, or a host program that set the IPC layer up itself), and then
 *    nothing is done again: the VM-transfer layer refuses a message
 *    registered twice.
 */

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <stdlib.h>
#include <string.h>

#include "dazavo.h"
#include "ipc.h"
#include "ipcModule.h"
#include "panic.h"
#include "poll.h"
#include "quillanInt.h"
#include "runtimeHooks.h"
#include "ssl.h"
#ifdef _WIN32
#include "w32util.h"
#endif

#define QUILLAN_FILE_TAG "F(2103)"

namespace {

char gStartMarker[64];

void
Ignore(DAZavoArgs *args)
{
}

/* 633: a peer asks that the log be kept after exit (the host's log module, if any). */
void
SetLogAlwaysKeep(DAZavoArgs *args)
{
   RuntimeHooks_Get()->logSetAlwaysKeep(args->in[0].u.d != 0);
}

int32_t
RefuseLogRemoval(DAZavoArgs *args)
{
   // The library keeps no log file of its own for a peer to remove.
   return 0;
}

void
BarrierDone(DAZavoArgs *args)
{
   QuillanPanic("Quillan should not use barriers.");
}

/* The messages of a part of the library that has not landed: ignored. */
void
RegisterIgnored(int first, int last, uint32_t threadClass)
{
   for (int id = first; id <= last; id++) {
      DAZavo_RegisterHandler(id, threadClass, Ignore);
   }
}

void
RegisterHandlers(void)
{
   DAZavo_RegisterHandler(180, 0, DAZavoPrintIPCStats);
   DAZavo_RegisterHandler(200, 0, DAZavo_NOP);
   // 1, 2, 3 and 201 to 203: the IPC layer's own (caller id, thread id,
   // initial message, farewell, interface query, thread's user name).
   IPC_RegisterCoreHandlers();
   RegisterIgnored(210, 211, 8);
   // The display (250 to 256, 260, 261) comes with the remote display.
   RegisterIgnored(250, 269, 8);
   QuillanRegisterVMHandlers();
   RegisterIgnored(281, 282, 2);
   DAZavo_RegisterHandler(414, 0, BarrierDone);
   // The log's switching messages: this library logs through its host and
   // has no file to switch.
   RegisterIgnored(630, 632, 0);
   DAZavo_RegisterHandler(633, 0, SetLogAlwaysKeep);
   DAZavo_RegisterReturnHandler(634, 0, RefuseLogRemoval);
}

} // namespace

bool
Quillan_Init(void)
{
#ifdef _WIN32
   if (W32Util_DebugService("quillan.dbg")) {
      DebugBreak();
   }
#endif
   if (gStartMarker[0] == '\0') {
      const char *name = IPC_GetCurrentThreadName();
      strncpy(gStartMarker, name != NULL ? name : "", sizeof gStartMarker - 1);
   }
   if (gStartMarker[0] != '\0') {
      return true;
   }
   // The library's entry made the common state when it was loaded; a host
   // that started the poll loop through the exports keeps its loop.
   if (CommonState_Get() == NULL) {
      CommonState_Init();
   }
   if (CommonState_Get()->slot[COMMONSTATE_POLL] == NULL) {
      Poll_Init(false);
   }

   IPCInitInitParams init;
   IPC_InitInitParams(&init, NULL, true);
   QUILLAN_ASSERT(IPC_Init(&init));
   IPCInitParams decl;
   IPC_InitParams(&decl, "Quillan", 2, 0x400000, false);
   QUILLAN_ASSERT(IPC_RemoteInit(&decl));
   strncpy(gStartMarker, IPC_GetCurrentThreadName(), sizeof gStartMarker - 1);

   RegisterHandlers();
   QUILLAN_ASSERT(DAZavo_Init());

   // The Windows runtime has no message, preference or log module: the
   // runtime's hooks (a host's, or their defaults) serve in their place.  A
   // log file asked for is therefore not opened; say so where lines go.
   if (Preference_GetBool(false, "quillan.logEnabled")) {
      char *name = Preference_GetString(NULL, "log.quillanFileName");
      Log("Quillan: quillan.logEnabled is set, but this library opens no log file of its own "
          "(%s); its lines go to the host's log.\n",
          name != NULL ? name : "no file name given");
      free(name);
   }

   SSL_Init(NULL, NULL, "libdir");
#ifdef _WIN32
   WSADATA data;
   QUILLAN_ASSERT(WSAStartup(MAKEWORD(2, 0), &data) == 0);
#endif
   return true;
}

const char *
Quillan_Version(void)
{
   return "1.01";
}

bool
Quillan_ServerInit(void)
{
   return true;
}

bool
Quillan_ServerTest(void)
{
   return true;
}
