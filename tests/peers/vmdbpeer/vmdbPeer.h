/*
 * vmdbPeer.h --
 *
 *    A stand-in database peer: our own tree database, declared and filled
 *    from a fixture file, published over one or more descriptors on a plain
 *    poll loop.  It can misbehave on purpose (refuse protocol 1.3, never
 *    answer, close in the middle of a message) so that clients can be tested
 *    against those peers.
 *
 *    Fixture file, one statement a line (";" starts a comment line):
 *      node PATH TYPE PROT [DEFAULT|-] [MAJOR.MINOR]
 *                             declares PATH (ending in "/"); TYPE is NONE,
 *                             STR, INT or BOOL; PROT the peer protection bits
 *      value PATH VALUE       sets PATH to VALUE (the rest of the line)
 *      echo FROM TO           whenever FROM changes, TO gets its value
 *      cmdseen ARRAY TARGET   whenever a command element appears under
 *                             ARRAY (ending in "##/"), TARGET gets its name
 *      cmdset ARRAY REL VALUE whenever a command element appears under
 *                             ARRAY, its REL (relative path) gets VALUE
 *      later TRIGGER STATEMENT
 *                             the "node" or "value" STATEMENT runs once
 *                             TRIGGER first holds a non-empty value (after
 *                             the subscriber has seen the tree); those of
 *                             one trigger run in file order
 */
#pragma once

#include <string>
#include <vector>

#include "vmdb.h"
#include "vmdbPipe.h"

struct VmdbPeerOptions {
   std::vector<int> fds;          // one publisher connection per descriptor
   std::string fixture;
   bool refuse13 = false;         // answer a 1.3 offer with "bad version"
   bool silent = false;           // read nothing, answer nothing
   bool closeMidStream = false;   // after the version exchange, half a message then close
   int timeoutMs = 0;             // "vmdb.cnx.timeout" (0: default)
   int stallPeriodUs = 0;         // "vmdb.cnx.stallPeriod" (0: default)
};

/* Parses "--fd N", "--fixture F", "--refuse-1.3", "--silent", "--close-mid",
 * "--timeout-ms N", "--stall-us N".  False on a bad command line. */
bool VmdbPeer_ParseArgs(int argc, char **argv, VmdbPeerOptions *opts);
/* Declares and fills `db` from the fixture text; the failing line's
 * number in *badLine. */
VmdbResult VmdbPeer_LoadFixture(VmdbDb *db, const std::string &text, int *badLine);
/* Runs the reactions of the fixtures loaded so far once, through `ctx` on
 * `db`: for another publisher that serves the same fixtures on a loop of
 * its own (call it after every turn). */
void VmdbPeer_React(VmdbDb *db, VmdbCtx *ctx);
/* Answers the client's first version offer on `pipe` (1.3) with "bad
 * version", as a peer of protocol 1.2 does, before the database sees the
 * pipe; the client then offers 1.2.  False when no offer came or the
 * answer could not be sent. */
bool VmdbPeer_RefuseFirstOffer(VmdbPipe *pipe);
/*
 * Runs the peer until every connection has gone; the process's exit code.
 * A connection that ends has its descriptor closed at once, and a client
 * whose first message cannot be answered is dropped alone.
 */
int VmdbPeer_Run(const VmdbPeerOptions &opts);
