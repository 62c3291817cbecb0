/*
 * dazavo.cpp --
 *
 *    Typed calls between IPC threads: sending and waiting for replies,
 *    receiving, the receive queue and dispatching to handlers.  Safe calls
 *    run as soon as they arrive; messages and unsafe calls wait in the queue
 *    until the process is at ground level (no call of its own waiting).
 *    Whatever a peer sends, the worst outcome for this process is that the
 *    peer is disconnected.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ipcInt.h"
#include "panic.h"
#include "poll.h"
#include "runtimeHooks.h"
#include "util.h"

namespace {

// For code that cannot work without the state: DAZavoCreateState must have run, and DAZavo_Exit
// must not have run since. Functions that may be called outside that span use DAZavoGetState and
// test for NULL.
DAZavoState *
State(void)
{
   DAZavoState *ds = DAZavoGetState();
   VERIFY(ds != NULL);
   return ds;
}

// Takes a local message number, not one from the wire. The range is checked by an assertion, so
// numbers sent by a peer have to be translated and tested before they get here.
IPCFunctionEntry *
Entry(int number)
{
   ASSERT(number >= 0 && number < DAZAVO_MAX_MESSAGES);
   return &State()->table[number];
}

// Does nothing for a thread that has already vanished, so several error paths may report the same
// peer without disconnecting it twice.
void
DisconnectPeer(IPCThread *thread)
{
   if (!thread->vanished) {
      IPC_Disconnect(thread);
   }
}

// Sets the magic before freeing because messages refused for a wrong magic come through here too.
// The message must already be out of the queue, as nothing is unlinked here.
void
Release(IPCMessage *msg)
{
   msg->hdr.magic = IPC_MAGIC;
   IPCMsgFree(msg);
}

// Appends at the tail, which keeps messages in order of arrival. The sender's count and byte total
// grow here and shrink in Unlink by the same hdr.length, so the length must not change while a
// message is queued.
void
Enqueue(DAZavoState *ds, IPCMessage *msg)
{
   msg->next = NULL;
   if (ds->queueTail != NULL) {
      ds->queueTail->next = msg;
   } else {
      ds->queueHead = msg;
   }
   ds->queueTail = msg;
   msg->thread->queuedIncoming++;
   msg->thread->queuedIncomingBytes += msg->hdr.length;
}

// prev must be the direct predecessor of msg, or NULL when msg is the head. Removing the tail
// makes prev the new tail, which is NULL for an emptied queue, the value Enqueue tests for. The
// message itself stays alive and belongs to the caller.
void
Unlink(DAZavoState *ds, IPCMessage *msg, IPCMessage *prev)
{
   if (prev == NULL) {
      ds->queueHead = msg->next;
   } else {
      prev->next = msg->next;
   }
   if (ds->queueTail == msg) {
      ds->queueTail = prev;
   }
   msg->next = NULL;
   msg->thread->queuedIncoming--;
   msg->thread->queuedIncomingBytes -= msg->hdr.length;
}

/*
 * Queues a request of a peer.  Until its interface is known nothing of a
 * peer can be dispatched, so what it may pile up is bounded: a peer past
 * the bound is disconnected, and its queue goes with it.
 */
void
EnqueueFromPeer(DAZavoState *ds, IPCMessage *msg)
{
   IPCThread *thread = msg->thread;
   // The two limits count differently: a message is refused once the queue already holds the
   // maximum number, but its bytes are added first, so a total that exactly reaches the byte limit
   // still passes. Once the interface is known neither limit applies.
   if (thread->iface == NULL &&
       (thread->queuedIncoming >= DAZAVO_MAX_EARLY_MESSAGES ||
        thread->queuedIncomingBytes + msg->hdr.length > DAZAVO_MAX_EARLY_BYTES)) {
      Log("DAZAVO: Too many messages (%d, %u bytes) from thread %s before version "
          "negotiation -- disconnecting.\n",
          thread->queuedIncoming + 1, thread->queuedIncomingBytes + msg->hdr.length,
          thread->name);
      // Released after the log line, which still reads its length, and never queued, so
      // DAZavoDropQueued has only the earlier messages to remove.
      Release(msg);
      DisconnectPeer(thread);
      DAZavoDropQueued(thread);
      return;
   }
   Enqueue(ds, msg);
}

/*
 * Hands a reply to the call waiting for it: the call must have gone to the
 * reply's thread (the same use of its slot) with the reply's seq, and not
 * have been answered yet.  Anything else is dropped: a reply never waits in
 * the queue, so no peer can pile them up or answer another peer's call.
 */
