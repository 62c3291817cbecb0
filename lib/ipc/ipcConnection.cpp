/*
 * ipcConnection.cpp --
 *
 *    The transport under the IPC threads: one stream socket per peer, whole
 *    messages read and written from poll-loop callbacks without blocking,
 *    and message buffers recycled through per-size free lists.  A header
 *    announcing more than 1 MiB ends the peer's connection as a read error
 *    does; it never reaches an allocation of that size.
 *
 *    Every connection goes through an SSL socket record that owns the
 *    descriptor, plain or after a handshake, so the framing never knows
 *    which.  A handshake that fails leaves a record that refuses every read
 *    and write; the first one ends the peer like any other I/O error.
 *    A peer that hangs up must not end this process: SIGPIPE is held back
 *    around every call that may write to the socket.
 */

#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include "ipcInt.h"
#include "netSocket.h"
#include "panic.h"
#include "poll.h"
#include "runtimeHooks.h"
#include "ssl.h"
#include "util.h"

// Incoming data starts at the poll callback: IPCReadLoop takes whole messages through the
// connection's ops table, hands each to DAZavo_ReceiveMessage, and ends the thread on end of
// stream or error. Outgoing messages are queued by IPCThreadSend and flushed at once; what the
// socket does not take waits in the thread's list for a one-shot write callback. Progress in both
// directions is the message's transferred count, header included, so either can stop and resume at
// any byte. Buffers come from free lists in the shared IPC state, and the header's magic tells a
// buffer in use from a free one.
#define IPC_POLL_CLASS ((PollClassSet)0x80000003u)
#define IPC_READ_FLAGS_SOCKET (POLL_FLAG_PERIODIC | POLL_FLAG_READ | POLL_FLAG_RESERVED_16)
#define IPC_READ_FLAGS_OTHER (POLL_FLAG_PERIODIC | POLL_FLAG_READ)
#define IPC_WRITE_FLAGS (POLL_FLAG_WRITE | POLL_FLAG_RESERVED_16)
#define IPC_DUMP_SIZE 16384

/*
 * The far end of a local stream socket is this host: without a peer's name,
 * the client side checks the server's certificate against this one.
 */
#define IPC_SSL_LOCAL_PEER_NAME "localhost"

