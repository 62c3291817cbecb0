/*
 * rukControl.h --
 *
 *    The simulated machine process as the authentication service starts it
 *    for the VM control library (authdVmProcess.h):
 *        exe --control MAJOR.MINOR --run-dir DIR --ready-fd N
 *            [--life-fd N] [--ssl CERT KEY] <cfg>
 *    It makes its configuration's socket folder (a short private folder,
 *    linked under DIR by the name CnxUnixHashCfg gives the path) with the
 *    sockets "control-fd" and "servercontrol-fd", writes one byte on the
 *    ready descriptor once they listen, and takes the connections handed
 *    over there (authdHandOverServer.h: a passer of this uid only; the TLS
 *    server side when the record says "SSL").  Each connection is served by a
 *    process of its own (rukIpcControl.h) speaking interface MAJOR.MINOR,
 *    so that every client meets the machine as its path describes it, and
 *    one that is told to die ends only itself.  It ends, removing its
 *    sockets and their folder, once the life descriptor reports end of
 *    file (the service has gone), or on SIGTERM or SIGINT.
 */
#pragma once

#include <string>

struct RukControlOptions {
   int major = 0;
   int minor = 0;
   std::string runDir;
   int readyFd = -1;
   int lifeFd = -1;
   std::string certFile, keyFile;
   std::string cfgPath;
};

/* Whether the command line asks for the control form ("--control" first). */
bool RukControl_Wanted(int argc, char **argv);
/* false when the command line is not a whole control command line. */
bool RukControl_ParseArgs(int argc, char **argv, RukControlOptions *opts);
/* Serves until the end; the exit status. */
int RukControl_Run(const RukControlOptions &opts);