void
DeliverReply(DAZavoState *ds, IPCMessage *msg)
{
   IPCThread *thread = msg->thread;
   for (DAZavoWait *w = ds->waits; w != NULL; w = w->next) {
      // The generation tells apart two users of one slot: a call sent to generation 4 is not
      // answered by a thread that took the slot over as generation 5. A wait that already holds a
      // reply is passed over, so a duplicate falls through to the drop below.
      if (w->thread == thread && w->generation == thread->generation &&
          w->seq == msg->hdr.seq && w->reply == NULL) {
         IPCConnection *conn = thread->connection;
         if (conn != NULL && conn->lastReceive != 0) {
            conn->lastReceive = IPCTimeOfDayUS();
         }
         // Ownership passes to the wait record; EndWait frees the reply once the outputs have been
         // read.
         w->reply = msg;
         return;
      }
   }
   Log("DAZAVO: Dropping reply %d (seq %u) from thread %s: no call waits for it.\n",
       msg->hdr.type & 0x7fff, msg->hdr.seq, thread->name);
   Release(msg);
}

// Unlinks by address instead of popping the head, so it does not depend on the order in which
// nested waits end. It must run before the wait's stack frame is left, because the list points
// into that frame.
void
EndWait(DAZavoState *ds, DAZavoWait *wait)
{
   for (DAZavoWait **p = &ds->waits; *p != NULL; p = &(*p)->next) {
      if (*p == wait) {
         *p = wait->next;
         break;
      }
   }
   if (wait->reply != NULL) {
      Release(wait->reply);
      wait->reply = NULL;
   }
}

// Empty on purpose: the timer firing is what ends the blocking pass. The function also serves,
// together with var, as the key for removing the timer.
void
WakeUp(void *data)
{
}

/*
 * One step of a wait.  With a deadline, a one-shot timer makes sure the
 * blocking pass of the loop returns in time to notice it.
 */
void
WaitStep(IPCThread **var, int64_t remainingUs)
{
   // Zero means no deadline, and then no timer is set. Callers whose deadline has just passed hand
   // in 1 instead, so that the pass stays bounded.
   bool timer = remainingUs > 0;
   if (timer) {
      Poll_CB_RTime(WakeUp, var, remainingUs, false, NULL);
   }
   // While var is on the frame stack it can be set to NULL when its thread goes away, which is why
   // callers test *var after this step before touching the thread.
   IPCFramePush(var);
   DAZavo_Poll(false);
   IPCFramePop(var);
   if (timer) {
      Poll_CB_RTimeRemove(WakeUp, var, false);
   }
}

// Runs from the main loop, so queued messages are also handled when nobody calls DAZavo_Poll.
// During a wait the depth is above 0, and DAZavoProcessQueue then holds back the kinds that must
// wait.
void
QueueCallback(void *data)
{
   DAZavoProcessQueue();
}

bool
InAllowed(const DAZavoState *ds, const IPCThread *thread)
{
   for (int i = 0; i < ds->allowedCount; i++) {
      if (ds->allowed[i] == thread) {
         return true;
      }
   }
   return false;
}

// Runs the one handler that is set, with outputs pointing at zeroed 8-byte cells of storage. A
// typed return value goes into the last output: with outPtrCount 3 it lands in storage[2]. The
// int64 handler is the untested fallback, so HasHandler must have been true before the call.
void
Invoke(IPCFunctionEntry *e, DAZavoArgs *args, uint64_t *storage)
{
   args->outCount = e->outPtrCount;
   for (int i = 0; i < e->outPtrCount; i++) {
      storage[i] = 0;
      args->out[i] = &storage[i];
   }
   void *last = e->outPtrCount > 0 ? args->out[e->outPtrCount - 1] : NULL;
   if (e->handler != NULL) {
      e->handler(args);
   } else if (e->retHandler != NULL) {
      int32_t r = e->retHandler(args);
      if (last != NULL) {
         // Clears the whole cell, as the handler may have written to it and a 32-bit result covers
         // just four bytes: -1 gives four bytes of ff followed by four zeros.
         memset(last, 0, 8);
         memcpy(last, &r, 4);
      }
   } else if (e->doubleHandler != NULL) {
      double r = e->doubleHandler(args);
      if (last != NULL) {
         memcpy(last, &r, 8);
      }
   } else {
      int64_t r = e->int64Handler(args);
      if (last != NULL) {
         memcpy(last, &r, 8);
      }
   }
}

bool
HasHandler(const IPCFunctionEntry *e)
{
   return e->handler != NULL || e->retHandler != NULL || e->doubleHandler != NULL ||
          e->int64Handler != NULL;
}