namespace {

void ReadCallback(void *data);
void WriteCallback(void *data);

// Only the address matters: IPCConnectionFree compares it to recognize a socket connection.
void
SocketKindTag(void)
{
   NOT_REACHED();
}

void
SocketReserved(void)
{
   NOT_IMPLEMENTED();
}

int
SocketGetFd(IPCConnection *conn)
{
   return conn->sock->fd;
}

// Registering and removing the read callback must use equal flags, so both take them from here.
// Encrypted connections count as sockets too, since they share the same ops table.
int
ReadFlags(const IPCConnection *conn)
{
   return conn->ops->kind == IPC_CONN_SOCKET ? IPC_READ_FLAGS_SOCKET : IPC_READ_FLAGS_OTHER;
}

/*
 * One read through the SSL socket record.  A TLS session may write while it
 * reads (a key update), so encrypted reads are guarded as writes are.
 */
ssize_t
SockRead(IPCSocketPart *sock, void *buf, size_t want)
{
   ssize_t n;
   NetSocketSigpipeHold guard;
   if (sock->encrypted) {
      NetSocket_HoldSigpipe(&guard);
   }
   do {
      n = SSL_Read(sock->ssl, static_cast<char *>(buf), want);
   } while (n < 0 && errno == EINTR);
   if (sock->encrypted) {
      NetSocket_ReleaseSigpipe(&guard);
   }
   return n;
}

/* One read into the message at its transfer position. */
int
ReadSome(IPCSocketPart *sock, IPCMessage *m, uint32_t want)
{
   // The offset starts at the header and runs on into the payload, so the two must lie next to
   // each other in memory.
   ssize_t n = SockRead(sock, reinterpret_cast<uint8_t *>(&m->hdr) + m->transferred, want);
   if (n < 0) {
      return (errno == EAGAIN || errno == EWOULDBLOCK) ? IPC_IO_WOULD_BLOCK : IPC_IO_ERROR;
   }
   if (n == 0) {
      return IPC_IO_EOF;
   }
   m->transferred += (uint32_t)n;
   // Here the value says only that some bytes arrived; SocketRead decides when the message is
   // whole.
   return IPC_IO_MESSAGE;
}

// Can be called again after a would-block: the unfinished message stays in thread->partialRead and
// the next call goes on from its transferred count. On success the caller gets the buffer.
int
SocketRead(IPCThread *thread, IPCMessage **out)
{
   if (thread->vanished) {
      Warning("%s IPCRead: Ignoring read from vanished thread '%s'\n", IPC_GetCurrentThreadName(),
              thread->name);
      return IPC_IO_WOULD_BLOCK;
   }
   IPCSocketPart *sock = thread->connection->sock;
   IPCMessage *m = thread->partialRead;
   if (m == NULL) {
      // The length is unknown until the header is in, so reading starts with the smallest buffer,
      // 16384 bytes of payload.
      m = IPCMsgAlloc(0);
      m->transferred = 0;
      thread->partialRead = m;
   }
   for (;;) {
      if (m->transferred < IPC_HEADER_SIZE) {
         int r = ReadSome(sock, m, IPC_HEADER_SIZE - m->transferred);
         if (r != IPC_IO_MESSAGE) {
            return r;
         }
         if (m->transferred < IPC_HEADER_SIZE) {
            continue;
         }
         IPCMessageHeader *h = &m->hdr;
         // Checked before the length is used for anything, so neither the growth nor the total
         // below works with a larger value.
         if (h->length > IPC_MAX_PAYLOAD) {
            Log("Bug 8122: msg %p magic=0x%x length=%d seq=%d type=%d pri=%d ts=0x%llx\n",
                (void *)m, h->magic, (int)h->length, (int)h->seq, h->type, h->pri,
                (unsigned long long)h->ts);
            // The dump reads on past the header and loses the place in the stream, which is
            // acceptable only because the error returned next ends the peer.
            IPCDumpInput(thread, m, m->transferred);
            return IPC_IO_ERROR;
         }
         if (h->length > m->capacity) {
            // No payload has been read yet, hence 0 bytes to carry over. The old buffer is back on
            // its free list afterwards, so partialRead must be moved to the new one.
            m = IPCMsgGrow(m, h->length, 0);
            thread->partialRead = m;
         }
      }
      uint32_t total = IPC_HEADER_SIZE + m->hdr.length;
      // A message without payload is complete right after its header; asking for zero more bytes
      // could be mistaken for end of stream.
      if (m->transferred == total) {
         break;
      }
      int r = ReadSome(sock, m, total - m->transferred);
      if (r != IPC_IO_MESSAGE) {
         return r;
      }
   }
   thread->partialRead = NULL;
   *out = m;
   return IPC_IO_MESSAGE;
}

// Sends from the head of the list until it is empty or the socket stops taking data. Only the head
// can be partly sent, which keeps messages whole and in order on the stream.
int
SocketWrite(IPCThread *thread)
{
   IPCSocketPart *sock = thread->connection->sock;
   for (;;) {
      IPCMessage *m = thread->writeHead;
      if (m == NULL) {
         return IPC_IO_QUEUE_EMPTY;
      }
      ASSERT(m->hdr.magic == IPC_MAGIC);
      uint32_t total = IPC_HEADER_SIZE + m->hdr.length;
      while (m->transferred < total) {
         const uint8_t *p = reinterpret_cast<const uint8_t *>(&m->hdr) + m->transferred;
         ssize_t n;
         NetSocketSigpipeHold guard;
         NetSocket_HoldSigpipe(&guard);
         /*
          * After a would-block the session expects the same bytes again;
          * nothing was counted, so the retry passes the same range.
          */
         do {
            n = SSL_Write(sock->ssl, reinterpret_cast<const char *>(p), total - m->transferred);
         } while (n < 0 && errno == EINTR);
         NetSocket_ReleaseSigpipe(&guard);
         if (n < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? IPC_IO_WOULD_BLOCK : IPC_IO_ERROR;
         }
         if (n == 0) {
            return IPC_IO_EOF;
         }
         m->transferred += (uint32_t)n;
         // Bytes leave the count as they are sent, but a packet leaves it only once complete, so a
         // half-sent message still counts as one packet.
         thread->queuedBytes -= (int)n;
      }
      thread->queuedPackets--;
      thread->writeHead = m->next;
      if (thread->writeHead == NULL) {
         // IPCThreadSend looks at the tail to choose between appending and starting a list; a
         // stale one would link the new message behind a freed buffer.
         thread->writeTail = NULL;
      }
      IPCMsgFree(m);
      if (thread->yieldAfterWrite) {
         sched_yield();
      }
   }
}

// Removes the poll callbacks first, as they carry the thread pointer and watch the descriptor that
// is about to close. The socket part itself stays allocated until SocketFree, which sees the
// cleared ssl pointer and does not shut down a second time.
void
SocketClose(IPCConnection *conn)
{
   IPCSocketPart *sock = conn->sock;
   IPCThread *thread = sock->thread;
   if (thread != NULL && thread->polling) {
      VERIFY(Poll_CallbackRemove(IPC_POLL_CLASS, ReadFlags(conn), ReadCallback, thread,
                                 POLL_DEVICE));
      thread->polling = false;
   }
   if (thread != NULL && thread->writeArmed) {
      VERIFY(Poll_CallbackRemove(IPC_POLL_CLASS, IPC_WRITE_FLAGS, WriteCallback, thread,
                                 POLL_DEVICE));
      thread->writeArmed = false;
   }
   if (sock->ssl != NULL) {
      // An encrypted session skips this, because its closing alert still has to go out through the
      // socket.
      if (!sock->encrypted) {
         /* The peer sees the end even where a child inherited the descriptor. */
         NetSocket_Shutdown(sock->fd);
      }
      NetSocketSigpipeHold guard;
      NetSocket_HoldSigpipe(&guard);   /* the session's closing alert is a write */
      int r = SSL_Shutdown(sock->ssl);
      NetSocket_ReleaseSigpipe(&guard);
      VERIFY(r == 0);
      sock->ssl = NULL;
   }
   sock->thread = NULL;
   sock->fd = -1;
}

void
SocketFree(IPCConnection *conn)
{
   IPCSocketPart *sock = conn->sock;
   /* A connection freed without being closed (a refused declaration). */
   if (sock->ssl != NULL) {
      NetSocketSigpipeHold guard;
      NetSocket_HoldSigpipe(&guard);
      SSL_Shutdown(sock->ssl);
      NetSocket_ReleaseSigpipe(&guard);
   }
   free(sock);
   conn->sock = NULL;
}

const IPCConnOps kSocketOps = {
   SocketKindTag, SocketReserved, SocketGetFd, SocketRead,
   SocketWrite, SocketClose, SocketFree, IPC_CONN_SOCKET,
};

void
ReadCallback(void *data)
{
   IPCReadLoop(static_cast<IPCThread *>(data));
}

void
WriteCallback(void *data)
{
   IPCThread *thread = static_cast<IPCThread *>(data);
   ASSERT(thread->writeArmed);
   // The write callback is not periodic, so it is used up once it fires. The flag must be cleared
   // before the flush: otherwise a flush that blocks again would take the callback for armed, and
   // the rest of the queue would have no wakeup.
   thread->writeArmed = false;
   IPCThreadFlush(thread);
}

/*
 * The handshake runs on a non-blocking descriptor (as the connection's
 * sockets are once declared), so the SSL layer waits for a silent peer only
 * up to its own time bound instead of blocking for good.  Its result is not
 * looked at: a failed record refuses I/O and the peer ends at the first try.
 */
void
Handshake(IPCSocketPart *sock, bool server, const char *peerName)
{
   if (!NetSocket_SetNonBlocking(sock->fd, true)) {
      Log("IPC: cannot make descriptor %d non-blocking for the handshake: %s\n", sock->fd,
          strerror(errno));
   }
   NetSocketSigpipeHold guard;
   NetSocket_HoldSigpipe(&guard);
   if (server) {
      SSL_Accept(sock->ssl);
   } else {
      // The name must be in place before connecting, as the certificate is checked against it
      // during the handshake.
      SSL_SetPeerName(sock->ssl, peerName);
      SSL_Connect(sock->ssl);
   }
   NetSocket_ReleaseSigpipe(&guard);
}

} // namespace

