/*
 * The simulated machine process: records its command line, then serves
 * its machine over the rendezvous socket until that connection closes.
 */

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "rukStandin.h"
#include "vmhostStandin.h"

int
main(int argc, char **argv)
{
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
