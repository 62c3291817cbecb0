/*
 * vmdbPipe2.cpp --
 *
 *    The asynchronous pipe adapter (vmdbPipe2.h).
 */

#include <stdlib.h>

#include "panic.h"
#include "vmdbPipe2.h"

// Adds asynchronous sending and receiving to a VmdbPipe by watching its descriptors in a VmdbPoll.
// SendAsync and RecvAsync try the pipe first and return 0 when it is ready; otherwise they arm a
// watch and return 1, and Check later pumps the pipe and tells whether that wait is over. A
// non-NULL writeCb or readCb means that its watch is armed, at most one per direction, and
// Pipe2UpdateWatches drops it once the pipe is ready. base stays the first member because Pipe2Of
// casts between the two types.
typedef struct Pipe2 {
   VmdbPipe2 base;
   VmdbPipe *pipe;
   VmdbPoll *poll;
   bool outputPending;
   VmdbPipe2Callback writeCb;
   void *writeData;
   VmdbPipe2Callback readCb;
   void *readData;
   uint32_t refs;
} Pipe2;

static Pipe2 *
Pipe2Of(VmdbPipe2 *p)
{
   return (Pipe2 *)p;
}

/* Drops the watches whose condition now holds; -14 once the pipe failed. */
static VmdbResult
Pipe2UpdateWatches(Pipe2 *p2)
{
   uint32_t state = VmdbPipe_GetState(p2->pipe);
   if (p2->writeCb != NULL && (state & VMDB_PIPE_WRITABLE)) {
      // Removal passes the same callback and data that ArmWatch registered, so the fields are
      // cleared only afterwards.
      VmdbPoll_RemoveWatch(p2->poll, VMDB_POLL_WRITE, p2->writeCb, p2->writeData);
      p2->writeCb = NULL;
      p2->writeData = NULL;
   }
   if (p2->readCb != NULL && (state & VMDB_PIPE_READABLE)) {
      VmdbPoll_RemoveWatch(p2->poll, VMDB_POLL_READ, p2->readCb, p2->readData);
      p2->readCb = NULL;
      p2->readData = NULL;
   }
   return (state & VMDB_PIPE_ERROR) ? VMDB_E_PIPE : VMDB_S_OK;
}

static VmdbPipe2 *
Pipe2AddRef(VmdbPipe2 *p)
{
   Pipe2Of(p)->refs++;
   return p;
}

static void
Pipe2Release(VmdbPipe2 *p)
{
   Pipe2 *p2 = Pipe2Of(p);
   ASSERT(p2->refs > 0);
   if (--p2->refs != 0) {
      return;
   }
   // The watches go while the poll reference is still held; left in place, they could call back
   // for an adapter that is already freed.
   if (p2->writeCb != NULL) {
      VmdbPoll_RemoveWatch(p2->poll, VMDB_POLL_WRITE, p2->writeCb, p2->writeData);
   }
   if (p2->readCb != NULL) {
      VmdbPoll_RemoveWatch(p2->poll, VMDB_POLL_READ, p2->readCb, p2->readData);
   }
   VmdbPipe_Release(p2->pipe);
   VmdbPoll_Release(p2->poll);
   free(p2);
}

static VmdbResult
Pipe2WriteStr(VmdbPipe2 *p, const char *str)
{
   Pipe2 *p2 = Pipe2Of(p);
   VmdbResult res = VmdbPipe_WriteStr(p2->pipe, str);
   if (res >= 0) {
      // GetState reports this as VMDB_PIPE2_UNSENT until Send or SendAsync clears it.
      p2->outputPending = true;
   }
   return res;
}

static VmdbResult
Pipe2ReadStr(VmdbPipe2 *p, char *dst, size_t dstSize)
{
   return VmdbPipe_ReadStr(Pipe2Of(p)->pipe, dst, dstSize);
}

static VmdbResult
Pipe2AllocReadStr(VmdbPipe2 *p, MemAllocator *alloc, char **out)
{
   return VmdbPipe_AllocReadStr(Pipe2Of(p)->pipe, alloc, out);
}

static VmdbResult
Pipe2Send(VmdbPipe2 *p, uint32_t timeoutMs)
{
   Pipe2 *p2 = Pipe2Of(p);
   VmdbResult res = VmdbPipe_Send(p2->pipe, 0);
   if (res >= 0) {
      res = VmdbPipe_WaitTimeout(p2->pipe, VMDB_PIPE_WAIT_WRITABLE, timeoutMs);
   }
   // Cleared even when the send or the wait failed. The watches are updated in that case too, and
   // a failure of the send or wait is returned ahead of theirs.
   p2->outputPending = false;
   VmdbResult watch = Pipe2UpdateWatches(p2);
   return res < 0 ? res : watch;
}

static VmdbResult
Pipe2WaitMessage(VmdbPipe2 *p, uint32_t timeoutMs)
{
   Pipe2 *p2 = Pipe2Of(p);
   VmdbResult res = VmdbPipe_WaitTimeout(p2->pipe, VMDB_PIPE_WAIT_READABLE, timeoutMs);
   VmdbResult watch = Pipe2UpdateWatches(p2);
   return res < 0 ? res : watch;
}

