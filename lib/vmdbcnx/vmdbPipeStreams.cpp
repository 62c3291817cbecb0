/*
 * vmdbPipeStreams.cpp --
 *
 *    The stream pipe: database messages (vmdbPipe.h) over a non-blocking
 *    descriptor or SSL socket, moved by overlapped I/O (ovl.h) so that no
 *    call ever blocks except the explicit waits.  On Windows the stream is a
 *    Winsock socket, and what the waits and the poll loop watch is the
 *    event that the overlapped I/O layer keeps for it.
 */

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#endif

#include "ovl.h"
#include "panic.h"
#include "runtimeHooks.h"
#include "vmdbPipe.h"

/*
 * Bytes taken from the stream per system call.  64 KiB rather than 4 KiB:
 * with 4 KiB a 1 MiB message costs 256 reads, and the system calls, not the
 * copying, then set the pipe's throughput.
 */
#define RECV_AREA_SIZE 65536

typedef struct StreamPipe {
   VmdbPipe base;
   uint32_t refs;
   Ovl *ovl;
   uint32_t state;
   bool readPending;
   bool inPlace;        // the pending read lands in the reader's own room
   uint8_t *recvArea;   // RECV_AREA_SIZE bytes
   VmdbPipeBuf *reader;
   VmdbPipeBuf *writer;
} StreamPipe;

static StreamPipe *
StreamOf(VmdbPipe *pipe)
{
   return (StreamPipe *)pipe;
}

/* A read or write that ended the stream or failed: the pipe fails for good. */
static VmdbResult
StreamFail(StreamPipe *sp, OvlStatus status, VmdbResult code, const char *action)
{
   if (status == OVL_STATUS_EOF) {
      Log("vmdbPipe_Streams %s: OVL_STATUS_EOF\n", action);
   } else {
      Warning("vmdbPipe_Streams: %s\n", action);
   }
   sp->state |= VMDB_PIPE_ERROR;
   return code;
}

static VmdbPipe *
StreamAddRef(VmdbPipe *pipe)
{
   StreamOf(pipe)->refs++;
   return pipe;
}

static void
StreamFree(StreamPipe *sp)
{
   if (sp->ovl != NULL) {
      Ovl_Destroy(sp->ovl);
   }
   VmdbPipeBuf_Free(sp->reader);
   VmdbPipeBuf_Free(sp->writer);
   free(sp->recvArea);
   free(sp);
   Ovl_Exit();
}

static void
StreamRelease(VmdbPipe *pipe)
{
   StreamPipe *sp = StreamOf(pipe);
   ASSERT(sp->refs > 0);
   if (--sp->refs == 0) {
      StreamFree(sp);
   }
}

