/*
 * asyncsocket.cpp --
 *
 *    Asynchronous sockets on the poll loop (see asyncsocket.h).  The same
 *    code runs on POSIX sockets and on Winsock: the calls whose form
 *    differs go through netSocket.h, and errors are read in the POSIX
 *    sense on both.
 */

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif
#include <atomic>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "asyncsocket.h"
#include "hostinfo.h"
#include "netSocket.h"
#include "panic.h"
#include "poll.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "str.h"

namespace {

/* Last error for an error condition that reported no cause. */
const int kNoCause = 88;   // ENOTSOCK

#ifdef _WIN32
// With a flag of 0, CreateSocket can OR the constant into the socket type on both platforms and
// needs no conditional of its own.
const int kCloseOnExec = 0;        // Winsock handles are not inherited unless asked
// A non-blocking Winsock connect reports "would block" rather than "in progress". Read in the
// POSIX sense, that is EAGAIN, which is what ConnectIP must take as "still under way".
const int kConnectInProgress = EAGAIN;
#else
// Setting the flag at creation leaves no moment in which another thread could fork and exec with
// the descriptor still inheritable.
const int kCloseOnExec = SOCK_CLOEXEC;
const int kConnectInProgress = EINPROGRESS;
#endif

// One queued send. The buffer is not copied: it belongs to the caller and must stay valid until fn
// is called with it, either after the last byte was written or from AsyncSocket_Close. The entry
// itself belongs to the queue.
struct SendEntry {
   SendEntry *next;
   void *buf;
   int len;
   AsyncSocketSendFn fn;
   void *data;
};

}  // namespace

// State of one socket, shared by the public calls and the poll callbacks. It is created connected
// by AsyncSocket_AttachToSSLSock, and Listen and ConnectIP then move it to listening or
// connecting. AsyncSocket_Close marks it closed and drops the creator's reference, while callbacks
// on the stack hold their own, so the memory outlives a close made from inside them.
struct AsyncSocket {
   int id;
   int state;
   int fd;
   SSLSock ssl;
   // Set by AsyncSocket_AttachToFd. Left false, neither Close nor DestroyUnused calls
   // NetSocket_Close on the descriptor.
   bool closeFd;          // the record does not own the descriptor
   int type;
   // Kept until the next failure overwrites it; no successful call resets it. An orderly close by
   // the peer does not set it, so the error handler then sees 0 if nothing failed earlier.
   int lastError;
   // Starts at 1 for the creator. Functions that run user callbacks add one for their duration and
   // test the state afterwards.
   int refCount;

   AsyncSocketErrorFn errorFn;
   void *errorData;
   AsyncSocketConnectFn connectFn;
   AsyncSocketRecvFn recvFn;
   AsyncSocketRecvFromFn recvFromFn;
   // Shared by connectFn and the receive callbacks: AsyncSocket_Recv overwrites the value given to
   // Connect or BindDatagram. Sends and the error handler carry their own data pointers.
   void *clientData;
   AsyncSocketPollParams pollParams;

   // Caller's buffer for the one outstanding receive. NULL means nobody is waiting, and both
   // receive callbacks then return without reading.
   uint8_t *recvBuf;
   int recvPos;
   int recvLen;
   bool recvCbRegistered;
   // True while RecvCallback is reading, so that a Recv made from its callback leaves the
   // held-back bytes to the running loop.
   bool inRecvLoop;

   SendEntry *sendHead;
   // Address of the link the next entry goes into: &sendHead when the queue is empty, otherwise
   // &last->next. It must be reset whenever the queue empties, or it would point into a freed
   // entry.
   SendEntry **sendTail;
   // Bytes of the head entry already written. Later entries have not been started, so one counter
   // is enough for the queue.
   int sendPos;
   bool sendCbRegistered;

   bool didIO;
};

