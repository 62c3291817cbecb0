/*
 * The simulated machine process: records its command line, then serves
 * its machine over the rendezvous socket until that connection closes.
 * Started with "--control" by the authentication stand-in, it serves the
 * VM control library's connections instead (rukControl.h).
 */

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "rukControl.h"
#include "rukStandin.h"
#include "vmhostStandin.h"

int
main(int argc, char **argv)
{
   if (RukControl_Wanted(argc, argv)) {
      RukControlOptions control;
      if (!RukControl_ParseArgs(argc, argv, &control)) {
         fprintf(stderr, "usage: %s --control MAJOR.MINOR --run-dir DIR --ready-fd N "
                         "[--life-fd N] [--ssl CERT KEY] <cfg>\n", argv[0]);
         return 2;
      }
      return RukControl_Run(control);
   }
   /* What the process was started into, beside its arguments. */
   char in[256] = "";
   ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
   in[n > 0 ? n : 0] = '\0';
   const char *home = getenv("HOME");
   VmHost_RecordArgs(argc, argv,
                     {"pid=" + std::to_string(getpid()),
                      std::string("sessionLeader=") + (getsid(0) == getpid() ? "1" : "0"),
                      std::string("stdin=") + in,
                      std::string("home=") + (home != nullptr ? home : "")});
   RukStandinOptions opts;
   if (!RukStandin_ParseArgs(argc, argv, &opts)) {
      fprintf(stderr, "usage: %s [-s switch]... [-G] -@ pipe=<socket>;vm=<key> <cfg>\n",
              argv[0]);
      return 2;
   }
   // Straight out: the stand-in keeps its database to the end on purpose.
   _exit(RukStandin_Run(opts));
}