static VmdbResult
StreamWriteStr(VmdbPipe *pipe, const char *str)
{
   StreamPipe *sp = StreamOf(pipe);
   if (!(sp->state & VMDB_PIPE_WRITABLE)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   VmdbResult res = VmdbPipeBuf_WriteStr(sp->writer, str);
   if (res < 0) {
      sp->state |= VMDB_PIPE_ERROR;
   }
   return res;
}

/* The whole message has left: the writer takes strings again. */
static void
StreamWriteDone(StreamPipe *sp)
{
   sp->state |= VMDB_PIPE_WRITABLE;
   VmdbPipeBuf_Reset(sp->writer, 0, 0);
}

/*
 * Writes pending bytes until none are left or the stream would block,
 * starting with `status`/`count` of the operation just run.
 */
static VmdbResult
StreamWriteLoop(StreamPipe *sp, OvlStatus status, uint32_t count, const char *action,
                bool *progress)
{
   for (;;) {
      if (status == OVL_STATUS_PENDING) {
         sp->state &= ~VMDB_PIPE_WRITABLE;
         return VMDB_S_OK;
      }
      if (status != OVL_STATUS_SUCCESS) {
         sp->state &= ~VMDB_PIPE_WRITABLE;
         return StreamFail(sp, status, VMDB_E_PIPE_WRITE_FAILED, action);
      }
      if (count == 0) {
         /* A write that takes nothing would spin here for ever. */
         sp->state &= ~VMDB_PIPE_WRITABLE;
         return StreamFail(sp, OVL_STATUS_ERROR, VMDB_E_PIPE_WRITE_FAILED, action);
      }
      *progress = true;
      VmdbPipeBuf_Consume(sp->writer, count);
      const uint8_t *bytes;
      uint32_t left;
      VmdbPipeBuf_GetPending(sp->writer, &bytes, &left);
      if (left == 0) {
         StreamWriteDone(sp);
         return VMDB_S_OK;
      }
      sp->state &= ~VMDB_PIPE_WRITABLE;
      status = Ovl_StartIo(sp->ovl, OVL_WRITE, (void *)bytes, left, &count);
   }
}

static VmdbResult StreamWaitTimeout(VmdbPipe *pipe, int what, uint32_t timeoutMs);

static VmdbResult
StreamSend(VmdbPipe *pipe, int waitMode)
{
   StreamPipe *sp = StreamOf(pipe);
   if (VmdbPipeBuf_IsEmpty(sp->writer)) {
      return VMDB_S_OK;
   }
   if (!(sp->state & VMDB_PIPE_WRITABLE)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   VmdbResult res = VmdbPipeBuf_WriteEnd(sp->writer);
   if (res < 0) {
      sp->state |= VMDB_PIPE_ERROR;
      return res;
   }
   const uint8_t *bytes;
   uint32_t left;
   uint32_t count = 0;
   bool progress = false;
   VmdbPipeBuf_GetPending(sp->writer, &bytes, &left);
   OvlStatus status = Ovl_StartIo(sp->ovl, OVL_WRITE, (void *)bytes, left, &count);
   res = StreamWriteLoop(sp, status, count, "Couldn't initiate write", &progress);
   if (res < 0) {
      return res;
   }
   switch (waitMode) {
   case 0:
      return VMDB_S_OK;
   case 1:
      return StreamWaitTimeout(pipe, VMDB_PIPE_WAIT_WRITABLE, VMDB_PIPE_DEFAULT_TIMEOUT_MS);
   case 2:
      res = StreamWaitTimeout(pipe, VMDB_PIPE_WAIT_WRITABLE, VMDB_PIPE_DEFAULT_TIMEOUT_MS);
      if (res < 0) {
         return res;
      }
      return StreamWaitTimeout(pipe, VMDB_PIPE_WAIT_READABLE, VMDB_PIPE_DEFAULT_TIMEOUT_MS);
   default:
      NOT_REACHED();
   }
}

static VmdbResult
StreamPump(VmdbPipe *pipe)
{
   StreamPipe *sp = StreamOf(pipe);
   bool progress = false;
   if (sp->state & VMDB_PIPE_ERROR) {
      return VMDB_E_PIPE;
   }

   while (!(sp->state & VMDB_PIPE_READABLE)) {
      uint32_t count = 0;
      OvlStatus status;
      if (sp->readPending) {
         status = Ovl_CompleteIo(sp->ovl, OVL_READ, &count);
      } else {
         /*
          * When the reader already has room (a large message announced
          * its length), the bytes go straight into it; small messages
          * pass through the receive area so the reader stays small.
          */
         uint8_t *space;
         uint32_t room;
         VmdbPipeBuf_GetFeedSpace(sp->reader, &space, &room);
         sp->inPlace = room >= RECV_AREA_SIZE;
         status = sp->inPlace ? Ovl_StartIo(sp->ovl, OVL_READ, space, room, &count)
                              : Ovl_StartIo(sp->ovl, OVL_READ, sp->recvArea, RECV_AREA_SIZE,
                                            &count);
      }
      if (status == OVL_STATUS_PENDING) {
         sp->readPending = true;
         break;
      }
      sp->readPending = false;
      if (status != OVL_STATUS_SUCCESS) {
         return StreamFail(sp, status, VMDB_E_PIPE_READ_FAILED, "Couldn't read");
      }
      progress = true;
      VmdbResult res = sp->inPlace ? VmdbPipeBuf_FeedInPlace(sp->reader, count)
                                   : VmdbPipeBuf_Feed(sp->reader, sp->recvArea, count);
      if (res < 0) {
         sp->state |= VMDB_PIPE_ERROR;
         return res;
      }
      if (res == 0) {
         sp->state |= VMDB_PIPE_READABLE;
      }
   }

   if (!(sp->state & VMDB_PIPE_WRITABLE)) {
      uint32_t count = 0;
      OvlStatus status;
      if (Ovl_IsPending(sp->ovl, OVL_WRITE)) {
         status = Ovl_CompleteIo(sp->ovl, OVL_WRITE, &count);
      } else {
         const uint8_t *bytes;
         uint32_t left;
         VmdbPipeBuf_GetPending(sp->writer, &bytes, &left);
         status = Ovl_StartIo(sp->ovl, OVL_WRITE, (void *)bytes, left, &count);
      }
      VmdbResult res = StreamWriteLoop(sp, status, count, "Couldn't complete write", &progress);
      if (res < 0) {
         return res;
      }
   }
   return progress ? 0 : 1;
}

static VmdbResult
StreamWaitTimeout(VmdbPipe *pipe, int what, uint32_t timeoutMs)
{
   StreamPipe *sp = StreamOf(pipe);
   if (what == VMDB_PIPE_WAIT_NONE) {
      return VMDB_S_OK;
   }
   ASSERT(what == VMDB_PIPE_WAIT_WRITABLE || what == VMDB_PIPE_WAIT_READABLE);
   bool reading = what == VMDB_PIPE_WAIT_READABLE;
   uint32_t bit = reading ? VMDB_PIPE_READABLE : VMDB_PIPE_WRITABLE;
   int fd = -1;
   Ovl_GetFd(sp->ovl, reading ? OVL_READ : OVL_WRITE, &fd);
   if (reading && !(sp->state & bit)) {
      /* Bytes already waiting need no poll to be fetched; a writer got here
       * because its last write would have blocked, so it polls first. */
      VmdbResult res = StreamPump(pipe);
      if (res < 0) {
         return res;
      }
   }
   /* The limit counts consecutive 100 ms steps without progress. */
   uint32_t idle = 0;
   while (!(sp->state & bit)) {
      if (timeoutMs != VMDB_PIPE_NO_TIMEOUT && ++idle > timeoutMs / 100) {
         return VMDB_E_TIMEOUT;
      }
#ifdef _WIN32
      (void)WaitForSingleObject((HANDLE)(intptr_t)fd, 100);
#else
      struct pollfd pfd = {fd, (short)(reading ? POLLIN : POLLOUT), 0};
      (void)poll(&pfd, 1, 100);
#endif
      VmdbResult res = StreamPump(pipe);
      if (res < 0) {
         return res;
      }
      if (res == 0) {
         idle = 0;
      }
   }
   return VMDB_S_OK;
}

static VmdbResult
StreamWait(VmdbPipe *pipe, int what)
{
   return StreamWaitTimeout(pipe, what, VMDB_PIPE_NO_TIMEOUT);
}

static uint32_t
StreamGetState(VmdbPipe *pipe)
{
   return StreamOf(pipe)->state;
}

static VmdbResult
StreamAfterRead(StreamPipe *sp, VmdbResult res)
{
   if (res < 0 && res != VMDB_E_BUFFER) {
      sp->state |= VMDB_PIPE_ERROR;
   } else if (res == 1) {
      sp->state &= ~VMDB_PIPE_READABLE;
   }
   return res;
}

static VmdbResult
StreamReadStr(VmdbPipe *pipe, char *dst, size_t dstSize)
{
   StreamPipe *sp = StreamOf(pipe);
   if (!(sp->state & VMDB_PIPE_READABLE)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   return StreamAfterRead(sp, VmdbPipeBuf_ReadStr(sp->reader, dst, dstSize));
}

static VmdbResult
StreamAllocReadStr(VmdbPipe *pipe, MemAllocator *alloc, char **out)
{
   StreamPipe *sp = StreamOf(pipe);
   *out = NULL;
   if (!(sp->state & VMDB_PIPE_READABLE)) {
      return VMDB_E_PIPE_WOULD_BLOCK;
   }
   return StreamAfterRead(sp, VmdbPipeBuf_AllocReadStr(sp->reader, alloc, out));
}

static int
StreamGetFd(VmdbPipe *pipe, bool forWrite)
{
   int fd = -1;
   if (Ovl_GetFd(StreamOf(pipe)->ovl, forWrite ? OVL_WRITE : OVL_READ, &fd) !=
       OVL_STATUS_SUCCESS) {
      return -1;
   }
   return fd;
}

static const VmdbPipeOps kStreamOps = {
   StreamAddRef,   StreamRelease, StreamWriteStr,     StreamSend,  StreamWait, StreamWaitTimeout,
   StreamGetState, StreamReadStr, StreamAllocReadStr, StreamGetFd, StreamPump,
};

VmdbPipe *
VmdbPipe_AllocOnStreams(void *handle, bool isSSL)
{
   StreamPipe *sp = (StreamPipe *)calloc(1, sizeof *sp);
   if (sp == NULL) {
      return NULL;
   }
   sp->reader = VmdbPipeBuf_Alloc(false, false);
   sp->writer = VmdbPipeBuf_Alloc(true, false);
   sp->recvArea = (uint8_t *)malloc(RECV_AREA_SIZE);
   Ovl_Init();
   if (sp->reader == NULL || sp->writer == NULL || sp->recvArea == NULL ||
       Ovl_Create(handle, isSSL ? OVL_KIND_SSL : OVL_KIND_FD, &sp->ovl) != OVL_STATUS_SUCCESS) {
      /* The stream stays the caller's when the pipe could not be made. */
      sp->ovl = NULL;
      StreamFree(sp);
      return NULL;
   }
   sp->state = VMDB_PIPE_WRITABLE;
   sp->base.ops = &kStreamOps;
   return &sp->base;
}

VmdbPipe *
VmdbPipe_AllocOnFd(int fd)
{
   return VmdbPipe_AllocOnStreams((void *)(intptr_t)fd, false);
}