namespace {

// Atomic so that sockets created on different threads still get distinct ids.
std::atomic<int> gNextId{1};

// The attribute lets the compiler check the arguments against the format, which is parameter 2,
// with the variable arguments starting at 3.
void
SockLog(AsyncSocket *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void
SockWarn(AsyncSocket *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The message is formatted first so that the socket id can be put in front of it. vsnprintf cuts
// text beyond 1023 characters.
void
SockLog(AsyncSocket *s, const char *fmt, ...)
{
   char buf[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   Log("SOCKET %d %s", s->id, buf);
}

void
SockWarn(AsyncSocket *s, const char *fmt, ...)
{
   char buf[1024];
   va_list args;
   va_start(args, fmt);
   vsnprintf(buf, sizeof buf, fmt, args);
   va_end(args);
   Warning("SOCKET %d %s", s->id, buf);
}

void
AddRef(AsyncSocket *s)
{
   s->refCount++;
}

// May free the socket, so the caller must not touch s afterwards unless it holds another
// reference.
void
Release(AsyncSocket *s)
{
   ASSERT(s->refCount > 0);
   if (--s->refCount == 0) {
      free(s);
   }
}

// Adding and removing both go through here, so a removal presents the same flags as the
// registration it is meant to match, including those the user gave in pollParams.
int
PollFlags(AsyncSocket *s, int flags, PollType type)
{
   flags |= s->pollParams.flags;
   if (type == POLL_DEVICE) {
      flags |= POLL_FLAG_RESERVED_16;   // marks socket registrations
   }
   return flags;
}

int
PollAdd(AsyncSocket *s, int flags, PollerFunction fn, PollType type, intptr_t info)
{
   return Poll_Callback(s->pollParams.pollClass, PollFlags(s, flags, type), fn, s, type, info,
                        s->pollParams.lock);
}

// Flags, function and type must repeat those given to PollAdd. The result tells whether a
// registration was found, which Close relies on for a listener.
bool
PollRemove(AsyncSocket *s, int flags, PollerFunction fn, PollType type)
{
   return Poll_CallbackRemove(s->pollParams.pollClass, PollFlags(s, flags, type), fn, s, type);
}

// Reads stay registered until removed, whereas a write registration is good for one call. An idle
// connection is nearly always writable, so a periodic write would keep waking the loop.
const int kReadFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;
const int kWriteFlags = POLL_FLAG_WRITE;

void AcceptCallback(void *data);
void ConnectCallback(void *data);
void RecvCallback(void *data);
void RecvFromCallback(void *data);
void SendCallback(void *data);

// Reports a failure or, without a handler, closes the socket. Either way the socket may be closed
// on return, so callers hold a reference and look at the state before going on. A handler that
// leaves the socket open keeps it usable.
void
HandleError(AsyncSocket *s)
{
   if (s->state == ASYNCSOCKET_STATE_CLOSED) {
      return;   // closed by a callback: nobody left to tell
   }
   if (s->errorFn != NULL) {
      s->errorFn(s->lastError, s, s->errorData);
   } else {
      AsyncSocket_Close(s);
   }
}

/* Frees a socket that never got as far as a callback. */
void
DestroyUnused(AsyncSocket *s)
{
   // A plain free is right here instead of Release: no poll registration succeeded for this socket
   // and no callback holds a reference.
   SSL_Shutdown(s->ssl);
   if (s->closeFd) {
      NetSocket_Close(s->fd);
   }
   free(s);
}

int
CreateSocket(int type)
{
   // The cast turns Winsock's INVALID_SOCKET into -1, so the test below works on both platforms.
   int fd = (int)socket(AF_INET, type | kCloseOnExec, 0);
   if (fd < 0) {
      int err = NetSocket_LastError();
      Warning("SOCKET could not create new socket, error %d: %s\n", err, strerror(err));
      // Stored again after the warning, since logging may change errno and Winsock does not set it
      // at all. NewBoundSocket reads the cause from here.
      errno = err;
   }
   return fd;
}

/* Binds to any local address; 0, or the error. */
int
Bind(AsyncSocket *s, unsigned port)
{
   SockLog(s, "creating new listening socket on port %d\n", (int)port);
   // A fixed port must be bindable again while connections of an earlier run linger in TIME_WAIT.
   // With port 0 the system picks a free port and no reuse is asked for. A failure is only logged,
   // as bind gives the real verdict.
   int reuse = port != 0;
   if (setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, (const char *)&reuse, sizeof reuse) != 0) {
      int err = NetSocket_LastError();
      SockLog(s, "could not set SO_REUSEADDR, error %d: %s\n", err, strerror(err));
   }
   struct sockaddr_in addr;
   memset(&addr, 0, sizeof addr);
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(INADDR_ANY);
   addr.sin_port = htons((uint16_t)port);
   if (bind(s->fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
      int err = NetSocket_LastError();
      SockWarn(s, "could not bind socket, error %d: %s\n", err, strerror(err));
      return err;
   }
   return 0;
}

/* A new socket of `type` attached to a record; NULL with *err set. */
AsyncSocket *
NewBoundSocket(int type, unsigned port, const AsyncSocketPollParams *params, int *err)
{
   int fd = CreateSocket(type);
   if (fd < 0) {
      *err = errno;
      return NULL;
   }
   // Attaching also makes the descriptor non-blocking. When it fails the descriptor still belongs
   // to this function, hence the close below; once it succeeds, DestroyUnused closes it.
   AsyncSocket *s = AsyncSocket_AttachToFd(fd, params, err);
   if (s == NULL) {
      NetSocket_Close(fd);
      return NULL;
   }
   // Without SO_BROADCAST, a POSIX system refuses a datagram sent to a broadcast address. Other
   // sends are not affected, so a failure here is logged and ignored.
   if (type == SOCK_DGRAM) {
      int on = 1;
      if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, (const char *)&on, sizeof on) != 0) {
         int e = NetSocket_LastError();
         SockLog(s, "could not set SO_BROADCAST, error %d: %s\n", e, strerror(e));
      }
   }
   *err = Bind(s, port);
   if (*err != 0) {
      DestroyUnused(s);
      return NULL;
   }
   return s;
}

void
SetOut(int *out, int value)
{
   if (out != NULL) {
      *out = value;
   }
}

/* Writes queued buffers while the descriptor takes them. */
int
WriteBuffers(AsyncSocket *s)
{
   if (s->sendHead == NULL) {
      return ASOCKERR_SUCCESS;
   }
   if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
      SockWarn(s, "write buffers on a disconnected socket (%d)!\n", s->state);
      return ASOCKERR_GENERIC;
   }
   // A completion callback may close the socket. The extra reference keeps s valid for the loop
   // test and for the checks after it.
   AddRef(s);
   ssize_t n = 1;
   int err = 0;
   while (s->sendHead != NULL && s->state == ASYNCSOCKET_STATE_CONNECTED) {
      SendEntry *head = s->sendHead;
      int left = head->len - s->sendPos;
      n = SSL_Write(s->ssl, (const char *)head->buf + s->sendPos, (size_t)left);
      // Saved at once, because logging may overwrite errno before it is examined.
      err = errno;
      if (n <= 0) {
         break;
      }
      s->didIO = true;
      s->sendPos += (int)n;
      // For a 10-byte entry of which 4 went out, sendPos is now 4, and the next pass offers the
      // remaining 6 from that offset.
      if (s->sendPos < head->len) {
         break;   // short write: the rest when the descriptor is writable
      }
      s->sendHead = head->next;
      if (s->sendHead == NULL) {
         s->sendTail = &s->sendHead;
      }
      s->sendPos = 0;
      // The entry is unlinked, freed and sendPos reset before the callback runs. The callback may
      // therefore queue more, flush or close, and finds a consistent queue without the finished
      // entry.
      SendEntry done = *head;
      free(head);
      if (done.fn != NULL) {
         done.fn(done.buf, done.len, s, done.data);
      }
   }
   int result = ASOCKERR_SUCCESS;
   // If the queue is empty or a callback closed the socket, there is no failure to report. EAGAIN
   // counts as success too, so success does not mean that everything was written: callers must
   // look at sendHead.
   if (s->sendHead != NULL && s->state == ASYNCSOCKET_STATE_CONNECTED) {
      if (n == 0) {
         SockLog(s, "client closed connection\n");
         result = ASOCKERR_CLOSED;
      } else if (n < 0 && err != EAGAIN && err != EWOULDBLOCK) {
         SockWarn(s, "send error %d: %s\n", err, strerror(err));
         s->lastError = err;
         result = ASOCKERR_GENERIC;
      }
   }
   Release(s);
   return result;
}

void
SendCallback(void *data)
{
   AsyncSocket *s = (AsyncSocket *)data;
   AddRef(s);
   // The registration that led here was good for one call and is used up. Clearing the flag first
   // lets a completion callback that calls Send register a new one.
   s->sendCbRegistered = false;
   if (WriteBuffers(s) != ASOCKERR_SUCCESS) {
      HandleError(s);
   }
   // Something is left, after a short write or a full descriptor, so wait until it is writable.
   // The flag is tested again because a Send made inside a completion callback may have registered
   // already; a second registration would be one too many.
   if (s->sendHead != NULL && !s->sendCbRegistered &&
       s->state == ASYNCSOCKET_STATE_CONNECTED) {
      if (PollAdd(s, kWriteFlags, SendCallback, POLL_DEVICE, s->fd) != 0) {
         NOT_IMPLEMENTED();
      }
      s->sendCbRegistered = true;
   }
   Release(s);
}

void
AcceptCallback(void *data)
{
   AsyncSocket *s = (AsyncSocket *)data;
   if (s->state != ASYNCSOCKET_STATE_LISTENING) {
      return;
   }
   // connectFn and the error handler may both close the listener, which must stay valid until the
   // Release below.
   AddRef(s);
   struct sockaddr_in addr;
   socklen_t len = sizeof addr;
#ifdef _WIN32
   int fd = (int)accept(s->fd, (struct sockaddr *)&addr, &len);
#else
   // Takes the close-on-exec flag in the same call, for the same reason as at creation.
   // Non-blocking mode is set by the attach below.
   int fd = accept4(s->fd, (struct sockaddr *)&addr, &len, SOCK_CLOEXEC);
#endif
   if (fd < 0) {
      int err = NetSocket_LastError();
      // The client may have gone between the notification and this call. Neither this nor an
      // aborted connection harms the listener, whose periodic registration stays in place.
      if (err == EAGAIN || err == EWOULDBLOCK) {
         SockWarn(s, "spurious accept notification\n");
      } else if (err == ECONNABORTED) {
         SockLog(s, "accept: new connection was aborted\n");
      } else {
         SockWarn(s, "accept failed on fd %d, error %d: %s\n", s->fd, err, strerror(err));
         s->lastError = err;
         HandleError(s);
      }
      Release(s);
      return;
   }
   int err = 0;
   // The new connection copies the listener's poll class, flags and lock, and so is served in the
   // same way.
   AsyncSocket *conn = AsyncSocket_AttachToFd(fd, &s->pollParams, &err);
   if (conn == NULL) {
      NetSocket_Close(fd);
      s->lastError = err;
      HandleError(s);
   } else {
      // The callback receives the new socket, already connected, and owns it from here: it has to
      // close it. The data pointer is the listener's.
      s->connectFn(conn, s->clientData);
   }
   Release(s);
}

void
ConnectCallback(void *data)
{
   AsyncSocket *s = (AsyncSocket *)data;
   if (s->state != ASYNCSOCKET_STATE_CONNECTING) {
      return;
   }
   AddRef(s);
   // Writability tells only that the attempt has ended, not how. The pending socket error tells
   // success (0) from failure, for example ECONNREFUSED when nobody listens on the port.
   int pending = NetSocket_PendingError(s->fd);
   if (pending < 0) {
      Warning("SOCKET getsockopt for connect on fd %d failed!\n", s->fd);
      s->lastError = kNoCause;
      HandleError(s);
   } else if (pending != 0) {
      Warning("SOCKET SO_ERROR for connect on fd %d:\n\t%s\n", s->fd, strerror(pending));
      s->lastError = pending;
      HandleError(s);
   } else {
      // Must come before the callback, which will typically call Recv or Send, and both refuse a
      // socket that is not connected.
      s->state = ASYNCSOCKET_STATE_CONNECTED;
      s->connectFn(s, s->clientData);
   }
   Release(s);
}

void
RecvCallback(void *data)
{
   AsyncSocket *s = (AsyncSocket *)data;
   // The poll and the one-shot registration made by AsyncSocket_Recv can both be due. Whichever
   // comes second may find the request already served.
   if (s->state != ASYNCSOCKET_STATE_CONNECTED || s->recvBuf == NULL) {
      return;
   }
   AddRef(s);
   s->inRecvLoop = true;
   int result = ASOCKERR_SUCCESS;
   int missing = s->recvLen - s->recvPos;
   while (missing > 0) {
      ssize_t n = SSL_Read(s->ssl, (char *)s->recvBuf + s->recvPos, (size_t)missing);
      if (n == 0) {
         SockLog(s, "client closed connection\n");
         result = ASOCKERR_CLOSED;
         break;
      }
      if (n < 0) {
         int err = errno;
         if (err != EAGAIN && err != EWOULDBLOCK) {
            SockWarn(s, "recv error %d: %s\n", err, strerror(err));
            s->lastError = err;
            result = ASOCKERR_GENERIC;
         }
         break;
      }
      s->didIO = true;
      s->recvPos += (int)n;
      if (s->recvPos == s->recvLen) {
         // The request is copied out and cleared before the callback, which may arm the next one
         // through AsyncSocket_Recv. Clearing afterwards would wipe out that new request.
         void *buf = s->recvBuf;
         int len = s->recvLen;
         AsyncSocketRecvFn fn = s->recvFn;
         void *cd = s->clientData;
         s->recvBuf = NULL;
         s->recvFn = NULL;
         s->recvPos = 0;
         s->recvLen = 0;
         fn(buf, len, s, cd);
         // The state can be read here only because of the reference taken above. CLOSED merely
         // ends the loop: HandleError reports nothing for a closed socket.
         if (s->state == ASYNCSOCKET_STATE_CLOSED) {
            SockLog(s, "client closed connection in recv callback\n");
            result = ASOCKERR_CLOSED;
            break;
         }
      }
      if (s->recvBuf == NULL) {
         break;
      }
      // The descriptor does not signal bytes the record already holds.
      int pending = SSL_Pending(s->ssl);
      // Go on only for bytes already decrypted. After reading 10 bytes of a 20-byte record into a
      // 10-byte request and re-arming for 10, pending is 10 and the loop reads them now. With
      // nothing pending, missing becomes 0 and the periodic read registration brings the rest.
      missing = s->recvLen - s->recvPos;
      missing = pending < missing ? pending : missing;
   }
   s->inRecvLoop = false;
   if (result != ASOCKERR_SUCCESS) {
      HandleError(s);
   } else if (s->recvBuf == NULL && s->recvCbRegistered &&
              s->state == ASYNCSOCKET_STATE_CONNECTED) {
      // Nobody waits: a readable descriptor would wake the loop for ever.
      PollRemove(s, kReadFlags, RecvCallback, POLL_DEVICE);
      // The next AsyncSocket_Recv sees this and registers again.
      s->recvCbRegistered = false;
   }
   Release(s);
}

// Delivers one datagram per call. Unlike the stream case the request stays armed: the next
// datagram is written into the same buffer from its start, so the callback must use or copy the
// data before it returns. The length reported is that of the datagram and may be 0.
void
RecvFromCallback(void *data)
{
   AsyncSocket *s = (AsyncSocket *)data;
   if (s->state != ASYNCSOCKET_STATE_CONNECTED || s->recvBuf == NULL) {
      return;
   }
   AddRef(s);
   struct sockaddr_in addr;
   socklen_t addrLen = sizeof addr;
   ssize_t n = recvfrom(s->fd, (char *)s->recvBuf, s->recvLen, 0, (struct sockaddr *)&addr,
                        &addrLen);
   if (n < 0) {
      int err = NetSocket_LastError();
      if (err != EAGAIN && err != EWOULDBLOCK) {
         SockWarn(s, "recv error %d: %s\n", err, strerror(err));
         s->lastError = err;
         HandleError(s);
      }
   } else {
      s->didIO = true;
      s->recvFromFn(s->recvBuf, (int)n, s, s->clientData, (struct sockaddr *)&addr,
                    (int)addrLen);
   }
   Release(s);
}

/* Waits until the socket can be read (or written); 0, -1 or -2. */
int
SocketPoll(AsyncSocket *s, bool read, int timeoutMs)
{
   // Bytes the SSL layer has already taken off the descriptor do not make it readable again, so
   // waiting on it could last although data is at hand.
   if (read && SSL_Pending(s->ssl) > 0) {
      return ASOCKERR_SUCCESS;
   }
#ifdef _WIN32
   // Winsock reports a failed socket as ready; the next call reads the error.
   int r = NetSocket_Wait(s->fd, !read, timeoutMs);
   if (r == 0) {
      return ASOCKERR_TIMEOUT;
   }
   if (r < 0) {
      s->lastError = errno;
      return ASOCKERR_GENERIC;
   }
   return ASOCKERR_SUCCESS;
#else
   struct pollfd p;
   p.fd = s->fd;   if (p.revents & (POLLERR | POLLNVAL)) {
      SockWarn(s, "AsyncSocketPoll on fd %d failed\n", s->fd);
      int pending = 0;
      socklen_t len = sizeof pending;
      if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, (char *)&pending, &len) != 0) {
         int err = errno;
         SockWarn(s, "getsockopt failed, error %d: %s\n", err, strerror(err));
         s->lastError = err;
      } else if (pending == 0) {
         s->lastError = kNoCause;
         SockWarn(s, "getsockopt error lookup: no errors!\n");
      } else {
         s->lastError = pending;
         SockWarn(s, "getsockopt error lookup returned %d: %s\n", pending, strerror(pending));
      }
      return ASOCKERR_GENERIC;
   }
   return ASOCKERR_SUCCESS;
