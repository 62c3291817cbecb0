/*
 * pollGtk.cpp --
 *
 *    The poll interface on the GLib main loop that GTK runs.  Each entry is
 *    one GLib source: a timeout for timers and one-shot idle work, a unix
 *    descriptor source for devices, and a pass source for periodic idle
 *    work.
 *
 *    Periodic idle work (the IPC layer's receive queue) runs once after
 *    every pass of the loop in which another entry ran, and once after it
 *    is registered, and then lets the loop sleep.  As a 0 ms timeout it
 *    would be due on every pass, so a process that only waits for its peer
 *    would never block and would spin a core for as long as it lives.  What
 *    such work handles only ever comes from what the other entries ran.
 *
 *    A source carries the entry's serial number, never its address: the
 *    dispatcher looks the entry up under the mutex, so a source that fires
 *    after its entry was removed (by its own function, by another thread, or
 *    in the same main-loop pass) finds nothing and does nothing.
 */

#include <glib-unix.h>
#include <glib.h>
#include <mutex>
#include <new>
#include <time.h>

#include "panic.h"
#include "poll.h"
#include "util.h"

namespace {

struct PollEntry {
   PollEntry *next;
   PollEntry *prev;
   uint64_t serial;          // what the GLib source carries
   int generation;
   bool deleted;             // never set here; kept for the list checks
   int flags;
   PollerFunction function;
   void *clientData;
   int64_t deadline;         // monotonic microseconds (timers), else 0
   PollClassSet classSet;
   PollType type;
   intptr_t periodOrFd;      // timers: the delay when periodic; devices: fd
   GIOCondition condition;   // devices
   guint source;
};

struct PollState {
   std::recursive_mutex lock;
   PollEntry *active = nullptr;
   PollEntry *deletedList = nullptr;  // stays empty on this loop
   uint64_t nextSerial = 1;
   uint64_t passes = 0;      // dispatches of entries other than periodic idle work
};

/* The GLib source of a periodic main-loop entry. */
struct PassSource {
   GSource base;
   uint64_t serial;
   uint64_t seenPasses;      // the state's count when it last ran
};

int64_t
NowMicroseconds()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

PollState *
GetState()
{
   CommonState *common = CommonState_Get();
   return common == NULL ? nullptr : static_cast<PollState *>(common->slot[COMMONSTATE_POLL]);
}

void
CheckLists(PollState *state)
{
   for (PollEntry *e = state->active; e != nullptr; e = e->next) {
      ASSERT(!e->deleted);
      ASSERT(e->next != e && e->prev != e);
      ASSERT(e->next == nullptr || e->next->prev == e);
      ASSERT((e->prev == nullptr) == (e == state->active));
      ASSERT(e->prev == nullptr || e->prev->next == e);
   }
   for (PollEntry *e = state->deletedList; e != nullptr; e = e->next) {
      ASSERT(e->deleted);
   }
}

void
Unlink(PollState *state, PollEntry *entry)
{
   CheckLists(state);
   if (entry->prev != nullptr) {
      entry->prev->next = entry->next;
   } else {
      state->active = entry->next;
   }
   if (entry->next != nullptr) {
      entry->next->prev = entry->prev;
   }
   entry->next = entry->prev = nullptr;
   CheckLists(state);
}

PollEntry *
FindBySerial(PollState *state, uint64_t serial)
{
   for (PollEntry *e = state->active; e != nullptr; e = e->next) {
      if (e->serial == serial) {
         return e;
      }
   }
   return nullptr;
}

/*
 * Looks the entry up; a one-shot entry leaves the list before its function
 * runs.  Returns whether there is a function to call, with what to call it
 * with and whether the entry stays.
 */
bool
TakeForDispatch(gpointer data, PollerFunction *function, void **clientData, bool *keep)
{
   PollState *state = GetState();
   if (state == nullptr) {
      return false;
   }
   std::lock_guard<std::recursive_mutex> guard(state->lock);
   PollEntry *entry = FindBySerial(state, (uint64_t)(uintptr_t)data);
   if (entry == nullptr) {
      return false;
   }
   *function = entry->function;
   *clientData = entry->clientData;
   *keep = (entry->flags & POLL_FLAG_PERIODIC) != 0;
   if (!*keep) {
      // GLib drops the source when the dispatcher returns false.
      Unlink(state, entry);
      free(entry);
   }
   return true;
}

gboolean
RunEntry(gpointer data, bool countsAsPass)
{
   PollerFunction function;
   void *clientData;
   bool keep;
   if (!TakeForDispatch(data, &function, &clientData, &keep)) {
      return G_SOURCE_REMOVE;
   }
   if (countsAsPass) {
      PollState *state = GetState();
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      state->passes++;
   }
   function(clientData);
   /*
    * The entry may be gone now (its function removed it); returning true for
    * a source that was removed meanwhile is harmless, GLib already dropped
    * it.  The entry itself is not touched again.
    */
   return keep ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean
TimerDispatch(gpointer data)
{
   return RunEntry(data, true);
}

gboolean
DeviceDispatch(gint fd, GIOCondition condition, gpointer data)
{
   return TimerDispatch(data);
}

/* Due when another entry ran since this one last did; never a time-out. */
gboolean
PassDue(GSource *source)
{
   PassSource *pass = reinterpret_cast<PassSource *>(source);
   PollState *state = GetState();
   if (state == nullptr) {
      return FALSE;
   }
   std::lock_guard<std::recursive_mutex> guard(state->lock);
   return pass->seenPasses != state->passes;
}

gboolean
PassPrepare(GSource *source, gint *timeout)
{
   *timeout = -1;
   return PassDue(source);
}

gboolean
PassDispatch(GSource *source, GSourceFunc, gpointer)
{
   PassSource *pass = reinterpret_cast<PassSource *>(source);
   PollState *state = GetState();
   if (state != nullptr) {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      pass->seenPasses = state->passes;
   }
   return RunEntry((gpointer)(uintptr_t)pass->serial, false);
}

GSourceFuncs kPassFuncs = {PassPrepare, PassDue, PassDispatch, nullptr, nullptr, nullptr};

guint
AddPassSource(PollState *state, uint64_t serial)
{
   GSource *source = g_source_new(&kPassFuncs, sizeof(PassSource));
   PassSource *pass = reinterpret_cast<PassSource *>(source);
   pass->serial = serial;
   pass->seenPasses = state->passes - 1;   // it runs on the next pass
   guint id = g_source_attach(source, NULL);
   g_source_unref(source);   // the context keeps it until it is removed
   return id;
}

void
RemoveSource(PollEntry *entry)
{
   switch (entry->type) {
   case POLL_REALTIME:
   case POLL_MAIN_LOOP:
   case POLL_DEVICE:
      g_source_remove(entry->source);
      break;
   default:
      NOT_IMPLEMENTED();
   }
}

} // namespace

void
Poll_InitGtk(void *implementation)
{
   ASSERT(implementation == NULL);
   CommonState *common = CommonState_Get();
   if (common == NULL) {
      common = CommonState_Init();
   }
   ASSERT(common->slot[COMMONSTATE_POLL] == NULL);
   PollState *state = new (std::nothrow) PollState;
   ASSERT_MEM_ALLOC(state);
   common->slot[COMMONSTATE_POLL] = state;
}

void
Poll_ExitGtk(void)
{
   PollState *state = GetState();
   if (state == nullptr) {
      return;
   }
   {
      std::lock_guard<std::recursive_mutex> guard(state->lock);
      while (state->active != nullptr) {
         PollEntry *entry = state->active;
         RemoveSource(entry);
         Unlink(state, entry);
         free(entry);
      }
   }
   CommonState_Get()->slot[COMMONSTATE_POLL] = NULL;
   delete state;
}

int
Poll_Callback(PollClassSet classSet, int flags, PollerFunction function, void *clientData,
              PollType type, intptr_t info, void *lock)
{
   ASSERT(function != NULL);
   ASSERT(lock == NULL);
   PollState *state = GetState();
   ASSERT_BUG(5, state != nullptr);
   ASSERT((flags & (POLL_FLAG_READ | POLL_FLAG_WRITE)) != (POLL_FLAG_READ | POLL_FLAG_WRITE));
   ASSERT((classSet & 0x80000001u) == 0x80000001u);
   ASSERT((int)type <= POLL_MAIN_LOOP);

   std::lock_guard<std::recursive_mutex> guard(state->lock);
   PollEntry *entry = static_cast<PollEntry *>(Util_SafeCalloc(1, sizeof *entry));
   entry->serial = state->nextSerial++;
   entry->generation = 1;
   entry->function = function;
   entry->classSet = classSet;
   entry->clientData = clientData;
   entry->type = type;
   entry->flags = flags;
   gpointer data = (gpointer)(uintptr_t)entry->serial;

   switch (type) {
   case POLL_REALTIME: {
      ASSERT_BUG(6, info >= 0);
      entry->periodOrFd = (flags & POLL_FLAG_PERIODIC) ? info : 0;
      entry->deadline = NowMicroseconds() + info;
      ASSERT_BUG(7, entry->deadline > 0);
      // Below a millisecond the timer runs on the next pass of the loop.
      entry->source = g_timeout_add((guint)(info / 1000), TimerDispatch, data);
      break;
   }
   case POLL_DEVICE: {
      int cond = G_IO_PRI;
      if (flags & POLL_FLAG_WRITE) {
         cond |= G_IO_OUT | G_IO_ERR;
      } else {
         cond |= G_IO_IN | G_IO_HUP | G_IO_ERR;
      }
      entry->condition = (GIOCondition)cond;
      entry->periodOrFd = info;
      entry->source = g_unix_fd_add_full(G_PRIORITY_DEFAULT, (gint)info, entry->condition,
                                         DeviceDispatch, data, NULL);
      break;
   }
   case POLL_MAIN_LOOP:
      ASSERT(info == 0);
      entry->source = (flags & POLL_FLAG_PERIODIC) ? AddPassSource(state, entry->serial)
                                                   : g_timeout_add(0, TimerDispatch, data);
      break;
   default:
      NOT_IMPLEMENTED();
   }

   entry->next = state->active;
   if (state->active != nullptr) {
      state->active->prev = entry;
   }
   state->active = entry;
   return 0;
}

bool
Poll_CallbackRemove(PollClassSet classSet, int flags, PollerFunction function, void *clientData,
                    PollType type)
{
   ASSERT((int)type <= POLL_MAIN_LOOP);
   PollState *state = GetState();
   ASSERT_BUG(5, state != nullptr);

   std::lock_guard<std::recursive_mutex> guard(state->lock);
   for (PollEntry *e = state->active; e != nullptr; e = e->next) {
      if (e->function == function && e->classSet == classSet && e->clientData == clientData &&
          e->flags == flags) {
         RemoveSource(e);
         Unlink(state, e);
         free(e);
         return true;
      }
   }
   return false;
}

int
Poll_CB_RTime(PollerFunction function, void *clientData, int64_t delayMicroseconds, bool periodic,
              void *lock)
{
   return Poll_Callback(POLL_CLASS_MAIN, periodic ? 3 : 2, function, clientData, POLL_REALTIME,
                        (intptr_t)delayMicroseconds, lock);
}

bool
Poll_CB_RTimeRemove(PollerFunction function, void *clientData, bool periodic)
{
   return Poll_CallbackRemove(POLL_CLASS_MAIN, periodic ? 3 : 2, function, clientData,
                              POLL_REALTIME);
}

void
Poll_Loop(bool loop, bool *exitFlag, PollClassSet classSet)
{
   Poll_LoopTimeout(loop, exitFlag, classSet, 1000000);
}

void
Poll_LoopTimeout(bool loop, bool *exitFlag, PollClassSet classSet, int timeoutMicroseconds)
{
   NOT_IMPLEMENTED();
}

void
Poll_IterateBlocking(void)
{
   g_main_context_iteration(NULL, TRUE);
}
