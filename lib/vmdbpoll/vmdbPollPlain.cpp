/*
 * vmdbPollPlain.cpp --
 *
 *    Poll hooks with a loop of their own on poll(2), for programs that run
 *    no GLib loop: tests, stand-in peers, headless tools.
 *
 *    Watches and timers carry a serial number; a round first takes a
 *    snapshot of what is due and then, before each callback, checks that the
 *    serial is still registered, so a callback may remove any watch or timer
 *    (itself included) and the removed one never runs afterwards.  The lock
 *    is never held while a callback runs.  A self-pipe lets other threads
 *    wake a waiting round when they add work or ask it to stop; work added
 *    while no round waits (a callback adding a watch, the usual case) is
 *    seen by the next round's snapshot and needs no wake-up.
 */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <new>
#include <vector>

#include "panic.h"
#include "vmdbPoll.h"

namespace {

struct PlainWatch {
   uint64_t serial;
   int condition;
   VmdbPollCallback callback;
   void *data;
   int fd;
};

struct PlainTimer {
   uint64_t serial;
   VmdbPollCallback callback;
   void *data;
   uint64_t periodUs;
   uint64_t dueUs;
};

struct PlainPoll {
   VmdbPoll base;
   std::atomic<int> uses;
   std::mutex lock;
   std::list<PlainWatch> watches;   // newest first
   std::list<PlainTimer> timers;    // newest first
   uint64_t nextSerial;
   int waiting;   // rounds between their snapshot and the end of their poll
   int wakeFds[2];
};

int PlainAddRef(VmdbPoll *poll);
int PlainRelease(VmdbPoll *poll);
VmdbResult PlainAddWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data,
                         int fd);
void PlainRemoveWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data);
VmdbResult PlainAddTimer(VmdbPoll *poll, VmdbPollCallback callback, void *data,
                         uint64_t periodUs);
void PlainRemoveTimer(VmdbPoll *poll, VmdbPollCallback callback, void *data);

const VmdbPollOps plainOps = {
   PlainAddRef, PlainRelease, PlainAddWatch, PlainRemoveWatch, PlainAddTimer, PlainRemoveTimer,
};

PlainPoll *
AsPlain(VmdbPoll *poll)
{
   ASSERT(poll != nullptr && poll->ops == &plainOps);
   return reinterpret_cast<PlainPoll *>(poll);
}

uint64_t
NowUs(void)
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

void
Poke(PlainPoll *p)
{
   char c = 0;
   ssize_t n;
   do {
      n = write(p->wakeFds[1], &c, 1);
   } while (n < 0 && errno == EINTR);
   /* A full pipe already wakes the loop: EAGAIN is fine. */
}

void
DrainPokes(PlainPoll *p)
{
   char buf[64];
   while (read(p->wakeFds[0], buf, sizeof buf) > 0) {
   }
}

int
PlainAddRef(VmdbPoll *poll)
{
   return ++AsPlain(poll)->uses;
}

int
PlainRelease(VmdbPoll *poll)
{
   PlainPoll *p = AsPlain(poll);
   int left = --p->uses;
   ASSERT(left >= 0);
   if (left == 0) {
      close(p->wakeFds[0]);
      close(p->wakeFds[1]);
      delete p;
   }
   return left;
}

void
CheckWatchArgs(int condition, VmdbPollCallback callback)
{
   ASSERT(condition > 0 && (condition & ~VMDB_POLL_ALL) == 0);
   ASSERT(callback != nullptr);
}

VmdbResult
PlainAddWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data, int fd)
{
   PlainPoll *p = AsPlain(poll);
   CheckWatchArgs(condition, callback);
   ASSERT(fd >= 0);
   bool poke;
   {
      std::lock_guard<std::mutex> guard(p->lock);
      p->watches.push_front(PlainWatch{++p->nextSerial, condition, callback, data, fd});
      poke = p->waiting > 0;
   }
   if (poke) {
      Poke(p);
   }
   return VMDB_S_OK;
}

void
PlainRemoveWatch(VmdbPoll *poll, int condition, VmdbPollCallback callback, void *data)
{
   PlainPoll *p = AsPlain(poll);
   CheckWatchArgs(condition, callback);
   std::lock_guard<std::mutex> guard(p->lock);
   for (auto it = p->watches.begin(); it != p->watches.end(); ++it) {
      if (it->condition == condition && it->callback == callback && it->data == data) {
         p->watches.erase(it);
         return;
      }
   }
}

VmdbResult
PlainAddTimer(VmdbPoll *poll, VmdbPollCallback callback, void *data, uint64_t periodUs)
{
   PlainPoll *p = AsPlain(poll);
   ASSERT(callback != nullptr);
   if (periodUs == 0) {
      return VMDB_E_INVALID_ARG;
   }
   bool poke;
   {
      std::lock_guard<std::mutex> guard(p->lock);
      p->timers.push_front(
         PlainTimer{++p->nextSerial, callback, data, periodUs, NowUs() + periodUs});
      poke = p->waiting > 0;
   }
   if (poke) {
      Poke(p);
   }
   return VMDB_S_OK;
}