/* ------------------------------------------------------------------------ */

IPCConnection *
IPCConnection_New(int kind, int fd, bool noNegotiation)
{
   return IPCConnection_NewToPeer(kind, fd, noNegotiation, IPC_SSL_LOCAL_PEER_NAME);
}

// For the encrypted kinds the handshake runs inside this call, so it may wait for the peer. The
// peer name plays no part for a plain socket or the server side.
IPCConnection *
IPCConnection_NewToPeer(int kind, int fd, bool noNegotiation, const char *peerName)
{
   switch (kind) {
   case IPC_CONN_SOCKET:
   case IPC_CONN_SSL_SERVER:
   case IPC_CONN_SSL_CLIENT:
      break;
#ifdef _WIN32
   case IPC_CONN_NAMED:
      ASSERT(fd == -1);
      return IPCNamedConnectionNew(peerName, noNegotiation);
#endif
   default:
      NOT_IMPLEMENTED();
   }
   IPCConnection *conn = static_cast<IPCConnection *>(calloc(1, sizeof *conn));
   IPCSocketPart *sock = static_cast<IPCSocketPart *>(calloc(1, sizeof *sock));
   if (conn == NULL || sock == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d.  Bug number: %d\n", __FILE__,
            __LINE__, 17650);
   }
   sock->ops = &kSocketOps;
   sock->fd = fd;
   sock->ssl = SSL_New(fd, true);
   // All three kinds share one ops table whose kind is IPC_CONN_SOCKET, so this flag is what tells
   // encrypted from plain later on.
   sock->encrypted = kind != IPC_CONN_SOCKET;
   conn->ops = &kSocketOps;
   conn->sock = sock;
   conn->noNegotiation = noNegotiation;
   if (sock->encrypted) {
      Handshake(sock, kind == IPC_CONN_SSL_SERVER, peerName);
   }
   return conn;
}

