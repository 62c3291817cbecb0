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
/* 256 KiB at the largest wanted count. */
const int32_t kReadsPerDispatch = 64;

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

/*
 * Reads up to `wanted` bytes into the buffer, waiting for them only when
 * `wait` (the descriptor was reported readable).  False when the stream
 * ended (end of input or an error, the handler told); *count 0 then, or
 * when nothing was waiting.
 */
bool
StreamImpl::ReadInto(int32_t wanted, bool wait, int32_t *count)
{
   *count = 0;
   if (wait) {
      try {
         *count = Read(mBuffer, wanted, kReadTimeoutMs);
      } catch (Throwable *e) {
         delete e;
         End();
         return false;
      }
   } else {
      int32_t status = mWorker->Read(mBuffer, wanted, count);
      if (status == SocketWaitRead || status == SocketWaitWrite) {
         *count = 0;
         return true;
      }
      if (status != SocketDone) {
         End();
         return false;
      }
   }
   if (*count == 0) {
      LogAt(SystemEventLib::LevelVerbose, "EOF on socket\n");
      End();
      return false;
   }
   return true;
}

/*
 * One dispatch hands the handler what is waiting: after a read that filled
 * the wanted count, more is likely there, so it reads on (without waiting)
 * rather than going back through select and the pool for every buffer.  The
 * handler sees the same calls with the same counts either way.  A dispatch
 * stops after kReadsPerDispatch reads so a busy stream gives its pool
 * thread back, and as soon as the application closed the stream.
 */
void
StreamImpl::OnReady()
{
   int32_t wanted = mWanted.load();
   int32_t count = 0;
   if (wanted > 0 && !ReadInto(wanted, true, &count)) {
      return;
   }
   for (int32_t reads = 1;; reads++) {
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
         return;
      }
      mWanted.store(std::min(next, kBufferSize));
      bool filled = wanted > 0 && count == wanted;
      wanted = mWanted.load();
      if (!filled || wanted == 0 || reads >= kReadsPerDispatch ||
          !mDispatcher->StateOf(this).registered) {
         break;
      }
      if (!ReadInto(wanted, false, &count)) {
         return;
      }
      if (count == 0) {
         break;
      }
   }
   mDispatcher->Arm(this, true);
}

} // namespace IO
} // namespace zel
