/*
 * vmdbPollWin32.cpp --
 *
 *    The database's poll hooks on the Windows poll loop (pollWin32.h).
 *
 *    A Windows wait handle is signalled, never readable or writable, and
 *    the database's handles are events set for every condition: on a
 *    socket, the read and the write watch of a pipe name the socket's one
 *    event.  The loop takes one read registration per handle, so the
 *    adapter keeps a record per handle it watches, registers that handle
 *    once (a periodic read of it, in the adapter's classes) and, when the
 *    handle is signalled, runs every watch on it, whatever its condition.
 *    Callers recheck their own state (the pipe adapter pumps its pipe), so
 *    a watch run for the other direction's signal costs one check.
 *
 *    A callback may add and remove watches, even its own handle's last
 *    one, and may run the loop again: a record being dispatched only marks
 *    removed watches and is swept, or freed, when its outermost dispatch
 *    ends.  A watch added during a dispatch waits for the next signal.
 *    The last Release removes the registrations still there.  No timers.
 *
 *    The handle comes as the watch's descriptor: the database's wait
 *    queues and the stream pipe's socket events hand out their handle
 *    values, which fit in 32 bits on every Windows.
 */

#include <stdlib.h>

#include "panic.h"
#include "poll.h"
#include "vmdbPoll.h"

namespace {

struct Watch {
   Watch *next;
   uint64_t serial;   // order of adding, across handles: removal takes the newest
   int condition;
   VmdbPollCallback callback;   // NULL once removed
   void *data;
};

struct HandleWatches {
   HandleWatches *next;
   PollClassSet classSet;
   int fd;
   Watch *watches;    // oldest first
   int dispatching;   // nested dispatches under way
   bool registered;   // false once its last watch went
};

struct OnPoll {
   VmdbPoll base;
   PollClassSet classSet;
   int uses;
   uint64_t serial;
   HandleWatches *handles;
};

int OnPollAddRef(VmdbPoll *poll);
int OnPollRelease(VmdbPoll *poll);
VmdbResult OnPollAddWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data,
                          int fd);
void OnPollRemoveWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data);

/* Retain, release, register, unregister; the two timer words stay empty. */
const VmdbPollOps kOnPollOps = {
   OnPollAddRef, OnPollRelease, OnPollAddWatch, OnPollRemoveWatch, NULL, NULL,
};

const int kWatchFlags = POLL_FLAG_PERIODIC | POLL_FLAG_READ;

OnPoll *
AsOnPoll(VmdbPoll *poll)
{
   ASSERT(poll != NULL && poll->ops == &kOnPollOps);
   return reinterpret_cast<OnPoll *>(poll);
}

/* Frees the removed watches, and the record once it is unregistered. */
void
Sweep(HandleWatches *h)
{
   ASSERT(h->dispatching == 0);
   for (Watch **link = &h->watches; *link != NULL;) {
      Watch *w = *link;
      if (w->callback == NULL) {
         *link = w->next;
         free(w);
      } else {
         link = &w->next;
      }
   }
   if (!h->registered) {
      ASSERT(h->watches == NULL);
      free(h);
   }
}

/* The handle's poll function: every watch on it, oldest first. */
void
FireHandle(void *data)
{
   HandleWatches *h = (HandleWatches *)data;
   Watch *last = h->watches;
   while (last != NULL && last->next != NULL) {
      last = last->next;
   }
   h->dispatching++;
   for (Watch *w = h->watches; w != NULL; w = w == last ? NULL : w->next) {
      if (w->callback != NULL) {
         w->callback(w->data);
      }
   }
   if (--h->dispatching == 0) {
      Sweep(h);
   }
}

/* Takes the handle off the loop and out of the adapter's list. */
void
Unregister(OnPoll *p, HandleWatches *h)
{
   ASSERT(h->registered);
   Poll_CallbackRemove(h->classSet, kWatchFlags, FireHandle, h, POLL_DEVICE);
   h->registered = false;
   for (HandleWatches **link = &p->handles; *link != NULL; link = &(*link)->next) {
      if (*link == h) {
         *link = h->next;
         break;
      }
   }
   h->next = NULL;
}

