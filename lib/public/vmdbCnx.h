/*
 * vmdbCnx.h --
 *
 *    Connections of the tree database to a peer tree over a database pipe,
 *    and mounting of remote subtrees.
 *
 *    A connection is one end of a pipe attached to a local database, as a
 *    subscriber (it mounts subtrees of the peer's tree under local paths) or
 *    as a publisher (it serves subtrees of its own tree to the peer).  Each
 *    one is an element of "/db/connection/#" in its own database: "type"
 *    ("sub" or "pub"), "lastError" (the failure that closed it), "user", and
 *    under "type/<sub|pub>/mountState" the list of mounts ("val/path/#") and
 *    the mount requests ("req/#", carried out when "new" names one).
 *
 *    Invariants:
 *      - mounts of one database neither overlap nor nest; data received for
 *        a mount lands only below its local path (a peer's record paths are
 *        confined to the section's root, a publisher's root must be a
 *        published path);
 *      - every change a subscriber commits on a mounted path goes to the
 *        publisher as one transaction and is applied locally only when the
 *        publisher's STATUS accepts it; at most one asynchronous transaction
 *        of a connection is in flight, later ones wait in submission order;
 *      - a closed connection keeps its node ("lastError" set) and its mounted
 *        data until it is disconnected; work on it fails with VMDB_E_PIPE.
 *
 *    All processing runs on the poll hooks given at connect; callbacks carry
 *    an integer handle, never a pointer.  Time-outs come from preferences:
 *    "vmdb.cnx.timeout" (milliseconds without traffic, default 180000) and
 *    "vmdb.cnx.stallPeriod" (the publisher's stall timer, microseconds,
 *    default 120000000).
 */
#pragma once

#include "vmdb.h"
#include "vmdbPipe.h"
#include "vmdbPoll.h"

typedef enum VmdbCnxType {
   VMDB_CNX_SUB = 0,
   VMDB_CNX_PUB = 1,
} VmdbCnxType;

/*
 * Attaches `pipe` to the database.  The caller keeps its own reference on
 * the pipe.  `subject` is the user the connection acts for (NULL: none).
 * `nodePath` (VMDB_PATH_SIZE bytes) receives the connection's node path.  A
 * subscriber first negotiates the protocol version with the peer (1.3, then
 * 1.2).
 */
VmdbResult Vmdb_Connect(VmdbDb *db, VmdbCnxType type, VmdbPipe *pipe, VmdbPoll *poll,
                        const char *subject, char *nodePath);
VmdbResult Vmdb_ConnectSimple(VmdbDb *db, VmdbCnxType type, VmdbPipe *pipe, VmdbPoll *poll,
                              char *nodePath);
/* Disconnects one connection, or every one (nodePath NULL).  Always 0. */
VmdbResult Vmdb_Disconnect(VmdbDb *db, const char *nodePath);
/* 0 and the owning connection's node path when a mount covers `path`;
 * 1 and an empty string otherwise. */
VmdbResult Vmdb_FindMountForPath(VmdbDb *db, const char *path, char *nodePath);
/*
 * The protocol version negotiated with the peer that serves the mount
 * covering `path`: 0 and the version, or 1 and 0.0 when no mount covers it
 * (the local database serves the path itself).  A change sent through the
 * mount leaves out every node whose schema version is newer than this one,
 * though it was written locally.
 */
VmdbResult Vmdb_GetPeerVersion(VmdbDb *db, const char *path, uint32_t *major,
                               uint32_t *minor);
/* Publisher: waits until its output is written (0).  1 when the path names
 * no publisher.  NULL flushes every connection. */
VmdbResult Vmdb_Flush(VmdbDb *db, const char *nodePath);

/*
 * Mounting through a subscriber connection.  `budgetMs` bounds the wait for
 * the connection's answer (-1: no bound; running out gives VMDB_E_TIMEOUT).
 * The context needs a wait function (VMDB_P_WAIT_FN) that runs its poll
 * loop.  The context's current path is kept.
 */
VmdbResult VmdbMnt_Mount(VmdbCtx *ctx, const char *cnxPath, const char *remotePath,
                         const char *localPath, int32_t budgetMs);
/* Drops the mount at `localPath` (NULL: every mount of the connection);
 * with `unset` the mounted data goes too. */
VmdbResult VmdbMnt_Unmount(VmdbCtx *ctx, const char *cnxPath, const char *localPath,
                           bool unset);
