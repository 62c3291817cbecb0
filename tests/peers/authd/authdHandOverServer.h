/*
 * authdHandOverServer.h --
 *
 *    The receiving end of the authentication stand-in's hand-overs, as the
 *    stand-in daemons and VM processes that serve a legacy IPC side run it
 *    (the VM process's control form, rukControl.h; the server daemon's IPC
 *    form, hostdIpcDaemon.h).  It makes the socket folder of a
 *    configuration (a short private folder, linked under the run directory
 *    by the name CnxUnixHashCfg gives the configuration) with the named
 *    sockets, says it is ready once they listen, and takes the connections
 *    handed over there (ReceiveHandOver: a passer of this uid only).  Each
 *    connection is served by a process of its own, so that a peer told to
 *    die ends only itself and every client meets the state the server
 *    starts with.  It ends, removing its sockets and their folder, once the
 *    life descriptor reports end of file (its service has gone), or on
 *    SIGTERM or SIGINT.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace authdstandin {

struct HandOverServer {
   std::string runDir;                // "authd.runDirectory" of this process
   std::string cfgName;               // whose socket folder it is
   std::vector<std::string> sockets;  // the sockets' names in the folder
   int lifeFd = -1;                   // -1: it runs until stopped
   std::string certFile, keyFile;     // the TLS server side (empty: none)
};

/*
 * Serves until the end: `ready` runs once the sockets listen, and
 * `serve`(fd, ssl) in the process of each handed-over connection (`ssl`
 * when the record says "SSL"), which ends when it returns.  The exit
 * status: 0, or 5 when the sockets cannot be made.
 */
int ServeHandOvers(const HandOverServer &server, const std::function<void()> &ready,
                   const std::function<void(int fd, bool ssl)> &serve);

} // namespace authdstandin