// For a connection that no thread is using; closing it or never starting to poll leaves the thread
// link null, as the assertion demands.
void
IPCConnection_Free(IPCConnection *conn)
{
   ASSERT(conn->sock == NULL || conn->sock->thread == NULL);
   IPCConnectionFree(conn);
}

void
IPCConnectionFree(IPCConnection *conn)
{
   ASSERT(conn->ops->kindTag == SocketKindTag || conn->ops->kind == IPC_CONN_NAMED);
   // Must come first, since it reaches the transport's part through conn.
   conn->ops->free(conn);
   free(conn->userName);
   free(conn);
}

// Reads until the socket would block, so one wakeup can deliver many messages.
void
IPCReadLoop(IPCThread *thread)
{
   IPCState *st = IPCState_();
   for (;;) {
      IPCMessage *m = NULL;
      int r = thread->connection->ops->read(thread, &m);
      if (r == IPC_IO_WOULD_BLOCK) {
         return;
      }
      if (r == IPC_IO_EOF || r == IPC_IO_ERROR) {
         IPCThreadVanish(thread);
         return;
      }
      IPCThread *var = thread;
      // Handling a message may end this very thread. The pushed variable is then cleared, which is
      // why it is tested below before the thread is looked at again.
      IPCFramePush(&var);
      m->thread = thread;
      DAZavo_ReceiveMessage(m);
      IPCFramePop(&var);
      // The hold is looked at after a delivery, so a call made during a hold still takes one
      // message. The rest waits in the socket for the periodic callback.
      if (st->holdReads != 0 || var == NULL || thread->vanished) {
         return;
      }
   }
}

