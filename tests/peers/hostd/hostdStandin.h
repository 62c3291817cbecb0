/*
 * hostdStandin.h --
 *
 *    A stand-in for the host daemon, built from our own modules for tests
 *    and demonstrations and never linked into the console.  It runs the
 *    host services (multi-user, full service) on a plain poll loop as the
 *    publisher of the host's tree database, with the per-user policy as the
 *    database's policy, and serves that tree to connections passed to its
 *    server-daemon socket by the authentication stand-in or a local console.
 *
 *    Data directory DATA (one per host):
 *      DATA/host-defaults   host defaults ("hostId", "ruk.fullpath",
 *                           "secpolicy.fileName", "authd.runDirectory",
 *                           "authd.socketOwnerUid"); written when missing
 *      DATA/policy          the security policy file named there
 *      DATA/users           the user file (standinUsers.h)
 *      DATA/certs/          the host's certificate (made when missing)
 *      DATA/run/            the run directory: "tamric-serverd" link to
 *                           the short private folder (recorded by the
 *                           link "sockets-tamric%2Dserverd") that holds
 *                           the socket "server-vmdb-fd"
 *      DATA/registered.vmls the registered machines (a VM list file); on
 *                           the first run, when it is missing, every
 *                           DATA/vms/<name>/<name>.ruk is registered
 *      DATA/home/           the daemon's own home (its preference layers)
 *      DATA/hostd.log       the log
 *      DATA/hostd.lock      held (flock) by the daemon serving DATA, with its
 *                           process id: a second daemon on DATA refuses to
 *                           start; the lock goes with its holder's death
 *      DATA/vms/            the host's machine folder (see hostdConfine.h)
 *
 *    Passed connections.  A peer connects to the socket, reads the daemon's
 *    process id (4 bytes), sends one byte with the descriptor and then the
 *    record: five texts each ended by a zero byte (user, target, "SSL" or
 *    empty, "PROXY" or empty, extra), at most 1023 bytes in all.  Only a
 *    peer of the daemon's own uid is served (SO_PEERCRED), and its record's
 *    first text must be that uid's name.  The extra text, when given, names
 *    the user who logged in at the authentication stand-in; it is trusted
 *    only when the target text is the hand-over secret that the daemon and
 *    the authentication stand-in were both given at start (a file of mode
 *    0600, "--handover-secret"), and only for a user of the user file.
 *    Without it the connection is the passing process's own user.  A
 *    record that says "SSL" gets the server side of a TLS handshake with
 *    the host's certificate, on a thread of its own so that a slow client
 *    never holds up the loop; the handshake is bounded in time and the
 *    handshakes at once in all and per user (HandshakeSlots).
 *    Anything else (no descriptor, garbage, a short or oversize record, a
 *    peer that stalls past the bound) closes that one connection.
 *
 *    Machine lists.  The daemon owns "vms/list/#", "vms/registeredvms/#" and
 *    "vms/runningvms/#" of its host element and serves "vms/cmd/##" with
 *    register, registerBatch and unregister; "out/cfgHash" is the machine's
 *    key (the name of its "/vm/#" element).  Only existing "*.ruk" files
 *    are registered.  Every registered machine is managed by the host
 *    services (which hold its file's lock) and known to the policy.
 */
#pragma once

#include <string>

#include "authdStandin.h"

typedef struct VmdbCtx VmdbCtx;

namespace hostdstandin {

/* The value at `path` (relative to the context's current path), or "" when
 * it has none. */
std::string GetText(VmdbCtx *ctx, const std::string &path);

struct Paths {
   std::string data, hostDefaults, policy, users, certs, run, registrations, home, log, lock,
      machines;
};
Paths DataPaths(const std::string &dataDir);

/*
 * Makes the directories of DATA and writes the host defaults (with
 * `rukPath` as "ruk.fullpath") and an empty policy file when they are
 * missing, and the certificate when DATA/certs has none still valid.  False with
 * `error` set when something cannot be made.
 */
bool PrepareDataDir(const std::string &dataDir, const std::string &rukPath, std::string *error);

/*
 * Takes DATA's lock for this process (making DATA when missing): the open
 * descriptor that holds it in *fd, with this process's id written in the
 * file.  False with `error` naming the process that holds it.
 */
bool LockDataDir(const std::string &dataDir, int *fd, std::string *error);

/* A passed-socket record (authdStandin.h). */
using authdstandin::kRecordMax;
using authdstandin::ParseRecord;
using authdstandin::PassedRecord;
using authdstandin::RecordState;

struct Options {
   std::string dataDir;
   bool allowRoot = false;
   std::string handOverSecretFile;   // shared with the authentication service
   int handshakeMs = 30000;          // the bound of a passed connection's TLS handshake
   std::string selfExe;   // the daemon's own program (to find the machine program)
};
/* Runs the daemon until SIGTERM or SIGINT; the exit status. */
int Run(const Options &opts);

} // namespace hostdstandin