#endif
}

int64_t
NowMs(void)
{
   return (int64_t)(Hostinfo_RealTimeUS() / 1000);
}

/* The milliseconds left until `deadline` for poll(2): -1 without a bound. */
int
Remaining(int timeoutMs, int64_t deadline)
{
   if (timeoutMs < 0) {
      return -1;
   }
   int64_t left = deadline - NowMs();
   return left > 0 ? (int)left : 0;
}

}  // namespace

const char *
AsyncSocket_Err2String(int result)
{
   switch (result) {
   case ASOCKERR_SUCCESS:
      return "Success";
   case ASOCKERR_GENERIC:
      return "Socket error";
   case ASOCKERR_TIMEOUT:
      return "Time-out";
   case ASOCKERR_CLOSED:
      return "Connection closed";
   default:
      return "Unknown socket result";
   }
}

int
AsyncSocket_Init(void)
{
   return 0;
}

// Makes the descriptor non-blocking and wraps the session in a new socket. On failure NULL is
// returned, and sslSock still belongs to the caller, who must shut it down.
AsyncSocket *
AsyncSocket_AttachToSSLSock(SSLSock sslSock, const AsyncSocketPollParams *pollParams,
                            int *outError)
{
   VERIFY(sslSock != NULL);
   int fd = SSL_GetFd(sslSock);
   // The callbacks read and write until they get EAGAIN. On a blocking descriptor, such a call
   // would stop the whole loop.
   if (!NetSocket_SetNonBlocking(fd, true)) {
      int err = errno;
      Warning("SOCKET failed to make fd %d non-blocking!: %d, %s\n", fd, err, strerror(err));
      SetOut(outError, err);
      return NULL;
   }
   // Zeroed memory gives the right start for the rest: no callbacks, no buffer, empty queue,
   // nothing registered, lastError 0.
   AsyncSocket *s = (AsyncSocket *)calloc(1, sizeof *s);
   if (s == NULL) {
      Warning("SOCKET failed to allocate memory for AsyncSocket object\n");
      SetOut(outError, ENOMEM);
      return NULL;
   }
   s->id = gNextId++;
   s->state = ASYNCSOCKET_STATE_CONNECTED;
   s->fd = fd;
   s->ssl = sslSock;
   s->type = ASYNCSOCKET_TYPE_STREAM;
   s->refCount = 1;
   s->sendTail = &s->sendHead;
   if (pollParams != NULL) {
      s->pollParams = *pollParams;
   } else {
      // Without parameters the callbacks run in the main class, with no extra flags and no lock.
      s->pollParams.pollClass = POLL_CLASS_MAIN;
   }
   return s;
}

