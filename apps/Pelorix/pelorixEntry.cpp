/*
 * pelorixEntry.cpp --
 *
 *    Pelorix's entry: when the process attaches, the common state, the
 *    IPC layer with the library's own IPC thread record ("vaze", as a
 *    console), then the poll loop are set up, in that order.  Declaring the
 *    thread record starts no operating-system thread, so this stays safe
 *    under the loader lock.  Nothing is torn down when the process
 *    detaches: other DLLs' detach code may still call in.
 */

#include <windows.h>

#include "ipc.h"
#include "panic.h"
#include "poll.h"

// The module word and roles the library's own IPC thread record declares.
static const uint32_t PELORIX_IPC_MODULE = 6;

extern "C" BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
   if (reason == DLL_PROCESS_ATTACH) {
      CommonState_Init();
      IPC_Init(NULL);
      IPCInitParams params;
      IPC_InitParams(&params, "vaze", PELORIX_IPC_MODULE, IPC_ROLE_CONSOLE, false);
      IPC_DeclareThread(&params, NULL);
      Poll_Init(false);
   }
   return TRUE;
}
