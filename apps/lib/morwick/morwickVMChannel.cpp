/*
 * morwickVMChannel.cpp --
 *
 *    The channel to a running machine process (morwickVM.h): a connect
 *    request per VM carried out on a thread of its own, completed on the
 *    poll loop, followed by the state requests 50 and 62 whose answers
 *    fill the VM handle's property list; and the channel's failure.
 */
#include "morwick/morwickVM.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "asyncio.h"
#include "cnx.h"
#include "morwick/morwickCallback.h"
#include "morwick/morwickErrors.h"
#include "morwick/morwickJob.h"
#include "morwick/morwickSDKMain.h"
#include "morwick/morwickSync.h"
#include "morwick/morwickVMConnection.h"
#include "morwickMsg.h"
#include "runtimeHooks.h"
#include "util.h"
#include "vmdbPoll.h"

// Connects a virtual machine's handle to its running process and keeps the handle's power state in
// step with that channel. MorwickVM_ConnectChannel queues one request per VM and starts a worker,
// which obtains a descriptor and appends the request to a shared completed list. An event then
// wakes ChannelPoll on the poll loop, where TakeCompleted turns the descriptor into a channel and
// sends the first state request. Its reply leads to FinishChannelConnect, which ends the waiting
// open or power-on and frees the request. Record fields are changed under the VM lock, the
// completed list under gMachinery.lock. OnChannelError undoes the powered-on state when the
// channel fails.
struct MorwickVMChannelRequest {
   MorwickHandle vm;          /* one reference, held by the request */
   MorwickVMRecord *record;
   bool continueOpen;
   bool powerOnPending;
   bool retryForGui;          /* read once, under the VM lock, at queueing */
   char *configPath;          /* the thread's own copy */
   MorwickThread *thread;
   OmnelError error;
   int descriptor;
   MorwickVMChannelRequest *next;
};

