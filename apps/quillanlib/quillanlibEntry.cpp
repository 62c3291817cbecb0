/*
 * quillanlibEntry.cpp --
 *
 *    quillanlib's entry.  The library starts its runtime in Quillan_Init,
 *    not when it is loaded: a host process may load it long before use.
 *    Until then only the common state exists, so that the poll functions
 *    find their slot.
 */

#include <windows.h>

#include "panic.h"

extern "C" BOOL WINAPI
DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
   if (reason == DLL_PROCESS_ATTACH) {
      CommonState_Init();
   }
   return TRUE;
}
