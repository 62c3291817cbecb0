/*
 * morwickCallback.cpp --
 *
 *    Event callbacks (morwickCallback.h).
 */
#include "morwick/morwickCallback.h"

#include <stdlib.h>

#include "morwick/morwickAsyncOps.h"
#include "util.h"

// Keeps event registrations in a linked list on each handle and delivers raised events to them,
// directly or through the operation queue. Morwick_FireEvent looks for a matching registration
// under the handle's lock, then either calls MorwickCallEventCallbacks at once or queues an
// operation whose start function makes that call later. Delivery copies the matching registrations
// first and then calls the copies. The handle's lock guards the list until the final free, and it
// has to be recursive because these functions take it again while holding it.
typedef struct MorwickCallbackEntry {
   uint32_t eventType;
   OmnelEventProc proc;
   void *clientData;
   struct MorwickCallbackEntry *next;
} MorwickCallbackEntry;

/* Matches up to this many are collected without allocating. */
enum { kInlineDeliveries = 15 };

// A null procedure is accepted and ignored before the handle is even looked up. Equal
// registrations are not merged: adding the same one twice gives two calls per event and needs two
// removals.
OmnelError
Morwick_AddEventCallback(MorwickHandle id, uint32_t eventType, OmnelEventProc proc,
                         void *clientData)
{
   if (proc == nullptr) {
      return OMNEL_OK;
   }
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   MorwickCallbackEntry *entry = (MorwickCallbackEntry *)Util_SafeCalloc(1, sizeof *entry);
   entry->eventType = eventType;
   entry->proc = proc;
   entry->clientData = clientData;
   MORWICK_LOCK(h);
   entry->next = (MorwickCallbackEntry *)h->callbacks;
   h->callbacks = entry;
   MORWICK_UNLOCK(h);
   return OMNEL_OK;
}

// Type, procedure and client data must all match. One call unlinks one entry, the newest of
// several equal ones.
OmnelError
Morwick_RemoveEventCallback(MorwickHandle id, uint32_t eventType, OmnelEventProc proc,
                            void *clientData)
{
   MorwickHandleState *h = Morwick_GetHandleState(id, MORWICK_FIND_LIVE, nullptr);
   if (h == nullptr) {
      return OMNEL_E_INVALID_HANDLE;
   }
   OmnelError err = OMNEL_E_NOT_FOUND;
   MORWICK_LOCK(h);
   // link is the address of the pointer that leads to the entry, so the head is unlinked like any
   // other entry.
   for (auto **link = (MorwickCallbackEntry **)&h->callbacks; *link; link = &(*link)->next) {
      MorwickCallbackEntry *e = *link;
      if (e->eventType == eventType && e->proc == proc && e->clientData == clientData) {
         *link = e->next;
         free(e);
         err = OMNEL_OK;
         break;
      }
   }
   MORWICK_UNLOCK(h);
   return err;
}

static bool
MorwickCallbackSilenced(const MorwickHandleState *h)
{
   return (__atomic_load_n(&h->flags, __ATOMIC_ACQUIRE) &
           (MORWICK_HF_DELETED | MORWICK_HF_EVENTS_OFF)) != 0;
}

int32_t
Morwick_CountEventCallbacks(MorwickHandleState *h, uint32_t eventType)
{
   int32_t count = 0;
   MORWICK_LOCK(h);
   if (!MorwickCallbackSilenced(h)) {
      for (auto *e = (MorwickCallbackEntry *)h->callbacks; e != nullptr; e = e->next) {
         count += e->eventType == eventType;
      }
   }
   MORWICK_UNLOCK(h);
   return count;
}

void
MorwickCallEventCallbacks(MorwickHandleState *h, uint32_t eventType, MorwickHandle extra)
{
   struct Delivery {
      OmnelEventProc proc;
      void *clientData;
   } inlineStore[kInlineDeliveries];
   Delivery *deliveries = inlineStore;

   MORWICK_LOCK(h);
   // Counted afresh at delivery, so a queued event reaches the registrations present now, and none
   // if the handle was silenced meanwhile.
   int32_t count = Morwick_CountEventCallbacks(h, eventType);
   if (count == 0) {
      MORWICK_UNLOCK(h);
      return;
   }
   // 15 matches fit the inline store, 16 go to the heap. The lock is held from the count to the
   // copy, so the list cannot outgrow the array in between.
   if (count > kInlineDeliveries) {
      deliveries = (Delivery *)Util_SafeMalloc(sizeof *deliveries * (size_t)count);
   }
   int32_t n = 0;
   for (auto *e = (MorwickCallbackEntry *)h->callbacks; e != nullptr; e = e->next) {
      if (e->eventType == eventType) {
         deliveries[n++] = {e->proc, e->clientData};
      }
   }
   MorwickHandle id = h->id;
   MORWICK_UNLOCK(h);
   // Works on the copies because a callback may remove registrations and so free their entries.
   // One removed after the copy is still called in this round.
   for (int32_t i = 0; i < n; i++) {
      deliveries[i].proc(id, eventType, extra, deliveries[i].clientData);
   }
   if (deliveries != inlineStore) {
      free(deliveries);
   }
}

/* The queued delivery: words 0-2 hold the handle state, the type and the extra id. */
static void
MorwickFireEventOp(MorwickAsyncOp *op)
{
   auto *h = (MorwickHandleState *)op->words[0];
   MorwickHandle extra = (MorwickHandle)op->words[2];
   MorwickCallEventCallbacks(h, (uint32_t)op->words[1], extra);
   MORWICK_RELEASE(extra);
   Morwick_DiscardAsyncOp(op); /* releases the handle, kept as second handle */
}

static void
MorwickFireEventNeverDone(OmnelError, MorwickAsyncOp *, MorwickHandle)
{
}

OmnelError
Morwick_FireEvent(MorwickHandleState *h, uint32_t eventType, MorwickHandle extra)
{
   MorwickAsyncOp *op = nullptr;
   MORWICK_LOCK(h);
   if (Morwick_CountEventCallbacks(h, eventType) > 0) {
      MorwickAsyncOpQueue *queue = MorwickAsyncOps_GetCurrent();
      if (queue == nullptr || MorwickAsyncOps_IsCallerDriven(queue)) {
         MorwickCallEventCallbacks(h, eventType, extra);
      } else {
         /* The operation holds one reference on the handle and one on
          * the extra handle until the delivery is done. */
         op = Morwick_AllocAsyncOp(MORWICK_OP_DEFERRED, MorwickFireEventOp,
                                   MorwickFireEventNeverDone, queue, MORWICK_INVALID_HANDLE,
                                   MORWICK_INVALID_HANDLE);
         MORWICK_ADDREF(h->id);
         op->secondHandle = h->id;
         MORWICK_ADDREF(extra);
         // The raw pointer stays usable until delivery because the operation holds a reference on
         // the handle.
         op->words[0] = (intptr_t)h;
         op->words[1] = eventType;
         op->words[2] = extra;
      }
   }
   MORWICK_UNLOCK(h);
   /* Queued once the handle is unlocked: the worker that takes the
    * delivery locks it at once and would only wait for this thread. */
   if (op != nullptr) {
      Morwick_StartAsyncOp(op);
   }
   return OMNEL_OK;
}

// Takes no lock, so nobody else may be using the list by now.
void
MorwickCallback_FreeAll(MorwickHandleState *h)
{
   auto *e = (MorwickCallbackEntry *)h->callbacks;
   while (e != nullptr) {
      auto *next = e->next;
      free(e);
      e = next;
   }
   h->callbacks = nullptr;
}
