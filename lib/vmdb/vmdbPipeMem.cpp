/*
 * vmdbPipeMem.cpp --
 *
 *    Two database pipes joined in memory.  A send hands the whole message to
 *    the peer's reader at once, so a memory pipe is always writable and never
 *    has anything in flight; it has no descriptor to wait on.
 */

#include <stdlib.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "vmdbPipe.h"

// Each end owns a reader and a writer buffer and points at the other end without holding a
// reference. Strings gather in the writer until a send closes the message and feeds its bytes into
// the peer's reader, which turns the peer readable. The state bits steer the rest: reads need the
// readable bit, and the error bit, once set, stays and stops later writes, deliveries and reads.
// Freeing one end clears the other's pointer to it.
typedef struct MemPipe {
   VmdbPipe base;
   uint32_t refs;
   struct MemPipe *peer;   // NULL once the peer was released
   bool peerGone;
   uint32_t state;
   VmdbPipeBuf *reader;
   VmdbPipeBuf *writer;
} MemPipe;

static MemPipe *
MemPipeOf(VmdbPipe *pipe)
{
   // The cast holds because base is the first member.
   return (MemPipe *)pipe;
}

static VmdbPipe *
MemPipeAddRef(VmdbPipe *pipe)
{
   MemPipeOf(pipe)->refs++;
   return pipe;
}

static void
MemPipeFree(MemPipe *mp)
{
   if (mp->peer != NULL) {
      mp->peer->peer = NULL;
      mp->peer->peerGone = true;
   }
   VmdbPipeBuf_Free(mp->reader);
   VmdbPipeBuf_Free(mp->writer);
   free(mp);
}

static void
MemPipeRelease(VmdbPipe *pipe)
{
   MemPipe *mp = MemPipeOf(pipe);
   ASSERT(mp->refs > 0);
   if (--mp->refs == 0) {
      MemPipeFree(mp);
   }
}

static VmdbResult
MemPipeWriteStr(VmdbPipe *pipe, const char *str)
{
   MemPipe *mp = MemPipeOf(pipe);
   if (mp->state & VMDB_PIPE_ERROR) {
      return VMDB_E_PIPE;
   }
   VmdbResult res = VmdbPipeBuf_WriteStr(mp->writer, str);
   if (res < 0) {
      // A refused string may have left its header in the writer, so the pipe cannot go on with a
      // half-written message.
      mp->state |= VMDB_PIPE_ERROR;
   }
   return res;
}

/* Bytes that arrive from the peer (or from a test). */
static VmdbResult
MemPipeDeliver(MemPipe *mp, const void *bytes, uint32_t count)
{
   if (mp->state & VMDB_PIPE_ERROR) {
      return VMDB_E_PIPE;
   }
   VmdbResult res = VmdbPipeBuf_Feed(mp->reader, bytes, count);
   if (res < 0) {
      mp->state |= VMDB_PIPE_ERROR;
      return res;
   }
   // Feed gives 0 only when the new bytes hold an end byte. Injecting "3 ab" gives 1 and leaves
   // the bit alone; "c" and a zero byte then set it.
   if (res == 0) {
      mp->state |= VMDB_PIPE_READABLE;
   }
   return VMDB_S_OK;
}

static VmdbResult
MemPipeWaitTimeout(VmdbPipe *pipe, int what, uint32_t timeoutMs)
{
   MemPipe *mp = MemPipeOf(pipe);
   if (what == VMDB_PIPE_WAIT_NONE) {
      return VMDB_S_OK;
   }
   uint32_t bit = what == VMDB_PIPE_WAIT_READABLE ? VMDB_PIPE_READABLE : VMDB_PIPE_WRITABLE;
   if (mp->state & bit) {
      return VMDB_S_OK;
   }
   // Nothing sleeps here: the pump moves no bytes, so a readable bit still clear afterwards gives
   // a timeout at once, whatever the limit.
   VmdbResult res = pipe->ops->Pump(pipe);
   if (res < 0) {
      return res;
   }
   return (mp->state & bit) ? VMDB_S_OK : VMDB_E_TIMEOUT;
}

static VmdbResult
MemPipeWait(VmdbPipe *pipe, int what)
{
   return MemPipeWaitTimeout(pipe, what, VMDB_PIPE_NO_TIMEOUT);
}

static VmdbResult
MemPipeSend(VmdbPipe *pipe, int waitMode)
{
   MemPipe *mp = MemPipeOf(pipe);
   ASSERT(waitMode >= 0 && waitMode <= 2);
   // With nothing written this succeeds at once, even on a failed pipe or in mode 2.
   if (VmdbPipeBuf_IsEmpty(mp->writer)) {
      return VMDB_S_OK;
   }
   if (mp->state & VMDB_PIPE_ERROR) {
      return VMDB_E_PIPE;
   }
   VmdbResult res = VmdbPipeBuf_WriteEnd(mp->writer);
   if (res < 0) {
      mp->state |= VMDB_PIPE_ERROR;
      return res;
   }
   if (mp->peer == NULL) {
      Warning("vmdbPipe_Memory: Couldn't initiate write\n");
      mp->state |= VMDB_PIPE_ERROR;
      return VMDB_E_PIPE_WRITE_FAILED;
   }
   const uint8_t *bytes;
   uint32_t count;
   VmdbPipeBuf_GetPending(mp->writer, &bytes, &count);
   /* A peer that refuses the bytes fails on its own side. */
   (void)MemPipeDeliver(mp->peer, bytes, count);
   // The pending pointer leads into the writer's own storage, so the writer is emptied only after
   // the peer's reader has copied the bytes.
   VmdbPipeBuf_Consume(mp->writer, count);
   VmdbPipeBuf_Reset(mp->writer, 0, 0);
   if (waitMode == 2) {
      return MemPipeWaitTimeout(pipe, VMDB_PIPE_WAIT_READABLE, VMDB_PIPE_DEFAULT_TIMEOUT_MS);
   }
   return VMDB_S_OK;
}