/* Marks a watch removed; the handle goes when it was its last. */
void
DropWatch(OnPoll *p, HandleWatches *h, Watch *w)
{
   w->callback = NULL;
   bool left = false;
   for (Watch *o = h->watches; o != NULL && !left; o = o->next) {
      left = o->callback != NULL;
   }
   if (!left) {
      Unregister(p, h);
   }
   if (h->dispatching == 0) {
      Sweep(h);
   }
}

VmdbResult
FromPollResult(int res)
{
   switch (res) {
   case 0:
      return VMDB_S_OK;
   case 1:
   case POLL_ERR_FULL:
      Warning("VmdbPoll: the poll loop takes no more handles\n");
      return VMDB_E_FAIL;
   case 2:
      return VMDB_E_MEMORY;
   case 4:
      return VMDB_E_INVALID_ARG;
   default:
      NOT_REACHED();
   }
}

int
OnPollAddRef(VmdbPoll *poll)
{
   return ++AsOnPoll(poll)->uses;
}

int
OnPollRelease(VmdbPoll *poll)
{
   OnPoll *p = AsOnPoll(poll);
   int left = --p->uses;
   ASSERT(left >= 0);
   if (left == 0) {
      while (p->handles != NULL) {
         HandleWatches *h = p->handles;
         for (Watch *w = h->watches; w != NULL; w = w->next) {
            w->callback = NULL;
         }
         Unregister(p, h);
         if (h->dispatching == 0) {
            Sweep(h);
         }
      }
      free(p);
   }
   return left;
}

VmdbResult
OnPollAddWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data, int fd)
{
   OnPoll *p = AsOnPoll(poll);
   ASSERT(condition != 0 && (condition & ~VMDB_POLL_ALL) == 0);
   ASSERT(callback != NULL);
   Watch *w = (Watch *)calloc(1, sizeof *w);
   if (w == NULL) {
      return VMDB_E_MEMORY;
   }
   w->serial = ++p->serial;
   w->condition = condition;
   w->callback = callback;
   w->data = data;

   HandleWatches *h = p->handles;
   while (h != NULL && h->fd != fd) {
      h = h->next;
   }
   if (h == NULL) {
      h = (HandleWatches *)calloc(1, sizeof *h);
      if (h == NULL) {
         free(w);
         return VMDB_E_MEMORY;
      }
      VmdbResult res = FromPollResult(Poll_Callback(p->classSet, kWatchFlags, FireHandle, h,
                                                    POLL_DEVICE, (intptr_t)fd, NULL));
      if (res != VMDB_S_OK) {
         free(h);
         free(w);
         return res;
      }
      h->classSet = p->classSet;
      h->fd = fd;
      h->registered = true;
      h->next = p->handles;
      p->handles = h;
   }
   Watch **link = &h->watches;
   while (*link != NULL) {
      link = &(*link)->next;
   }
   *link = w;
   return VMDB_S_OK;
}

void
OnPollRemoveWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data)
{
   OnPoll *p = AsOnPoll(poll);
   HandleWatches *found = NULL;
   Watch *newest = NULL;
   for (HandleWatches *h = p->handles; h != NULL; h = h->next) {
      for (Watch *w = h->watches; w != NULL; w = w->next) {
         if (w->callback == callback && callback != NULL && w->data == data &&
             w->condition == condition && (newest == NULL || w->serial > newest->serial)) {
            found = h;
            newest = w;
         }
      }
   }
   if (newest != NULL) {
      DropWatch(p, found, newest);
   }
}

} // namespace

VmdbPoll *
VmdbPoll_AllocOnPoll(PollClassSet classSet)
{
   OnPoll *p = (OnPoll *)calloc(1, sizeof *p);
   if (p == NULL) {
      return NULL;
   }
   p->base.ops = &kOnPollOps;
   p->classSet = classSet;
   p->uses = 1;
   return &p->base;
}
