/*
 * pelorixEntry.cpp --
 *
 *    Pelorix's entry: when the process attaches, the common state and the
 *    poll loop are set up, in that order (the IPC layer with the library's
 *    own IPC thread, "vaze", joins between them once the IPC core has its
 *    Windows form).  Nothing is torn down when the process detaches: other
 *    DLLs' detach code may still call in.
 */

#include <windows.h>

#include "panic.h"
#include "poll.h"

extern "C" BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
   if (reason == DLL_PROCESS_ATTACH) {
      CommonState_Init();
      Poll_Init(false);
   }
   return TRUE;
}
