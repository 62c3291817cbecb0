/*
 * winCompat.h --
 *
 *    What the Windows build takes from the system by name or from mingw's
 *    import libraries without a declaration in mingw's headers: the types of
 *    the entry points looked up at run time and the records they fill.
 */
#pragma once

#ifdef _WIN32
#include <windows.h>

/* One record of CallNtPowerInformation's processor level. */
typedef struct TamricProcessorPowerInformation {
   ULONG number;
   ULONG maxMhz;
   ULONG currentMhz;
   ULONG mhzLimit;
   ULONG maxIdleState;
   ULONG currentIdleState;
} TamricProcessorPowerInformation;

typedef LONG(WINAPI *CallNtPowerInformationFn)(ULONG level, PVOID input, ULONG inputSize,
                                                PVOID output, ULONG outputSize);
typedef BOOL(WINAPI *GlobalMemoryStatusExFn)(LPMEMORYSTATUSEX status);
typedef HRESULT(WINAPI *SHGetFolderPathAFn)(HWND owner, int folder, HANDLE token,
                                            DWORD flags, LPSTR path);
#endif