namespace {

const char kAutomationSocket[] = "testAutomation-fd";
const int kPidSeconds = 10;
const int kSendMs = 10000;
const useconds_t kRetryPauseUs = 30000;
const int64_t kRetryLimitUs = 1800000000LL; /* 30 minutes */

/* Process-wide: the completed requests and the event that wakes the loop. */
struct Machinery {
   pthread_mutex_t lock;
   SyncEvent event;
   VmdbPoll *poll;
   MorwickVMChannelRequest *completed;
   bool ready;
};

// The lock guards only the completed list. The event is made later by SetUpMachinery, and ready
// tells whether both it and its watch exist.
Machinery gMachinery = {PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP, {}, nullptr, nullptr, false};
// Guards making and tearing down the event and its watch. Shutdown takes gMachinery.lock while
// holding this one, so code that holds gMachinery.lock must not ask for this one.
pthread_mutex_t gSetupLock = PTHREAD_MUTEX_INITIALIZER;

// Microseconds on the monotonic clock, so setting the system time cannot stretch or cut the retry
// limit. For example, 2 s and 5000500 ns give 2005000.
int64_t
NowUs()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// Both tests are needed: a closed channel stays attached to its record with a negative descriptor
// until it is freed or replaced.
bool
HasChannel(const MorwickVMRecord *rec)
{
   return rec->channel != nullptr && MorwickVMConnection_IsOpen(rec->channel);
}

/* One end of a socket pair handed to the process over its automation
 * socket; the other end is the channel.  3008 on any failure. */
OmnelError
PassChannelFd(const char *configPath, int *descriptor)
{
   *descriptor = -1;
   int sock = CnxUnix_ConnectVMSocket(configPath, kAutomationSocket, kPidSeconds);
   if (sock < 0) {
      return OMNEL_E_CANNOT_CONNECT_TO_VM;
   }
   int mine = -1, theirs = -1;
   OmnelError err = OMNEL_E_CANNOT_CONNECT_TO_VM;
   if (CnxUnix_SocketPair(&mine, &theirs)) {
      // On success the caller owns our end through *descriptor; on failure it is closed here and
      // *descriptor stays -1.
      if (CnxUnix_PassFd(sock, theirs, nullptr, false, false, nullptr) == 0) {
         *descriptor = mine;
         err = OMNEL_OK;
      } else {
         close(mine);
      }
      // Closed on both paths. The receiver has its own duplicate, and a copy left open here would
      // keep our end from seeing end of file when the process goes.
      close(theirs);
   }
   close(sock);
   return err;
}

// Runs on the request's own thread and takes no VM lock, working from the private configPath and
// the flags copied at queueing. One attempt is made unless retryForGui is set; then attempts
// repeat with a 30 ms pause until success, a stop request or the time limit. A request that
// continues an open does not retry, since the open may be waiting for it.
void
ChannelWorker(MorwickThread *thread)
{
   auto *req = (MorwickVMChannelRequest *)thread->arg;
   int64_t start = NowUs();
   for (;;) {
      req->error = PassChannelFd(req->configPath, &req->descriptor);
      /* A GUI's machine process comes up when it comes up. */
      if (req->error == OMNEL_OK || !req->retryForGui || req->continueOpen ||
          MorwickThread_ShouldStop(thread) || NowUs() - start >= kRetryLimitUs) {
         break;
      }
      usleep(kRetryPauseUs);
   }
   if (req->retryForGui) {
      req->powerOnPending = true;
   }
   pthread_mutex_lock(&gMachinery.lock);
   // Appended at the tail, so requests are taken in the order they were completed. Once the lock
   // is dropped the poll loop may take the request and free it, so the worker must not touch it
   // afterwards.
   req->next = nullptr;
   MorwickVMChannelRequest **tail = &gMachinery.completed;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   *tail = req;
   pthread_mutex_unlock(&gMachinery.lock);
   // Signalled after the append; the other way round the loop could wake, find the list empty and
   // leave this request lying there.
   SyncEvent_Signal(&gMachinery.event);
}

/* Finishes the VM's active operation with one of the codes, if any. */
bool
FinishActive(MorwickVMRecord *rec, const int32_t *codes, int count, OmnelError error)
{
   if (rec->host == nullptr) {
      return false; /* its host disconnected, and its operations ended there */
   }
   // Only one operation is finished per call. The result tells whether one was found, which lets
   // OnChannelError loop until none is left.
   MorwickAsyncOp *op =
      MorwickAsyncOps_FindActive(rec->host->global->queue, rec->handleState->id, codes, count);
   if (op == nullptr) {
      return false;
   }
   Morwick_AsyncOpFinish(error, op);
   return true;
}

/* The request ends: the open it belongs to and the power-on it carries. */
void
FinishChannelConnect(MorwickVMChannelRequest *req)
{
   MorwickHandleState *h = Morwick_GetHandleState(req->vm, MORWICK_HANDLE_VM, nullptr);
   if (h != nullptr) {
      MORWICK_LOCK(h);
      MorwickVMRecord *rec = req->record;
      // The record's pointer is cleared only if it still names this request, so that a later one
      // is not forgotten by mistake.
      if (rec->channelRequest == req) {
         rec->channelRequest = nullptr;
      }
      static const int32_t kPowerOn[] = {MORWICK_OP_POWER_ON};
      if (req->powerOnPending && !req->continueOpen) {
         FinishActive(rec, kPowerOn, 1, req->error);
      }
      // Opens that do not wait for the channel were already finished in MorwickVM_ConnectChannel
      // and must not be finished twice.
      if (req->continueOpen && !(rec->openFlags & MORWICK_VM_OPEN_NO_CHANNEL_WAIT)) {
         /* A machine that is not running opens all the same. */
         MorwickVM_FinishOpen(rec, OMNEL_OK);
      }
      // Operations waiting for the channel are let go only when the connect succeeded.
      if (req->error == OMNEL_OK && rec->host != nullptr) {
         MorwickAsyncOps_FinishWaiting(rec->host->global->queue, req->vm, OMNEL_OK);
      }
      MORWICK_UNLOCK(h);
   }
   // Still set only when no channel took it over; TakeCompleted resets it to -1 once a channel
   // owns the descriptor.
   if (req->descriptor >= 0) {
      close(req->descriptor);
   }
   // The handle is copied out because the request is freed first. The reference goes last: it may
   // be the one that keeps the VM and its record alive.
   MorwickHandle vm = req->vm;
   free(req->configPath);
   free(req);
   MORWICK_RELEASE(vm);
}

void OnChannelError(MorwickVMChannel *channel);
bool OnResponse(MorwickVMChannel *channel, MorwickAsyncOp *op, const uint8_t *message,
                uint32_t length);

/* A header-only request of one opcode, sent with the channel's sender. */
MorwickAsyncOp *
AllocStateRequest(MorwickVMRecord *rec, int32_t opCode, MorwickAsyncOpDoneFn done,
                  MorwickHandle job)
{
   MorwickAsyncOp *op = Morwick_AllocAsyncOp(opCode, MorwickGuest_SendRequest, done,
                                             rec->host->global->queue, rec->handleState->id, job);
   op->request = MorwickMsg_AllocRequest(MORWICK_MSG_HEADER_SIZE, (uint32_t)opCode, 0, 0);
   return op;
}

/* Merges a state reply's body (u32 length at 51, the list at 55). */
OmnelError
MergeStateReply(MorwickHandleState *h, const uint8_t *message, uint32_t length)
{
   if (length < MORWICK_MSG_HEADER_SIZE + 4) {
      return OMNEL_OK;
   }
   // The first check makes the subtraction below safe from wrapping. With a 60-byte message at
   // most 60 - 51 - 4 = 5 bytes of list may be announced; a size of 6 empties the local list and
   // returns an error.
   uint32_t size = MorwickMsg_GetU32(message, MORWICK_MSG_HEADER_SIZE);
   if (size > length - MORWICK_MSG_HEADER_SIZE - 4) {
      MorwickPropertyList_RemoveAll(&h->localList);
      return OMNEL_E_INVALID_ARG;
   }
   MorwickMsgResult r = MorwickPropertyList_Deserialize(
      &h->localList, message + MORWICK_MSG_HEADER_SIZE + 4, size);
   return r == MORWICK_MSG_OK ? OMNEL_OK : (OmnelError)r;
}

void
OnToolsStateReply(OmnelError error, MorwickAsyncOp *op, MorwickHandle job)
{
   MorwickHandleState *h = Morwick_GetHandleState(op->vmHandle, MORWICK_HANDLE_VM, nullptr);
   if (h != nullptr && error == OMNEL_OK) {
      MORWICK_LOCK(h);
      auto *rec = (MorwickVMRecord *)h->typeData;
      int32_t tools = 0;
      (void)MorwickPropertyList_GetInteger(&h->localList, 152, 0, &tools);
      // MorwickVM_RequestToolsState stores 1 before asking, which lacks bit 0x2, so an unanswered
      // default does not count as running. A reply of 3 has the bit and sets the flag.
      if (rec != nullptr && (tools & 0x2)) {
         rec->powerState |= MORWICK_VM_TOOLS_RUNNING;
      }
      Morwick_FireEvent(h, OMNEL_EVENT_TOOLS_STATE_CHANGED, MORWICK_INVALID_HANDLE);
      MORWICK_UNLOCK(h);
   }
   // The job's part is finished on failure too, and even when the handle is gone, so the job is
   // not left waiting for it.
   if (job != MORWICK_INVALID_HANDLE) {
      MorwickJob_FinishPart(job, op->vmHandle, error);
   }
}

// Second half of a connect, reached when request 50 ends, whether by a reply, a failed send or a
// closed channel. The error becomes the request's result only while the record still points to it.
void
OnStateReply(OmnelError error, MorwickAsyncOp *op, MorwickHandle)
{
   auto *req = (MorwickVMChannelRequest *)op->extra[0];
   MorwickHandleState *h = Morwick_GetHandleState(op->vmHandle, MORWICK_HANDLE_VM, nullptr);
   if (h != nullptr) {
      MORWICK_LOCK(h);
      auto *rec = (MorwickVMRecord *)h->typeData;
      if (rec->channelRequest == req) {
         req->error = error;
         if (error == OMNEL_OK) {
            (void)MorwickVM_RequestToolsState(rec, MORWICK_INVALID_HANDLE);
         }
      }
      MORWICK_UNLOCK(h);
   }
   // Called on every path, as this is what frees the request and drops its VM reference.
   FinishChannelConnect(req);
}

/* Attaches a completed request's descriptor and asks for the states. */
void
TakeCompleted(MorwickVMChannelRequest *req)
{
   // The thread is ended first, so from here the request belongs to the poll loop alone.
   MorwickThread_Stop(req->thread);
   req->thread = nullptr;
   MorwickHandleState *h = Morwick_GetHandleState(req->vm, MORWICK_HANDLE_VM, nullptr);
   if (h == nullptr) {
      FinishChannelConnect(req);
      return;
   }
   MORWICK_LOCK(h);
   MorwickVMRecord *rec = req->record;
   if (rec->host == nullptr) {
      /* Connected after the host disconnected: nothing to attach it to. */
      req->error = OMNEL_E_CANNOT_CONNECT_TO_VM;
   }
   if (req->error == OMNEL_OK && req->descriptor >= 0) {
      // Freeing the old channel also finishes the operations sent on it, before the new one takes
      // its place.
      if (rec->channel != nullptr) {
         MorwickVMConnection_Free(rec->channel);
      }
      rec->channel = MorwickVMConnection_Open(req->descriptor, rec->host->global->queue,
                                              rec->host->global->poll, OnResponse);
      // The channel owns the descriptor from here, even if its watch failed and it was closed
      // inside Open. Without the -1, FinishChannelConnect would close the same number again.
      req->descriptor = -1;
      rec->channel->onError = OnChannelError;
      // The owner is kept as a handle, not a pointer, so OwnerOf can find out that the VM has
      // gone.
      rec->channel->owner = (intptr_t)req->vm;
      if (!MorwickVMConnection_IsOpen(rec->channel)) {
         req->error = OMNEL_E_CANNOT_CONNECT_TO_VM;
      }
   }
   if (req->error == OMNEL_OK && HasChannel(rec)) {
      // A process that accepted a channel is a running machine, so off and suspended are cleared
      // before on is set.
      rec->powerState &= ~(uint32_t)(MORWICK_VM_POWERED_OFF | MORWICK_VM_SUSPENDED);
      rec->powerState |= MORWICK_VM_POWERED_ON;
      MorwickAsyncOp *op = AllocStateRequest(rec, MORWICK_OP_VM_STATE, OnStateReply,
                                             MORWICK_INVALID_HANDLE);
      // The request travels with the operation and is freed through OnStateReply. Starting the
      // operation can fail and finish it at once, so the request must not be used after the start.
      op->extra[0] = (intptr_t)req;
      MORWICK_UNLOCK(h);
      Morwick_StartAsyncOp(op);
      return;
   }
   MORWICK_UNLOCK(h);
   FinishChannelConnect(req);
}

void
ChannelPoll(void *)
{
   (void)SyncEvent_TryWait(&gMachinery.event);
   // The event is consumed before the list is drained, so a request added meanwhile signals again
   // and is not lost. One signal may stand for several requests, hence the loop. Each is handled
   // with the list lock released, leaving workers free to append.
   for (;;) {
      pthread_mutex_lock(&gMachinery.lock);
      MorwickVMChannelRequest *req = gMachinery.completed;
      if (req != nullptr) {
         gMachinery.completed = req->next;
      }
      pthread_mutex_unlock(&gMachinery.lock);
      if (req == nullptr) {
         return;
      }
      TakeCompleted(req);
   }
}

/* 0, or 1 when the event cannot be made, 2 when it cannot be watched. */
int
SetUpMachinery(VmdbPoll *poll)
{
   pthread_mutex_lock(&gSetupLock);
   int result = 0;
   // A repeated call with the same poll does nothing. With another poll the old watch and event
   // are removed first, and ready stays false if the new ones cannot be made.
   if (!gMachinery.ready || gMachinery.poll != poll) {
      if (gMachinery.ready) {
         VmdbPoll_RemoveWatch(gMachinery.poll, VMDB_POLL_READ, ChannelPoll, nullptr);
         SyncEvent_Destroy(&gMachinery.event);
         gMachinery.ready = false;
      }
      if (!SyncEvent_Init(&gMachinery.event)) {
         result = 1;
      } else if (VmdbPoll_AddWatch(poll, VMDB_POLL_READ, ChannelPoll, nullptr,
                                   SyncEvent_GetHandle(&gMachinery.event)) != VMDB_S_OK) {
         SyncEvent_Destroy(&gMachinery.event);
         result = 2;
      } else {
         gMachinery.poll = poll;
         gMachinery.ready = true;
      }
   }
   pthread_mutex_unlock(&gSetupLock);
   return result;
}

// On success the VM is returned locked and the caller must unlock it; on null no lock is held. A
// channel that its record no longer points to, or whose VM is being destroyed, has no owner, so
// late messages cannot change the VM's state.
MorwickHandleState *
OwnerOf(MorwickVMChannel *channel, MorwickVMRecord **rec)
{
   MorwickHandleState *h =
      Morwick_GetHandleState((MorwickHandle)channel->owner, MORWICK_HANDLE_VM, nullptr);
   if (h == nullptr) {
      return nullptr;
   }
   MORWICK_LOCK(h);
   *rec = (MorwickVMRecord *)h->typeData;
   if ((__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) & MORWICK_HF_DESTROYING) ||
       *rec == nullptr || (*rec)->channel != channel) {
      MORWICK_UNLOCK(h);
      return nullptr;
   }
   return h;
}

