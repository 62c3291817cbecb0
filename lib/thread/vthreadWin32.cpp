/*
 * vthreadWin32.cpp --
 *
 *    The thread table of the Windows build: 64 records of name and Windows
 *    thread id, and one process-wide current thread number (the
 *    single-threaded thread layer keeps one for the process), which the poll
 *    loop consults.
 */

#include <windows.h>

#include <string.h>

#include "panic.h"
#include "vthread.h"

namespace {

struct VThreadRecord {
   char name[VTHREAD_NAME_SIZE];   // the last byte stays zero
   DWORD systemId;
};

VThreadRecord threads[VTHREAD_MAX_THREADS];
VThreadID current;

} // namespace

void
VThread_InitThread(VThreadID id, const char *name)
{
   ASSERT(id >= 0 && id < VTHREAD_MAX_THREADS && name != NULL);
   current = id;
   VThreadRecord *record = &threads[id];
   ASSERT(record->name[VTHREAD_NAME_SIZE - 1] == '\0');
   strncpy(record->name, name, VTHREAD_NAME_SIZE - 1);
   record->systemId = GetCurrentThreadId();
}

VThreadID
VThread_CurrentID(void)
{
   ASSERT(current < VTHREAD_MAX_THREADS);
   return current;
}

const char *
VThreadWin32_Name(VThreadID id)
{
   ASSERT(id >= 0 && id < VTHREAD_MAX_THREADS);
   return threads[id].name;
}

int32_t
VThread_GetSystemId(VThreadID id)
{
   ASSERT(id >= 0 && id < VTHREAD_MAX_THREADS);
   return (int32_t)threads[id].systemId;
}

void
VThread_ExitThread(bool clean)
{
   ExitThread(clean ? 0 : 1);
}
