/*
 * tamric-hostd-standin --
 *
 *    The host daemon stand-in: tamric-hostd-standin --data DATA [--allow-root].
 *    Foreground; prints "ready" once its socket listens; ends on SIGTERM or
 *    SIGINT, ending its machines' processes.
 */

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hostdStandin.h"

int
main(int argc, char **argv)
{
   hostdstandin::Options opts;
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
         opts.dataDir = argv[++i];
      } else if (strcmp(argv[i], "--allow-root") == 0) {
         opts.allowRoot = true;
      } else {
         opts.dataDir.clear();
         break;
      }
   }
   if (opts.dataDir.empty()) {
      fprintf(stderr, "usage: tamric-hostd-standin --data DATA [--allow-root]\n");
      return 2;
   }
   char self[PATH_MAX];
   ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
   if (n > 0) {
      self[n] = '\0';
      opts.selfExe = self;
   }
   char data[PATH_MAX];
   if (realpath(opts.dataDir.c_str(), data) != nullptr) {
      opts.dataDir = data;
   }
   return hostdstandin::Run(opts);
}