// Updates the VM from a reply before the dispatcher finishes the operation, so its callback sees
// the new state. Progress messages change nothing here. Returning true asks the dispatcher to shut
// the channel.
bool
OnResponse(MorwickVMChannel *channel, MorwickAsyncOp *op, const uint8_t *message,
           uint32_t length)
{
   MorwickVMRecord *rec = nullptr;
   MorwickHandleState *h = OwnerOf(channel, &rec);
   if (h == nullptr) {
      return false;
   }
   bool close = false;
   bool progress = (message[MORWICK_MSG_OFF_FLAGS] & MORWICK_MSG_FLAG_PROGRESS) != 0;
   uint32_t error = MorwickMsg_GetU32(message, MORWICK_MSG_OFF_RSP_ERROR);
   if (!progress) {
      switch (op->opCode) {
      case MORWICK_OP_POWER_OFF:
      case MORWICK_OP_RESET:
      case MORWICK_OP_SUSPEND:
         MorwickVM_ApplyPowerReply(rec, op, message, &close);
         break;
      case MORWICK_OP_VM_STATE:
      case MORWICK_OP_TOOLS_STATE:
         if (error == 0) {
            OmnelError err = MergeStateReply(h, message, length);
            if (err != OMNEL_OK) {
               Log("MORWICK: a state reply of %s could not be read (%d)\n", rec->configPath,
                   (int)err);
            }
         }
         break;
      default:
         break;
      }
   }
   MORWICK_UNLOCK(h);
   return close;
}

