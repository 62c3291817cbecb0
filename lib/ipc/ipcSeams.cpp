/*
 * ipcSeams.cpp --
 *
 *    The few places where the IPC layer reaches modules beside it: one
 *    blocking pass of the main loop, the clocks, ending the calling thread
 *    and the hexadecimal dump.  Each is kept to one function so that it can
 *    move onto the module that owns it without touching the layer.
 */

#include <glib.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>

#include "ipcInt.h"
#include "panic.h"
#include "runtimeHooks.h"

/*
 * A call that waits runs the loop one blocking pass at a time.  The poll
 * interface has no such entry yet; the console's loop is the default GLib
 * context, so run that.
 */
void
IPCPollIterateBlocking(void)
{
   g_main_context_iteration(NULL, TRUE);
}

int64_t
IPCRealTimeUS(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t
IPCTimeOfDayUS(void)
{
   struct timeval tv;
   gettimeofday(&tv, NULL);
   return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

/*
 * Ends the calling thread after its peer went away unexpectedly.  The last
 * thread of the process takes the process with it, so the main thread exits
 * the process outright.
 */
void
IPCExitThread(void)
{
   Log("IPC: ending the thread after the loss of its peer\n");
   exit(0);
}

/* Lines of 16 bytes: prefix, hex groups, printable text. */
void
IPCHexDump(const char *prefix, const void *data, size_t length)
{
   const uint8_t *bytes = static_cast<const uint8_t *>(data);
   for (size_t off = 0; off < length; off += 16) {
      char hex[16 * 3 + 1];
      char text[17];
      for (size_t i = 0; i < 16; i++) {
         if (off + i < length) {
            uint8_t c = bytes[off + i];
            snprintf(hex + i * 3, 4, "%02x ", c);
            text[i] = (c < 32 || c > 126) ? '.' : (char)c;
         } else {
            memcpy(hex + i * 3, "   ", 4);
            text[i] = ' ';
         }
      }
      hex[48] = '\0';
      text[16] = '\0';
      Log("%s%s%s\n", prefix, hex, text);
   }
}

void
IPCBacktrace(void)
{
   RuntimeHooks_Get()->backtrace(0);
}
