/*
 * The simulated machine process: records its command line, then serves
 * its machine over the rendezvous socket until that connection closes.
 */

#include <stdio.h>
#include <unistd.h>

#include <string>

#include "rukStandin.h"
#include "vmhostStandin.h"

int
main(int argc, char **argv)
{
   VmHost_RecordArgs(argc, argv, {"pid=" + std::to_string(getpid())});
   RukStandinOptions opts;
   if (!RukStandin_ParseArgs(argc, argv, &opts)) {
      fprintf(stderr, "usage: %s [-s switch]... [-G] -@ pipe=<socket>;vm=<key> <cfg>\n",
              argv[0]);
      return 2;
   }
   // Straight out: the stand-in keeps its database to the end on purpose.
   _exit(RukStandin_Run(opts));
}