void
OnChannelError(MorwickVMChannel *channel)
{
   MorwickVMRecord *rec = nullptr;
   MorwickHandleState *h = OwnerOf(channel, &rec);
   if (h == nullptr) {
      MorwickVMConnection_Close(channel);
      return;
   }
   MorwickVM_ClearQuestions(rec);
   if (h->workingCopy != nullptr && h->workingCopy->typeData != nullptr) {
      ((MorwickVMRecord *)h->workingCopy->typeData)->channel = nullptr;
   }
   /* No tools run in a machine that went. */
   rec->powerState &= ~(uint32_t)(MORWICK_VM_POWERED_ON | MORWICK_VM_TOOLS_RUNNING);
   // A machine that suspended keeps that state instead of being marked powered off.
   if (!(rec->powerState & MORWICK_VM_SUSPENDED)) {
      rec->powerState |= MORWICK_VM_POWERED_OFF;
   }
   /* What was asked of a machine that went: a power-off or a suspend got
    * what it wanted; everything else could not happen. */
   static const int32_t kWanted[] = {MORWICK_OP_POWER_OFF, MORWICK_OP_SUSPEND};
   // Must come before the close, which finishes whatever is still active on this channel with the
   // not-running error.
   while (FinishActive(rec, kWanted, 2, OMNEL_OK)) {
   }
   MorwickVMConnection_Close(channel);
   // The close reached only operations sent on this channel; this one goes by the VM's handle and
   // ends its others.
   MorwickAsyncOps_FinishVMOps(rec->host->global->queue, h->id, nullptr, OMNEL_E_VM_NOT_RUNNING);
   MORWICK_UNLOCK(h);
}

} // namespace