// Takes over the descriptor on success only. On failure the SSL session made here is shut down,
// and the caller still has to close fd.
AsyncSocket *
AsyncSocket_AttachToFd(int fd, const AsyncSocketPollParams *pollParams, int *outError)
{
   SSLSock ssl = SSL_New(fd, false);
   AsyncSocket *s = AsyncSocket_AttachToSSLSock(ssl, pollParams, outError);
   if (s == NULL) {
      SSL_Shutdown(ssl);
      return NULL;
   }
   s->closeFd = true;
   return s;
}

AsyncSocket *
AsyncSocket_Listen(unsigned port, AsyncSocketConnectFn connectFn, void *clientData,
                   const AsyncSocketPollParams *pollParams, int *outError)
{
   if (connectFn == NULL) {
      Warning("SOCKET invalid arguments to listen!\n");
      SetOut(outError, EINVAL);
      return NULL;
   }
   int err = 0;
   AsyncSocket *s = NewBoundSocket(SOCK_STREAM, port, pollParams, &err);
   if (s == NULL) {
      SetOut(outError, err);
      return NULL;
   }
   // Up to about five connections wait in the system's queue until AcceptCallback fetches them,
   // one per call.
   if (listen(s->fd, 5) != 0) {
      err = NetSocket_LastError();
      SockWarn(s, "could not listen on socket, error %d: %s\n", err, strerror(err));
   } else if (PollAdd(s, kReadFlags, AcceptCallback, POLL_DEVICE, s->fd) != 0) {
      SockWarn(s, "could not register accept callback!\n");
      err = ASYNCSOCKET_ERR_POLL;
   }
   if (err != 0) {
      DestroyUnused(s);
      SetOut(outError, err);
      return NULL;
   }
   // AcceptCallback ignores a socket in another state and calls connectFn unchecked, so state and
   // callback must be in place before the loop next runs.
   s->state = ASYNCSOCKET_STATE_LISTENING;
   s->connectFn = connectFn;
   s->clientData = clientData;
   return s;
}

