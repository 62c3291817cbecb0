/*
 * vmdbPollWin32.cpp --
 *
 *    The database's poll hooks on the Windows poll loop (pollWin32.h):
 *    every watch becomes a periodic read registration of the wait handle
 *    it names, in the adapter's poll classes, whatever its condition (a
 *    Windows wait handle is signalled, never readable or writable; the
 *    database's handles are events set for both).  No timers.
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

struct OnPoll {
   VmdbPoll base;
   PollClassSet classSet;
   int uses;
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
      free(p);
   }
   return left;
}

VmdbResult
OnPollAddWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data, int fd)
{
   OnPoll *p = AsOnPoll(poll);
   int res = Poll_Callback(p->classSet, kWatchFlags, callback, data, POLL_DEVICE,
                           (intptr_t)fd, NULL);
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

void
OnPollRemoveWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data)
{
   OnPoll *p = AsOnPoll(poll);
   Poll_CallbackRemove(p->classSet, kWatchFlags, callback, data, POLL_DEVICE);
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
