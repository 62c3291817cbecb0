/*
 * pelorixEntry.cpp --
 *
 *    Pelorix's entry: when the process attaches, the common state, the
 *    library's own thread record ("vaze", the UI thread number) and the
 *    poll loop are set up, in that order.  Nothing is torn down when the
 *    process detaches: other DLLs' detach code may still call in.
 */

#include <windows.h>

#include "panic.h"
#include "poll.h"
#include "vthread.h"

extern "C" BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
   if (reason == DLL_PROCESS_ATTACH) {
      CommonState_Init();
      VThread_InitThread(VTHREAD_UI_ID, "vaze");
      Poll_Init(false);
   }
   return TRUE;
}