// Takes ownership of a message that is no longer queued and releases it on every path. It checks
// the sender's role, sets up the caller context, unmarshals, runs the handler and sends the reply,
// then restores the context. Handlers may poll and so re-enter this function, which is why the
// previous values are kept in locals.
void
Dispatch(IPCMessage *msg)
{
   IPCState *st = IPCState_();
   DAZavoState *ds = State();
   ASSERT(ds->dispatchLock == 0);
   IPCThread *own = st->myThread;
   VERIFY(IPCThreadCheck(own));
   IPCThread *sender = msg->thread;
   VERIFY(IPCThreadCheck(sender));
   int local;
   VERIFY(DAZavoTranslateIn(sender, msg->hdr.type & 0x7fff, &local));
   IPCFunctionEntry *e = Entry(local);

   // One shared role bit is enough: a sender with 0x6 may send a message that allows 0x4, but not
   // one that allows 0x1.
   if ((sender->roleSet & e->roleSet) == 0) {
      Warning("(%s) Illegal message from %s: '%s' (threadRoleSet 0x%x msgRoleSet 0x%x)\n",
              own->name, sender->name, e->name, sender->roleSet, e->roleSet);
      DisconnectPeer(sender);
      Release(msg);
      return;
   }

   IPCThread *savedCaller = st->callerThread;
   uint32_t savedCaps = st->callerCapabilities;
   int32_t savedLogical = own->logicalId;
   int savedSafe = ds->safeCall;
   st->callerThread = sender;
   // The sender's own capabilities apply if it has none of the bits in 0x2b0000 or has the console
   // role; otherwise the handler sees 7.
   st->callerCapabilities =
      ((sender->roleSet & 0x2b0000) == 0 || (sender->roleSet & IPC_ROLE_CONSOLE) != 0)
         ? sender->capabilities
         : 7;
   IPCThread *var = sender;
   IPCFramePush(&var);

   bool refused = false;
   if (e->kind == DAZAVO_KIND_UNSAFE) {
      /*
       * Both rules protect this process from re-entrance a peer could
       * provoke; a peer that breaks them loses its connection.
       */
      if (ds->depth > 0 && own->logicalId != sender->id) {
         Log("Attempt to handle unsafe call to %s while not in ground state (logical %d, real %d)\n",
             e->name, own->logicalId, own->id);
         refused = true;
      } else if (own->priority >= (int)msg->hdr.pri) {
         Log("Unsafe call (%s) from lower priority process (my priority %d, caller priority %d)\n",
             e->name, own->priority, (int)msg->hdr.pri);
         refused = true;
      } else {
         own->logicalId = sender->id;
      }
   } else if (e->kind == DAZAVO_KIND_SAFE) {
      // While this is set, DAZavo_SendMsgV panics on an attempt to send an unsafe call. Zero means
      // no safe call is running, which works because message numbers start at 1.
      ds->safeCall = local;
   }

   if (refused) {
      DisconnectPeer(sender);
   } else {
      DAZavoArgs args;
      DAZavoScratch scratch = {};
      if (!DAZavoUnmarshalInputs(e->inSig, msg->payload, msg->hdr.length, &args, &scratch)) {
         DAZavoLogMessage("Invalid message", msg);
         Log("Could not unmarshall message (number %d) -- disconnecting thread %s.\n", local,
             sender->name);
         DisconnectPeer(sender);
      } else {
         // inProgress is a stack linked through next, the same field the queue uses; the message
         // was unlinked before, so the field is free.
         msg->next = own->inProgress;
         own->inProgress = msg;
         IPCMessage *reply = NULL;
         if (!HasHandler(e)) {
            DAZavoLogMessage("No handler for message", msg);
            DisconnectPeer(sender);
         } else {
            uint64_t storage[DAZAVO_MAX_ARGS];
            Invoke(e, &args, storage);
            // Without an output signature no reply is built, and the sender does not wait for one
            // either.
            if (e->outSig != NULL) {
               reply = IPCMsgAlloc(0);
               reply->hdr.length = 0;
               reply = DAZavoMarshalOutputs(reply, e->outSig, args.out);
            }
         }
         /* The own thread may have been torn down by the handler. */
         if (st->myThread == own && own->inProgress == msg) {
            own->inProgress = msg->next;
         }
         msg->next = NULL;
         if (reply != NULL) {
            // var is NULL if the sender went away while the handler ran; its slot must not be sent
            // to then, and the reply is freed instead.
            if (var != NULL) {
               reply->hdr.magic = msg->hdr.magic;
               // seq is what DeliverReply on the other side matches. The type keeps the sender's
               // wire number, so no translation back is needed.
               reply->hdr.seq = msg->hdr.seq;
               reply->hdr.pri = msg->hdr.pri;
               reply->hdr.ts = msg->hdr.ts;
               reply->hdr.type = (uint16_t)(msg->hdr.type | IPC_REPLY_BIT);
               reply->thread = sender;
               IPCThreadSend(reply);
            } else {
               Log("%s:%d thread disconnected during call of %s\n", __FILE__, __LINE__, e->name);
               Release(reply);
            }
         }
      }
      // Reached after a failed unmarshal too, which may have filled part of the scratch.
      DAZavoScratchFree(&scratch);
   }

   // The handler may have replaced the own thread; then there is no logical id left to restore.
   if (st->myThread == own) {
      own->logicalId = savedLogical;
   }
   ds->safeCall = savedSafe;
   st->callerThread = savedCaller;
   st->callerCapabilities = savedCaps;
   IPCFramePop(&var);
   // Last, because the reply's header is copied from this message after the handler has run.
   Release(msg);
}

