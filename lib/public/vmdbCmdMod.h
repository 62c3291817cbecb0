/*
 * vmdbCmdMod.h --
 *
 *    The database command module: serves queries (vmdbQuery.h) that a peer
 *    asks of this database through ordinary nodes, under the command
 *    convention of the tree.
 *
 *    A requester creates a command element /db/info/cmd/##N and writes
 *       op/query/in/searchPath     source path of the query, without "$"
 *       op/query/in/filter         the condition (no value: every element)
 *       op/query/in/tuplePath/#k   optional paths, relative to each match
 *    and then sets "op" to "query".  The module answers in one transaction:
 *       op/query/out/match/#n/path              n-th match (#1 .. #9, #a ..)
 *       op/query/out/match/#n/tupleValue/#k     value at the k-th tuple path
 *       status = "done", or "error" with status/error/errCode
 *    A failed command keeps no partial results.  A filter longer than
 *    VMDB_CMDMOD_MAX_FILTER bytes is refused (VMDB_E_INVALID_ARG), one that
 *    does not parse fails with VMDB_E_FAIL, and a query that runs out of its
 *    work budget with VMDB_E_TIMEOUT (vmdbQuery.h); these three also say what
 *    went wrong in status/error/errMsg.  Every read of a query goes
 *    through a context bound to the user of the connection that created the
 *    command, so the database's security policy applies as it would to that
 *    user's own reads.
 *
 *    At most one module serves a database: attaching sets
 *    /db/info/cmdEnabled, and an attach is refused while it is set (the flag
 *    stays set after a detach).  Commands are served from the poll loop the
 *    module was attached with, one after the other.
 */
#pragma once

#include "vmdb.h"

/* The longest filter text a command may carry, in bytes. */
#define VMDB_CMDMOD_MAX_FILTER 4096

typedef struct VmdbCmdMod VmdbCmdMod;

/*
 * Starts serving commands of ctx's database on `poll`.  The module works on
 * its own clone of ctx.  VMDB_E_EXISTS when a module already serves the
 * database, VMDB_E_MEMORY, or the failing operation's code; nothing is
 * kept on failure.  Stop with VmdbCmdMod_Detach.
 */
VmdbResult VmdbCmdMod_Attach(VmdbCtx *ctx, VmdbPoll *poll, VmdbCmdMod **out);

/* Stops serving and frees the module; NULL is allowed. */
void VmdbCmdMod_Detach(VmdbCmdMod *mod);