/* Watches the pipe's descriptor for `write` or reading: 1, or a failure. */
static VmdbResult
ArmWatch(Pipe2 *p2, bool write, VmdbPipe2Callback callback, void *data)
{
   int fd = VmdbPipe_GetFd(p2->pipe, write);
   if (fd < 0) {
      return VMDB_E_BAD_STATE;
   }
   VmdbResult res =
      VmdbPoll_AddWatch(p2->poll, write ? VMDB_POLL_WRITE : VMDB_POLL_READ, callback, data, fd);
   // The callback is stored only after the poll accepts it, so a failure leaves this direction
   // unarmed and free to try again.
   if (res < 0) {
      return res;
   }
   (write ? p2->writeCb : p2->readCb) = callback;
   (write ? p2->writeData : p2->readData) = data;
   return 1;
}

static VmdbResult
Pipe2SendAsync(VmdbPipe2 *p, VmdbPipe2Callback callback, void *data)
{
   Pipe2 *p2 = Pipe2Of(p);
   if (callback == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   if (p2->writeCb != NULL) {
      return VMDB_E_IN_PROGRESS;
   }
   VmdbResult res = VmdbPipe_Send(p2->pipe, 0);
   p2->outputPending = false;
   ASSERT(res != VMDB_E_PIPE_WOULD_BLOCK);
   if (res < 0) {
      return res;
   }
   // A pipe that is writable already leaves nothing to wait for, so callback is not registered.
   if (VmdbPipe_GetState(p2->pipe) & VMDB_PIPE_WRITABLE) {
      return 0;
   }
   return ArmWatch(p2, true, callback, data);
}

static VmdbResult
Pipe2RecvAsync(VmdbPipe2 *p, VmdbPipe2Callback callback, void *data)
{
   Pipe2 *p2 = Pipe2Of(p);
   if (callback == NULL) {
      return VMDB_E_INVALID_ARG;
   }
   if (p2->readCb != NULL) {
      return VMDB_E_IN_PROGRESS;
   }
   // Input may have arrived already, so the pipe is pumped before a watch is set.
   VmdbResult res = VmdbPipe_Pump(p2->pipe);
   VmdbResult watch = Pipe2UpdateWatches(p2);
   if (res < 0) {
      return res;
   }
   if (watch < 0) {
      return watch;
   }
   if (VmdbPipe_GetState(p2->pipe) & VMDB_PIPE_READABLE) {
      return 0;
   }
   return ArmWatch(p2, false, callback, data);
}

// Valid only while the watch for that direction is armed. 0 means ready, with the watch already
// dropped; 1 means still waiting, with the watch kept. A which other than VMDB_PIPE2_CHECK_READ is
// taken as the write side.
static VmdbResult
Pipe2Check(VmdbPipe2 *p, int which)
{
   Pipe2 *p2 = Pipe2Of(p);
   bool read = which == VMDB_PIPE2_CHECK_READ;
   if ((read ? p2->readCb : p2->writeCb) == NULL) {
      return VMDB_E_BAD_STATE;
   }
   VmdbResult res = VmdbPipe_Pump(p2->pipe);
   VmdbResult watch = Pipe2UpdateWatches(p2);
   if (res < 0) {
      return res;
   }
   if (watch < 0) {
      return watch;
   }
   uint32_t bit = read ? VMDB_PIPE_READABLE : VMDB_PIPE_WRITABLE;
   return (VmdbPipe_GetState(p2->pipe) & bit) ? 0 : 1;
}

static VmdbResult
Pipe2Flush(VmdbPipe2 *p, uint32_t timeoutMs)
{
   Pipe2 *p2 = Pipe2Of(p);
   // Only an armed write watch is waited for. Text written but not yet sent is not pushed out
   // here; that takes Send or SendAsync.
   if (p2->writeCb == NULL) {
      return VMDB_S_OK;
   }
   VmdbResult res = VmdbPipe_WaitTimeout(p2->pipe, VMDB_PIPE_WAIT_WRITABLE, timeoutMs);
   VmdbResult watch = Pipe2UpdateWatches(p2);
   return res < 0 ? res : watch;
}

static uint32_t
Pipe2GetState(VmdbPipe2 *p)
{
   Pipe2 *p2 = Pipe2Of(p);
   uint32_t state = VmdbPipe_GetState(p2->pipe);
   if (p2->outputPending) {
      state |= VMDB_PIPE2_UNSENT;
   }
   if (p2->readCb != NULL) {
      state |= VMDB_PIPE2_READ_ARMED;
   }
   if (p2->writeCb != NULL) {
      state |= VMDB_PIPE2_WRITE_ARMED;
   }
   return state;
}

// Filled by position, so the entries have to follow the field order of VmdbPipe2Ops.
static const VmdbPipe2Ops kPipe2Ops = {
   Pipe2AddRef,   Pipe2Release,   Pipe2WriteStr, Pipe2ReadStr,  Pipe2AllocReadStr, Pipe2Send,
   Pipe2WaitMessage, Pipe2SendAsync, Pipe2RecvAsync, Pipe2Check, Pipe2Flush,    Pipe2GetState,
};

// The adapter takes its own references on pipe and poll and gives them back in Pipe2Release. Its
// own count starts at zero, so whoever keeps it calls AddRef first; a Release before that trips
// the assertion. When NULL is returned, no reference has been taken.
VmdbPipe2 *
VmdbPipe2_AllocOnPipe(VmdbPipe *pipe, VmdbPoll *poll)
{
   ASSERT(pipe != NULL && poll != NULL);
   Pipe2 *p2 = (Pipe2 *)calloc(1, sizeof *p2);
   if (p2 == NULL) {
      return NULL;
   }
   p2->base.ops = &kPipe2Ops;
   p2->pipe = VmdbPipe_AddRef(pipe);
   p2->poll = poll;
   VmdbPoll_AddRef(poll);
   return &p2->base;
}
