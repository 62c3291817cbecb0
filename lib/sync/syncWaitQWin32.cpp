/*
 * syncWaitQWin32.cpp --
 *
 *    The wait queue of the Windows build on manual-reset events, one per
 *    generation (see sync.h).  A sleeper reads the generation twice around
 *    taking its event: when a wake-up moved it in between, the sleeper gets
 *    an event that is already set and does not sleep.
 */

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "panic.h"
#include "sync.h"

namespace {

constexpr size_t kEventNameSize = 296;

int64_t
ReadSequence(SyncWaitQ *wq)
{
   return InterlockedCompareExchange64((volatile LONG64 *)&wq->sequence, 0, 0);
}

/* Adds one by compare-and-swap on the whole word; the value before. */
int64_t
NextSequence(SyncWaitQ *wq)
{
   for (;;) {
      int64_t before = ReadSequence(wq);
      if (InterlockedCompareExchange64((volatile LONG64 *)&wq->sequence, before + 1, before) ==
          before) {
         return before;
      }
   }
}

bool
IsNamed(const SyncWaitQ *wq)
{
   return wq->name[0] != '\0';
}

HANDLE
GenerationEvent(const SyncWaitQ *wq, int64_t sequence)
{
   char name[kEventNameSize];
   SyncWaitQ_EventName(wq, sequence, name, sizeof name);
   return CreateEventA(NULL, TRUE, FALSE, name);
}

} // namespace

void
SyncWaitQ_EventName(const SyncWaitQ *wq, int64_t sequence, char *buf, size_t size)
{
   snprintf(buf, size, "%s.%llx", wq->name, (unsigned long long)sequence);
}

bool
SyncWaitQ_Init(SyncWaitQ *wq, const char *name)
{
   ASSERT(wq != NULL && (name == NULL || name[0] != '\0'));
   memset(wq, 0, sizeof *wq);
   if (name != NULL) {
      // Longer names are cut: the event name must stay within its buffer.
      snprintf(wq->name, sizeof wq->name, "%s", name);
   } else {
      wq->event = CreateEventA(NULL, TRUE, FALSE, NULL);
      if (wq->event == NULL) {
         return false;
      }
   }
   wq->initialized = true;
   return true;
}

void
SyncWaitQ_Destroy(SyncWaitQ *wq)
{
   if (wq->initialized) {
      if (!IsNamed(wq) && wq->event != NULL) {
         CloseHandle(wq->event);
      }
      wq->event = NULL;
      wq->initialized = false;
   }
}

void *
SyncWaitQ_Add(SyncWaitQ *wq)
{
   ASSERT(wq->initialized);
   InterlockedExchange((volatile LONG *)&wq->waiters, 1);
   int64_t sequence = ReadSequence(wq);
   HANDLE handle = NULL;
   if (IsNamed(wq)) {
      handle = GenerationEvent(wq, sequence);
   } else {
      HANDLE current = InterlockedCompareExchangePointer(&wq->event, NULL, NULL);
      if (!DuplicateHandle(GetCurrentProcess(), current, GetCurrentProcess(), &handle, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
         handle = NULL;
      }
   }
   if (handle != NULL && ReadSequence(wq) == sequence) {
      InterlockedExchange((volatile LONG *)&wq->waiters, 1);
      return handle;
   }
   // A wake-up came in between: do not sleep.
   if (handle != NULL) {
      CloseHandle(handle);
   }
   handle = CreateEventA(NULL, TRUE, TRUE, NULL);
   return handle == NULL ? SYNC_WAITQ_NO_HANDLE : handle;
}

bool
SyncWaitQ_Remove(SyncWaitQ *wq, void *handle)
{
   ASSERT(wq != NULL);
   if (!wq->initialized) {
      return false;
   }
   return CloseHandle((HANDLE)handle) != 0;
}

bool
SyncWaitQ_WakeUp(SyncWaitQ *wq)
{
   ASSERT(wq->initialized);
   if (InterlockedCompareExchange((volatile LONG *)&wq->waiters, 0, 0) == 0) {
      return true;
   }
   InterlockedExchange((volatile LONG *)&wq->waiters, 0);
   if (IsNamed(wq)) {
      HANDLE event = GenerationEvent(wq, NextSequence(wq));
      if (event == NULL) {
         return false;
      }
      bool set = SetEvent(event) != 0;
      CloseHandle(event);
      return set;
   }
   HANDLE fresh = CreateEventA(NULL, TRUE, FALSE, NULL);
   if (fresh == NULL) {
      return false;
   }
   HANDLE old = InterlockedExchangePointer(&wq->event, fresh);
   NextSequence(wq);
   bool set = SetEvent(old) != 0;
   CloseHandle(old);
   return set;
}
