/*
 * ipcSeams.cpp --
 *
 *    The few places where the IPC layer reaches modules beside it: one
 *    blocking pass of the main loop, the clocks, ending the calling thread
 *    and the hexadecimal dump.  Each is kept to one function so that it can
 *    move onto the module that owns it without touching the layer.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "hostinfo.h"
#include "ipcInt.h"
#include "log.h"
#include "panic.h"
#include "poll.h"
#include "vthread.h"
#include "runtimeHooks.h"

/*
 * A call that waits runs the loop one blocking pass at a time.  On Windows
 * the pass waits at most a second: the caller looks at its own deadline
 * after every pass, and timers end a wait sooner.
 */
void
IPCPollIterateBlocking(void)
{
#ifdef _WIN32
   Poll_LoopTimeout(false, NULL, 0, 1000000);   // the main class
#else
   Poll_IterateBlocking();
#endif
}

int64_t
IPCRealTimeUS(void)
{
   return (int64_t)Hostinfo_RealTimeUS();
}

int64_t
IPCTimeOfDayUS(void)
{
   VmTimeType now;
   Hostinfo_GetTimeOfDay(&now);
   return now;
}

/*
 * Ends the calling thread after its peer went away unexpectedly.  The
 * thread module ends the process when this is its initial thread.
 */
void
IPCExitThread(void)
{
   Log("IPC: ending the thread after the loss of its peer\n");
   VThread_ExitThread(true);
}

void
IPCHexDump(const char *prefix, const void *data, size_t length)
{
   Log_HexDump(prefix, data, length);
}

void
IPCBacktrace(void)
{
   RuntimeHooks_Get()->backtrace(0);
}
