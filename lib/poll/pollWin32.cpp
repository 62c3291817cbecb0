/*
 * pollWin32.cpp --
 *
 *    The poll loop on Windows wait objects (see pollWin32.h).
 *
 *    Every registration is a PollEntry on one of three queues (timers sorted
 *    by deadline, devices, main-loop entries).  A device also takes a slot in
 *    the wait table of each class of its set; slots are packed in the order
 *    their handles were first registered, so that among handles signalled
 *    together the older registration wins.
 *
 *    Reference counts make removal during dispatch safe: the queue holds one
 *    reference, each wait slot naming the entry one, and a dispatcher one
 *    while it calls.  A removed entry (onQueue false) is skipped by every
 *    dispatcher still holding it and reaches the free list only when the
 *    last holder lets go; entries are never returned to the heap, so the
 *    dispatch path allocates nothing.
 */

#include <winsock2.h>
#include <windows.h>

#include <initializer_list>
#include <stdlib.h>
#include <string.h>

#include "hostinfoWin32.h"
#include "panic.h"
#include "poll.h"
#include "vthread.h"

namespace {

// Keeps callbacks for timers, wait handles, sockets and the main loop, and calls them from
// Poll_LoopTimeout. Poll_Init must come first, since it stores the state that registration,
// removal and the loop look up. A pass fires main-loop entries, then due timers, then waits until
// a handle signals, the next timer falls due or the timeout ends, and serves at most one wait
// slot. Callbacks may add and remove registrations during a pass, so dispatchers copy and hold
// what they still need before calling out. The sockets' events live beside the state, one for each
// socket.
enum PollQueue {
   QUEUE_VTIME = 0,   // virtual time: not implemented, always empty
   QUEUE_TIMER = 1,
   QUEUE_DEVICE = 2,
   QUEUE_MAIN_LOOP = 3,
   QUEUE_COUNT = 4,
};

// Winsock interests: what a read and a write registration wait for.  The
// close is watched while any registration of the socket exists.
constexpr long kReadEvents = FD_READ | FD_ACCEPT;
// A pending connect is thus awaited by a write registration, and a listening socket by a read one.
constexpr long kWriteEvents = FD_WRITE | FD_CONNECT;
constexpr long kCloseEvents = FD_CLOSE;

// Poll_Callback insists on this bit, so a bare class number passed in place of a class set is
// caught at once.
constexpr uint32_t kClassSetMarker = 0x80000000u;
// Size of the array in FireMainLoop; one more entry in a single class trips the assertion there.
constexpr int kMaxMainLoopEntries = 64;
constexpr int kThreadsWithWindows[] = {1, 2};

// The next field serves both the queues and the free list, so an entry can be on only one of them
// at a time.
struct PollEntry {
   PollEntry *next;
   int32_t refCount;
   PollClassSet classSet;
   int flags;
   bool onQueue;
   PollerFunction callback;
   void *clientData;
   uint64_t deadline;   // Hostinfo_ReadRealTime microseconds; timers only
   intptr_t info;       // period, HANDLE or SOCKET: never truncated
   uint64_t firedPass;  // pass in which a periodic timer last fired
};

// The wait handle is the key by which slots are found. refs counts the sides in use: 1 for a plain
// handle, up to 2 for a socket with both a reader and a writer. The slot is taken out of the table
// when it drops to 0.
struct PollWaitSlot {
   PollEntry *readEntry;
   PollEntry *writeEntry;
   SOCKET socket;       // INVALID_SOCKET for a plain handle
   HANDLE waitHandle;
   int refs;
};

struct PollClassTable {
   int count;
   // The spare slot keeps slot[i + 1] and slot[count] inside the array when the table is full.
   PollWaitSlot slot[POLL_MAX_HANDLES + 1];
};

struct Win32PollState {
   PollEntry *queue[QUEUE_COUNT];
   PollEntry *freeList;
   PollClassTable table[POLL_CLASS_COUNT];
   uint64_t pass;
};

// A socket can be tied to only one event at a time, so its read and write registrations share this
// record. networkEvents is the full mask last asked for and includes FD_CLOSE as long as the
// record exists.
struct PollSocketEvent {
   PollSocketEvent *next;
   SOCKET socket;
   HANDLE event;
   long networkEvents;
   PollClassSet classSet;
};

// Outside the state: the bindings outlive Poll_Reset, as sockets do.
PollSocketEvent *socketEvents;

// A free slot is not all zeros: INVALID_SOCKET is what marks a slot as holding no socket.
const PollWaitSlot kFreeSlot = {NULL, NULL, INVALID_SOCKET, NULL, 0};

// Gives NULL before Poll_Init has run; callers assert on it.
Win32PollState *
PollState(void)
{
   CommonState *common = CommonState_Get();
   return common == NULL ? NULL : (Win32PollState *)common->slot[COMMONSTATE_POLL];
}

bool
IsPeriodic(const PollEntry *e)
{
   return (e->flags & POLL_FLAG_PERIODIC) != 0;
}

bool
InClass(PollClassSet classSet, int pollClass)
{
   return (classSet & (1u << pollClass)) != 0;
}

void
ResetTables(Win32PollState *state)
{
   for (PollClassTable &table : state->table) {
      table.count = 0;
      for (PollWaitSlot &slot : table.slot) {
         slot = kFreeSlot;
      }
   }
}

PollEntry *
EntryNew(Win32PollState *state)
{
   PollEntry *e = state->freeList;
   if (e != NULL) {
      state->freeList = e->next;
   } else {
      e = (PollEntry *)calloc(1, sizeof *e);
      ASSERT_MEM_ALLOC(e);
   }
   ASSERT(e->refCount == 0);
   // A recycled entry still carries its last registration. The count stays 0 here, and the caller
   // sets it to 1 for the queue's reference.
   memset(e, 0, sizeof *e);
   return e;
}

void
EntryHold(PollEntry *e)
{
   e->refCount++;
}

void
EntryRelease(Win32PollState *state, PollEntry *e)
{
   ASSERT(e->refCount > 0);
   if (--e->refCount == 0) {
      // The queue's own reference is the last to go only after Unlink, so an entry still queued
      // here means the counts are out of step.
      ASSERT(!e->onQueue);
      e->next = state->freeList;
      state->freeList = e;
   }
}

void
InsertTimer(Win32PollState *state, PollEntry *e)
{
   // Before the first entry due at or after it: the newest fires first
   // among equal deadlines.
   PollEntry **link = &state->queue[QUEUE_TIMER];
   while (*link != NULL && (*link)->deadline < e->deadline) {
      link = &(*link)->next;
   }
   e->next = *link;
   *link = e;
   e->onQueue = true;
}

// Leaves the queue's reference untouched: Dequeue drops it, and FireTimers takes it over.
void
Unlink(Win32PollState *state, int queue, PollEntry *e)
{
   PollEntry **link = &state->queue[queue];
   while (*link != NULL && *link != e) {
      link = &(*link)->next;
   }
   ASSERT(*link == e);
   *link = e->next;
   e->next = NULL;
   ASSERT(e->onQueue);
   e->onQueue = false;
}

PollSocketEvent *
FindSocket(SOCKET socket)
{
   for (PollSocketEvent *rec = socketEvents; rec != NULL; rec = rec->next) {
      if (rec->socket == socket) {
         return rec;
      }
   }
   return NULL;
}

HANDLE
SocketBind(int flags, SOCKET socket, PollClassSet classSet)
{
   long add = kCloseEvents;
   if (flags & POLL_FLAG_READ) {
      add |= kReadEvents;
   }
   if (flags & POLL_FLAG_WRITE) {
      add |= kWriteEvents;
   }
   if ((flags & POLL_FLAG_READ) && (flags & POLL_FLAG_WRITE)) {
      NOT_TESTED();
   }
   PollSocketEvent *rec = FindSocket(socket);
   if (rec == NULL) {
      rec = (PollSocketEvent *)calloc(1, sizeof *rec);
      ASSERT_MEM_ALLOC(rec);
      // Manual reset and initially unsignalled. The event stays signalled until FireSocket resets
      // it, so a wait that returns for another handle loses nothing.
      rec->event = CreateEventA(NULL, TRUE, FALSE, NULL);
      ASSERT(rec->event != NULL);
      rec->socket = socket;
      rec->classSet = classSet;
      rec->next = socketEvents;
      socketEvents = rec;
   }
   // Both directions of a socket must be registered for the same classes, because they share one
   // wait slot in each class.
   ASSERT(rec->classSet == classSet);
   long mask = rec->networkEvents | add;
   ASSERT(mask != rec->networkEvents);   // the same direction twice
   rec->networkEvents = mask;
   // WSAEventSelect replaces the earlier mask instead of adding to it, so the union is passed: a
   // write joining a read asks for read, write and close. The call also makes the socket
   // non-blocking.
   ASSERT(WSAEventSelect(socket, rec->event, mask) == 0);
   return rec->event;
}

HANDLE
SocketUnbind(int flags, SOCKET socket, PollClassSet classSet)
{
   PollSocketEvent *rec = FindSocket(socket);
   ASSERT(rec != NULL && rec->classSet == classSet);
   long mask = rec->networkEvents;
   mask &= ~((flags & POLL_FLAG_READ) ? kReadEvents : kWriteEvents);
   ASSERT(mask != rec->networkEvents);
   HANDLE event = rec->event;
   // Only the close interest is left, so no registration uses the socket any more and the record
   // goes with its event.
   if (mask == kCloseEvents) {
      PollSocketEvent **link = &socketEvents;
      while (*link != rec) {
         link = &(*link)->next;
      }
      *link = rec->next;
      // Ends the tie between socket and event before the event is closed.
      if (WSAEventSelect(socket, NULL, 0) != 0) {
         Warning("WSAEventSelect() error: %d\n", WSAGetLastError());
         NOT_REACHED();
      }
      CloseHandle(event);
      free(rec);
   } else {
      rec->networkEvents = mask;
      ASSERT(WSAEventSelect(socket, event, mask) == 0);
   }
   // The event may be closed by now. Dequeue uses the value only to find the matching slots and
   // does not wait on it.
   return event;
}

// Releases the slot references of a device in every class of its set.
void
ReleaseSlots(Win32PollState *state, PollEntry *e, HANDLE waitHandle, int upToClass)
{
   // Classes from upToClass on are left alone. Removal passes POLL_CLASS_COUNT; a failed AddDevice
   // passes the class that was full, since it took no slot there or beyond.
   for (int c = 0; c < upToClass; c++) {
      if (!InClass(e->classSet, c)) {
         continue;
      }
      PollClassTable *table = &state->table[c];
      int i = 0;
      while (i < table->count && table->slot[i].waitHandle != waitHandle) {
         i++;
      }
      ASSERT(i < table->count);
      PollWaitSlot *slot = &table->slot[i];
      ASSERT(slot->readEntry == e || slot->writeEntry == e);
      for (PollEntry **side : {&slot->readEntry, &slot->writeEntry}) {
         if (*side == e) {
            *side = NULL;
            slot->refs--;
            // The queue's reference, or the first one during a failed AddDevice, is still held, so
            // the count cannot reach 0 here and no free-list step is needed.
            ASSERT(e->refCount > 1);
            e->refCount--;
         }
      }
      if (slot->refs == 0) {
         // Closes the gap without reordering, as slot order decides which handle wins: with 5
         // slots and i = 2, slots 3 and 4 move down by one.
         memmove(&table->slot[i], &table->slot[i + 1],
                 (table->count - i - 1) * sizeof table->slot[0]);
         table->count--;
         table->slot[table->count] = kFreeSlot;
      }
   }
}

HANDLE
DeviceWaitHandle(const PollEntry *e)
{
   return (HANDLE)e->info;
}

// The order matters: the entry leaves the queue, then the slots that name it, and the queue's
// reference goes last, which may put the entry on the free list.
void
Dequeue(Win32PollState *state, int queue, PollEntry *e)
{
   Unlink(state, queue, e);
   if (queue == QUEUE_DEVICE) {
      HANDLE waitHandle = (e->flags & POLL_FLAG_SOCKET)
                             ? SocketUnbind(e->flags, (SOCKET)e->info, e->classSet)
                             : DeviceWaitHandle(e);
      ReleaseSlots(state, e, waitHandle, POLL_CLASS_COUNT);
   }
   EntryRelease(state, e);
}

int
AddDevice(Win32PollState *state, PollEntry *e)
{
   bool isSocket = (e->flags & POLL_FLAG_SOCKET) != 0;
   HANDLE waitHandle;
   if (isSocket) {
      waitHandle = SocketBind(e->flags, (SOCKET)e->info, e->classSet);
   } else {
      // A plain handle has no direction, so it can only be registered as a read.
      ASSERT(!(e->flags & POLL_FLAG_WRITE));
      waitHandle = DeviceWaitHandle(e);
   }
   DWORD handleFlags;
   ASSERT(GetHandleInformation(waitHandle, &handleFlags));

   // Takes a slot in each class of the set. A handle already in the table is shared and needs no
   // new slot, so the second direction of a socket is accepted even when the table is full.
   for (int c = 0; c < POLL_CLASS_COUNT; c++) {
      if (!InClass(e->classSet, c)) {
         continue;
      }
      PollClassTable *table = &state->table[c];
      int i = 0;
      while (i < table->count && table->slot[i].waitHandle != waitHandle) {
         i++;
      }
      PollWaitSlot *slot = &table->slot[i];
      if (i == table->count) {
         if (i >= POLL_MAX_HANDLES) {
            // Undo what lower classes took, then the socket binding.
            ReleaseSlots(state, e, waitHandle, c);
            if (isSocket) {
               SocketUnbind(e->flags, (SOCKET)e->info, e->classSet);
            }
            ASSERT(e->refCount == 1);
            // Clears the count along with the rest, which lets the entry go straight onto the free
            // list; it was never queued.
            memset(e, 0, sizeof *e);
            e->next = state->freeList;
            state->freeList = e;
            Warning("%s:%d reached array limit\n", __FILE__, __LINE__);
            return POLL_ERR_FULL;
         }
         slot->socket = isSocket ? (SOCKET)e->info : INVALID_SOCKET;
         slot->waitHandle = waitHandle;
         table->count++;
      } else {
         // Only the other direction of the same socket may join a slot, so exactly one side is
         // taken so far.
         ASSERT(slot->refs == 1);
      }
      if (e->flags & POLL_FLAG_READ) {
         ASSERT(slot->readEntry == NULL);
         slot->readEntry = e;
      } else {
         ASSERT(slot->socket != INVALID_SOCKET && slot->writeEntry == NULL);
         slot->writeEntry = e;
      }
      EntryHold(e);
      slot->refs++;
      ASSERT(slot->refs == 1 || slot->refs == 2);
   }
   e->next = state->queue[QUEUE_DEVICE];
   state->queue[QUEUE_DEVICE] = e;
   e->onQueue = true;
   return POLL_OK;
}

bool
FireEntry(Win32PollState *state, PollEntry *e, int queue)
{
   ASSERT(e != NULL && e->refCount > 0);
   if (!e->onQueue) {
      return false;   // removed since it was picked
   }
   // Keeps the entry off the free list during the callback, even if the callback removes it or
   // registers something new.
   EntryHold(e);
   if (!IsPeriodic(e)) {
      // A one-shot entry leaves before its callback runs, so the callback can register the same
      // function again, or the same socket direction, without a clash.
      Dequeue(state, queue, e);
   }
   e->callback(e->clientData);
   ASSERT(IsPeriodic(e) || e->next == NULL);
   // A queued entry must have the queue's reference besides the one taken above.
   ASSERT(!(e->onQueue && e->refCount == 1));
   EntryRelease(state, e);
   return true;
}

void
FireMainLoop(Win32PollState *state, int pollClass)
{
   // Picks first and calls afterwards, because callbacks may change the queue. An entry added by a
   // callback waits for the next pass; one removed by a callback is skipped in FireEntry.
   PollEntry *picked[kMaxMainLoopEntries];
   int n = 0;
   for (PollEntry *e = state->queue[QUEUE_MAIN_LOOP]; e != NULL; e = e->next) {
      if (InClass(e->classSet, pollClass)) {
         ASSERT(n < kMaxMainLoopEntries);
         EntryHold(e);
         picked[n++] = e;
      }
   }
   for (int i = 0; i < n; i++) {
      FireEntry(state, picked[i], QUEUE_MAIN_LOOP);
      EntryRelease(state, picked[i]);
   }
}

void
FireTimers(Win32PollState *state, int pollClass, uint64_t now)
{
   ASSERT(state->queue[QUEUE_VTIME] == NULL);
   for (;;) {
      PollEntry *due = NULL;
      for (PollEntry *e = state->queue[QUEUE_TIMER]; e != NULL; e = e->next) {
         // The queue is sorted, so nothing beyond this entry can be due. One-shot timers inside
         // the early margin are passed over below; only periodic ones may fire early.
         if (e->deadline > now + POLL_EARLY_US) {
            break;
         }
         // A periodic timer fires once per pass at most: one whose period
         // is within the early margin would otherwise be due again at once
         // and the pass would never end.
         if ((e->deadline <= now || IsPeriodic(e)) && InClass(e->classSet, pollClass) &&
             !(IsPeriodic(e) && e->firedPass == state->pass)) {
            due = e;
            break;
         }
      }
      // Each callback may have changed the queue, so the search starts again from the head until
      // it finds nothing.
      if (due == NULL) {
         return;
      }
      Unlink(state, QUEUE_TIMER, due);
      if (IsPeriodic(due)) {
         ASSERT(due->info != 0);
         // The next deadline counts from now, not from the old deadline, so a late timer does not
         // fire repeatedly to catch up. With a period of 10000, due at 50000 and served at 53000,
         // it is next due at 63000.
         due->deadline = now + (uint64_t)due->info;
         due->firedPass = state->pass;
         InsertTimer(state, due);
         // The queue's reference went back with the entry, so the callback needs one of its own in
         // case it removes the timer.
         EntryHold(due);
         due->callback(due->clientData);
         EntryRelease(state, due);
      } else {
         due->callback(due->clientData);
         // Drops the reference the queue held, which passed to this function when the timer was
         // unlinked.
         EntryRelease(state, due);
      }
   }
}

void
DumpClass(Win32PollState *state, int pollClass)
{
   Log("POLL class %d cs %#x\n", pollClass, 1u << pollClass);
   // Lists all device entries, whatever their class; the class number appears only in the heading.
   for (PollEntry *e = state->queue[QUEUE_DEVICE]; e != NULL; e = e->next) {
      HANDLE h = DeviceWaitHandle(e);
      if (e->flags & POLL_FLAG_SOCKET) {
         // A socket's info is not a wait handle, so its event is looked up to test whether the
         // handle is still valid.
         PollSocketEvent *rec = FindSocket((SOCKET)e->info);
         h = rec == NULL ? NULL : rec->event;
      }
      DWORD handleFlags;
      bool good = h != NULL && GetHandleInformation(h, &handleFlags);
      Log("POLL func %p(%p) cs %#x flags %#x count %d onQueue %d fd %lld %s\n",
          (void *)e->callback, e->clientData, e->classSet, e->flags, e->refCount,
          e->onQueue, (long long)e->info, good ? "good" : "bad");
   }
}

bool
FireSocket(Win32PollState *state, PollWaitSlot *slot)
{
   WSANETWORKEVENTS events;
   // Resets before collecting: network activity that comes in between sets the event again,
   // whereas the reverse order could wipe out its signal.
   if (!ResetEvent(slot->waitHandle) ||
       WSAEnumNetworkEvents(slot->socket, NULL, &events) != 0) {
      NOT_IMPLEMENTED();
   }
   // Copied because a callback that removes a registration may shift the slots, after which slot
   // would refer to another handle.
   PollEntry *readEntry = slot->readEntry;
   PollEntry *writeEntry = slot->writeEntry;
   // The read side's callback may remove the write side: hold it.
   if (writeEntry != NULL) {
      EntryHold(writeEntry);
   }
   bool fireRead = (events.lNetworkEvents & kReadEvents) != 0;
   bool fireWrite = (events.lNetworkEvents & kWriteEvents) != 0;
   ASSERT(!fireRead || readEntry != NULL);
   ASSERT(!fireWrite || writeEntry != NULL);
   if (events.lNetworkEvents & kCloseEvents) {
      // A close is reported to each direction registered, since a reader and a writer both need to
      // learn of it.
      fireRead = fireRead || readEntry != NULL;
      fireWrite = fireWrite || writeEntry != NULL;
      ASSERT(fireRead || fireWrite);
   }
   bool fired = false;
   if (fireRead) {
      fired = FireEntry(state, readEntry, QUEUE_DEVICE);
   }
   if (fireWrite && writeEntry != readEntry) {
      fired = FireEntry(state, writeEntry, QUEUE_DEVICE) || fired;
   }
   if (writeEntry != NULL) {
      EntryRelease(state, writeEntry);
   }
   return fired;
}

bool
ThreadOwnsWindows(void)
{
   VThreadID current = VThread_CurrentID();
   ASSERT(current < VTHREAD_MAX_THREADS);
   for (int id : kThreadsWithWindows) {
      if (current == id) {
         return true;
      }
   }
   return false;
}

bool
ServeMessage(int pollClass)
{
   ASSERT(pollClass == 0);
   // A thread with windows runs its own message loop, and taking a message here would steal it
   // from that loop. Elsewhere one message is removed and logged, so that it does not stay in the
   // queue.
   if (ThreadOwnsWindows()) {
      return false;   // left for the thread's own message loop
   }
   MSG msg;
   if (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
      Warning("Ignoring windows message posted to non-UI thread. hwnd %p msg %u wp %08llx "
              "lp %08llx\n", (void *)msg.hwnd, msg.message,
              (unsigned long long)msg.wParam, (unsigned long long)msg.lParam);
   }
   return false;
}

bool
WaitAndFire(Win32PollState *state, uint32_t waitUs, int pollClass)
{
   PollClassTable *table = &state->table[pollClass];
   DWORD n = (DWORD)table->count;
   bool pump = pollClass == 0;
   if (n == 0 && waitUs == 0) {
      return false;
   }
   // Only class 0 may wait with no handles, because it also wakes for messages.
   ASSERT(n > 0 || pump);

   bool messageQueued = false;
   MSG msg;
   if (PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE)) {
      messageQueued = true;
      if (msg.message == WM_PAINT) {
         // Dispatched without being removed: a WM_PAINT stays pending until its window has
         // painted.
         DispatchMessageA(&msg);
      }
      // The peek marks queued input as seen, so the wait below would not wake for it. The wait
      // becomes a mere poll of the handles, and messageQueued remembers that a message is there.
      waitUs = 0;
   }

