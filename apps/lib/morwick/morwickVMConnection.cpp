/*
 * morwickVMConnection.cpp --
 *
 *    The response reader of a machine's message channel
 *    (morwickVMConnection.h).
 */
#include "morwick/morwickVMConnection.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "morwick/morwickJob.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmdbPoll.h"

// Reads length-prefixed responses from a machine's socket and matches each to the operation that
// asked for it. The poll watch calls the reader, which gathers a header, checks it, gathers the
// rest and dispatches the whole message by its cookie. Partial data stays in the channel, so a
// later callback resumes where the last one stopped. Closing shuts the socket, drops partial data
// and finishes the operations sent on it. A callback may close or free the channel while it is
// being read, so the reading count delays the release of its memory.
static const char kMaxSizeKey[] = "morwick.msg.maxSize";
static const int32_t kDefaultMaxSize = 64 * 1024 * 1024;
/* Messages one watch callback handles before it lets others run. */
static const int kMessagesPerCallback = 64;

// A preference smaller than a header, zero and negative values included, falls back to the default
// of 67108864 bytes, so the result can hold at least a header.
uint32_t
MorwickVMConnection_MaxMessageSize(void)
{
   int32_t limit = Preference_GetLong(kDefaultMaxSize, kMaxSizeKey);
   return limit >= (int32_t)MORWICK_MSG_HEADER_SIZE ? (uint32_t)limit : (uint32_t)kDefaultMaxSize;
}

bool
MorwickVMConnection_IsOpen(const MorwickVMChannel *channel)
{
   return channel->fd >= 0;
}

static void MorwickVMConnectionOnReadable(void *data);

// Takes ownership of fd at once. If the watch cannot be added, fd is closed and a channel is still
// returned, so callers must ask MorwickVMConnection_IsOpen and free it in either case.
MorwickVMChannel *
MorwickVMConnection_Open(int fd, MorwickAsyncOpQueue *queue, VmdbPoll *poll,
                         MorwickVMResponseFn onResponse)
{
   auto *channel = (MorwickVMChannel *)Util_SafeCalloc(1, sizeof(MorwickVMChannel));
   channel->fd = fd;
   channel->queue = queue;
   channel->poll = poll;
   channel->onResponse = onResponse;
   if (VmdbPoll_AddWatch(poll, VMDB_POLL_READ, MorwickVMConnectionOnReadable, channel, fd) !=
       VMDB_S_OK) {
      close(fd);
      channel->fd = -1;
   }
   return channel;
}

static void
MorwickVMConnectionResetRead(MorwickVMChannel *channel)
{
   free(channel->message);
   channel->message = nullptr;
   channel->messageLength = channel->messageHave = 0;
   channel->headerHave = 0;
}

/* Finishes every still-active operation that was sent on this channel. */
static void
MorwickVMConnectionFinishOps(MorwickVMChannel *channel, OmnelError error)
{
   // Finishing runs callbacks that may change the queue, so it happens with the queue lock
   // released and the search starts again from the head each time.
   for (;;) {
      MorwickAsyncOp *found = nullptr;
      pthread_mutex_lock(&channel->queue->queueLock);
      for (MorwickAsyncOp *op = channel->queue->active; op != nullptr; op = op->next) {
         /* One whose end already waits for its start function is left. */
         if (op->vmRecord == channel &&
             !(op->flags & (MORWICK_OPF_FINISH_PENDING | MORWICK_OPF_DISCARD_PENDING))) {
            found = op;
            break;
         }
      }
      pthread_mutex_unlock(&channel->queue->queueLock);
      if (found == nullptr) {
         return;
      }
      Morwick_AsyncOpFinish(error, found);
   }
}

/* The socket goes; the operations sent on it are left to the caller. */
static void
MorwickVMConnectionShut(MorwickVMChannel *channel)
{
   if (channel->fd >= 0) {
      // The watch goes before the descriptor is closed, since its number may be reused at once.
      // The -1 makes a second call harmless and stops the read loop.
      VmdbPoll_RemoveWatch(channel->poll, VMDB_POLL_READ, MorwickVMConnectionOnReadable, channel);
      close(channel->fd);
      channel->fd = -1;
   }
}

void
MorwickVMConnection_Close(MorwickVMChannel *channel)
{
   MorwickVMConnectionShut(channel);
   MorwickVMConnectionResetRead(channel);
   MorwickVMConnectionFinishOps(channel, OMNEL_E_VM_NOT_RUNNING);
}

void
MorwickVMConnection_Free(MorwickVMChannel *channel)
{
   if (channel != nullptr) {
      MorwickVMConnection_Close(channel);
      // The reader is still on the stack and will look at the channel again, so the memory is left
      // for MorwickVMConnectionOnReadable to free.
      if (channel->reading > 0) {
         channel->freeRequested = true;
      } else {
         free(channel);
      }
   }
}

// The body holds two 64-bit numbers, the total and then the amount done. Total 1000 and done 250
// set both on the job; a negative value leaves that one as it was.
void
MorwickAsyncOp_OnProgress(MorwickAsyncOp *op, const uint8_t *body, uint32_t length)
{
   if (op->job == MORWICK_INVALID_HANDLE || length < 16) {
      return;
   }
   int64_t total = (int64_t)MorwickMsg_GetU64(body, 0);
   int64_t done = (int64_t)MorwickMsg_GetU64(body, 8);
   if (total >= 0) {
      MorwickJob_SetProgressTotal(op->job, total);
   }
   if (done >= 0) {
      MorwickJob_SetProgressDone(op->job, done);
   }
}

