/*
 * rukIpcControl.h --
 *
 *    A VM process's side of the legacy IPC for the VM control library's
 *    VM object ("control" and "servercontrol"), served in a process of its
 *    own for each connection the authentication service hands over
 *    (rukControl.h): the initial message, the interface query of
 *    "quillan-temp" (as the server daemon's side, authdIpcServer.h), the
 *    version texts, the registrations, the application-state words, the
 *    guest phase, the access check, the configuration's full path, the
 *    blocked query and the answers to questions (each answer revokes its
 *    question as the answering client's).
 *
 *    What the machine is like comes from words of its configuration path
 *    (between "/", "." and "+"):
 *      "on"             powered on (else off)
 *      "suspended"      a suspend state is saved
 *      "unready"        the readiness word stays unknown (1877)
 *      "refuse-access"  the access check says no
 *      "no-version"     the version texts are not sent
 *    and what it does later from the lines the test sends with message 445
 *    (one-way, a text), run in order:
 *      state I V          word I becomes V (message 270)
 *      guest V / tools V / soft V   messages 271, 279, 280
 *      question K T ID TEXT[|CHOICE...]   message 272 (no "|": no choices)
 *      revoke ID CALLER V  message 273
 *      device NAME / connect NAME [BACKING] / reset   messages 275, 277, 276
 *                         (a connect without NAME sends none)
 *      onreply LINE       LINE runs after the next answer to a question
 *      logkeep V          message 633 (keep the client's log after exit)
 *      garbage            a framed message whose values end early
 *      die                the process ends at once
 *    It serves until the client says farewell or goes.
 */
#pragma once

#include <string>

#include "authdIpcServer.h"

namespace rukstandin {

/* Serves the VM process of `cfgPath` on `fd` (TLS server side when `ssl`). */
void ServeIpcControl(int fd, bool ssl, const authdstandin::IpcServerVersion &version,
                     const std::string &cfgPath);

} // namespace rukstandin