AsyncSocket *
AsyncSocket_BindDatagram(unsigned port, void *clientData,
                         const AsyncSocketPollParams *pollParams, int *outError)
{
   int err = 0;
   AsyncSocket *s = NewBoundSocket(SOCK_DGRAM, port, pollParams, &err);
   if (s == NULL) {
      SetOut(outError, err);
      return NULL;
   }
   s->type = ASYNCSOCKET_TYPE_DATAGRAM;
   // A datagram socket has no peer, but Recv and Close handle only the connected state as ready
   // for traffic, so it counts as connected once bound.
   s->state = ASYNCSOCKET_STATE_CONNECTED;
   s->clientData = clientData;
   return s;
}

AsyncSocket *
AsyncSocket_Connect(const char *hostname, unsigned port, AsyncSocketConnectFn connectFn,
                    void *clientData, const AsyncSocketPollParams *pollParams, int *outError)
{
   Log("SOCKET creating new socket, connecting to %s:%d\n",
       hostname != NULL ? hostname : "(NULL)", (int)port);
   if (hostname == NULL || connectFn == NULL) {
      Warning("SOCKET invalid arguments to connect!\n");
      SetOut(outError, EINVAL);
      return NULL;
   }
   char portText[16];
   Str_Sprintf(portText, sizeof portText, "%u", port);
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_STREAM;
   struct addrinfo *list = NULL;
   // getaddrinfo sets errno only for some failures. Clearing it first shows whether it did;
   // otherwise EHOSTUNREACH stands in as the cause.
   errno = 0;
   // The lookup runs inside this call and can block the caller; only the connection itself is
   // asynchronous.
   int rc = getaddrinfo(hostname, portText, &hints, &list);
   if (rc != 0 || list == NULL) {
      int err = errno != 0 ? errno : EHOSTUNREACH;
      Warning("SOCKET getaddrinfo failed for host %s: %s\n", hostname, gai_strerror(rc));
      if (list != NULL) {
         freeaddrinfo(list);
      }
      SetOut(outError, err);
      return NULL;
   }
   // Just the first IPv4 address is tried. It is passed on in host byte order, which ConnectIP
   // converts back.
   uint32_t ip = ntohl(((struct sockaddr_in *)list->ai_addr)->sin_addr.s_addr);
   freeaddrinfo(list);
   return AsyncSocket_ConnectIP(ip, port, connectFn, clientData, pollParams, outError);
}