/* Finds the implicit destination of a call sent without one. */
IPCThread *
ImplicitDestination(IPCState *st, IPCFunctionEntry *e)
{
   if (st->mustSpecifyDestination) {
      Log("Must specify destination thread for this module '%s'.\n", IPC_GetCurrentThreadName());
      ASSERT_BUG(6041, false);
   }
   if (e->destRequired) {
      Log("Must specify destination thread for message '%s'.\n", e->name);
      Panic("PANIC %s:%d\n", __FILE__, __LINE__);
   }
   ASSERT(e->threadClass != 0);
   // The first thread found is pinned for later sends of this message. The slot can be reused, so
   // the generation is compared too; a thread that is gone is an error here and not a reason to
   // search again.
   if (e->implicitDest != NULL) {
      IPCThread *t = e->implicitDest;
      if (!t->inUse || t->generation != e->implicitGeneration || !IPCThreadCheck(t)) {
         Log("Previous thread which received implicit messages has been freed.\n");
         ASSERT_BUG(6041, false);
      }
      return t;
   }
   IPCThread *t = IPC_FindThreadByClass(e->threadClass);
   if (t == NULL) {
      Log("Cannot find a thread of type %d for msg '%s'\n", e->threadClass, e->name);
      ASSERT_BUG(5647, false);
   }
   e->implicitDest = t;
   e->implicitGeneration = t->generation;
   return t;
}

} // namespace

/* ------------------------------------------------------------------------ */

DAZavoState *
DAZavoGetState(void)
{
   CommonState *common = CommonState_Get();
   return common == NULL ? NULL : static_cast<DAZavoState *>(common->slot[COMMONSTATE_VMTRANSFER]);
}

