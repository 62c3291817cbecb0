/*
 * streamImpl.h --
 *
 *    zel::IO::StreamImpl: a socket stream the dispatcher watches.  When its
 *    descriptor is readable it reads up to the wanted count (at most 4096)
 *    into its buffer and hands the bytes to the stream handler, whose answer
 *    sets the next wanted count.  While reads fill the wanted count it
 *    reads on in the same dispatch (see OnReady).
 */
#pragma once

#include <atomic>

#include "classlib/IO/completionHandler.h"
#include "classlib/IO/socketStream.h"

namespace zel {
namespace IO {

class StreamImpl : public SocketStream, public CompletionHandler
{
public:
   static constexpr int32_t kBufferSize = 4096;

   StreamImpl(DispatcherImpl *dispatcher, int32_t fd, bool clientSide, StreamHandler *handler);
   ~StreamImpl() override;

   void ToString(String &out) const override;
   bool RequestRead(int32_t count) override;
   void Close() override;

   int32_t GetFd() override { return mWorker->GetFd(); }
   void OnReady() override;
   void Release() override { delete this; }
   void CloseTransport() override { mWorker->Close(); }

   void SetHandler(StreamHandler *handler) { mHandler = handler; }
   int32_t GetWanted() const { return mWanted.load(); }

private:
   void End();
   bool ReadInto(int32_t wanted, bool wait, int32_t *count);

   char mBuffer[kBufferSize];
   std::atomic<int32_t> mWanted{0};
   StreamHandler *mHandler;
};

} // namespace IO
} // namespace zel
