/*
 * hostdIpcServer.h --
 *
 *    The server daemon's side of the legacy IPC for the VM control
 *    library's server object (the named service "server", handed over by
 *    the authentication service; hostdIpcDaemon.h): the initial message,
 *    and the interface query of "quillan-temp" answered with the version
 *    the daemon was started with (accepted only when the client tries
 *    exactly that version), and the daemon's requests 650 to 658 on a
 *    machine list and variables of its own (register results as error
 *    codes from version 9, as success values before; a machine named
 *    "refused" fails a query, one named "short" gets one answer fewer;
 *    variables under "readonly." refuse a set; the command "die" ends the
 *    daemon in the middle of the request, "list-without-end" and
 *    "empty-list" make later machine lists come without their final null
 *    or with no entry at all).  It serves until the client says farewell
 *    or goes.
 */
#pragma once

#include "authdIpcServer.h"

namespace hostdstandin {

/* Serves the IPC peer on `fd` (TLS server side when `ssl`); closes nothing. */
void ServeIpcServer(int fd, bool ssl, const authdstandin::IpcServerVersion &version);

} // namespace hostdstandin
