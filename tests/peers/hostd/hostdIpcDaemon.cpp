/*
 * hostdIpcDaemon.cpp --
 *
 *    The host daemon stand-in's IPC form: see hostdIpcDaemon.h.
 */

#include "hostdIpcDaemon.h"

#include <stdio.h>
#include <string.h>

#include "authdHandOverServer.h"
#include "hostdIpcServer.h"

namespace hostdstandin {

namespace {

// Turns the IPC form's command line into options and runs the shared hand-over server with them,
// which reports readiness and passes on each connection through the two callbacks given to it.
const char kCfgName[] = "tamric-serverd";
const char kSockName[] = "server-fd";   // the named service "server"

} // namespace

bool
IpcDaemon_Wanted(int argc, char **argv)
{
   return argc > 1 && strcmp(argv[1], "--ipc-server") == 0;
}

bool
IpcDaemon_ParseArgs(int argc, char **argv, IpcDaemonOptions *opts)
{
   for (int i = 1; i < argc; i++) {
      std::string arg = argv[i];
      bool more = i + 1 < argc;
      // The condition itself stores the version, hence the empty body: "8.2" gives major 8 and
      // minor 2, while "8" reads one number only and falls through to the refusal.
      if (arg == "--ipc-server" && more &&
          sscanf(argv[++i], "%d.%d", &opts->major, &opts->minor) == 2 && opts->major > 0) {
      } else if (arg == "--run-dir" && more) {
         opts->runDir = argv[++i];
      } else if (arg == "--ssl" && i + 2 < argc) {
         opts->certFile = argv[++i];
         opts->keyFile = argv[++i];
      } else {
         return false;
      }
   }
   // Catches a missing option; the certificate pair may stay empty.
   return opts->major > 0 && !opts->runDir.empty();
}

int
IpcDaemon_Run(const IpcDaemonOptions &opts)
{
   authdstandin::HandOverServer server;
   server.runDir = opts.runDir;
   server.cfgName = kCfgName;
   server.sockets = {kSockName};
   server.certFile = opts.certFile;
   server.keyFile = opts.keyFile;
   authdstandin::IpcServerVersion version;
   version.major = opts.major;
   version.minor = opts.minor;
   // The second callback refers to `version` in this frame, so serving must end before this
   // function returns.
   return authdstandin::ServeHandOvers(
      server,
      [] {
         printf("ready\n");
         fflush(stdout);
      },
      [&version](int fd, bool ssl) { ServeIpcServer(fd, ssl, version); });
}

} // namespace hostdstandin