int
IPC_ThreadStartPolling(IPCThread *thread)
{
   VERIFY(IPCThreadCheck(thread));
   IPCConnection *conn = thread->connection;
   ASSERT(conn != NULL);
   // SocketClose finds the thread, and so the callbacks to remove, through this link.
   conn->sock->thread = thread;
#ifdef _WIN32
   if (conn->ops->kind == IPC_CONN_NAMED) {
      return IPCNamedStartPolling(thread);
   }
#endif
   int r = Poll_Callback(IPC_POLL_CLASS, ReadFlags(conn), ReadCallback, thread, POLL_DEVICE,
                         conn->sock->fd, NULL);
   if (r == 0) {
      // Set only on success: SocketClose verifies the removal, which must not be tried for a
      // callback that was not added.
      thread->polling = true;
   }
   return r;
}

int
IPC_GetThreadFd(IPCThread *thread)
{
   VERIFY(IPCThreadCheck(thread));
   ASSERT(thread->connection != NULL);
   return thread->connection->ops->getFd(thread->connection);
}

void
IPC_SetYieldAfterWrite(IPCThread *thread, bool flag)
{
   VERIFY(IPCThreadCheck(thread));
   thread->yieldAfterWrite = flag;
}

// The limits hold for every thread, and 0 turns one off. The comparison is strict: with a limit of
// 10 packets, the eleventh queued one ends the connection.
void
IPC_SetWriteBufferLimits(int packets, int bytes)
{
   IPCState *st = IPCState_();
   st->writeLimitPackets = packets;
   st->writeLimitBytes = bytes;
}

void
IPC_GetWriteQueueSize(IPCThread *thread, int *packets, int *bytes)
{
   VERIFY(IPCThreadCheck(thread));
   *packets = thread->queuedPackets;
   *bytes = thread->queuedBytes;
}

// Holds nest: reading goes on freely only after as many releases as holds.
void
IPC_HoldReads(bool hold)
{
   IPCState *st = IPCState_();
   if (hold) {
      st->holdReads++;
   } else {
      ASSERT(st->holdReads > 0);
      st->holdReads--;
   }
}

// Takes over the message and appends it to the thread's list. False means that a write limit was
// exceeded and the thread disconnected. True means only that the message was queued; the flush may
// have left it waiting or ended the thread.
bool
IPCThreadSend(IPCMessage *msg)
{
   IPCState *st = IPCState_();
   IPCThread *thread = msg->thread;
   VERIFY(IPCThreadCheck(thread));
   msg->next = NULL;
   msg->transferred = 0;
   if (thread->writeTail != NULL) {
      thread->writeTail->next = msg;
   } else {
      thread->writeHead = msg;
   }
   thread->writeTail = msg;
   thread->queuedPackets++;
   // Header bytes count as well, matching what SocketWrite subtracts as it sends.
   thread->queuedBytes += (int)(msg->hdr.length + IPC_HEADER_SIZE);

   // Tested before the flush, so the new message counts even if the socket could take it at once.
   // A vanished thread is left out, as it is already past disconnecting.
   if (!thread->vanished &&
       ((st->writeLimitPackets != 0 && thread->queuedPackets > st->writeLimitPackets) ||
        (st->writeLimitBytes != 0 && thread->queuedBytes > st->writeLimitBytes))) {
      Warning("IPC: IPCThread (%s) exceeded write buffer limit: %d packets, %d bytes.\n",
              thread->name, thread->queuedPackets, thread->queuedBytes);
      for (IPCMessage *m = thread->writeHead; m != NULL; m = m->next) {
         char line[256];
         DAZavoDescribeMessage(m, line, sizeof line);
         Log("IPC: Dumping message for thread %s: %s\n", thread->name, line);
      }
      IPC_Disconnect(thread);
      return false;
   }
   IPCThreadFlush(thread);
   return true;
}

