/*
 * tamric-demo-session --data DATA --port PORT [--timeout SECONDS]: the
 * demo's client session against the stand-in host whose authentication
 * service listens on 127.0.0.1:PORT.  Exit status 0 only when every step
 * did what it should.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "demoLog.h"
#include "demoSession.h"

namespace {

/* A whole decimal number in [low, high], or -1. */
long
Number(const char *text, long low, long high)
{
   char *end = NULL;
   long n = strtol(text, &end, 10);
   return end != text && *end == '\0' && n >= low && n <= high ? n : -1;
}

} // namespace

int
main(int argc, char **argv)
{
   demostandin::SessionOptions opts;
   bool usage = false;
   for (int i = 1; i < argc && !usage; i++) {
      const char *opt = argv[i];
      const char *val = i + 1 < argc ? argv[++i] : NULL;
      if (val == NULL) {
         usage = true;
      } else if (strcmp(opt, "--data") == 0) {
         opts.data = val;
      } else if (strcmp(opt, "--port") == 0) {
         opts.port = (int)Number(val, 1, 65535);
         usage = opts.port < 0;
      } else if (strcmp(opt, "--timeout") == 0) {
         long s = Number(val, 1, 3600);
         usage = s < 0;
         opts.stepTimeoutMs = (int)s * 1000;
      } else {
         usage = true;
      }
   }
   if (usage || opts.data.empty() || opts.port <= 0) {
      fprintf(stderr, "usage: %s --data DATA --port PORT [--timeout SECONDS]\n", argv[0]);
      return 2;
   }
   demostandin::KeepLog();
   int status = demostandin::RunSession(opts, stdout);
   if (status != 0) {
      demostandin::PrintKeptLog(stderr);
   }
   return status;
}