void
PlainRemoveTimer(VmdbPoll *poll, VmdbPollCallback callback, void *data)
{
   PlainPoll *p = AsPlain(poll);
   std::lock_guard<std::mutex> guard(p->lock);
   for (auto it = p->timers.begin(); it != p->timers.end(); ++it) {
      if (it->callback == callback && it->data == data) {
         p->timers.erase(it);
         return;
      }
   }
}

short
ToPollEvents(int condition)
{
   short ev = 0;
   if (condition & VMDB_POLL_READ) {
      ev |= POLLIN;
   }
   if (condition & VMDB_POLL_WRITE) {
      ev |= POLLOUT;
   }
   if (condition & VMDB_POLL_EXCEPT) {
      ev |= POLLPRI;
   }
   return ev;
}

/* Whether revents answers the condition (errors wake readers and writers). */
bool
Answers(int condition, short revents)
{
   short want = ToPollEvents(condition);
   if (condition & (VMDB_POLL_READ | VMDB_POLL_WRITE)) {
      want |= POLLERR | POLLHUP | POLLNVAL;
   }
   return (revents & want) != 0;
}

} // namespace

VmdbPoll *
VmdbPollPlain_Alloc(void)
{
   PlainPoll *p = new (std::nothrow) PlainPoll();
   if (p == nullptr) {
      return nullptr;
   }
   if (pipe2(p->wakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      delete p;
      return nullptr;
   }
   p->base.ops = &plainOps;
   p->uses = 1;
   p->nextSerial = 0;
   p->waiting = 0;
   return &p->base;
}

int
VmdbPollPlain_RunOnce(VmdbPoll *poll, int timeoutMs)
{
   PlainPoll *p = AsPlain(poll);
   std::vector<struct pollfd> fds;
   std::vector<uint64_t> serials;
   int waitMs = timeoutMs;

   {
      std::lock_guard<std::mutex> guard(p->lock);
      fds.push_back({p->wakeFds[0], POLLIN, 0});
      serials.push_back(0);
      for (const PlainWatch &w : p->watches) {
         fds.push_back({w.fd, ToPollEvents(w.condition), 0});
         serials.push_back(w.serial);
      }
      uint64_t now = NowUs();
      for (const PlainTimer &t : p->timers) {
         int dueMs = t.dueUs <= now ? 0 : (int)((t.dueUs - now + 999) / 1000);
         if (waitMs < 0 || dueMs < waitMs) {
            waitMs = dueMs;
         }
      }
      p->waiting++;
   }

   int n;
   do {
      n = ::poll(fds.data(), fds.size(), waitMs);
   } while (n < 0 && errno == EINTR);
   {
      std::lock_guard<std::mutex> guard(p->lock);
      p->waiting--;
   }
   if (n < 0) {
      return -1;
   }
   if (fds[0].revents != 0) {
      DrainPokes(p);
   }

   int ran = 0;
   std::unique_lock<std::mutex> guard(p->lock);
   for (size_t i = 1; i < fds.size(); i++) {
      if (fds[i].revents == 0) {
         continue;
      }
      for (const PlainWatch &w : p->watches) {
         if (w.serial == serials[i]) {
            if (Answers(w.condition, fds[i].revents)) {
               VmdbPollCallback cb = w.callback;
               void *data = w.data;
               guard.unlock();
               cb(data);
               ran++;
               guard.lock();
            }
            break;   // the list may have changed under the callback
         }
      }
   }

   /* Timers: each due one runs once per round, then moves on by its period. */
   std::vector<uint64_t> due;
   uint64_t now = NowUs();
   for (const PlainTimer &t : p->timers) {
      if (t.dueUs <= now) {
         due.push_back(t.serial);
      }
   }
   for (uint64_t serial : due) {
      for (PlainTimer &t : p->timers) {
         if (t.serial == serial) {
            t.dueUs = now + t.periodUs;
            VmdbPollCallback cb = t.callback;
            void *data = t.data;
            guard.unlock();
            cb(data);
            ran++;
            guard.lock();
            break;
         }
      }
   }
   return ran;
}

bool
VmdbPollPlain_RunUntil(VmdbPoll *poll, const bool *done, int timeoutMs)
{
   uint64_t deadline = timeoutMs < 0 ? 0 : NowUs() + (uint64_t)timeoutMs * 1000u;
   for (;;) {
      if (__atomic_load_n(done, __ATOMIC_ACQUIRE)) {
         return true;
      }
      int waitMs = -1;
      if (timeoutMs >= 0) {
         uint64_t now = NowUs();
         if (now >= deadline) {
            return false;
         }
         waitMs = (int)((deadline - now + 999) / 1000);
      }
      if (VmdbPollPlain_RunOnce(poll, waitMs) < 0) {
         return __atomic_load_n(done, __ATOMIC_ACQUIRE);
      }
   }
}

void
VmdbPollPlain_Interrupt(VmdbPoll *poll)
{
   Poke(AsPlain(poll));
}

int
VmdbPollPlain_WatchCount(VmdbPoll *poll)
{
   PlainPoll *p = AsPlain(poll);
   std::lock_guard<std::mutex> guard(p->lock);
   return (int)p->watches.size();
}