static uint32_t
MemPipeGetState(VmdbPipe *pipe)
{
   return MemPipeOf(pipe)->state;
}

static VmdbResult
MemPipeAfterRead(MemPipe *mp, VmdbResult res)
{
   // A too small buffer leaves the read position unmoved, so the caller may retry with a larger
   // one. Other failures, a failed allocation included, end the pipe.
   if (res < 0 && res != VMDB_E_BUFFER) {
      mp->state |= VMDB_PIPE_ERROR;
   } else if (res == 1) {
      mp->state &= ~VMDB_PIPE_READABLE;
   }
   return res;
}

static VmdbResult
MemPipeReadStr(VmdbPipe *pipe, char *dst, size_t dstSize)
{
   MemPipe *mp = MemPipeOf(pipe);
   // A failed pipe also answers "would block"; only the state tells the two apart.
   if (!(mp->state & VMDB_PIPE_READABLE) || (mp->state & VMDB_PIPE_ERROR)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   return MemPipeAfterRead(mp, VmdbPipeBuf_ReadStr(mp->reader, dst, dstSize));
}

static VmdbResult
MemPipeAllocReadStr(VmdbPipe *pipe, MemAllocator *alloc, char **out)
{
   MemPipe *mp = MemPipeOf(pipe);
   *out = NULL;
   if (!(mp->state & VMDB_PIPE_READABLE) || (mp->state & VMDB_PIPE_ERROR)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   return MemPipeAfterRead(mp, VmdbPipeBuf_AllocReadStr(mp->reader, alloc, out));
}

static int
MemPipeGetFd(VmdbPipe *pipe, bool forWrite)
{
   return -1;
}

static VmdbResult
MemPipePump(VmdbPipe *pipe)
{
   MemPipe *mp = MemPipeOf(pipe);
   if (mp->state & VMDB_PIPE_ERROR) {
      return VMDB_E_PIPE;
   }
   // Messages delivered before the peer went away can still be read; the end shows only once they
   // are used up.
   if (mp->peerGone && !(mp->state & VMDB_PIPE_READABLE)) {
      /* Like a stream whose other end closed. */
      Log("vmdbPipe_Memory %s: OVL_STATUS_EOF\n", "Couldn't read");
      mp->state |= VMDB_PIPE_ERROR;
      return VMDB_E_PIPE_READ_FAILED;
   }
   return 1;
}

static const VmdbPipeOps kMemPipeOps = {
   MemPipeAddRef, MemPipeRelease,   MemPipeWriteStr,     MemPipeSend,
   MemPipeWait,   MemPipeWaitTimeout, MemPipeGetState,   MemPipeReadStr,
   MemPipeAllocReadStr, MemPipeGetFd, MemPipePump,
};

static MemPipe *
MemPipeAlloc(void)
{
   MemPipe *mp = (MemPipe *)calloc(1, sizeof *mp);
   if (mp == NULL) {
      return NULL;
   }
   mp->base.ops = &kMemPipeOps;
   mp->state = VMDB_PIPE_WRITABLE;
   // Both buffers are uncompressed because one end's writer bytes go unchanged into the other's
   // reader.
   mp->reader = VmdbPipeBuf_Alloc(false, false);
   mp->writer = VmdbPipeBuf_Alloc(true, false);
   if (mp->reader == NULL || mp->writer == NULL) {
      VmdbPipeBuf_Free(mp->reader);
      VmdbPipeBuf_Free(mp->writer);
      free(mp);
      return NULL;
   }
   return mp;
}

// Both pipes start with a count of zero, so an owner must add a reference before releasing.
VmdbResult
VmdbPipe_AllocMemoryPair(VmdbPipe **a, VmdbPipe **b)
{
   MemPipe *first = MemPipeAlloc();
   MemPipe *second = first == NULL ? NULL : MemPipeAlloc();
   if (second == NULL) {
      if (first != NULL) {
         MemPipeFree(first);
      }
      return VMDB_E_MEMORY;
   }
   first->peer = second;
   second->peer = first;
   *a = &first->base;
   *b = &second->base;
   return VMDB_S_OK;
}

VmdbResult
VmdbPipeMem_Inject(VmdbPipe *pipe, const void *bytes, uint32_t count)
{
   ASSERT(pipe->ops == &kMemPipeOps);
   return MemPipeDeliver(MemPipeOf(pipe), bytes, count);
}
