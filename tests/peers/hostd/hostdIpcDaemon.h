/*
 * hostdIpcDaemon.h --
 *
 *    The host daemon stand-in's IPC form, the server daemon as the VM
 *    control library's server object meets it:
 *        tamric-hostd-standin --ipc-server MAJOR.MINOR --run-dir DIR
 *            [--ssl CERT KEY]
 *    It makes the server daemon's socket folder ("tamric-serverd" under
 *    DIR, as the full daemon's) with the socket "server-fd", where the
 *    authentication service (started with "--serverd DIR") hands over the
 *    connections of the named service "server", prints "ready" once it
 *    listens, and serves each connection in a process of its own
 *    (authdHandOverServer.h) with the daemon's IPC side speaking interface
 *    MAJOR.MINOR (hostdIpcServer.h; major 8 and below and 9 and above give
 *    the two meanings of the register results).  A connection told to die
 *    ends only itself.  It ends on SIGTERM or SIGINT.
 */
#pragma once

#include <string>

namespace hostdstandin {

struct IpcDaemonOptions {
   int major = 0;
   int minor = 0;
   std::string runDir;
   std::string certFile, keyFile;
};

/* Whether the command line asks for the IPC form ("--ipc-server" first). */
bool IpcDaemon_Wanted(int argc, char **argv);
/* false when the command line is not a whole IPC form command line. */
bool IpcDaemon_ParseArgs(int argc, char **argv, IpcDaemonOptions *opts);
/* Serves until the end; the exit status. */
int IpcDaemon_Run(const IpcDaemonOptions &opts);

} // namespace hostdstandin