   HANDLE handles[POLL_MAX_HANDLES];
   for (DWORD i = 0; i < n; i++) {
      handles[i] = table->slot[i].waitHandle;
   }
   // Rounds up, so that a timer's wait does not end before its deadline and send the loop round
   // idly: 1 us gives 1 ms, 1000 gives 1, 1001 gives 2, and 0 stays 0.
   DWORD ms = (DWORD)(((uint64_t)waitUs + 999) / 1000);
   ULONGLONG start = GetTickCount64();
   DWORD r = MsgWaitForMultipleObjectsEx(n, handles, ms, QS_ALLINPUT, MWMO_ALERTABLE);
   while (!pump && r == WAIT_OBJECT_0 + n) {
      // Input this class does not serve: mark it seen and wait the rest.
      if (ms == 0) {
         r = WAIT_TIMEOUT;
         break;
      }
      ULONGLONG now = GetTickCount64();
      DWORD elapsed = (DWORD)(now - start);
      // Only the remaining time is waited: if input arrives 20 ms into a wait of 50, the next one
      // lasts 30.
      ms = elapsed >= ms ? 0 : ms - elapsed;
      // Clears the new-input state; otherwise the next wait would return at once for the same
      // input.
      GetQueueStatus(QS_ALLINPUT);
      start = now;
      r = MsgWaitForMultipleObjectsEx(n, handles, ms, QS_ALLINPUT, MWMO_ALERTABLE);
   }
   // No handle was signalled, so the message found by the peek gets its turn.
   if (messageQueued && pump && r == WAIT_TIMEOUT) {
      return ServeMessage(pollClass);
   }
   if (r < WAIT_OBJECT_0 + n) {
      // The wait reports the lowest signalled index, so earlier slots go first. Other signalled
      // handles are left for later passes.
      PollWaitSlot *slot = &table->slot[r - WAIT_OBJECT_0];
      if (slot->socket != INVALID_SOCKET) {
         return FireSocket(state, slot);
      }
      ASSERT(slot->writeEntry == NULL);
      return FireEntry(state, slot->readEntry, QUEUE_DEVICE);
   }
   if (r == WAIT_OBJECT_0 + n) {
      return ServeMessage(pollClass);
   }
   if (r == WAIT_TIMEOUT || r == WAIT_IO_COMPLETION) {
      return false;
   }
   DWORD error = GetLastError();
   Log("POLL bad return value %lu from WaitForMultiple, error %lu\n", r, error);
   Log("POLL pump %d timeout %lu totalEvents %lu\n", pump, ms, n);
   Log("POLL waited on events:\n");
   for (DWORD i = 0; i < n; i++) {
      Log("POLL   handle %p\n", handles[i]);
   }
   DumpClass(state, pollClass);
   NOT_REACHED_BUG(4934);
}

