/*
 * asyncsocket.h --
 *
 *    Asynchronous IPv4 sockets whose events arrive as callbacks on the poll
 *    loop (poll.h): a listening socket hands each accepted connection to a
 *    callback; a connecting socket reports completion; a connected stream
 *    fills the caller's buffer and calls back once exactly the requested
 *    length has arrived, and queues sends, calling back as each buffer has
 *    gone out; a datagram socket calls back per datagram.
 *
 *    Invariants:
 *      - every connected stream reads and writes through an SSL socket
 *        record (ssl.h), encrypted or not;
 *      - callbacks only ever run from the poll loop, never from inside the
 *        call that caused them (a connect that completes at once is still
 *        reported from the loop);
 *      - a queued send buffer stays the caller's and is not copied; its
 *        callback runs exactly once: when it has gone out, or from
 *        AsyncSocket_Close with the bytes of it already written;
 *      - a socket lives until it is closed and no callback of it is
 *        running: callbacks may close their own socket.
 *
 *    States: 0 listening, 1 connecting, 2 connected (also a bound datagram
 *    socket), 3 closed.  Results: ASOCKERR_*.  Failures found inside
 *    callbacks go to the error callback, or close the socket when none is
 *    set.  Log lines about one socket start with "SOCKET <id> ".
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/poll.h>   // poll(2): "poll.h" below is the poll loop's
#include <sys/socket.h>
#endif

#include "poll.h"
#include "ssl.h"

typedef struct AsyncSocket AsyncSocket;

enum {
   ASOCKERR_SUCCESS = 0,
   ASOCKERR_GENERIC = -1,   // the last error says why
   ASOCKERR_TIMEOUT = -2,
   ASOCKERR_CLOSED = -3,    // the connection is closed, or nothing to do
};

enum {
   ASYNCSOCKET_STATE_LISTENING = 0,
   ASYNCSOCKET_STATE_CONNECTING = 1,
   ASYNCSOCKET_STATE_CONNECTED = 2,
   ASYNCSOCKET_STATE_CLOSED = 3,
};

enum {
   ASYNCSOCKET_TYPE_STREAM = 1,
   ASYNCSOCKET_TYPE_DATAGRAM = 2,
};

/* Address kinds of AsyncSocket_SendTo. */
enum {
   ASYNCSOCKET_ADDR_HOSTNAME = 0,   // address: host name text; port 1..65535
   ASYNCSOCKET_ADDR_IPV4 = 1,       // address: uint32_t in host order; port 1..65535
   ASYNCSOCKET_ADDR_SOCKADDR = 2,   // address: struct sockaddr; its length
};

/* Last error for a failed poll registration. */
#define ASYNCSOCKET_ERR_POLL (-1)

/* Used for every poll registration of a socket; NULL gives the defaults
 * (class POLL_CLASS_MAIN, no extra flags, no lock). */
typedef struct AsyncSocketPollParams {
   int flags;
   PollClassSet pollClass;
   void *lock;       // must be NULL on the GLib loop
   void *reserved;
} AsyncSocketPollParams;

typedef void (*AsyncSocketConnectFn)(AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketRecvFromFn)(void *buf, int len, AsyncSocket *asock, void *clientData,
                                      struct sockaddr *addr, int addrLen);
typedef void (*AsyncSocketSendFn)(void *buf, int len, AsyncSocket *asock, void *clientData);
typedef void (*AsyncSocketErrorFn)(int error, AsyncSocket *asock, void *clientData);

const char *AsyncSocket_Err2String(int result);

int AsyncSocket_Init(void);

/* Port 0 lets the system choose (and leaves address reuse off). */
AsyncSocket *AsyncSocket_Listen(unsigned port, AsyncSocketConnectFn connectFn, void *clientData,
                                const AsyncSocketPollParams *pollParams, int *outError);
AsyncSocket *AsyncSocket_BindDatagram(unsigned port, void *clientData,
                                      const AsyncSocketPollParams *pollParams, int *outError);
AsyncSocket *AsyncSocket_Connect(const char *hostname, unsigned port,
                                 AsyncSocketConnectFn connectFn, void *clientData,
                                 const AsyncSocketPollParams *pollParams, int *outError);
AsyncSocket *AsyncSocket_ConnectIP(uint32_t ip, unsigned port, AsyncSocketConnectFn connectFn,
                                   void *clientData, const AsyncSocketPollParams *pollParams,
                                   int *outError);
/* A connected stream over a connected record; closing frees the record. */
AsyncSocket *AsyncSocket_AttachToSSLSock(SSLSock sslSock, const AsyncSocketPollParams *pollParams,
                                         int *outError);
/* The same over a plain connected descriptor, which closing closes. */
AsyncSocket *AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *pollParams,
                                    int *outError);

/* Stream: exactly len bytes, then callback; datagram: callback (an
 * AsyncSocketRecvFromFn) per datagram of up to len bytes, until closed. */
int AsyncSocket_Recv(AsyncSocket *asock, void *buf, int len, void *callback, void *clientData);
/* Exactly len bytes within the time (negative: no bound); *received (may
 * be NULL) gets what arrived. */
int AsyncSocket_RecvBlocking(AsyncSocket *asock, void *buf, int len, int *received,
                             int timeoutMs);
int AsyncSocket_Send(AsyncSocket *asock, void *buf, int len, AsyncSocketSendFn sendFn,
                     void *clientData);
int AsyncSocket_SendTo(AsyncSocket *asock, void *buf, int len, int addrKind,
                       const void *address, int portOrLength);
/* Writes what is queued within the time (negative: no bound). */
int AsyncSocket_Flush(AsyncSocket *asock, int timeoutMs);

int AsyncSocket_SetErrorFn(AsyncSocket *asock, AsyncSocketErrorFn errorFn, void *clientData);
int AsyncSocket_SetNoDelay(AsyncSocket *asock, bool noDelay);
int AsyncSocket_Close(AsyncSocket *asock);

int AsyncSocket_GetState(AsyncSocket *asock);
int AsyncSocket_GetID(AsyncSocket *asock);
int AsyncSocket_GetError(AsyncSocket *asock);
/* The descriptor, or -1 without a socket. */
int AsyncSocket_GetFd(AsyncSocket *asock);
