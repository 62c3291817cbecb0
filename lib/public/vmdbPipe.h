/*
 * vmdbPipe.h --
 *
 *    Database pipes: the message channel between two trees, and the framing
 *    buffer that each direction of a pipe keeps.
 *
 *    Wire format of one message (both directions, fixed):
 *      - zero or more framed strings, each: its length as lower-case hex
 *        without leading zeros or prefix, one space (0x20), then exactly
 *        that many bytes;
 *      - one end-of-message byte 0x00.
 *    Strings never contain a zero byte, so a zero where a length header is
 *    expected ends the message.  An empty and a missing (NULL) string are
 *    both written as "0 ".  The longest header is "ffffffff ".
 *    Example: the strings "SUBSCRIBE", "\n", "\n" make
 *      "9 SUBSCRIBE" "1 \n" "1 \n" 0x00.
 *
 *    Optionally a direction runs through one continuous zlib stream (never
 *    reset between messages); the writer sync-flushes at every end byte, so
 *    each message can be decoded as soon as it has arrived.
 *
 *    Buffer invariants: position <= data end <= capacity.  A reader holds
 *    the oldest message not yet fully read at or after its start offset and
 *    always has room for one more byte after a feed without an end byte.
 *    Storage grows by size classes (1024, 2048 ... 65536, then multiples of
 *    65536) and at least doubles when it must grow, so that a large message
 *    costs linear time; it shrinks back after each finished message.  A
 *    string header announces its length, but the reader reserves room for
 *    it only as bytes arrive: at most VMDB_PIPEBUF_RESERVE_STEP ahead of
 *    what it holds (growth may then double that), never the announced
 *    length alone, so that a few bytes cannot claim the whole limit.
 *
 *    Size limit: a message (after inflation) larger than the limit is
 *    refused: the reader fails with VMDB_E_PIPE_READ_FAILED, the writer with
 *    VMDB_E_PIPE_WRITE_FAILED, and the pipe above closes.  The limit is the
 *    setting "vmdb.pipe.maxMessageSize" (bytes, default 256 MiB), read when
 *    a buffer is made.
 *
 *    Pipes are reference-counted records that begin with a table of eleven
 *    operations (VmdbPipeOps); callers use any pipe through the table.  A
 *    pipe has no lock: one thread uses it at a time.
 */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "memAllocator.h"
#include "ssl.h"
#include "vmdbPath.h"

/* ---------------------------------------------------------------------
 * Framing buffer.
 */

typedef struct VmdbPipeBuf VmdbPipeBuf;

#define VMDB_PIPEBUF_MIN_SIZE 1024u
#define VMDB_PIPEBUF_DEFAULT_LIMIT (256u * 1024u * 1024u)
#define VMDB_PIPEBUF_RESERVE_STEP (256u * 1024u)

/* NULL when memory runs out or the compression stream cannot be opened. */
VmdbPipeBuf *VmdbPipeBuf_Alloc(bool isWriter, bool compressed);
void VmdbPipeBuf_Free(VmdbPipeBuf *buf);   // NULL is fine

/* Writer side. */
VmdbResult VmdbPipeBuf_WriteStr(VmdbPipeBuf *buf, const char *str);
VmdbResult VmdbPipeBuf_WriteEnd(VmdbPipeBuf *buf);
/* The bytes not yet written to the stream, from the position on. */
void VmdbPipeBuf_GetPending(VmdbPipeBuf *buf, const uint8_t **bytes, uint32_t *count);
void VmdbPipeBuf_Consume(VmdbPipeBuf *buf, uint32_t n);
bool VmdbPipeBuf_IsEmpty(const VmdbPipeBuf *buf);
/* Resizes to the size class of dataEnd + 1, then sets both; equal values
 * make the buffer empty.  False when the storage cannot be resized. */
bool VmdbPipeBuf_Reset(VmdbPipeBuf *buf, uint32_t position, uint32_t dataEnd);

/*
 * Reader side.  Feed: 0 when the bytes just added complete a message, 1
 * when they do not, or a failure.  The reads: 0 when the message goes on
 * or another complete message is buffered behind it, 1 when the string was
 * the last of its message and nothing complete follows, or a failure.
 * After VMDB_E_BUFFER or VMDB_E_MEMORY the string is still unread.
 * AllocReadStr takes length + 1 bytes from `alloc` (NULL: malloc, free()
 * it); an empty string gives *out = NULL.
 */
VmdbResult VmdbPipeBuf_Feed(VmdbPipeBuf *buf, const void *bytes, uint32_t count);
/*
 * Feeding without a copy (uncompressed readers): the free room behind the
 * data (room 0 for a compressed reader), then how many bytes were put
 * there; the result is Feed's.
 */
void VmdbPipeBuf_GetFeedSpace(VmdbPipeBuf *buf, uint8_t **space, uint32_t *room);
VmdbResult VmdbPipeBuf_FeedInPlace(VmdbPipeBuf *buf, uint32_t count);
VmdbResult VmdbPipeBuf_ReadStr(VmdbPipeBuf *buf, char *dst, size_t dstSize);
VmdbResult VmdbPipeBuf_AllocReadStr(VmdbPipeBuf *buf, MemAllocator *alloc, char **out);