bool
ExitRequested(const bool *exitFlag)
{
   return exitFlag != NULL && *exitFlag;
}

} // namespace

const char *
Poll_ResultToText(int result)
{
   switch (result) {
   case POLL_OK:
      return "registered";
   case POLL_ERR_FULL:
      return "the poll class waits on the most handles it can";
   }
   return "unknown poll result";
}

void
Poll_Init(bool flag)
{
   CommonState *common = CommonState_Get();
   ASSERT(!flag && common != NULL && common->slot[COMMONSTATE_POLL] == NULL);
   Win32PollState *state = (Win32PollState *)calloc(1, sizeof *state);
   if (state == NULL) {
      Panic("Unrecoverable memory allocation failure at %s:%d\n", __FILE__, __LINE__);
   }
   common->slot[COMMONSTATE_POLL] = state;
   // Must follow the store above, since Poll_Reset finds the state through the common slot. The
   // zeroed tables still need their free slots set to INVALID_SOCKET.
   Poll_Reset();
}

// Frees queued entries whatever their counts, so it must not be called from a callback: the
// dispatcher would still be holding its entry. Socket bindings are kept.
void
Poll_Reset(void)
{
   Win32PollState *state = PollState();
   ASSERT(state != NULL);
   for (PollEntry *&head : state->queue) {
      while (head != NULL) {
         PollEntry *e = head;
         head = e->next;
         ASSERT(e->refCount > 0);
         free(e);
      }
   }
   while (state->freeList != NULL) {
      PollEntry *e = state->freeList;
      state->freeList = e->next;
      ASSERT(e->refCount == 0);
      free(e);
   }
   ResetTables(state);
}

