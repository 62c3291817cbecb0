/*
 * rukControl.cpp --
 *
 *    The simulated machine process's control form: see rukControl.h.
 */

#include "rukControl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iterator>

#include "authdHandOverServer.h"
#include "authdIpcServer.h"
#include "rukIpcControl.h"

namespace {

// The names of the sockets that RukControl_Run asks the hand-over server to open; connections on
// either get the same service.
const char *const kSockets[] = {"control-fd", "servercontrol-fd"};

/* A descriptor number of the command line, or -1. */
int
Descriptor(const char *text)
{
   char *end = nullptr;
   long value = strtol(text, &end, 10);
   // The whole text must be a number: "7" is taken, while "7x", an empty text and "-1" give -1.
   return end != text && *end == '\0' && value >= 0 && value < 65536 ? (int)value : -1;
}

} // namespace

bool
RukControl_Wanted(int argc, char **argv)
{
   return argc > 1 && strcmp(argv[1], "--control") == 0;
}

bool
RukControl_ParseArgs(int argc, char **argv, RukControlOptions *opts)
{
   int i = 1;
   // Stops before the last argument, which is kept for the configuration path.
   for (; i < argc - 1; i++) {
      std::string arg = argv[i];
      bool more = i + 2 < argc;   // the configuration path comes last
      // An option's value is consumed inside its condition. If the value is bad, no later branch
      // matches the same option name, so the chain ends in the refusal.
      if (arg == "--control" && more &&
          sscanf(argv[++i], "%d.%d", &opts->major, &opts->minor) == 2 && opts->major > 0) {
      } else if (arg == "--run-dir" && more) {
         opts->runDir = argv[++i];
      } else if (arg == "--ready-fd" && more && (opts->readyFd = Descriptor(argv[++i])) >= 0) {
      } else if (arg == "--life-fd" && more && (opts->lifeFd = Descriptor(argv[++i])) >= 0) {
      } else if (arg == "--ssl" && i + 3 < argc) {
         opts->certFile = argv[++i];
         opts->keyFile = argv[++i];
      } else {
         return false;
      }
   }
   // The life descriptor and the certificate pair may be absent; the version, run directory and
   // ready descriptor may not.
   if (i != argc - 1 || opts->major <= 0 || opts->runDir.empty() || opts->readyFd < 0) {
      return false;
   }
   opts->cfgPath = argv[i];
   return !opts->cfgPath.empty();
}

int
RukControl_Run(const RukControlOptions &opts)
{
   authdstandin::HandOverServer server;
   server.runDir = opts.runDir;
   server.cfgName = opts.cfgPath;
   server.sockets.assign(std::begin(kSockets), std::end(kSockets));
   server.lifeFd = opts.lifeFd;
   server.certFile = opts.certFile;
   server.keyFile = opts.keyFile;
   authdstandin::IpcServerVersion version;
   version.major = opts.major;
   version.minor = opts.minor;
   // Both callbacks refer to locals and options of this call by reference, which works as these
   // live until it returns.
   return authdstandin::ServeHandOvers(
      server,
      [&opts] {
         (void)!write(opts.readyFd, "1", 1);
         close(opts.readyFd);
      },
      [&](int fd, bool ssl) { rukstandin::ServeIpcControl(fd, ssl, version, opts.cfgPath); });
}