AsyncSocket *
AsyncSocket_ConnectIP(uint32_t ip, unsigned port, AsyncSocketConnectFn connectFn,
                      void *clientData, const AsyncSocketPollParams *pollParams, int *outError)
{
   Log("SOCKET creating new socket, connecting to %d:%d\n", (int)ip, (int)port);
   if (connectFn == NULL) {
      Warning("SOCKET invalid arguments to connect!\n");
      SetOut(outError, EINVAL);
      return NULL;
   }
   int fd = (int)socket(AF_INET, SOCK_STREAM | kCloseOnExec, 0);
   if (fd < 0) {
      int err = NetSocket_LastError();
      Warning("SOCKET failed to create socket, error %d: %s\n", err, strerror(err));
      SetOut(outError, err);
      return NULL;
   }
   int err = 0;
   AsyncSocket *s = AsyncSocket_AttachToFd(fd, pollParams, &err);
   if (s == NULL) {
      NetSocket_Close(fd);
      SetOut(outError, err);
      return NULL;
   }
   struct sockaddr_in addr;
   memset(&addr, 0, sizeof addr);
   addr.sin_family = AF_INET;
   addr.sin_addr.s_addr = htonl(ip);
   addr.sin_port = htons((uint16_t)port);
   // The descriptor is already non-blocking, so this normally returns at once with the attempt
   // still under way.
   int rc = connect(fd, (struct sockaddr *)&addr, sizeof addr);
   int connectError = rc == 0 ? 0 : NetSocket_LastError();
   if (rc == 0) {
      // Even a connection made at once is reported from the loop.
      err = PollAdd(s, 0, ConnectCallback, POLL_REALTIME, 0) != 0 ? ASYNCSOCKET_ERR_POLL : 0;
   } else if (connectError == kConnectInProgress) {
      err = PollAdd(s, kWriteFlags, ConnectCallback, POLL_DEVICE, fd) != 0
               ? ASYNCSOCKET_ERR_POLL : 0;
   } else {
      err = connectError;
      Warning("SOCKET connect failed, error %d: %s\n", err, strerror(err));
   }
   if (err == ASYNCSOCKET_ERR_POLL) {
      Warning("failed to register callback in connect!\n");
   }
   if (err != 0) {
      DestroyUnused(s);
      SetOut(outError, err);
      return NULL;
   }
   // Overrides the connected state set by the attach. Until ConnectCallback runs, Send and Recv
   // fail with ENOTCONN.
   s->state = ASYNCSOCKET_STATE_CONNECTING;
   s->connectFn = connectFn;
   s->clientData = clientData;
   return s;
}

// Arms one receive. A stream calls back once, when len bytes have arrived; a datagram socket calls
// back for each datagram. There is no queue of requests: a second call before completion replaces
// buffer, length and callback, and a partly filled buffer is forgotten. The callback comes as void
// * because its signature depends on the socket type, so passing the wrong kind goes unnoticed by
// the compiler.
int
AsyncSocket_Recv(AsyncSocket *s, void *buf, int len, void *callback, void *clientData)
{
   if (s == NULL || buf == NULL || callback == NULL || len <= 0) {
      Warning("SOCKET Recv called with invalid arguments!\n");
      NOT_REACHED();
   }
   if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
      SockWarn(s, "recv called but state is not connected!\n");
      s->lastError = ENOTCONN;
      return ASOCKERR_GENERIC;
   }
   bool stream = s->type == ASYNCSOCKET_TYPE_STREAM;
   // When re-armed from inside the receive callback, the periodic registration is still there and
   // is kept.
   if (s->recvBuf == NULL && !s->recvCbRegistered) {
      PollerFunction fn = stream ? RecvCallback : RecvFromCallback;
      if (PollAdd(s, kReadFlags, fn, POLL_DEVICE, s->fd) != 0) {
         SockWarn(s, "failed to install recv callback!\n");
         s->lastError = ASYNCSOCKET_ERR_POLL;
         return ASOCKERR_GENERIC;
      }
      s->recvCbRegistered = true;
   }
   // Bytes held by the SSL layer would never wake the poll, so RecvCallback is scheduled directly.
   // Example: a 20-byte record, 10 bytes of it delivered, and the next Recv made later from
   // outside the callback.
   if (stream && SSL_Pending(s->ssl) > 0 && !s->inRecvLoop) {
      SockLog(s, "installing recv RTime poll callback\n");
      if (PollAdd(s, 0, RecvCallback, POLL_REALTIME, 0) != 0) {
         s->lastError = ASYNCSOCKET_ERR_POLL;
         return ASOCKERR_GENERIC;
      }
   }
   s->recvBuf = (uint8_t *)buf;
   s->recvLen = len;
   s->recvPos = 0;
   if (stream) {
      s->recvFn = (AsyncSocketRecvFn)callback;
   } else {
      s->recvFromFn = (AsyncSocketRecvFromFn)callback;
   }
   s->clientData = clientData;
   return ASOCKERR_SUCCESS;
}

// Reads straight into buf until len bytes are there, without running callbacks. It takes no notice
// of a request armed with Recv, so bytes consumed here do not reach that one. After a time-out,
// close or error, *received tells how many bytes buf holds.
int
AsyncSocket_RecvBlocking(AsyncSocket *s, void *buf, int len, int *received, int timeoutMs)
{
   if (s == NULL || buf == NULL || len <= 0) {
      Warning("SOCKET Recv called with invalid arguments!\n");
      NOT_REACHED();
   }
   if (received != NULL) {
      *received = 0;
   }
   if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
      SockWarn(s, "recv called but state is not connected!\n");
      s->lastError = ENOTCONN;
      return ASOCKERR_GENERIC;
   }
   // At time 1000 with a time-out of 50, the deadline is 1050, and Remaining yields 30 at time
   // 1020. A negative time-out means no bound: the deadline is then computed but not used.
   int64_t deadline = NowMs() + timeoutMs;
   int got = 0;
   for (;;) {
      int r = SocketPoll(s, true, Remaining(timeoutMs, deadline));
      if (r != ASOCKERR_SUCCESS) {
         return r;
      }
      ssize_t n = SSL_Read(s->ssl, (char *)buf + got, (size_t)(len - got));
      if (n == 0) {
         SockLog(s, "client closed connection\n");
         return ASOCKERR_CLOSED;
      }
      if (n < 0) {
         int err = errno;
         if (err != EAGAIN && err != EWOULDBLOCK) {
            SockWarn(s, "recv error %d: %s\n", err, strerror(err));
            s->lastError = err;
            return ASOCKERR_GENERIC;
         }
      } else {
         s->didIO = true;
         got += (int)n;
         if (received != NULL) {
            *received = got;
         }
         if (got == len) {
            return ASOCKERR_SUCCESS;
         }
      }
      // Reached after a partial read or EAGAIN. With a time-out of 0 a single read is made, so
      // data already there is still returned.
      if (timeoutMs >= 0 && (timeoutMs == 0 || NowMs() >= deadline)) {
         return ASOCKERR_TIMEOUT;
      }
   }
}