int
Poll_Callback(PollClassSet classSet, int flags, PollerFunction function,
              void *clientData, PollType type, intptr_t info, void *lock)
{
   Win32PollState *state = PollState();
   ASSERT(function != NULL);
   ASSERT(lock == NULL);
   ASSERT_BUG(5315, state != NULL);
   if (type == POLL_VIRTUALREALTIME || type == POLL_VTIME) {
      NOT_IMPLEMENTED();
   }
   ASSERT(!(flags & POLL_FLAG_SOCKET) || (flags & (POLL_FLAG_READ | POLL_FLAG_WRITE)));
   // One registration covers one direction; a caller that wants both registers twice.
   ASSERT((flags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) != (POLL_FLAG_READ | POLL_FLAG_WRITE));
   ASSERT(classSet & kClassSetMarker);
   if (type == POLL_REALTIME && classSet != POLL_CLASS_MAIN) {
      NOT_IMPLEMENTED();
   }
   ASSERT(InClass(classSet, 0));
   ASSERT(type >= POLL_VTIME && type <= POLL_MAIN_LOOP);

   PollEntry *e = EntryNew(state);
   // This is the queue's reference.
   e->refCount = 1;
   e->callback = function;
   e->clientData = clientData;
   e->classSet = classSet;
   e->flags = flags;

   switch (type) {
   case POLL_REALTIME: {
      ASSERT(info >= 0);
      // The info field keeps the period for a periodic timer and 0 for a one-shot. For both, the
      // first firing comes info microseconds from now.
      e->info = IsPeriodic(e) ? info : 0;
      e->deadline = Hostinfo_ReadRealTime() + (uint64_t)info;
      ASSERT(e->deadline > 0);
      InsertTimer(state, e);
      return POLL_OK;
   }
   case POLL_MAIN_LOOP:
      ASSERT(info == 0);
      e->next = state->queue[QUEUE_MAIN_LOOP];
      state->queue[QUEUE_MAIN_LOOP] = e;
      e->onQueue = true;
      return POLL_OK;
   default:
      if (!(e->flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) {
         // A device without a direction counts as a read. Poll_CallbackRemove applies the same
         // default, so the flags compare equal.
         e->flags |= POLL_FLAG_READ;
      }
      e->info = info;
      return AddDevice(state, e);
   }
}

bool
Poll_CallbackRemove(PollClassSet classSet, int flags, PollerFunction function,
                    void *clientData, PollType type)
{
   Win32PollState *state = PollState();
   ASSERT(state != NULL);
   ASSERT(type >= POLL_VTIME && type <= POLL_MAIN_LOOP);
   if (type == POLL_DEVICE && !(flags & (POLL_FLAG_READ | POLL_FLAG_WRITE))) {
      flags |= POLL_FLAG_READ;
   }
   // The type doubles as the queue index, so PollType and PollQueue must agree. Flags must match
   // exactly, periodic flag included. At most one entry goes per call, and for devices and
   // main-loop entries that is the newest match, as they are added at the head.
   for (PollEntry *e = state->queue[type]; e != NULL; e = e->next) {
      if (e->callback == function && e->clientData == clientData &&
          e->classSet == classSet && e->flags == flags) {
         Dequeue(state, type, e);
         return true;
      }
   }
   return false;
}

int
Poll_CB_RTime(PollerFunction function, void *clientData, int64_t delayMicroseconds,
              bool periodic, void *lock)
{
   return Poll_Callback(POLL_CLASS_MAIN,
                        POLL_FLAG_RESERVED_2 | (periodic ? POLL_FLAG_PERIODIC : 0),
                        function, clientData, POLL_REALTIME, (intptr_t)delayMicroseconds, lock);
}

bool
Poll_CB_RTimeRemove(PollerFunction function, void *clientData, bool periodic)
{
   return Poll_CallbackRemove(POLL_CLASS_MAIN,
                              POLL_FLAG_RESERVED_2 | (periodic ? POLL_FLAG_PERIODIC : 0),
                              function, clientData, POLL_REALTIME);
}

int
Poll_CB_Device(PollerFunction function, void *clientData, void *handle, bool periodic)
{
   return Poll_Callback(POLL_CLASS_MAIN,
                        POLL_FLAG_READ | POLL_FLAG_RESERVED_2 | (periodic ? POLL_FLAG_PERIODIC : 0),
                        function, clientData, POLL_DEVICE, (intptr_t)handle, NULL);
}

// Takes no handle: if one function and client data serve several handles, the last one registered
// is removed. The read flag is left out because Poll_CallbackRemove adds it.
bool
Poll_CB_DeviceRemove(PollerFunction function, void *clientData, bool periodic)
{
   return Poll_CallbackRemove(POLL_CLASS_MAIN,
                              POLL_FLAG_RESERVED_2 | (periodic ? POLL_FLAG_PERIODIC : 0),
                              function, clientData, POLL_DEVICE);
}

void
Poll_LoopTimeout(bool loop, bool *exitFlag, int pollClass, int32_t timeoutUs)
{
   Win32PollState *state = PollState();
   ASSERT(state != NULL);
   ASSERT(timeoutUs >= 0 && pollClass >= 0 && pollClass < POLL_CLASS_COUNT);
   if (ExitRequested(exitFlag)) {
      Warning("Poll: Asked to return before even starting!\n");
      return;
   }
   do {
      // Raised before anything fires, so the firedPass of 0 in a new timer never equals the
      // current pass.
      state->pass++;
      FireMainLoop(state, pollClass);
      // Any callback may set the flag, so it is looked at after each stage; the loop then returns
      // without entering the wait.
      if (ExitRequested(exitFlag)) {
         return;
      }
      uint64_t now = Hostinfo_ReadRealTime();
      FireTimers(state, pollClass, now);
      if (ExitRequested(exitFlag)) {
         return;
      }
      uint32_t waitUs = (uint32_t)timeoutUs;
      if (timeoutUs != 0) {
         for (PollEntry *e = state->queue[QUEUE_TIMER]; e != NULL; e = e->next) {
            if (InClass(e->classSet, pollClass)) {
               if (e->deadline != 0) {
                  uint64_t left = e->deadline > now ? e->deadline - now : 0;
                  // The first timer of this class is the earliest, so it alone limits the wait.
                  // With a timeout of 1000000, one due in 2500 us gives 2500, and one already past
                  // gives 0.
                  waitUs = left < (uint64_t)timeoutUs ? (uint32_t)left : (uint32_t)timeoutUs;
               }
               break;
            }
         }
      }
      WaitAndFire(state, waitUs, pollClass);
      if (ExitRequested(exitFlag)) {
         return;
      }
   } while (loop);
}

void
Poll_Loop(bool loop, bool *exitFlag, int pollClass)
{
   // Without timers or handles the loop still wakes about once a second and checks the exit flag.
   Poll_LoopTimeout(loop, exitFlag, pollClass, 1000000);
}