void
IPCThreadFlush(IPCThread *thread)
{
   if (thread->vanished) {
      Warning("%s IPCWrite: Ignoring write to vanished thread '%s'\n", IPC_GetCurrentThreadName(),
              thread->name);
      return;
   }
   int r = thread->connection->ops->write(thread);
   if (r == IPC_IO_WOULD_BLOCK) {
      // Several sends may block before the socket drains; the flag keeps them to one registered
      // callback.
      if (!thread->writeArmed) {
         Poll_Callback(IPC_POLL_CLASS, IPC_WRITE_FLAGS, WriteCallback, thread, POLL_DEVICE,
                       thread->connection->sock->fd, NULL);
         thread->writeArmed = true;
      }
   } else if (r == IPC_IO_EOF || r == IPC_IO_ERROR) {
      IPCThreadVanish(thread);
   }
}

/* ------------------------------------------------------------------------ */

int
IPCMsgSizeClass(uint32_t bytes)
{
   // Rounds up to units of 16384 bytes; the class is the number of doublings needed to hold them.
   // 16384 bytes give 1 unit and class 0, 16385 give 2 and class 1, 50000 give 4 and class 2. The
   // sum is 64 bits wide so that sizes near the top of the range do not wrap.
   uint32_t units = (uint32_t)(((uint64_t)bytes + 16383) >> 14);
   // Zero bytes give zero units; subtracting 1 from that would wrap and yield 32 bits.
   if (units < 1) {
      return 0;
   }
   units -= 1;
   int bits = 0;
   while (units != 0) {
      bits++;
      units >>= 1;
   }
   return bits;
}