// The zeroed block is a valid empty state: no queue, depth 0 and no signature, which marks a
// number as undeclared. The slot must be empty, so an old state has to be freed first.
void
DAZavoCreateState(void)
{
   CommonState *common = CommonState_Get();
   if (common == NULL) {
      common = CommonState_Init();
   }
   ASSERT(common->slot[COMMONSTATE_VMTRANSFER] == NULL);
   DAZavoState *ds = static_cast<DAZavoState *>(calloc(1, sizeof *ds));
   if (ds == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   common->slot[COMMONSTATE_VMTRANSFER] = ds;
}

// Numbers up to 127 mean the same on both sides and need no interface. Higher ones go through the
// negotiated table: if in[200] is 140, wire 200 becomes 140, and an entry below 1 means the number
// is unknown. On failure local is left untouched. Wire 0 passes as 0, so callers test for local <
// 1 themselves.
bool
DAZavoTranslateIn(IPCThread *thread, int wire, int *local)
{
   if (wire <= 127) {
      *local = wire;
      return true;
   }
   const IPCInterfaceVersion *iface = thread->iface;
   if (iface == NULL || wire >= iface->inLength || iface->in[wire] < 1) {
      return false;
   }
   *local = iface->in[wire];
   return true;
}

// Accepts any number and does not return NULL, so log lines can use it with numbers a peer sent,
// even after the state has been freed.
const char *
DAZavoEntryName(int number)
{
   DAZavoState *ds = DAZavoGetState();
   if (ds == NULL || number < 0 || number >= DAZAVO_MAX_MESSAGES ||
       ds->table[number].name == NULL) {
      return "(unknown)";
   }
   return ds->table[number].name;
}

// May be called repeatedly, since the flag keeps the callback from being registered twice. The
// state must exist already.
bool
DAZavo_Init(void)
{
   DAZavoState *ds = State();
   if (!ds->callbackRegistered) {
      Poll_Callback(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, QueueCallback, NULL, POLL_MAIN_LOOP, 0,
                    NULL);
      ds->callbackRegistered = true;
   }
   return true;
}

static void
ReleaseQueue(DAZavoState *ds)
{
   while (ds->queueHead != NULL) {
      IPCMessage *m = ds->queueHead;
      Unlink(ds, m, NULL);
      Release(m);
   }
}

// The order matters: the periodic callback goes first because it verifies that the state exists,
// then the queue, whose messages still update their threads' counters, and the state itself last.
// The threads must therefore outlive this call. Without a state it does nothing.
void
DAZavo_Exit(void)
{
   DAZavoState *ds = DAZavoGetState();
   if (ds == NULL) {
      return;
   }
   if (ds->callbackRegistered) {
      Poll_CallbackRemove(POLL_CLASS_MAIN, POLL_FLAG_PERIODIC, QueueCallback, NULL,
                          POLL_MAIN_LOOP);
      ds->callbackRegistered = false;
   }
   ReleaseQueue(ds);
   DAZavoFreeTable();
}

// Starts from an empty table: declarations and handlers are gone afterwards and have to be
// registered again.
bool
DAZavo_Reinit(void)
{
   DAZavo_Exit();
   DAZavoCreateState();
   return DAZavo_Init();
}

// Frees the signatures and then the whole state, not just the table, and clears the slot so that
// DAZavoCreateState can run again. Queued messages are not released here; DAZavo_Exit does that
// before.
void
DAZavoFreeTable(void)
{
   DAZavoState *ds = DAZavoGetState();
   if (ds == NULL) {
      return;
   }
   for (int i = 0; i < DAZAVO_MAX_MESSAGES; i++) {
      free(ds->table[i].inSig);
      free(ds->table[i].outSig);
   }
   free(ds);
   CommonState_Get()->slot[COMMONSTATE_VMTRANSFER] = NULL;
}

// Writes all four pointers, and its callers pass one of them, so an entry has a single kind of
// handler. The assertion looks at the plain handler alone.
static void
SetHandler(int number, uint32_t threadClass, DAZavoHandler h, DAZavoReturnHandler r,
           DAZavoDoubleReturnHandler d, DAZavoInt64ReturnHandler l)
{
   IPCFunctionEntry *e = Entry(number);
   ASSERT(e->handler == NULL);
   e->handler = h;
   e->retHandler = r;
   e->doubleHandler = d;
   e->int64Handler = l;
   e->threadClass = threadClass;
}

void
DAZavo_RegisterHandler(int number, uint32_t threadClass, DAZavoHandler fn)
{
   SetHandler(number, threadClass, fn, NULL, NULL, NULL);
}

void
DAZavo_RegisterReturnHandler(int number, uint32_t threadClass, DAZavoReturnHandler fn)
{
   SetHandler(number, threadClass, NULL, fn, NULL, NULL);
}

void
DAZavo_RegisterDoubleReturnHandler(int number, uint32_t threadClass, DAZavoDoubleReturnHandler fn)
{
   SetHandler(number, threadClass, NULL, NULL, fn, NULL);
}

void
DAZavo_RegisterInt64ReturnHandler(int number, uint32_t threadClass, DAZavoInt64ReturnHandler fn)
{
   SetHandler(number, threadClass, NULL, NULL, NULL, fn);
}

// Clears the old handler first, because SetHandler asserts that none is set. The thread class is
// replaced along with it.
void
DAZavo_ReplaceHandler(int number, uint32_t threadClass, DAZavoHandler fn)
{
   Entry(number)->handler = NULL;
   DAZavo_RegisterHandler(number, threadClass, fn);
}

// An entry that holds a plain handler still trips the assertion in SetHandler, as only the
// returning handler is cleared here.
void
DAZavo_ReplaceReturnHandler(int number, uint32_t threadClass, DAZavoReturnHandler fn)
{
   Entry(number)->retHandler = NULL;
   DAZavo_RegisterReturnHandler(number, threadClass, fn);
}

// The variable arguments are the inputs followed by one pointer per output. There is no status: a
// call that ends without a reply leaves the outputs unwritten, so callers should initialize them.
void
DAZavo_SendMsg(int number, IPCThread *destination, ...)
{
   va_list args;
   va_start(args, destination);
   DAZavo_SendMsgV(number, destination, args);
   va_end(args);
}

// Marshals the inputs, translates the number for the peer, sends, and for a message with outputs
// polls until the reply, a disconnect or the timeout. Other messages and calls may be dispatched
// during these waits, so the destination can be gone on return from one.
void
DAZavo_SendMsgV(int number, IPCThread *destination, va_list args)
{
   IPCState *st = IPCState_();
   DAZavoState *ds = State();
   uint32_t seq = st->sequence++;
   ASSERT(st->initialized);
   IPCFunctionEntry *e = Entry(number);
   ASSERT(e->signature != NULL);

   IPCThread *dest = destination;
   if (dest != NULL) {
      VERIFY(IPCThreadCheck(dest));
      // Thread class and module are bit sets that must overlap; a class of 0 accepts any
      // destination.
      if (e->threadClass != 0 && (e->threadClass & dest->module) == 0) {
         Log("Thread %s (%d) msg %s (%d)\n", dest->name, dest->module, e->name, e->threadClass);
         ASSERT_BUG(5519, false);
      }
   } else {
      dest = ImplicitDestination(st, e);
   }
   // Paired with IPCThreadCallEnd at the end label. From here on errors must go through that label
   // instead of returning.
   IPCThreadCallBegin(dest);
   IPCThread *var = dest;

   IPCMessage *req = IPCMsgAlloc(0);
   req->hdr.length = 0;
   va_list ap;
   va_copy(ap, args);
   // Marshalling moves ap past the inputs, so the va_arg loop below picks up the output pointers.
   // The copy leaves the caller's list alone. The request may move as it grows, hence the
   // assignment.
   req = DAZavoMarshalV(req, e->inSig, &ap);
   void *outputs[DAZAVO_MAX_ARGS];
   for (int i = 0; i < e->outPtrCount; i++) {
      outputs[i] = va_arg(ap, void *);
   }
   va_end(ap);

   IPCThread *own = st->myThread;
   VERIFY(own != NULL);
   if (dest == own) {
      NOT_IMPLEMENTED_BUG(8797);
   }
   // A safe call runs at any depth, so waiting inside one for an unsafe call could re-enter this
   // process.
   if (ds->safeCall != 0 && e->kind == DAZAVO_KIND_UNSAFE) {
      Panic("DAZAVO: Attempt to send message %s while processing safe call %s\n", e->name,
            Entry(ds->safeCall)->name);
   }

   int wire = number;
   // Higher numbers depend on the peer's version, so nothing can be sent before its interface is
   // known. Numbers up to 127 skip this, matching DAZavoTranslateIn.
   if (number >= 128) {
      if (dest->iface == NULL) {
         Log("DAzavo: Waiting for version negotiation...\n");
         int64_t start = IPCRealTimeUS();
         while (dest->iface == NULL) {
            int64_t remaining = st->timeout > 0 ? st->timeout - (IPCRealTimeUS() - start) : 0;
            // With a timeout of 5000 and 5200 elapsed, remaining is -200 and 1 is passed, which
            // keeps a short timer. Without a timeout 0 is passed and the step may block until
            // something happens.
            WaitStep(&var, remaining > 0 ? remaining : (st->timeout > 0 ? 1 : 0));
            if (var == NULL || dest->vanished) {
               Release(req);
               goto end;
            }
            if (dest->iface == NULL && st->timeout > 0 && IPCRealTimeUS() - start > st->timeout) {
               Log("IPC: Version negotiation timeout (%s), disconnecting thread %s.\n", e->name,
                   dest->name);
               IPC_Disconnect(dest);
               Release(req);
               goto end;
            }
         }
         Log("DAzavo: done.\n");
      }
      ASSERT(number < dest->iface->outLength);
      wire = dest->iface->out[number];
      // The peer's version does not have this message: it is dropped with a log line and the
      // connection stays up.
      if (wire < 1) {
         Log("DAzavo: ipc version mismatch %d %d\n", number, wire);
         Release(req);
         goto end;
      }
   }

   req->hdr.magic = IPC_MAGIC;
   req->hdr.seq = seq;
   req->hdr.type = (uint16_t)wire;
   req->hdr.pri = (uint16_t)own->priority;
   req->hdr.ts = 0;
   req->thread = dest;
   // Once passed to IPCThreadSend the request is no longer touched here, whether or not sending
   // worked.
   if (!IPCThreadSend(req) || e->outSig == NULL) {
      goto end;
   }

   {
      int64_t start = IPCRealTimeUS();
      // Lives on this stack frame and is linked at the head of the list, so nested calls add
      // theirs in front. Each way out of the loop below has to reach EndWait.
      DAZavoWait wait = {ds->waits, dest, dest->generation, seq, NULL};
      ds->waits = &wait;
      for (;;) {
         int64_t remaining =
            dest->callTimeout > 0 ? dest->callTimeout - (IPCRealTimeUS() - start) : 0;
         WaitStep(&var, remaining > 0 ? remaining : (dest->callTimeout > 0 ? 1 : 0));
         // Tested before the disconnect and the timeout, so a reply that arrived in the same step
         // still counts.
         if (wait.reply != NULL) {
            break;
         }
         if (var == NULL || dest->vanished) {
            EndWait(ds, &wait);
            goto end;
         }
         if (dest->callTimeout > 0 && IPCRealTimeUS() - start > dest->callTimeout) {
            Log("IPC: Call timeout, disconnecting thread %s.\n", dest->name);
            EndWait(ds, &wait);
            IPC_Disconnect(dest);
            goto end;
         }
      }
      IPCMessage *reply = wait.reply;
      // The reply must carry the wire number that was sent, not the local one, plus the reply bit.
      if (reply->hdr.type != (uint16_t)(wire | IPC_REPLY_BIT) ||
          !DAZavoUnmarshalOutputs(e->outSig, reply->payload, reply->hdr.length, outputs)) {
         reply->thread = var != NULL ? dest : NULL;   /* a freed slot has no name */
         DAZavoLogMessage("Invalid reply", reply);
         Log("Could not unmarshall message reply (number %d) -- disconnecting thread %s.\n",
             number, var != NULL ? dest->name : "(gone)");
         if (var != NULL) {
            DisconnectPeer(dest);
         }
      }
      EndWait(ds, &wait);
   }

end:
   // var is NULL when the slot was freed during a wait; the call must not be ended on whoever uses
   // it next.
   if (var != NULL) {
      IPCThreadCallEnd(dest);
   }
}

// Blocks only if the queue gave nothing to do, so a waiting caller gets to recheck its condition
// after each dispatch. With noDepth false the pass counts as nested and the outer depth is
// returned; with noDepth true the result says whether queued work was dispatched.
int
DAZavo_Poll(bool noDepth)
{
   DAZavoState *ds = State();
   ASSERT(ds->dispatchLock == 0);
   if (!noDepth) {
      ds->depth++;
   }
   bool processed = DAZavoProcessQueue();
   if (!processed) {
      IPCPollIterateBlocking();
   }
   if (!noDepth) {
      ds->depth--;
      return ds->depth;
   }
   return processed;
}

// Restricts queued messages other than safe calls to the given threads for one pass. The old
// filter is put back, so nested use works. A count of 0 means no filter, and the array must stay
// valid until the return.
int
DAZavo_PollThreads(bool noDepth, uint8_t count, IPCThread *const *threads)
{
   DAZavoState *ds = State();
   uint8_t savedCount = ds->allowedCount;
   IPCThread *const *saved = ds->allowed;
   ds->allowedCount = count;
   ds->allowed = threads;
   int r = DAZavo_Poll(noDepth);
   ds->allowedCount = savedCount;
   ds->allowed = saved;
   return r;
}

// Takes ownership of the message. Replies go to their waiting call, safe calls run at once at any
// depth, and the rest is queued. thread is fetched first because the error paths release the
// message before disconnecting its sender.
void
DAZavo_ReceiveMessage(IPCMessage *msg)
{
   DAZavoState *ds = State();
   IPCThread *thread = msg->thread;
   VERIFY(IPCThreadCheck(thread));
   if (msg->hdr.magic != IPC_MAGIC) {
      DAZavoLogMessage("Bug 5900", msg);
      Log("IPC Magic number does not match -- disconnecting thread %s.\n", thread->name);
      Release(msg);
      DisconnectPeer(thread);
      return;
   }
   if ((msg->hdr.type & IPC_REPLY_BIT) != 0) {
      DeliverReply(ds, msg);
      return;
   }
   int number = msg->hdr.type & 0x7fff;
   int local = number;
   if (number > 127) {
      // Kept with its wire number; translation and the check for a declared number happen in
      // DAZavoProcessQueue once the interface is known.
      if (thread->iface == NULL) {
         Log("DAZavo_ReceiveMessage (%s): Early message %s%d for thread %s (%d)\n",
             IPC_GetCurrentThreadName(), "", number, thread->name, thread->module);
         EnqueueFromPeer(ds, msg);
         return;
      }
      if (!DAZavoTranslateIn(thread, number, &local)) {
         int entry = number < thread->iface->inLength ? thread->iface->in[number] : -1;
         Log("DAZavoReceiveMessage: Message type translation failed for message %d (%d).\n",
             entry, number);
         local = -1;
      }
   }
   /* A number nobody declared could never be dispatched; refuse it here. */
   if (local < 1 || local >= DAZAVO_MAX_MESSAGES || ds->table[local].signature == NULL) {
      DAZavoLogMessage("Bug 5205", msg);
      Log("Message number %d is out of the range of valid messages -- disconnecting thread %s.\n",
          local, thread->name);
      Release(msg);
      DisconnectPeer(thread);
      return;
   }
   IPCConnection *conn = thread->connection;
   if (conn != NULL && conn->lastReceive != 0) {
      conn->lastReceive = IPCTimeOfDayUS();
   }
   if (ds->table[local].kind == DAZAVO_KIND_SAFE) {
      Dispatch(msg);
      return;
   }
   EnqueueFromPeer(ds, msg);
   // At depth 0 the queue can be worked off right away; otherwise a later poll picks the message
   // up.
   if (ds->depth == 0) {
      DAZavoProcessQueue();
   }
}

// Dispatches what the current depth and filter allow, oldest first, then disposes of vanished
// threads. The second part must run with an empty queue too, hence the test of vanishedCount.
bool
DAZavoProcessQueue(void)
{
   IPCState *st = IPCState_();
   DAZavoState *ds = State();
   if (ds->queueHead == NULL && st->vanishedCount == 0) {
      return false;
   }
   // During a nested wait, kinds that rank below safe calls are skipped and stay queued.
   int minKind = ds->depth > 0 ? DAZAVO_KIND_SAFE : DAZAVO_KIND_MESSAGE;
   bool dispatched = false;
   bool again = true;
   while (again) {
      again = false;
      IPCMessage *prev = NULL;
      for (IPCMessage *m = ds->queueHead; m != NULL; prev = m, m = m->next) {
         // The message stays in place until negotiation is done, without holding up messages of
         // other threads behind it.
         if (m->thread->iface == NULL) {
            continue;
         }
         int local;
         if (!DAZavoTranslateIn(m->thread, m->hdr.type & 0x7fff, &local) || local < 1 ||
             ds->table[local].signature == NULL) {
            /* An early message the negotiated interface does not know. */
            IPCThread *from = m->thread;
            Unlink(ds, m, prev);
            DAZavoLogMessage("Bug 5205", m);
            Log("Message number %d is out of the range of valid messages -- disconnecting "
                "thread %s.\n", m->hdr.type & 0x7fff, from->name);
            Release(m);
            DisconnectPeer(from);
            again = true;
            break;
         }
         int kind = ds->table[local].kind;
         if (kind < minKind) {
            continue;
         }
         if (kind != DAZAVO_KIND_SAFE && ds->allowedCount > 0 && !InAllowed(ds, m->thread)) {
            continue;
         }
         // Unlinked before the dispatch, so that a handler that polls cannot find it again and
         // Dispatch can release it.
         Unlink(ds, m, prev);
         Dispatch(m);
         dispatched = true;
         // The scan restarts at the head because the handler may have added or removed messages,
         // leaving m and prev stale.
         again = true;
         break;
      }
   }
   if (st->vanishedCount > 0) {
      for (int i = 0; i < IPC_MAX_THREADS; i++) {
         IPCThread *t = &st->pool[i];
         if (!t->inUse || !t->vanished || t->disposed) {
            continue;
         }
         /* Without an interface its messages can never be dispatched. */
         if (t->iface == NULL && t->queuedIncoming > 0) {
            int dropped = DAZavoDropQueued(t);
            Log("DAZAVO: Dropped %d messages of thread %s, gone before version negotiation.\n",
                dropped, t->name);
         }
         // A vanished thread keeps its slot while queued messages or running calls still refer to
         // it; the last of them to finish lets a later pass dispose of it.
         if (t->queuedIncoming == 0 && t->callsInProgress == 0) {
            IPCThreadDispose(t);
         }
      }
   }
   return dispatched;
}

// Removes the messages of one thread and keeps the order of the others. next is read before the
// release, and prev moves on only past messages that stay, as Unlink needs the true predecessor.
// Returns 0 when there is no state.
int
DAZavoDropQueued(IPCThread *thread)
{
   DAZavoState *ds = DAZavoGetState();
   int dropped = 0;
   IPCMessage *prev = NULL;
   IPCMessage *m = ds != NULL ? ds->queueHead : NULL;
   while (m != NULL) {
      IPCMessage *next = m->next;
      if (m->thread == thread) {
         Unlink(ds, m, prev);
         Release(m);
         dropped++;
      } else {
         prev = m;
      }
      m = next;
   }
   return dropped;
}

void
DAZavoDescribeMessage(const IPCMessage *msg, char *buf, size_t size)
{
   int number = msg->hdr.type & 0x7fff;
   DAZavoState *ds = DAZavoGetState();
   uint32_t cls = (ds != NULL && number < DAZAVO_MAX_MESSAGES) ? ds->table[number].threadClass : 0;
   snprintf(buf, size, "%s%s (%d), thread class %d length %d", DAZavoEntryName(number),
            (msg->hdr.type & IPC_REPLY_BIT) ? " reply" : "", msg->hdr.type, (int)cls,
            (int)msg->hdr.length);
}

void
DAZavoLogMessage(const char *label, IPCMessage *msg)
{
   const IPCMessageHeader *h = &msg->hdr;
   Log("IPC Message(%s) from thread %s: msg %p magic=0x%x length=%d seq=%d type=%d%s pri=%d "
       "ts=0x%llx\n",
       label, msg->thread ? msg->thread->name : "(null)", (void *)msg, h->magic, (int)h->length,
       (int)h->seq, h->type & 0x7fff, (h->type & IPC_REPLY_BIT) ? " reply" : "", h->pri,
       (unsigned long long)h->ts);
   // The length comes from the peer and may exceed what the buffer holds: a length of 5000 with a
   // capacity of 64 dumps 64 bytes after the header.
   uint32_t shown = h->length <= msg->capacity ? h->length : msg->capacity;
   IPCDumpInput(msg->thread, msg, IPC_HEADER_SIZE + shown);
   IPCBacktrace();
}

// Registering this makes a message known without any action: Dispatch finds a handler and, if
// there are outputs, replies with zeros, whereas a missing handler disconnects the sender.
void
DAZavo_NOP(DAZavoArgs *args)
{
}

void
DAZavoPrintIPCStats(DAZavoArgs *args)
{
}
