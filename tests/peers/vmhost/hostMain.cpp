/*
 * The stand-in host publisher:
 *    tamric-vmhost-standin --listen-fd N [--fixture F]... [--user U --password P]
 *                          [--no-cmd] [--legacy] [--silent] [--schema] [--refuse-1.3]
 *                          [--control-fd N]
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vmhostStandin.h"

int
main(int argc, char **argv)
{
   VmHostOptions opts;
   for (int i = 1; i < argc; i++) {
      std::string a = argv[i];
      bool hasValue = i + 1 < argc;
      if (a == "--listen-fd" && hasValue) {
         opts.listenFd = atoi(argv[++i]);
      } else if (a == "--fd" && hasValue) {
         opts.pipeFds.push_back(atoi(argv[++i]));
      } else if (a == "--fixture" && hasValue) {
         opts.fixtures.push_back(argv[++i]);
      } else if (a == "--user" && hasValue) {
         opts.user = argv[++i];
      } else if (a == "--password" && hasValue) {
         opts.password = argv[++i];
      } else if (a == "--no-cmd") {
         opts.noCmd = true;
      } else if (a == "--legacy") {
         opts.legacy = true;
      } else if (a == "--silent") {
         opts.silent = true;
      } else if (a == "--refuse-1.3") {
         opts.refuse13 = true;
      } else if (a == "--schema") {
         opts.schema = true;
      } else if (a == "--control-fd" && hasValue) {
         opts.controlFd = atoi(argv[++i]);
      } else {
         fprintf(stderr, "tamric-vmhost-standin: bad argument %s\n", argv[i]);
         return 2;
      }
   }
   if (opts.listenFd < 0 && opts.pipeFds.empty()) {
      fprintf(stderr, "tamric-vmhost-standin: nothing to serve\n");
      return 2;
   }
   // Straight out: the stand-in keeps its database to the end on purpose.
   _exit(VmHost_Serve(opts));
}