// Queues the buffer without copying it or writing anything. sendFn, which may be NULL, is called
// later from the loop, from Flush or from Close, and the buffer must stay untouched until then.
int
AsyncSocket_Send(AsyncSocket *s, void *buf, int len, AsyncSocketSendFn sendFn, void *clientData)
{
   if (s == NULL || buf == NULL || len <= 0) {
      Warning("SOCKET Send called with invalid arguments!\n");
      NOT_REACHED();
   }
   VERIFY(s->type == ASYNCSOCKET_TYPE_STREAM);
   if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
      SockWarn(s, "send called but state is not connected!\n");
      s->lastError = ENOTCONN;
      return ASOCKERR_GENERIC;
   }
   // One registration serves the whole queue. If entries are already queued, a callback is
   // registered or a write pass is running that will see the new entry.
   if (s->sendHead == NULL && !s->sendCbRegistered) {
      if (PollAdd(s, 0, SendCallback, POLL_REALTIME, 0) != 0) {
         s->lastError = ASYNCSOCKET_ERR_POLL;
         return ASOCKERR_GENERIC;
      }
      s->sendCbRegistered = true;
   }
   SendEntry *e = (SendEntry *)calloc(1, sizeof *e);
   // The callback registered above may now find an empty queue, which WriteBuffers treats as
   // success.
   if (e == NULL) {
      SockWarn(s, "failed to allocate memory for send!\n");
      s->lastError = ENOMEM;
      return ASOCKERR_GENERIC;
   }
   e->buf = buf;
   e->len = len;
   e->fn = sendFn;
   e->data = clientData;
   *s->sendTail = e;
   s->sendTail = &e->next;
   return ASOCKERR_SUCCESS;
}

// Sends at once, without queue or callback, so a full socket buffer is returned as an error with
// the cause in lastError. The meaning of address and portOrLength follows addrKind.
int
AsyncSocket_SendTo(AsyncSocket *s, void *buf, int len, int addrKind, const void *address,
                   int portOrLength)
{
   // Unlike a stream send, a length of 0 is accepted: an empty datagram is valid.
   VERIFY(s != NULL && buf != NULL && len >= 0 && address != NULL);
   VERIFY(s->type == ASYNCSOCKET_TYPE_DATAGRAM);
   struct sockaddr_in in;
   const struct sockaddr *to = (const struct sockaddr *)&in;
   socklen_t toLen = sizeof in;
   memset(&in, 0, sizeof in);
   in.sin_family = AF_INET;
   switch (addrKind) {
   case ASYNCSOCKET_ADDR_HOSTNAME: {
      VERIFY(portOrLength > 0 && portOrLength <= 65535);
      char portText[16];
      Str_Sprintf(portText, sizeof portText, "%d", portOrLength);
      struct addrinfo hints;
      memset(&hints, 0, sizeof hints);
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_DGRAM;
      struct addrinfo *list = NULL;
      errno = 0;
      int rc = getaddrinfo((const char *)address, portText, &hints, &list);
      if (rc != 0 || list == NULL) {
         Warning("SOCKET getaddrinfo failed for host %s: %s\n", (const char *)address,
                 gai_strerror(rc));
         s->lastError = errno != 0 ? errno : EHOSTUNREACH;
         if (list != NULL) {
            freeaddrinfo(list);
         }
         return ASOCKERR_GENERIC;
      }
      // The first result already carries the port, which was passed to the lookup as text.
      memcpy(&in, list->ai_addr, sizeof in);
      freeaddrinfo(list);
      break;
   }
   case ASYNCSOCKET_ADDR_IPV4:
      VERIFY(portOrLength > 0 && portOrLength <= 65535);
      // The address is given in host byte order: 0x7f000001 is 127.0.0.1.
      in.sin_addr.s_addr = htonl(*(const uint32_t *)address);
      in.sin_port = htons((uint16_t)portOrLength);
      break;
   case ASYNCSOCKET_ADDR_SOCKADDR:
      to = (const struct sockaddr *)address;
      // For this kind the last argument is the size of the caller's address, not a port.
      toLen = (socklen_t)portOrLength;
      break;
   default:
      NOT_REACHED();
   }
   if (sendto(s->fd, (const char *)buf, len, 0, to, toLen) < 0) {
      s->lastError = NetSocket_LastError();
      return ASOCKERR_GENERIC;
   }
   return ASOCKERR_SUCCESS;
}

