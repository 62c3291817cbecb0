/*
 * vmdbPollGtk.cpp --
 *
 *    The console's poll hooks: every watch is a GLib source on the default
 *    main context, which GTK's main loop runs.  One static record per
 *    process; used from the loop's thread only, so nothing here is locked.
 */

#include <glib-unix.h>
#include <glib.h>
#include <stdlib.h>

#include "panic.h"
#include "vmdbPoll.h"

namespace {

struct GtkWatch {
   GtkWatch *next;
   int condition;
   VmdbPollCallback callback;
   void *data;
   guint tag;
   int fd;
};

struct GtkPoll {
   VmdbPoll base;
   int uses;
   GtkWatch *watches;
};

int GtkAddRef(VmdbPoll *poll);
int GtkRelease(VmdbPoll *poll);
VmdbResult GtkAddWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data,
                       int fd);
void GtkRemoveWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data);

const VmdbPollOps gtkOps = {
   GtkAddRef, GtkRelease, GtkAddWatch, GtkRemoveWatch, nullptr, nullptr,
};

GtkPoll gtkPoll;

GtkPoll *
AsGtk(VmdbPoll *poll)
{
   ASSERT(poll == &gtkPoll.base);
   return &gtkPoll;
}

/* GLib's view of a condition: readable includes hang-up and error. */
GIOCondition
ToGlib(int condition)
{
   unsigned c = 0;
   if (condition & VMDB_POLL_READ) {
      c |= G_IO_IN | G_IO_HUP | G_IO_ERR;
   }
   if (condition & VMDB_POLL_WRITE) {
      c |= G_IO_OUT | G_IO_ERR;
   }
   if (condition & VMDB_POLL_EXCEPT) {
      c |= G_IO_PRI;
   }
   return (GIOCondition)c;
}

int
FromGlib(GIOCondition c)
{
   int condition = 0;
   if (c & (G_IO_IN | G_IO_HUP | G_IO_ERR | G_IO_NVAL)) {
      condition |= VMDB_POLL_READ;
   }
   if (c & (G_IO_OUT | G_IO_ERR | G_IO_NVAL)) {
      condition |= VMDB_POLL_WRITE;
   }
   if (c & G_IO_PRI) {
      condition |= VMDB_POLL_EXCEPT;
   }
   return condition;
}

gboolean
GtkDispatch(gint fd, GIOCondition reported, gpointer user)
{
   GtkWatch *w = static_cast<GtkWatch *>(user);

   ASSERT(w != nullptr);
   ASSERT(w->fd == fd);
   ASSERT((FromGlib(reported) & w->condition) != 0);
   ASSERT(w->callback != nullptr);
   /*
    * The callback may remove this very watch (and free the entry): nothing
    * of it is touched afterwards.  GLib keeps the source alive until this
    * dispatch returns, and a removed source is not dispatched again.
    */
   w->callback(w->data);
   return G_SOURCE_CONTINUE;
}

int
GtkAddRef(VmdbPoll *poll)
{
   return ++AsGtk(poll)->uses;
}

int
GtkRelease(VmdbPoll *poll)
{
   GtkPoll *p = AsGtk(poll);
   ASSERT(p->uses > 0);
   return --p->uses;
}

void
CheckWatchArgs(int condition, VmdbPollCallback callback)
{
   ASSERT(condition > 0 && (condition & ~VMDB_POLL_ALL) == 0);
   ASSERT(callback != nullptr);
}

VmdbResult
GtkAddWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data, int fd)
{
   GtkPoll *p = AsGtk(poll);
   CheckWatchArgs(condition, callback);
   ASSERT(fd >= 0);

   GtkWatch *w = static_cast<GtkWatch *>(calloc(1, sizeof *w));
   if (w == nullptr) {
      return VMDB_E_MEMORY;
   }
   w->condition = condition;
   w->callback = callback;
   w->data = data;
   w->fd = fd;
   w->tag = g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, ToGlib(condition), GtkDispatch, w,
                               nullptr);
   w->next = p->watches;
   p->watches = w;
   return VMDB_S_OK;
}

void
GtkRemoveWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data)
{
   GtkPoll *p = AsGtk(poll);
   CheckWatchArgs(condition, callback);

   for (GtkWatch **link = &p->watches; *link != nullptr; link = &(*link)->next) {
      GtkWatch *w = *link;
      if (w->condition == condition && w->callback == callback && w->data == data) {
         *link = w->next;
         g_source_remove(w->tag);
         free(w);
         return;
      }
   }
}

} // namespace

VmdbPoll *
VmdbPoll_AllocOnGtk(void)
{
   gtkPoll.base.ops = &gtkOps;
   /*
    * Every call is one more user.  Starting the count and the list afresh
    * while watches are registered would leave live GLib sources that nobody
    * can remove any more, and a later Release would underflow.
    */
   gtkPoll.uses++;
   return &gtkPoll.base;
}

bool
VmdbPoll_IsGtk(const VmdbPoll *poll)
{
   return poll == &gtkPoll.base;
}
