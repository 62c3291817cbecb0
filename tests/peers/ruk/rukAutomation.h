/*
 * rukAutomation.h --
 *
 *    The test-automation endpoint of tamric-ruk-standin.  With
 *    $TAMRIC_RUK_STANDIN_RUNDIR naming the run directory, the process makes
 *    there, as tamric-authd would, a directory for its sockets and the link
 *    named after its escaped configuration path, and listens on
 *    "testAutomation-fd" in it.  A client gets the process id (4 bytes) and
 *    passes a descriptor (CnxUnix_PassFd); requests then come on that
 *    descriptor, each recorded in $TAMRIC_STANDIN_RECORD as
 *    "request=<opcode>:<hex of every byte>".  Answers:
 *      50  a property list: 150 int32 1, 151 string "tamric-ruk-standin";
 *      62  a property list: 152 int32 2 (tools running);
 *      1, 2, 3 (power off, reset, suspend): error 0; power off and suspend
 *          then set "ruk/execState/val" ("poweredOff", "suspended");
 *      any other opcode: error 6.
 *    $TAMRIC_RUK_STANDIN_SCRIPT overrides answers per opcode: entries
 *    "<opcode>=<action>[:<arg>]" separated by ";", actions
 *      error:N      answer with error N
 *      body:TEXT    answer with TEXT as the body
 *      progress     a progress message (total 100, done 50) first, then 0
 *      delay:MS     answer after MS milliseconds
 *      close        close the channel instead of answering
 *      crash        die by SIGABRT instead of answering (the request is
 *                   recorded first)
 *      busy:V,V,... show a long operation instead of answering: "status"
 *                   set to "busy" and "status/busy/progress" to the next
 *                   value of the list (the first for the first request of
 *                   the opcode, and so on; the last once the list is used)
 *      badheader    answer with a corrupted magic, then 0
 *      oversize     answer with a header announcing 0x7fffffff bytes
 *
 *    Beside it, "ruk-vmdb-fd" takes the connections the authentication
 *    service hands over for "CONNECT <cfg> ruk-vmdb" (a passer of this uid
 *    only) and publishes the process's database on each, recording
 *    "ruk-vmdb=published"; one whose record says "SSL" is refused
 *    ("ruk-vmdb=refused SSL"): the process publishes in the clear.
 *
 *    Switch "questions": once the tools state (62) was asked, three messages are
 *    posted under "msg/event/#" (a notice of choiceType "ok", a "yesNo"
 *    question with default 1 and a custom one with choices 7 "Skip" and
 *    9 "Stop", cancelChoice 5, already answered 9), and every answer is
 *    recorded as "answer=<message id>:<choice>".
 */
#pragma once

#include <set>
#include <string>

#include "vmdb.h"
#include "vmdbPoll.h"

/* Starts the endpoint when the run directory is given; false otherwise. */
bool RukAutomation_Start(VmdbPoll *poll, VmdbDb *db, const std::string &vmRoot,
                         const std::string &cfgPath, const std::set<std::string> &switches);