/* The storage size for a needed size (the size classes above). */
uint32_t VmdbPipeBuf_SizeClass(uint32_t needed);
uint32_t VmdbPipeBuf_GetCapacity(const VmdbPipeBuf *buf);
/* Replaces this buffer's message size limit (0: the setting's value). */
void VmdbPipeBuf_SetLimit(VmdbPipeBuf *buf, uint32_t bytes);

/* ---------------------------------------------------------------------
 * Pipes.
 */

typedef struct VmdbPipe VmdbPipe;

#define VMDB_PIPE_READABLE 1   // a complete received message is buffered
#define VMDB_PIPE_WRITABLE 2   // no send in progress; strings may be written
#define VMDB_PIPE_ERROR 4      // the pipe failed for good

/* What a wait waits for. */
#define VMDB_PIPE_WAIT_NONE 0
#define VMDB_PIPE_WAIT_WRITABLE 1
#define VMDB_PIPE_WAIT_READABLE 2

#define VMDB_PIPE_NO_TIMEOUT 0xFFFFFFFFu
#define VMDB_PIPE_DEFAULT_TIMEOUT_MS 180000u

typedef struct VmdbPipeOps {
   VmdbPipe *(*AddRef)(VmdbPipe *pipe);
   void (*Release)(VmdbPipe *pipe);
   VmdbResult (*WriteStr)(VmdbPipe *pipe, const char *str);
   VmdbResult (*Send)(VmdbPipe *pipe, int waitMode);
   VmdbResult (*Wait)(VmdbPipe *pipe, int what);
   VmdbResult (*WaitTimeout)(VmdbPipe *pipe, int what, uint32_t timeoutMs);
   uint32_t (*GetState)(VmdbPipe *pipe);
   VmdbResult (*ReadStr)(VmdbPipe *pipe, char *dst, size_t dstSize);
   VmdbResult (*AllocReadStr)(VmdbPipe *pipe, MemAllocator *alloc, char **out);
   int (*GetFd)(VmdbPipe *pipe, bool forWrite);
   /* 0 progress, 1 nothing happened, or a failure. */
   VmdbResult (*Pump)(VmdbPipe *pipe);
} VmdbPipeOps;

struct VmdbPipe {
   const VmdbPipeOps *ops;
};

/*
 * A stream pipe on a non-blocking descriptor (isSSL false: `handle` is the
 * descriptor cast to a pointer-sized integer) or on an SSL socket.  The
 * pipe owns the stream and closes it with its last release.  The reference
 * count starts at 0: the creator takes the first reference with AddRef.
 * NULL on failure.
 */
VmdbPipe *VmdbPipe_AllocOnStreams(void *handle, bool isSSL);
/* The same for a plain descriptor. */
VmdbPipe *VmdbPipe_AllocOnFd(int fd);

/*
 * Two pipes joined in memory, for trees in one process and for tests: a
 * Send on one moves the message into the other's reader at once.  They have
 * no descriptors (GetFd gives -1), so nothing ever waits on them: a wait
 * that cannot be satisfied at once fails with VMDB_E_TIMEOUT.  Each has a
 * reference count of 0, like every new pipe.  Releasing one makes the other
 * fail on its next pump.
 */
VmdbResult VmdbPipe_AllocMemoryPair(VmdbPipe **a, VmdbPipe **b);
/* Raw bytes into a memory pipe's reader, as if they came from its peer. */
VmdbResult VmdbPipeMem_Inject(VmdbPipe *pipe, const void *bytes, uint32_t count);

/* Callers go through these rather than through the table. */
static inline VmdbPipe *
VmdbPipe_AddRef(VmdbPipe *pipe)
{
   return pipe->ops->AddRef(pipe);
}

static inline void
VmdbPipe_Release(VmdbPipe *pipe)
{
   pipe->ops->Release(pipe);
}

static inline VmdbResult
VmdbPipe_WriteStr(VmdbPipe *pipe, const char *str)
{
   return pipe->ops->WriteStr(pipe, str);
}

static inline VmdbResult
VmdbPipe_Send(VmdbPipe *pipe, int waitMode)
{
   return pipe->ops->Send(pipe, waitMode);
}

static inline VmdbResult
VmdbPipe_Wait(VmdbPipe *pipe, int what)
{
   return pipe->ops->Wait(pipe, what);
}

static inline VmdbResult
VmdbPipe_WaitTimeout(VmdbPipe *pipe, int what, uint32_t timeoutMs)
{
   return pipe->ops->WaitTimeout(pipe, what, timeoutMs);
}

static inline uint32_t
VmdbPipe_GetState(VmdbPipe *pipe)
{
   return pipe->ops->GetState(pipe);
}

static inline VmdbResult
VmdbPipe_ReadStr(VmdbPipe *pipe, char *dst, size_t dstSize)
{
   return pipe->ops->ReadStr(pipe, dst, dstSize);
}

static inline VmdbResult
VmdbPipe_AllocReadStr(VmdbPipe *pipe, MemAllocator *alloc, char **out)
{
   return pipe->ops->AllocReadStr(pipe, alloc, out);
}

static inline int
VmdbPipe_GetFd(VmdbPipe *pipe, bool forWrite)
{
   return pipe->ops->GetFd(pipe, forWrite);
}

static inline VmdbResult
VmdbPipe_Pump(VmdbPipe *pipe)
{
   return pipe->ops->Pump(pipe);
}
