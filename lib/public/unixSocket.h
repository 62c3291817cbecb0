/*
 * unixSocket.h --
 *
 *    UNIX-domain socket addresses whatever the length of the folders
 *    around them.  An address holds at most UNIXSOCKET_PATH_MAX bytes of
 *    path, and a data folder deep in a checkout or a build tree passes
 *    that before its own names begin.  Every socket this system binds or
 *    connects to by name goes through here.
 *
 *    Binding and connecting.  A path that fits is used as it stands.  A
 *    longer one is reached through its folder: the folder is opened
 *    (O_PATH) and the socket is named "/proc/self/fd/<n>/<name>", which the
 *    kernel resolves through that descriptor, so only the socket's own
 *    name has to fit.  This changes no working directory (other threads
 *    keep theirs), leaves nothing on disk to clean up, and the folder the
 *    socket lands in is the one that was opened, even if its path is
 *    changed meanwhile.  A path that cannot be reached so fails with
 *    ENAMETOOLONG, and UnixSocket_ErrorText names the path and the limit.
 *
 *    Short folders.  A peer that is not ours takes a socket's path as it
 *    stands.  A daemon therefore keeps its sockets in a short private folder
 *    (mode 0700, made with mkdtemp under $XDG_RUNTIME_DIR, or /tmp) and
 *    leaves a link to it in its long-named folder.  The link is the record:
 *    the next start takes the folder back while it is still this user's
 *    alone, so a daemon that was killed leaves nothing behind for good.
 */
#pragma once

#include <stdbool.h>

/* Bytes of path an address holds, its terminating zero aside. */
#define UNIXSOCKET_PATH_MAX 107
/* The longest short folder: names of up to 26 bytes fit beneath it as
 * they stand ("/" included). */
#define UNIXSOCKET_SHORT_DIR_MAX 80

/* Binds or connects `fd` (an AF_UNIX socket) to the socket at `path`.  As
 * bind() and connect(): 0, or -1 with errno set (a non-blocking connect
 * gives EINPROGRESS or EAGAIN as connect() does). */
int UnixSocket_Bind(int fd, const char *path);
int UnixSocket_Connect(int fd, const char *path);

/* Whether `path` fits an address as it stands. */
bool UnixSocket_Fits(const char *path);

/* What went wrong with the socket at `path` (err as errno gave it), for an
 * error message: the path, and for ENAMETOOLONG the limit.  Allocated; the
 * caller frees it. */
char *UnixSocket_ErrorText(const char *path, int err);

/* The short private folder recorded by the link at `linkPath`, taken back
 * when the link names a folder of this user's alone (a real folder, mode
 * 0700, no longer than UNIXSOCKET_SHORT_DIR_MAX); otherwise a new one,
 * with the link (re)made to it.  Whatever was at `linkPath` before is
 * replaced: a link, or a folder holding only sockets.  Allocated; NULL
 * with errno set when no folder can be had. */
char *UnixSocket_MakeShortDir(const char *linkPath);
/* Removes the link at `linkPath` and the folder it names, once that folder
 * is empty (its owner removes its sockets first). */
void UnixSocket_RemoveShortDir(const char *linkPath);
