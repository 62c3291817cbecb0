/*
 * socketStream.h --
 *
 *    zel::IO::SocketStream: a stream over a socket transport.  Read and
 *    Write are written once here for every socket stream: they retry the
 *    transport, waiting in Wait (a select on the one descriptor, bounded by
 *    the time-out) while it would block.  Wait throws TimeoutException
 *    ("Read/Write") past the time-out and IOException on a select error.
 *
 *    The application's callback objects: a StreamHandler consumes the bytes
 *    the dispatcher receives for a stream; OnData returns how many bytes it
 *    wants next (at most 4096 are read; 0 calls it again with no read when
 *    the socket is next readable; negative stops reading).  An
 *    AcceptHandler decides on each accepted connection: false stops the
 *    acceptor, true with no handler refuses the connection, true with a
 *    handler hands the stream to it (and asks for readCountOut bytes when
 *    that is 1 or more).
 */
#pragma once

#include <cstdint>
#include <sys/socket.h>

#include "classlib/IO/socketWorker.h"
#include "classlib/IO/stream.h"

namespace zel {
namespace IO {

class SocketStream : public Stream
{
public:
   int32_t Read(char *buffer, int32_t length, int32_t timeoutMs) override;
   int32_t Write(const char *buffer, int32_t length, int32_t timeoutMs) override;
   virtual int32_t Wait(int32_t status, int32_t timeoutMs);

protected:
   explicit SocketStream(SocketWorker *worker) : mWorker(worker) {}
   SocketWorker *mWorker;
};

class StreamHandler
{
public:
   virtual ~StreamHandler() = default;
   /* The stream is being destroyed. */
   virtual void Detach() = 0;
   virtual int32_t OnData(const char *buffer, int32_t length) = 0;
   /* The end of the stream, or an error on it. */
   virtual void Closed() = 0;
};

class AcceptHandler
{
public:
   virtual ~AcceptHandler() = default;
   /* The acceptor is being destroyed. */
   virtual void Detach() = 0;
   virtual bool OnAccept(SocketStream *stream, const struct sockaddr *address,
                         int32_t addressLength, StreamHandler **handlerOut,
                         int32_t *readCountOut) = 0;
   /* The acceptor stops. */
   virtual void Closed() = 0;
};

class Acceptor
{
public:
   virtual void Close() = 0;
   virtual ~Acceptor() = default;
};

/* IPv4 host lookup.  A name that does not start with a digit is looked up
 * forward: true with the host's official name, or false with the name
 * itself.  A dotted address is looked up in reverse: with reverseNumeric
 * true, success gives the found name and true; otherwise resultOut keeps
 * the address and the result is false. */
bool ResolveHostName(const char *name, String &resultOut, bool reverseNumeric);

} // namespace IO
} // namespace zel
