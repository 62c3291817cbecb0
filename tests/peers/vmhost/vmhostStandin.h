/*
 * vmhostStandin.h --
 *
 *    Stand-in host programs for the VM client, built from our own modules
 *    and never linked into the console:
 *
 *      - the host publisher (tamric-vmhost-standin): answers the
 *        authentication service's conversations on a loopback listening
 *        socket, each on the loop without waiting for a slow client, and
 *        then publishes its tree over the same socket: "/db/info"
 *        with the command module, the host elements under "/host2" and the
 *        machine subtrees under "/vm", all from fixture files.  A request
 *        for the display service ("CONNECT <cfg> duz") gets "200" and then
 *        the greeting line "duz <cfg>\n" on that socket.  On the
 *        "remoteDevice" service it plays the virtual machine's side of a
 *        remote device (remoteDeviceVm.cpp).
 *        Switches: no command module ("cmdEnabled" stays false), legacy (the
 *        database service is refused with 500, as an older host does;
 *        "server" and "ui" are then served for the compatibility program),
 *        silent (after the login, never a byte of the database protocol),
 *        refuse 1.3 (the database service speaks protocol 1.2: a client's
 *        1.3 offer is refused, and nodes newer than 1.2 never cross),
 *        schema (the landed host and machine schema is declared first, so
 *        fixtures need only "value" lines).  The fixtures' reactions (echo,
 *        cmdseen, cmdset, later) run after every turn of the loop.  A
 *        control descriptor takes "node", "value", "unset PATH" and
 *        "dump PATH" statements while it serves, each answered "ok" or
 *        "error CODE"; the display program takes them on a socket named
 *        after its machine's key in TAMRIC_RUK_STANDIN_CONTROL.
 *        A socket whose client has gone, or whose connection has ended, is
 *        closed;
 *      - the compatibility program (tamric-compat) and the remote-display
 *        program (tamric-duz-standin): they record their arguments (and the
 *        display program the descriptor it was handed, by the greeting read
 *        from it) in the file named by TAMRIC_STANDIN_RECORD, publish the
 *        fixtures named by TAMRIC_STANDIN_FIXTURE (":"-separated) on the
 *        "vmdbPipeHandle" descriptor, and exit when that pipe closes (the
 *        display program records "exit=pipe-closed" then).
 *
 *    Fixtures are the stand-in database peer's (node and value lines), with
 *    two more statements for the shapes of request blocks:
 *      node PATH ONEOF PROT   a one-of node
 *      xref PATH TARGET       a cross-reference (protection 7)
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct VmdbDb VmdbDb;
typedef struct VmdbPoll VmdbPoll;

struct VmHostOptions {
   int listenFd = -1;                 // accept authentication-service conversations
   std::vector<int> pipeFds;          // publish directly on these
   std::vector<std::string> fixtures;
   std::string user, password;        // empty user: every login is accepted
   bool noCmd = false;
   bool schema = false;               // the host and machine schema before the fixtures
   int controlFd = -1;                // control statements, answered on the same descriptor
   bool legacy = false;
   bool silent = false;
   bool refuse13 = false;             // the database service speaks protocol 1.2 only
   std::string duzKey;                // the display program: its machine's key
   /* Run once the tree is loaded, before serving: what the program adds on
    * the same database and loop (the display program's drawing). */
   std::function<void(VmdbDb *, VmdbPoll *)> onServe;
};

/* Declares and fills `db` from fixture text; the failing line in *badLine. */
int VmHost_LoadFixture(VmdbDb *db, const std::string &text, int *badLine);

typedef struct VmdbCtx VmdbCtx;
typedef struct VmdbPoll VmdbPoll;
/* Serves control statements (node, value, unset PATH, dump PATH; each
 * answered "ok" or "error CODE") read from `fd` against `db`, on `poll`,
 * until the descriptor closes. */
void VmHost_AttachControl(VmdbPoll *poll, VmdbDb *db, VmdbCtx *ctx, int fd);
/* With TAMRIC_RUK_STANDIN_CONTROL naming a directory: listens on the socket
 * named `key` there and serves each connection as a control channel.
 * False when the variable is unset or the socket cannot be made. */
bool VmHost_ListenControl(VmdbPoll *poll, VmdbDb *db, VmdbCtx *ctx, const std::string &key);

/* Plays the machine's side of a remote device on `fd`, which it then owns. */
void VmHost_ServeRemoteDevice(int fd, VmdbPoll *poll);

/* Serves until the pipes (with no listening socket) have all gone. */
int VmHost_Serve(const VmHostOptions &opts);

/* Records a program's arguments in $TAMRIC_STANDIN_RECORD: "argc N", then
 * one "argv[i]=" line per argument, then `extra` lines. */
void VmHost_RecordArgs(int argc, char **argv, const std::vector<std::string> &extra);
/* Adds `lines` to $TAMRIC_STANDIN_RECORD. */
void VmHost_Record(const std::vector<std::string> &lines);
/* The fixtures named by $TAMRIC_STANDIN_FIXTURE. */
std::vector<std::string> VmHost_EnvFixtures(void);
/* The integer after `key=` in a "k=v; k=v" option string, or -1. */
int VmHost_OptionInt(const std::string &opts, const std::string &key);
std::string VmHost_OptionStr(const std::string &opts, const std::string &key);