IPCFreeList *
IPCFreeListCreate(void)
{
   IPCFreeList *list = static_cast<IPCFreeList *>(calloc(1, sizeof *list));
   if (list == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   return list;
}

// Frees only buffers that are on the lists; those still in use stay with their holders.
void
IPCFreeListDestroy(IPCFreeList *list)
{
   for (int c = 0; c < IPC_SIZE_CLASSES; c++) {
      while (list->head[c] != NULL) {
         IPCMessage *m = list->head[c];
         list->head[c] = m->next;
         free(m);
      }
   }
   free(list);
}

// Reuses a buffer of the exact class or allocates a new one, and does not look in larger classes.
// The header comes back zeroed, but the payload keeps whatever it held.
IPCMessage *
IPCMsgAlloc(uint32_t bytes)
{
   IPCState *st = IPCState_();
   int c = IPCMsgSizeClass(bytes);
   ASSERT(c < IPC_SIZE_CLASSES);
   ASSERT(st->freeList != NULL);
   // Class 2, for example, gives 65536 bytes, the full size of the class and not just what was
   // asked for.
   uint32_t capacity = 16384u << c;
   IPCMessage *m = st->freeList->head[c];
   if (m != NULL) {
      ASSERT(m->hdr.magic == IPC_FREE_MAGIC && m->sizeClass == c && m->capacity == capacity);
      st->freeList->head[c] = m->next;
   } else {
      m = static_cast<IPCMessage *>(malloc(sizeof(IPCMessage) + capacity));
      if (m == NULL) {
         NOT_IMPLEMENTED_BUG(6158);
      }
      m->sizeClass = c;
      m->capacity = capacity;
   }
   m->next = NULL;
   m->thread = NULL;
   m->transferred = 0;
   memset(&m->hdr, 0, sizeof m->hdr);
   // The mark stays until a real header is written over it. IPCMsgFree asserts the other magic, so
   // a buffer must get its header before it is freed.
   m->hdr.magic = IPC_FREE_MAGIC;
   return m;
}

// The used count covers payload bytes only; the header is always copied. When a larger buffer is
// needed the old one is released, so the caller must replace every pointer to it. The list link is
// not carried over, so the message must not be on a list.
IPCMessage *
IPCMsgGrow(IPCMessage *msg, uint32_t bytes, uint32_t used)
{
   if (msg->capacity >= bytes) {
      return msg;
   }
   IPCMessage *bigger = IPCMsgAlloc(bytes);
   memcpy(&bigger->hdr, &msg->hdr, IPC_HEADER_SIZE);
   memcpy(bigger->payload, msg->payload, used);
   bigger->thread = msg->thread;
   bigger->transferred = msg->transferred;
   /*
    * The old header may hold whatever a peer sent; the buffer goes back to
    * its list all the same.
    */
   msg->hdr.magic = IPC_MAGIC;
   IPCMsgFree(msg);
   return bigger;
}

// Puts the buffer at the front of its class list for the next IPCMsgAlloc. Memory goes back to the
// heap only in IPCFreeListDestroy.
void
IPCMsgFree(IPCMessage *msg)
{
   IPCState *st = IPCState_();
   ASSERT(msg->hdr.magic == IPC_MAGIC);
   ASSERT(msg->sizeClass >= 0 && msg->sizeClass < IPC_SIZE_CLASSES);
   // Catches a buffer that is already on the list, at a cost that grows with the length of that
   // list.
   for (IPCMessage *m = st->freeList->head[msg->sizeClass]; m != NULL; m = m->next) {
      ASSERT(m != msg);
   }
   msg->hdr.magic = IPC_FREE_MAGIC;
   msg->thread = NULL;
   msg->next = st->freeList->head[msg->sizeClass];
   st->freeList->head[msg->sizeClass] = msg;
}

void
IPCDumpInput(IPCThread *thread, IPCMessage *msg, uint32_t bytesRead)
{
   // One static area serves every call, which keeps 16 KiB off the stack but allows only one dump
   // at a time.
   static uint8_t area[IPC_DUMP_SIZE];
   uint32_t n = bytesRead < IPC_DUMP_SIZE ? bytesRead : IPC_DUMP_SIZE;
   memcpy(area, &msg->hdr, n);
   Log("IPCDUMP input from thread %p %s:\n", (void *)thread, thread ? thread->name : "(null)");
   Log("IPCDUMP already read %d bytes\n", (int)n);
   IPCConnection *conn = thread != NULL ? thread->connection : NULL;
   // Encrypted connections pass this test too, and their bytes appear decrypted, since SockRead
   // goes through the session.
   if (conn != NULL && conn->ops->kind == IPC_CONN_SOCKET && conn->sock->ssl != NULL) {
      while (n < IPC_DUMP_SIZE) {
         Log("IPCDUMP trying to read %d bytes\n", (int)(IPC_DUMP_SIZE - n));
         // Takes what has already arrived, up to the space left. On a non-blocking socket the loop
         // ends with a would-block instead of waiting for more.
         ssize_t r = SockRead(conn->sock, area + n, IPC_DUMP_SIZE - n);
         if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
               Log("IPCDUMP done\n");
            } else {
               Log("IPCDUMP read failed: %s\n", strerror(errno));
            }
            break;
         }
         if (r == 0) {
            Log("IPCDUMP eof\n");
            break;
         }
         Log("IPCDUMP read %d bytes\n", (int)r);
         n += (uint32_t)r;
      }
      Log("IPCDUMP read %d bytes total\n", (int)n);
   } else {
      Log("IPCDUMP not socket\n");
   }
   IPCHexDump("IPCDUMP   ", area, n);
}
