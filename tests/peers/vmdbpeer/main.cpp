/*
 * main.cpp --
 *
 *    tamric-vmdbpeer: the stand-in database peer program.
 */

#include <stdio.h>

#include "vmdbPeer.h"

int
main(int argc, char **argv)
{
   VmdbPeerOptions opts;
   if (!VmdbPeer_ParseArgs(argc, argv, &opts)) {
      fprintf(stderr,
              "Usage: %s --fd N [--fd N ...] [--fixture FILE] [--refuse-1.3] [--silent]\n"
              "          [--close-mid] [--timeout-ms N] [--stall-us N]\n",
              argv[0]);
      return 2;
   }
   return VmdbPeer_Run(opts);
}
