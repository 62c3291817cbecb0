#include "classlib/IO/streamImpl.h"

#include <algorithm>

#include "classlib/IO/dispatcherImpl.h"
#include "classlib/IO/formatItem.h"
#include "classlib/StringLib/stringLib.h"
#include "classlib/SystemEventLib/logger.h"
#include "classlib/throwable.h"

namespace zel {
namespace IO {

using SystemEventLib::LogAt;

namespace {

const int32_t kReadTimeoutMs = 30000;

} // namespace

StreamImpl::StreamImpl(DispatcherImpl *dispatcher, int32_t fd, bool clientSide,
                       StreamHandler *handler)
   : SocketStream(new StandardSocketWorker(fd, clientSide)),
     CompletionHandler(dispatcher),
     mHandler(handler)
{
}

StreamImpl::~StreamImpl()
{
   mWorker->Close();
   delete mWorker;
   if (mHandler != nullptr) {
      mHandler->Detach();
   }
}

void
StreamImpl::ToString(String &out) const
{
   StringLib::IdentityString(out, this, "StreamImpl");
}

bool
StreamImpl::RequestRead(int32_t count)
{
   mWanted.store(std::min(count, kBufferSize));
   mDispatcher->Arm(this, false);
   return true;
}

void
StreamImpl::Close()
{
   mDispatcher->CloseHandler(this);
}

/* The stream has ended: the handler hears of it and the stream leaves the
 * table (and is destroyed when the application no longer holds it). */
void
StreamImpl::End()
{
   if (mHandler != nullptr) {
      mHandler->Closed();
   }
   mDispatcher->Remove(this, true);
}

void
StreamImpl::OnReady()
{
   int32_t wanted = mWanted.load();
   int32_t count = 0;
   if (wanted > 0) {
      try {
         count = Read(mBuffer, wanted, kReadTimeoutMs);
      } catch (Throwable *e) {
         delete e;
         End();
         return;
      }
      if (count == 0) {
         LogAt(SystemEventLib::LevelVerbose, "EOF on socket\n");
         End();
         return;
      }
   }
   int32_t next;
   try {
      next = mHandler != nullptr ? mHandler->OnData(mBuffer, count) : -1;
   } catch (Throwable *e) {
      if (SystemEventLib::LogAdmits(SystemEventLib::LevelError)) {
         SystemEventLib::Logger *logger = SystemEventLib::GetLogger();
         logger->BeginEntry(SystemEventLib::LevelError);
         IO::Write(logger, "Dispatcher: Exception: ", static_cast<const Throwable *>(e));
         WriteStackTrace(logger, e);
         logger->EndEntry();
      }
      delete e;
      End();
      return;
   }
   if (next < 0) {
      mDispatcher->Done(this);
   } else {
      mWanted.store(std::min(next, kBufferSize));
      mDispatcher->Arm(this, true);
   }
}

} // namespace IO
} // namespace zel