void
MorwickVM_ChannelShutdown(VmdbPoll *poll)
{
   pthread_mutex_lock(&gSetupLock);
   // A poll other than the watched one leaves the machinery alone.
   if (gMachinery.ready && gMachinery.poll == poll) {
      VmdbPoll_RemoveWatch(poll, VMDB_POLL_READ, ChannelPoll, nullptr);
      SyncEvent_Destroy(&gMachinery.event);
      gMachinery.ready = false;
      gMachinery.poll = nullptr;
      pthread_mutex_lock(&gMachinery.lock);
      // The whole list is detached under its lock and walked afterwards, with next read before
      // each request is freed.
      MorwickVMChannelRequest *req = gMachinery.completed;
      gMachinery.completed = nullptr;
      pthread_mutex_unlock(&gMachinery.lock);
      while (req != nullptr) {
         MorwickVMChannelRequest *next = req->next;
         MorwickThread_Stop(req->thread);
         if (req->descriptor >= 0) {
            close(req->descriptor);
         }
         free(req->configPath);
         free(req);
         req = next;
      }
   }
   pthread_mutex_unlock(&gSetupLock);
}

bool
MorwickVM_ChannelRequestPending(const MorwickVMRecord *rec)
{
   return rec->channelRequest != nullptr;
}

