/*
 * tamric-hostd-standin --
 *
 *    The host daemon stand-in: tamric-hostd-standin --data DATA [--allow-root]
 *    [--handover-secret FILE] [--handshake-ms MS].  Foreground; prints
 *    "ready" once its socket listens; ends on SIGTERM or SIGINT, ending its
 *    machines' processes.  Without a hand-over secret (the authentication
 *    service's too) it serves only connections of its own user.
 *    Started with "--ipc-server" instead, it serves the VM control
 *    library's server object over the legacy IPC (hostdIpcDaemon.h).
 */

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "hostdIpcDaemon.h"
#include "hostdStandin.h"

int
main(int argc, char **argv)
{
   if (hostdstandin::IpcDaemon_Wanted(argc, argv)) {
      hostdstandin::IpcDaemonOptions ipc;
      if (!hostdstandin::IpcDaemon_ParseArgs(argc, argv, &ipc)) {
         fprintf(stderr, "usage: tamric-hostd-standin --ipc-server MAJOR.MINOR --run-dir DIR "
                         "[--ssl CERT KEY]\n");
         return 2;
      }
      return hostdstandin::IpcDaemon_Run(ipc);
   }
   hostdstandin::Options opts;
   for (int i = 1; i < argc; i++) {
      if (strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
         opts.dataDir = argv[++i];
      } else if (strcmp(argv[i], "--allow-root") == 0) {
         opts.allowRoot = true;
      } else if (strcmp(argv[i], "--handover-secret") == 0 && i + 1 < argc) {
         opts.handOverSecretFile = argv[++i];
      } else if (strcmp(argv[i], "--handshake-ms") == 0 && i + 1 < argc &&
                 (opts.handshakeMs = atoi(argv[++i])) > 0) {
      } else {
         opts.dataDir.clear();
         break;
      }
   }
   if (opts.dataDir.empty()) {
      fprintf(stderr, "usage: tamric-hostd-standin --data DATA [--allow-root] "
                      "[--handover-secret FILE] [--handshake-ms MS]\n");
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