/* A whole response: find its operation and let it act. */
static void
MorwickVMConnectionDispatch(MorwickVMChannel *channel, const uint8_t *msg, uint32_t length)
{
   uint64_t cookie = MorwickMsg_GetU64(msg, MORWICK_MSG_OFF_RSP_COOKIE);
   MorwickAsyncOp *op = MorwickAsyncOps_FindByCookie(channel->queue, cookie);
   if (op == nullptr) {
      return; /* finished or cancelled meanwhile: dropped */
   }
   // The callback runs before the operation finishes, because finishing may release it and its
   // waiters expect the VM's state to be updated.
   bool close = channel->onResponse != nullptr && channel->onResponse(channel, op, msg, length);
   /* A reply that ends the channel (a hard power-off or suspend) ends it
    * before its operation completes: whoever waits for the operation must
    * not find the channel still up.  The others sent on it end after. */
   if (close) {
      MorwickVMConnectionShut(channel);
   }
   uint32_t headerLength = MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_HEADER_LEN);
   if (msg[MORWICK_MSG_OFF_FLAGS] & MORWICK_MSG_FLAG_PROGRESS) {
      MorwickAsyncOp_OnProgress(op, msg + headerLength, length - headerLength);
   } else {
      Morwick_AsyncOpFinish(MorwickMsg_GetU32(msg, MORWICK_MSG_OFF_RSP_ERROR), op);
   }
   // The operation that was answered is already finished with its own code; this ends the others
   // with the not-running error.
   if (close) {
      MorwickVMConnection_Close(channel);
   }
}

/* Reads into buf up to want bytes; false when the channel must close. */
static bool
MorwickVMConnectionRead(MorwickVMChannel *channel, uint8_t *buf, uint32_t want, uint32_t *have,
                        bool *wouldBlock)
{
   ssize_t n;
   do {
      n = read(channel->fd, buf + *have, want - *have);
   } while (n < 0 && errno == EINTR);
   if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *wouldBlock = true;
      return true;
   }
   if (n <= 0) {
      return false; /* closed by the peer or a socket error */
   }
   *have += (uint32_t)n;
   return true;
}

/* A header is complete: check it and set up the rest; false closes. */
static bool
MorwickVMConnectionTakeHeader(MorwickVMChannel *channel)
{
   const uint8_t *h = channel->header;
   if (MorwickMsg_ValidateResponse(h, MORWICK_MSG_HEADER_SIZE) != MORWICK_MSG_OK) {
      Log("MORWICK: a corrupted response header from a machine was skipped\n");
      channel->headerHave = 0;
      return true;
   }
   uint32_t total = MorwickMsg_GetU32(h, MORWICK_MSG_OFF_TOTAL);
   uint32_t headerLength = MorwickMsg_GetU32(h, MORWICK_MSG_OFF_HEADER_LEN);
   uint32_t limit = MorwickVMConnection_MaxMessageSize();
   // These bounds protect the steps that follow: the header copy fits the buffer, and the
   // dispatcher's length - headerLength cannot wrap.
   if (total > limit || headerLength < MORWICK_MSG_HEADER_SIZE || headerLength > total) {
      Log("MORWICK: a machine announced a %u-byte message with a %u-byte header "
          "(at most %u allowed by %s); closing the channel\n",
          total, headerLength, limit, kMaxSizeKey);
      return false;
   }
   channel->message = (uint8_t *)Util_SafeMalloc(total);
   memcpy(channel->message, h, MORWICK_MSG_HEADER_SIZE);
   channel->messageLength = total;
   channel->messageHave = MORWICK_MSG_HEADER_SIZE;
   return true;
}

static void MorwickVMConnectionReadMessages(MorwickVMChannel *channel);

static void
MorwickVMConnectionOnReadable(void *data)
{
   auto *channel = (MorwickVMChannel *)data;
   channel->reading++;
   MorwickVMConnectionReadMessages(channel);
   // Only the outermost callback frees the channel, after the last use of it.
   if (--channel->reading == 0 && channel->freeRequested) {
      free(channel);
   }
}

static void
MorwickVMConnectionReadMessages(MorwickVMChannel *channel)
{
   // The message limit keeps a busy machine from holding the poll loop; the descriptor test ends
   // the loop once a dispatch has closed the channel.
   for (int handled = 0; handled < kMessagesPerCallback && channel->fd >= 0;) {
      bool wouldBlock = false;
      bool ok;
      if (channel->message == nullptr) {
         ok = MorwickVMConnectionRead(channel, channel->header, MORWICK_MSG_HEADER_SIZE,
                                      &channel->headerHave, &wouldBlock);
         if (ok && !wouldBlock && channel->headerHave == MORWICK_MSG_HEADER_SIZE) {
            ok = MorwickVMConnectionTakeHeader(channel);
         }
      } else {
         ok = MorwickVMConnectionRead(channel, channel->message, channel->messageLength,
                                      &channel->messageHave, &wouldBlock);
      }
      if (!ok) {
         // The owner's handler does the closing when there is one, as it must also correct the
         // VM's state.
         if (channel->onError != nullptr) {
            channel->onError(channel);
         } else {
            MorwickVMConnection_Close(channel);
         }
         return;
      }
      // Checked in the same pass that took the header. A message that is only a header is complete
      // already, and another read would ask for 0 bytes and be mistaken for a closed peer.
      if (channel->message != nullptr && channel->messageHave == channel->messageLength) {
         uint8_t *msg = channel->message;
         uint32_t length = channel->messageLength;
         // Detached before dispatch, so that a close during it does not free the buffer still
         // being read; this function frees it afterwards.
         channel->message = nullptr;
         MorwickVMConnectionResetRead(channel);
         MorwickVMConnectionDispatch(channel, msg, length);
         free(msg);
         handled++;
         continue;
      }
      if (wouldBlock) {
         return;
      }
   }
}
