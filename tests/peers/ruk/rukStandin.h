/*
 * rukStandin.h --
 *
 *    The simulated machine process (tamric-ruk-standin).  Started as the
 *    host services start a machine's process:
 *        exe [-s SWITCH]... [-G] -@ "pipe=<socket>;vm=<key>" <cfg>
 *    it records its arguments and then "pid=", "sessionLeader=" (1 or 0),
 *    "stdin=" (where descriptor 0 leads) and "home=" (VmHost_RecordArgs),
 *    listens on the socket, accepts one connection and publishes
 *    "/vm/#<key>/" from its own database on a plain poll loop: the machine subtree of the schema
 *    routines, the configuration loaded with the mapping, "ruk/execState/val"
 *    "poweredOff", "status" "stopped" and, with "-G",
 *    "duz/present" true.  It serves
 *      - execution-state requests (ruk/execState/new): status "progress",
 *        then "done" with "ruk/execState/val" the wanted state ("poweredOn"
 *        for a reset), "error" or, when the request's "cancel" is set while
 *        it runs, "canceled"; suspending first saves the state with the
 *        screen image as a checkpoint beside the configuration file, named
 *        there as "checkpoint.vmState", and any other state drops it;
 *      - configuration requests (ruk/cfgState/new, ruk/rawCfgState/new):
 *        a cfgState request whose "val/generationNo" is neither the current
 *        one nor 0xFFFFFFFF ends "error" -20 and leaves the file alone;
 *        otherwise the file is updated with the mapping, read back, and the
 *        generation raised by one;
 *      - snapshot commands (ruk/snapshot/cmd/##) with their status
 *        ("done", or "error" with "status/error/errCode" and "errMsg";
 *        a set "cancel" ends one -48 before it starts): "take" writes a
 *        checkpoint through the snapshot library with a screen image
 *        (waiting out, 1 s at most, a lock the host holds on the snapshot
 *        data), "stun"/"unstun" set "ruk/snapshot/stunned", "consolidate"
 *        combines the snapshot library's work items one per step
 *        (progress in "status/inProgress/percentDone", a set "cancel"
 *        ends it -48 between items) and ends done when none is left,
 *        anything else -3;
 *    and exits when its connection closes.
 *
 *    Switches, from "-s" arguments and the comma-separated
 *    $TAMRIC_RUK_STANDIN_SWITCHES:
 *      exit-early     exit with status 3 before listening
 *      no-listen      never listen (leaves after 60 s)
 *      crash-attached die by SIGABRT once a power-on has ended "done"
 *      fail-power-on  end every power-on "error" -1
 *      fail-power-state  end every power-on "error" 1 with the text
 *                     "Operation failed to change the VM to the expected
 *                     power state"
 *      slow           progress 0, 25, 50, 75 in steps of 100 ms first; a
 *                     consolidation's items 100 ms apart
 *      fail-take      end every take "error" -44
 *      exit-mid-take  exit with status 9 while the checkpoint is half written
 *                     (its first group published under the in-progress magic)
 *      hold-mid-take  there, publish percentDone 50 and wait to be killed
 *                     (60 s at most, then exit with status 10)
 *      hold-after-branch  once the take's first child disk exists, before
 *                     the configuration names it, publish percentDone 75,
 *                     add "held=after-branch" to the record and wait to be
 *                     killed (60 s at most, then exit with status 11)
 *      odd-op         end a take done with its "op" turned to "collapse"
 *      hold           a consolidation waits for a cancel before its first
 *                     item, 600 steps of 100 ms at most, changing its
 *                     percentDone between 0 and 1 at each
 *    With TAMRIC_RUK_STANDIN_RUNDIR it also offers the test-automation
 *    endpoint and the switch "questions" (rukAutomation.h).
 *    With TAMRIC_RUK_STANDIN_CONTROL naming a directory, it also takes
 *    control statements on the socket named after its key there
 *    (VmHost_ListenControl): what a real process writes and the simulation
 *    does not (messages, LEDs, devices, guest state).
 */
#pragma once

#include <set>
#include <string>

struct RukStandinOptions {
   std::string sockName;
   std::string key;      // "/vm/#<key>/"
   std::string cfgPath;
   bool display = false; // "-G"
   std::set<std::string> switches;
};

/* false when the vector lacks "-@" with a usable pipe argument or the
 * configuration path. */
bool RukStandin_ParseArgs(int argc, char **argv, RukStandinOptions *opts);
/* Runs the process; its exit status. */
int RukStandin_Run(const RukStandinOptions &opts);
