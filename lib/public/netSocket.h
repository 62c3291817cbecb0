/*
 * netSocket.h --
 *
 *    The few socket operations whose form differs between POSIX and
 *    Winsock, for the modules that carry byte streams (SSL records, IPC
 *    connections, the connection library, asynchronous sockets).  A socket
 *    is an int on both systems: Winsock's handles are kernel handles, which
 *    fit in 32 bits, and OpenSSL takes them as int too.
 *
 *    Failures set errno in the POSIX sense on both systems (EAGAIN when the
 *    call would block, EPIPE / ECONNRESET when the peer is gone), so that a
 *    caller tests one set of codes.  Writes never raise SIGPIPE.
 *
 *    Windows cannot tell whether a socket blocks; the module remembers the
 *    sockets it made non-blocking (until they are closed through it), and
 *    a socket bound to the poll loop is non-blocking by Winsock's rule.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#ifndef _WIN32
#include "util.h"
#endif

/*
 * Around a write that may meet a peer that hung up (a TLS session writes
 * inside reads and handshakes too): on POSIX, SIGPIPE is held back for the
 * call (util.h); Windows raises no SIGPIPE, and the hold does nothing.
 */
#ifdef _WIN32
typedef struct NetSocketSigpipeHold {
   int unused;
} NetSocketSigpipeHold;
static inline void NetSocket_HoldSigpipe(NetSocketSigpipeHold *hold) {}
static inline void NetSocket_ReleaseSigpipe(NetSocketSigpipeHold *hold) {}
#else
typedef UtilSigpipeHold NetSocketSigpipeHold;
static inline void NetSocket_HoldSigpipe(NetSocketSigpipeHold *hold) { Util_HoldSigpipe(hold); }
static inline void NetSocket_ReleaseSigpipe(NetSocketSigpipeHold *hold) { Util_ReleaseSigpipe(hold); }
#endif

/* Starts Winsock once per process (true on POSIX); false with a log line. */
bool NetSocket_Init(void);
ssize_t NetSocket_Recv(int fd, void *buf, size_t len);
ssize_t NetSocket_Send(int fd, const void *buf, size_t len);
int NetSocket_Close(int fd);
/* Sets or clears non-blocking mode; false with errno set. */
bool NetSocket_SetNonBlocking(int fd, bool nonBlocking);
/* Whether the socket is known to be non-blocking. */
bool NetSocket_IsNonBlocking(int fd);
/*
 * Waits at most timeoutMs (negative: without bound) for the socket to be
 * readable (or writable); 1 when it is (an error or hang-up counts, the
 * next call reports it), 0 when the time ran out, -1 with errno set.
 */
int NetSocket_Wait(int fd, bool forWrite, int timeoutMs);
/*
 * The error of the last failed socket call made directly (socket, bind,
 * connect, accept, getaddrinfo's socket use, ...), in the POSIX sense.
 */
int NetSocket_LastError(void);
/*
 * The socket's pending error (SO_ERROR, cleared by the read) in the POSIX
 * sense: 0 for none, -1 when it cannot be read (errno set).
 */
int NetSocket_PendingError(int fd);
/* Ends both directions (shutdown); the socket stays open. */
void NetSocket_Shutdown(int fd);
