/*
 * utilBacktrace.cpp --
 *
 *    The stack backtrace that the panic path writes to the log.
 *
 *    The frames come from the unwinder that glibc's backtrace() runs on, so
 *    the walk works without frame pointers (a frame-pointer walk stops or
 *    wanders in code built without them).  Each line carries the frame's
 *    canonical frame address and its return address, at full pointer width.
 *    The walk collects into a fixed array and formats into a fixed buffer:
 *    it allocates nothing, since it runs when the process is already failing.
 */

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <unwind.h>

#include "runtimeHooks.h"
#include "str.h"
#include "util.h"

#define BACKTRACE_MAX_FRAMES 256
#define BACKTRACE_MAX_STEP 32768
#define BACKTRACE_LINE 254

namespace {

struct Frame {
   uintptr_t cfa;
   uintptr_t ip;
};

struct Walk {
   Frame frames[BACKTRACE_MAX_FRAMES];
   int count;
   int skip;
};

_Unwind_Reason_Code
CollectFrame(struct _Unwind_Context *ctx, void *arg)
{
   Walk *walk = (Walk *)arg;
   if (walk->skip > 0) {
      walk->skip--;
      return _URC_NO_REASON;
   }
   if (walk->count == BACKTRACE_MAX_FRAMES) {
      return _URC_END_OF_STACK;
   }
   uintptr_t ip = (uintptr_t)_Unwind_GetIP(ctx);
   if (ip == 0) {
      return _URC_END_OF_STACK;
   }
   walk->frames[walk->count].cfa = (uintptr_t)_Unwind_GetCFA(ctx);
   walk->frames[walk->count].ip = ip;
   walk->count++;
   return _URC_NO_REASON;
}

void
LogLine(void *data, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   LogV(fmt, args);
   va_end(args);
}

/*
 * Prints the frames from `first` on, innermost first.  A frame below the
 * first one or far above its inner neighbour means the walk went wrong: the
 * trace stops there rather than print garbage.
 */
void
PrintFrames(const Walk &walk, uintptr_t from, Util_OutputFunc func, void *data)
{
   int printed = 0;
   uintptr_t first = 0, previous = 0;
   for (int i = 0; i < walk.count; i++) {
      const Frame &f = walk.frames[i];
      if (f.cfa < from) {
         continue;
      }
      if (printed == 0) {
         first = previous = f.cfa;
      } else if (f.cfa < first || f.cfa - previous > BACKTRACE_MAX_STEP) {
         break;
      }
      char line[BACKTRACE_LINE];
      Str_Snprintf(line, sizeof line, "Backtrace[%d] %#018" PRIxPTR " eip %#018" PRIxPTR " \n",
                   printed, f.cfa, f.ip);
      func(data, "%s", line);
      previous = f.cfa;
      printed++;
   }
}

} // namespace

// Kept out of line so that the frame skipped below is always this one.
__attribute__((noinline)) static void
BacktraceWalk(Walk *walk)
{
   walk->count = 0;
   walk->skip = 1;
   _Unwind_Backtrace(CollectFrame, walk);
}

void
Util_BacktraceWithFunc(int bugNumber, Util_OutputFunc func, void *data)
{
   static thread_local Walk walk;
   char line[BACKTRACE_LINE];

   if (bugNumber != 0) {
      Str_Snprintf(line, sizeof line, "Backtrace for bugNr=%d\n", bugNumber);
   } else {
      Str_Snprintf(line, sizeof line, "Backtrace:\n");
   }
   func(data, "%s", line);
   BacktraceWalk(&walk);
   PrintFrames(walk, 0, func, data);
}

void
Util_Backtrace(int bugNumber)
{
   Util_BacktraceWithFunc(bugNumber, LogLine, NULL);
}

void
Util_BacktraceFromPointerWithFunc(const void *frame, Util_OutputFunc func, void *data)
{
   static thread_local Walk walk;
   BacktraceWalk(&walk);
   PrintFrames(walk, (uintptr_t)frame, func, data);
}
