/*
 * The stand-in compatibility program: records its command line, publishes
 * the fixtures on the descriptor named by "vmdbPipeHandle" and exits when
 * that pipe closes.
 */

#include <string.h>
#include <unistd.h>

#include "vmhostStandin.h"

int
main(int argc, char **argv)
{
   VmHost_RecordArgs(argc, argv, {});
   VmHostOptions opts;
   for (int i = 1; i + 1 < argc; i++) {
      if (strcmp(argv[i], "-@") == 0) {
         opts.pipeFds.push_back(VmHost_OptionInt(argv[i + 1], "vmdbPipeHandle"));
      }
   }
   if (opts.pipeFds.empty() || opts.pipeFds[0] < 0) {
      return 2;
   }
   opts.fixtures = VmHost_EnvFixtures();
   opts.noCmd = false;
   // Straight out: the stand-in keeps its database to the end on purpose.
   _exit(VmHost_Serve(opts));
}