// Writes the queue out from inside the call, so completion callbacks run before it returns. The
// poll registration made by Send stays and does no harm if it later finds the queue empty.
int
AsyncSocket_Flush(AsyncSocket *s, int timeoutMs)
{
   if (s == NULL) {
      Warning("SOCKET Flush called with invalid arguments!\n");
      NOT_REACHED();
   }
   if (s->state != ASYNCSOCKET_STATE_CONNECTED) {
      SockLog(s, "flush called but state is not connected!\n");
      return ASOCKERR_CLOSED;
   }
   AddRef(s);
   int64_t deadline = NowMs() + timeoutMs;
   int result = ASOCKERR_SUCCESS;
   // A completion callback that closes the socket also empties the queue, which ends the loop with
   // success.
   while (s->sendHead != NULL) {
      int r = SocketPoll(s, false, Remaining(timeoutMs, deadline));
      if (r != ASOCKERR_SUCCESS) {
         SockLog(s, "flush failed\n");
         result = r;
         break;
      }
      r = WriteBuffers(s);
      if (r != ASOCKERR_SUCCESS) {
         result = r;
         break;
      }
      // Tested after the write, so a time-out of 0 still makes one pass and succeeds if the queue
      // fits.
      if (timeoutMs >= 0 && NowMs() >= deadline) {
         break;
      }
   }
   if (result == ASOCKERR_SUCCESS && s->sendHead != NULL) {
      SockLog(s, "flush timed out\n");
      result = ASOCKERR_TIMEOUT;
   }
   Release(s);
   return result;
}

// Replaces the handler. NULL brings back the default, in which a failure seen by a poll callback
// closes the socket.
int
AsyncSocket_SetErrorFn(AsyncSocket *s, AsyncSocketErrorFn errorFn, void *clientData)
{
   if (s == NULL) {
      Warning("SOCKET SetErrorFn called with invalid arguments!\n");
      NOT_REACHED();
   }
   s->errorFn = errorFn;
   s->errorData = clientData;
   return ASOCKERR_SUCCESS;
}

int
AsyncSocket_SetNoDelay(AsyncSocket *s, bool noDelay)
{
   // Setting TCP_NODELAY turns off Nagle's algorithm, so small writes leave without waiting for
   // earlier ones to be acknowledged.
   int flag = noDelay ? 1 : 0;
   if (setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, (const char *)&flag, sizeof flag) != 0) {
      s->lastError = NetSocket_LastError();
      return ASOCKERR_GENERIC;
   }
   return ASOCKERR_SUCCESS;
}

// Takes the socket off the loop, hands back queued buffers and drops the creator's reference.
// Outside a callback s is freed on return. Inside one it lives until that callback returns, and a
// second call there gets ASOCKERR_CLOSED.
int
AsyncSocket_Close(AsyncSocket *s)
{
   if (s == NULL) {
      return ASOCKERR_GENERIC;
   }
   if (s->state == ASYNCSOCKET_STATE_CLOSED) {
      SockLog(s, "AsyncSocket_Close() called on already closed asock!\n");
      return ASOCKERR_CLOSED;
   }
   int old = s->state;
   // Set before any callback runs, so that a completion callback calling Send, Recv or Close is
   // turned away instead of changing what is being torn down.
   s->state = ASYNCSOCKET_STATE_CLOSED;
   switch (old) {
   case ASYNCSOCKET_STATE_CONNECTING:
      // ConnectIP made one of these two registrations, depending on whether the connection was
      // immediate. Both are tried and the results ignored.
      PollRemove(s, kWriteFlags, ConnectCallback, POLL_DEVICE);
      PollRemove(s, 0, ConnectCallback, POLL_REALTIME);
      break;
   case ASYNCSOCKET_STATE_LISTENING:
      VERIFY(PollRemove(s, kReadFlags, AcceptCallback, POLL_DEVICE));
      break;
   case ASYNCSOCKET_STATE_CONNECTED: {
      ASSERT(s->recvBuf == NULL || s->recvCbRegistered);
      if (s->recvCbRegistered) {
         PollRemove(s, kReadFlags,
                    s->type == ASYNCSOCKET_TYPE_STREAM ? RecvCallback : RecvFromCallback,
                    POLL_DEVICE);
         s->recvCbRegistered = false;
      }
      // The one-shot receive is not recorded in a flag, so its removal is attempted every time.
      // Left behind, it would fire on freed memory.
      PollRemove(s, 0, RecvCallback, POLL_REALTIME);
      if (s->sendCbRegistered) {
         // The flag does not tell which kind is pending: Send registers the first, SendCallback
         // the second.
         PollRemove(s, 0, SendCallback, POLL_REALTIME);
         PollRemove(s, kWriteFlags, SendCallback, POLL_DEVICE);
         s->sendCbRegistered = false;
      }
      // Every queued buffer goes back to its owner, with what of it went out.
      AddRef(s);
      // Only the head can be partly written. With 300 bytes of it sent, its callback gets 300 and
      // those of the entries behind it get 0.
      int written = s->sendPos;
      while (s->sendHead != NULL) {
         SendEntry *e = s->sendHead;
         s->sendHead = e->next;
         // Unlinked and freed before the callback, as in WriteBuffers, so the list holds no
         // finished entry while user code runs.
         SendEntry done = *e;
         free(e);
         if (done.fn != NULL) {
            done.fn(done.buf, written, s, done.data);
         }
         written = 0;
      }
      s->sendTail = &s->sendHead;
      s->sendPos = 0;
      Release(s);
      break;
   }
   default:
      break;
   }
   SSL_Shutdown(s->ssl);
   s->ssl = NULL;
   if (s->closeFd) {
      NetSocket_Close(s->fd);
   }
   // Drops the creator's reference, so s must not be used below this point.
   Release(s);
   return ASOCKERR_SUCCESS;
}

int
AsyncSocket_GetState(AsyncSocket *s)
{
   return s != NULL ? s->state : -1;
}

int
AsyncSocket_GetID(AsyncSocket *s)
{
   return s != NULL ? s->id : -1;
}

int
AsyncSocket_GetError(AsyncSocket *s)
{
   if (s == NULL) {
      Warning("SOCKET last error requested for invalid socket!\n");
      return EINVAL;
   }
   return s->lastError;
}

int
AsyncSocket_GetFd(AsyncSocket *s)
{
   return s != NULL ? s->fd : -1;
}
