/*
 * rukIpcControlOps.h --
 *
 *    The stand-in VM process's operations beside its base side
 *    (rukIpcControl.h): power requests that move the state words as a
 *    VM process would, configuration reads and changes by generation,
 *    removable devices with their reports, tools installation, redo-log
 *    requests moving the commit word, status queries, and the version
 *    answered by switches.
 *
 *    Further words of the configuration path (between "/", "." and "+"):
 *      "slow"          state changes come on a timer, after the request
 *      "fast"          a soft request changes the state before its reply
 *                      (else right after it)
 *      "tools"         the guest tools run: soft requests succeed
 *      "noexit"        the exit request is ignored
 *      "nochange"      soft requests are accepted but change nothing
 *      "refuse-write"  the access check of kind 2 (write) says no
 *      "dunmore", "server"   the product "Tamric Dunmore Server" or
 *                      "Tamric Server" (else "Tamric Atelier")
 *      "v1_0_0", "v1_0_2"    that version ("1.0.0", "1.0.2")
 *      "linux"         platform code 1 (else 2)
 *      "exitonhlt"     "gui.ExitOnCLIHLT" is "TRUE" in the configuration
 *    The steps of one change (a reset passing through "off", a commit
 *    word going to "running" and back) come as one burst, as a quick VM
 *    process sends them.
 *
 *    Further lines of message 445:
 *      modified V       whether the file counts as changed on disk (446)
 *      generation G     the configuration generation (545)
 *      backing NAME B   what a connect of NAME connects to
 *      commitword V     the commit request ends with word 3 = V
 *    The statistic "standin.requests" (610) lists the request numbers
 *    received since it was last read, blank-separated.
 */
#pragma once

#include <stdint.h>

#include <istream>
#include <string>

typedef struct IPCThread IPCThread;

namespace rukstandin {

/* Registers the handlers; `words` and `client` are the base side's. */
void RegisterControlOps(int32_t *words, IPCThread **client, const std::string &cfgPath);
/* A line of message 445 the base side does not know; false when unknown here too. */
bool RunControlOpsLine(const std::string &verb, std::istream &in);

} // namespace rukstandin