// Makes the pending request finish the active power-on when it ends; without a request there is
// nothing to mark.
void
MorwickVM_MarkChannelPowerOn(MorwickVMRecord *rec)
{
   if (rec->channelRequest != nullptr) {
      rec->channelRequest->powerOnPending = true;
   }
}

// Returns 0 once a request is queued or already pending, which does not mean connected, or the
// setup code 1 or 2. The record must have its host. On the setup failure and already-pending paths
// a continued open is finished here, as no new request will do it.
int
MorwickVM_ConnectChannel(MorwickVMRecord *rec, bool continueOpen)
{
   MorwickHandleState *h = rec->handleState;
   int setup = SetUpMachinery(rec->host->global->poll);
   if (setup != 0) {
      if (continueOpen) {
         MorwickVM_FinishOpen(rec, OMNEL_OK);
      }
      return setup;
   }
   if (rec->channelRequest != nullptr) {
      if (continueOpen) {
         MorwickVM_FinishOpen(rec, OMNEL_OK);
      }
      return 0;
   }
   auto *req = (MorwickVMChannelRequest *)Util_SafeCalloc(1, sizeof(MorwickVMChannelRequest));
   req->vm = h->id;
   req->record = rec;
   req->continueOpen = continueOpen;
   req->retryForGui = (rec->powerOptions & MORWICK_POWER_WITH_GUI) != 0;
   req->configPath = UTIL_STRDUP(rec->configPath);
   req->descriptor = -1;
   // Keeps the VM alive while the worker runs; FinishChannelConnect gives this reference back.
   MORWICK_ADDREF(h->id);
   rec->channelRequest = req;
   req->thread = MorwickThread_Start(ChannelWorker, req);
   if (req->thread == nullptr) {
      /* Ended at once rather than never. */
      req->error = OMNEL_E_CANNOT_CONNECT_TO_VM;
      // Without a thread the request takes the same route through the completed list, so it still
      // ends on the poll loop and not inside this call.
      pthread_mutex_lock(&gMachinery.lock);
      req->next = gMachinery.completed;
      gMachinery.completed = req;
      pthread_mutex_unlock(&gMachinery.lock);
      SyncEvent_Signal(&gMachinery.event);
   }
   if (continueOpen && (rec->openFlags & MORWICK_VM_OPEN_NO_CHANNEL_WAIT)) {
      MorwickVM_FinishOpen(rec, OMNEL_OK);
   }
   return 0;
}

void
MorwickVM_CloseChannel(MorwickVMRecord *rec)
{
   if (rec->channel != nullptr) {
      MorwickVMConnection_Free(rec->channel);
      rec->channel = nullptr;
   }
}

OmnelError
MorwickVM_RequestToolsState(MorwickVMRecord *rec, MorwickHandle job)
{
   MorwickAsyncOp *op = AllocStateRequest(rec, MORWICK_OP_TOOLS_STATE, OnToolsStateReply, job);
   (void)MorwickPropertyList_SetInteger(&rec->handleState->localList, 152, 1);
   Morwick_StartAsyncOp(op);
   return OMNEL_OK;
}

// Start function of channel operations. On success the operation stays active until its reply
// arrives or the channel closes; on failure it is finished here, after the VM lock is released.
void
MorwickGuest_SendRequest(MorwickAsyncOp *op)
{
   MorwickHandleState *h = Morwick_GetHandleState(op->vmHandle, MORWICK_HANDLE_VM, nullptr);
   OmnelError err = OMNEL_E_CANNOT_CONNECT_TO_VM;
   if (h != nullptr && op->request != nullptr) {
      MORWICK_LOCK(h);
      auto *rec = (MorwickVMRecord *)h->typeData;
      if (rec != nullptr && HasChannel(rec)) {
         uint32_t total = MorwickMsg_GetU32(op->request, MORWICK_MSG_OFF_TOTAL);
         // The cookie comes back in the response and is how the dispatcher finds this operation.
         MorwickMsg_PutU64(op->request, MORWICK_MSG_OFF_REQ_COOKIE, op->cookie);
         // Ties the operation to this channel, so that closing the channel finishes it.
         op->vmRecord = rec->channel;
         if (AsyncIO_WriteTimeout(rec->channel->fd, op->request, total, nullptr, kSendMs)) {
            err = OMNEL_OK;
         }
      }
      MORWICK_UNLOCK(h);
   }
   if (err != OMNEL_OK) {
      Morwick_AsyncOpFinish(err, op);
   }
}
