/*
 * socketWorker.h --
 *
 *    zel::IO::SocketWorker: the raw socket calls under a socket stream.
 *    Read and Write never block on their own account: they report a
 *    would-block condition as a status and leave the waiting to the stream.
 *
 *        0  done: countOut holds the count (0 at the end of the stream)
 *        1  failed (errno tells why)
 *        2  wait until readable
 *        3  wait until writable
 *
 *    Close closes the descriptor once and leaves -1 behind, so a second
 *    close (the application's after the dispatcher's shutdown) can never
 *    reach a number that has since been given to another file.
 */
#pragma once

#include <atomic>
#include <cstdint>

namespace zel {
namespace IO {

enum SocketStatus {
   SocketDone = 0,
   SocketFailed = 1,
   SocketWaitRead = 2,
   SocketWaitWrite = 3,
};

class SocketWorker
{
public:
   SocketWorker(int32_t fd, bool clientSide) : mFd(fd), mClientSide(clientSide) {}
   virtual ~SocketWorker() = default;
   SocketWorker(const SocketWorker &) = delete;
   SocketWorker &operator=(const SocketWorker &) = delete;

   virtual int32_t Read(char *buffer, int32_t length, int32_t *countOut) = 0;
   virtual int32_t Write(const char *buffer, int32_t length, int32_t *countOut) = 0;
   virtual void Close() = 0;
   virtual int32_t Pending() = 0;

   int32_t GetFd() const { return mFd.load(std::memory_order_acquire); }
   bool IsClientSide() const { return mClientSide; }

protected:
   std::atomic<int32_t> mFd;
   bool mClientSide;
};

/* The plain transport: read(2) and send(2) on the descriptor.  Writes use
 * MSG_NOSIGNAL so that a peer which has gone away gives an error, not the
 * broken-pipe signal. */
class StandardSocketWorker : public SocketWorker
{
public:
   using SocketWorker::SocketWorker;
   ~StandardSocketWorker() override = default;

   int32_t Read(char *buffer, int32_t length, int32_t *countOut) override;
   int32_t Write(const char *buffer, int32_t length, int32_t *countOut) override;
   void Close() override;
   int32_t Pending() override { return 0; }
};

} // namespace IO
} // namespace zel
