/*
 * vmdbPipeBuf.cpp --
 *
 *    The framing buffer of one direction of a database pipe (format in
 *    vmdbPipe.h).  The buffer does no I/O: the pipe moves bytes between it
 *    and the stream.
 */

#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#ifndef _WIN32
#include "config.h"
#endif
#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbNumText.h"
#include "vmdbPipe.h"

struct VmdbPipeBuf {
   uint8_t *storage;
   uint32_t capacity;
   uint32_t dataEnd;
   uint32_t appended;   // bytes appended (before compression) since empty
   uint32_t position;   // reader: next unread string; writer: next unsent byte
   /*
    * Reader: where the oldest message not yet fully read begins.  Finished
    * messages are dropped by moving the rest to the front only when the
    * rest is no larger than what was consumed, so that many small messages
    * inflated from one chunk cost linear time, not quadratic.
    */
   uint32_t start;
   bool haveEnd;        // reader: an end byte lies in [start, dataEnd)
   /*
    * Reader: the first string header of the unfinished message whose body
    * is not known to be all here.  Its length says how much more is coming,
    * so room is reserved a step ahead of the bytes that arrive (and they
    * can be read straight into it); the announcement alone reserves no more
    * than one step.
    */
   uint32_t scan;
   uint32_t limit;      // largest message accepted (bytes, end byte included)
   z_stream zs;
   bool isWriter;
   bool compressed;
};

static const char *const kLimitKey = "vmdb.pipe.maxMessageSize";

uint32_t
VmdbPipeBuf_SizeClass(uint32_t needed)
{
   if (needed <= VMDB_PIPEBUF_MIN_SIZE) {
      return VMDB_PIPEBUF_MIN_SIZE;
   }
   if (needed < 65536) {
      uint32_t size = VMDB_PIPEBUF_MIN_SIZE;
      while (size < needed) {
         size *= 2;
      }
      return size;
   }
   uint64_t rounded = ((uint64_t)needed + 65535) & ~(uint64_t)65535;
   return rounded > 0xFFFF0000u ? 0xFFFF0000u : (uint32_t)rounded;
}

uint32_t
VmdbPipeBuf_GetCapacity(const VmdbPipeBuf *buf)
{
   return buf->capacity;
}

static uint32_t
PipeBufConfiguredLimit(void)
{
#ifdef _WIN32
   /* Windows programs read no machine configuration here: the settings
    * there are a VM process's, asked over its connection, which a program
    * like the control library has but does not serve. */
   int32_t value = Preference_GetLong((int32_t)VMDB_PIPEBUF_DEFAULT_LIMIT, kLimitKey);
#else
   int32_t value = Config_GetLong((int32_t)VMDB_PIPEBUF_DEFAULT_LIMIT, kLimitKey);
#endif
   return value > 0 ? (uint32_t)value : VMDB_PIPEBUF_DEFAULT_LIMIT;
}

void
VmdbPipeBuf_SetLimit(VmdbPipeBuf *buf, uint32_t bytes)
{
   buf->limit = bytes != 0 ? bytes : PipeBufConfiguredLimit();
}

/* Reallocates the storage to exactly `size`; a failure leaves it as it was. */
static bool
PipeBufResize(VmdbPipeBuf *buf, uint32_t size)
{
   if (size == buf->capacity) {
      return true;
   }
   uint8_t *storage = (uint8_t *)realloc(buf->storage, size);
   if (storage == NULL) {
      return false;
   }
   buf->storage = storage;
   buf->capacity = size;
   return true;
}

/*
 * Makes room for `needed` bytes in all.  Growth at least doubles the
 * storage: fixed steps would copy a large message over and over.
 */
static bool
PipeBufGrow(VmdbPipeBuf *buf, uint64_t needed)
{
   if (needed <= buf->capacity) {
      return true;
   }
   if (needed > 0xFFFF0000u) {
      return false;
   }
   uint64_t doubled = (uint64_t)buf->capacity * 2;
   uint64_t want = needed > doubled ? needed : doubled;
   if (want > 0xFFFF0000u) {
      want = needed;
   }
   return PipeBufResize(buf, VmdbPipeBuf_SizeClass((uint32_t)want));
}

VmdbPipeBuf *
VmdbPipeBuf_Alloc(bool isWriter, bool compressed)
{
   VmdbPipeBuf *buf = (VmdbPipeBuf *)calloc(1, sizeof *buf);
   if (buf == NULL) {
      return NULL;
   }
   buf->storage = (uint8_t *)malloc(VMDB_PIPEBUF_MIN_SIZE);
   if (buf->storage == NULL) {
      free(buf);
      return NULL;
   }
   buf->capacity = VMDB_PIPEBUF_MIN_SIZE;
   buf->isWriter = isWriter;
   buf->compressed = compressed;
   buf->limit = PipeBufConfiguredLimit();
   if (compressed) {
      int ret = isWriter ? deflateInit2(&buf->zs, 1, Z_DEFLATED, 9, 1, Z_DEFAULT_STRATEGY)
                         : inflateInit2(&buf->zs, 11);
      if (ret != Z_OK) {
         Warning("VmdbPipeBuf_Alloc: cannot open the compression stream (%d)\n", ret);
         free(buf->storage);
         free(buf);
         return NULL;
      }
   }
   return buf;
}

void
VmdbPipeBuf_Free(VmdbPipeBuf *buf)
{
   if (buf == NULL) {
      return;
   }
   if (buf->compressed) {
      if (buf->isWriter) {
         deflateEnd(&buf->zs);
      } else {
         inflateEnd(&buf->zs);
      }
   }
   free(buf->storage);
   free(buf);
}

/*
 * Reader: after bytes landed in [from, dataEnd), notes an end byte among
 * them and refuses a message that has grown beyond the limit.  Returns
 * true when the new bytes hold an end byte.
 */
static VmdbResult
PipeBufReaderCheck(VmdbPipeBuf *buf, uint32_t from, bool *sawEnd)
{
   const uint8_t *zero =
      (const uint8_t *)memchr(buf->storage + from, 0, buf->dataEnd - from);
   if (zero != NULL) {
      *sawEnd = true;
   }
   if (!buf->haveEnd) {
      uint64_t messageLength;
      if (zero != NULL) {
         buf->haveEnd = true;
         messageLength = (uint64_t)(zero - buf->storage) + 1 - buf->start;
      } else {
         messageLength = buf->dataEnd - buf->start;
      }
      if (messageLength > buf->limit) {
         Warning("VmdbPipeBuf_Feed: message larger than the limit of %u bytes refused\n",
                 buf->limit);
         return VMDB_E_PIPE_READ_FAILED;
      }
   } else if ((uint64_t)buf->dataEnd - buf->start > (uint64_t)buf->limit * 2) {
      /* Messages piling up behind a complete one that nobody reads. */
      Warning("VmdbPipeBuf_Feed: more than %llu bytes buffered; refused\n",
              (unsigned long long)buf->limit * 2);
      return VMDB_E_PIPE_READ_FAILED;
   }
   return VMDB_S_OK;
}

/*
 * Appends `count` bytes (through the compression stream when on).  A reader
 * reports in *sawEnd whether the bytes added to the storage hold an end byte.
 */
static VmdbResult
PipeBufAppend(VmdbPipeBuf *buf, const void *bytes, uint32_t count, bool flush, bool *sawEnd)
{
   if (count == 0) {
      return VMDB_S_OK;
   }
   if (buf->isWriter && (uint64_t)buf->appended + count > buf->limit) {
      Warning("VmdbPipeBuf_WriteStr: message larger than the limit of %u bytes refused\n",
              buf->limit);
      return VMDB_E_PIPE_WRITE_FAILED;
   }

   if (!buf->compressed) {
      if (!buf->isWriter && !buf->haveEnd &&
          (uint64_t)buf->dataEnd - buf->start + count > (uint64_t)buf->limit) {
         /* Refuse before growing when the bytes cannot end the message in time. */
         const void *zero = memchr(bytes, 0, count);
         uint64_t upTo = zero == NULL ? count : (uint64_t)((const uint8_t *)zero -
                                                          (const uint8_t *)bytes) + 1;
         if ((uint64_t)buf->dataEnd - buf->start + upTo > buf->limit) {
            Warning("VmdbPipeBuf_Feed: message larger than the limit of %u bytes refused\n",
                    buf->limit);
            return VMDB_E_PIPE_READ_FAILED;
         }
      }
      if (!PipeBufGrow(buf, (uint64_t)buf->dataEnd + count)) {
         return VMDB_E_MEMORY;
      }
      uint32_t from = buf->dataEnd;
      memcpy(buf->storage + buf->dataEnd, bytes, count);
      buf->dataEnd += count;
      buf->appended += count;
      return buf->isWriter ? VMDB_S_OK : PipeBufReaderCheck(buf, from, sawEnd);
   }

   ASSERT(buf->zs.avail_in == 0);
   buf->zs.next_in = (Bytef *)bytes;
   buf->zs.avail_in = count;
   buf->appended += count;
   for (;;) {
      if (buf->capacity == buf->dataEnd) {
         if (!buf->isWriter && !buf->haveEnd && buf->dataEnd - buf->start >= buf->limit) {
            Warning("VmdbPipeBuf_Feed: inflated message larger than the limit of %u "
                    "bytes refused\n", buf->limit);
            buf->zs.avail_in = 0;
            return VMDB_E_PIPE_READ_FAILED;
         }
         if (!PipeBufGrow(buf, (uint64_t)buf->dataEnd + count)) {
            buf->zs.avail_in = 0;
            return VMDB_E_MEMORY;
         }
      }
      uint32_t room = buf->capacity - buf->dataEnd;
      uint32_t inBefore = buf->zs.avail_in;
      buf->zs.next_out = buf->storage + buf->dataEnd;
      buf->zs.avail_out = room;
      int ret;
      if (buf->isWriter) {
         ret = deflate(&buf->zs, flush ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      } else {
         ret = inflate(&buf->zs, Z_NO_FLUSH);
      }
      uint32_t produced = room - buf->zs.avail_out;
      uint32_t from = buf->dataEnd;
      buf->dataEnd += produced;
      bool progress = produced != 0 || buf->zs.avail_in != inBefore;
      bool ok = ret == Z_OK || (!buf->isWriter && ret == Z_STREAM_END) ||
                (ret == Z_BUF_ERROR && buf->zs.avail_in == 0);
      if (!ok || (!progress && buf->zs.avail_in != 0)) {
         /* A damaged or finished stream that takes no more input. */
         Warning("VmdbPipeBuf: %s failed (%d)\n", buf->isWriter ? "deflate" : "inflate", ret);
         buf->zs.avail_in = 0;
         return VMDB_E_PIPE_WRITE_FAILED;
      }
      if (!buf->isWriter && produced != 0) {
         VmdbResult res = PipeBufReaderCheck(buf, from, sawEnd);
         if (res < 0) {
            buf->zs.avail_in = 0;
            return res;
         }
      }
      if (buf->zs.avail_in == 0 && (buf->zs.avail_out != 0 || !progress)) {
         break;
      }
   }
   return VMDB_S_OK;
}

VmdbResult
VmdbPipeBuf_WriteStr(VmdbPipeBuf *buf, const char *str)
{
   ASSERT(buf->isWriter);
   size_t length = str == NULL ? 0 : strlen(str);
   if (length > 0xFFFFFFFFu - 16) {
      return VMDB_E_PIPE_WRITE_FAILED;
   }
   char header[VMDB_NUM_TEXT_SIZE];
   size_t n = VmdbNumText_Hex(length, header);
   header[n++] = ' ';
   bool unused = false;
   VmdbResult res = PipeBufAppend(buf, header, (uint32_t)n, false, &unused);
   if (res < 0) {
      return res;
   }
   return PipeBufAppend(buf, str, (uint32_t)length, false, &unused);
}

VmdbResult
VmdbPipeBuf_WriteEnd(VmdbPipeBuf *buf)
{
   ASSERT(buf->isWriter);
   static const uint8_t end = 0;
   bool unused = false;
   return PipeBufAppend(buf, &end, 1, true, &unused);
}

void
VmdbPipeBuf_GetPending(VmdbPipeBuf *buf, const uint8_t **bytes, uint32_t *count)
{
   *bytes = buf->storage + buf->position;
   *count = buf->dataEnd - buf->position;
}

void
VmdbPipeBuf_Consume(VmdbPipeBuf *buf, uint32_t n)
{
   ASSERT(n <= buf->dataEnd - buf->position);
   buf->position += n;
}

bool
VmdbPipeBuf_IsEmpty(const VmdbPipeBuf *buf)
{
   return buf->appended == 0;
}

bool
VmdbPipeBuf_Reset(VmdbPipeBuf *buf, uint32_t position, uint32_t dataEnd)
{
   ASSERT(position <= dataEnd);
   if (dataEnd > buf->capacity || dataEnd == 0xFFFFFFFFu ||
       !PipeBufResize(buf, VmdbPipeBuf_SizeClass(dataEnd + 1))) {
      return false;
   }
   buf->position = position;
   buf->dataEnd = dataEnd;
   buf->start = 0;
   buf->scan = 0;
   if (position == dataEnd) {
      buf->appended = 0;
   }
   return true;
}

/*
 * Reader without a complete message: walks the string headers that have
 * arrived and reserves room for the string still arriving, at most a step
 * ahead of the bytes held.  Each header is passed once; a header of absurd
 * length stops the walk (the read reports it).
 */
static void
PipeBufReserve(VmdbPipeBuf *buf)
{
   if (buf->scan < buf->start) {
      buf->scan = buf->start;
   }
   while (buf->scan < buf->dataEnd) {
      uint32_t p = buf->scan;
      uint64_t length = 0;
      uint32_t digits = 0;
      while (p < buf->dataEnd && digits <= 8) {
         uint8_t c = buf->storage[p];
         int d = c >= '0' && c <= '9' ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
         if (d < 0) {
            break;
         }
         length = length * 16 + d;
         digits++;
         p++;
      }
      if (p >= buf->dataEnd || digits == 0 || digits > 8 || buf->storage[p] != ' ') {
         if (p < buf->dataEnd) {
            buf->scan = buf->dataEnd;   // not a header: leave it to the read
         }
         return;
      }
      uint64_t bodyEnd = (uint64_t)p + 1 + length;
      if (bodyEnd < buf->dataEnd) {
         buf->scan = (uint32_t)bodyEnd;
         continue;
      }
      /* Room for the body and the byte after it, within the limit. */
      if (bodyEnd + 1 - buf->start <= buf->limit) {
         uint64_t ahead = (uint64_t)buf->dataEnd + VMDB_PIPEBUF_RESERVE_STEP;
         (void)PipeBufGrow(buf, bodyEnd + 1 < ahead ? bodyEnd + 1 : ahead);
      }
      return;
   }
}

/* After bytes were added: 0 a message is complete, 1 not yet. */
static VmdbResult
PipeBufFeedDone(VmdbPipeBuf *buf, bool sawEnd)
{
   if (sawEnd) {
      return 0;
   }
   if (!buf->compressed) {
      PipeBufReserve(buf);
   }
   if (buf->dataEnd == buf->capacity && !PipeBufGrow(buf, (uint64_t)buf->dataEnd + 1)) {
      return VMDB_E_MEMORY;
   }
   return 1;
}

VmdbResult
VmdbPipeBuf_Feed(VmdbPipeBuf *buf, const void *bytes, uint32_t count)
{
   ASSERT(!buf->isWriter);
   bool sawEnd = false;
   VmdbResult res = PipeBufAppend(buf, bytes, count, false, &sawEnd);
   if (res < 0) {
      return res;
   }
   return PipeBufFeedDone(buf, sawEnd);
}

void
VmdbPipeBuf_GetFeedSpace(VmdbPipeBuf *buf, uint8_t **space, uint32_t *room)
{
   ASSERT(!buf->isWriter);
   if (buf->compressed) {
      *space = NULL;
      *room = 0;
      return;
   }
   *space = buf->storage + buf->dataEnd;
   *room = buf->capacity - buf->dataEnd;
}

VmdbResult
VmdbPipeBuf_FeedInPlace(VmdbPipeBuf *buf, uint32_t count)
{
   ASSERT(!buf->isWriter && !buf->compressed);
   ASSERT(count <= buf->capacity - buf->dataEnd);
   if (count == 0) {
      return 1;
   }
   uint32_t from = buf->dataEnd;
   buf->dataEnd += count;
   buf->appended += count;
   bool sawEnd = false;
   VmdbResult res = PipeBufReaderCheck(buf, from, &sawEnd);
   if (res < 0) {
      return res;
   }
   return PipeBufFeedDone(buf, sawEnd);
}

/*
 * Parses the header at the position.  On success *length is the string's
 * length and *body its first byte; the string and one more byte are there.
 */
static VmdbResult
PipeBufParseHeader(VmdbPipeBuf *buf, const char *who, uint32_t *length, uint32_t *body)
{
   uint32_t p = buf->position;
   uint64_t value = 0;
   uint32_t digits = 0;
   while (p < buf->dataEnd) {
      uint8_t c = buf->storage[p];
      int digit;
      if (c >= '0' && c <= '9') {
         digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
         digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
         digit = c - 'A' + 10;
      } else {
         break;
      }
      value = value * 16 + digit;
      if (value > 0xFFFFFFFFu) {
         digits = 0;
         break;
      }
      digits++;
      p++;
   }
   if (digits == 0 || p >= buf->dataEnd || buf->storage[p] != ' ') {
      Warning("%s: Couldn't parse the string\n", who);
      return VMDB_E_PIPE_READ_FAILED;
   }
   p++;
   if (value >= buf->dataEnd - p) {
      return VMDB_E_PIPE_READ_FAILED;
   }
   *length = (uint32_t)value;
   *body = p;
   return VMDB_S_OK;
}

/* After a string was taken: 0 more strings follow or a whole message is
 * buffered behind, 1 nothing complete is left. */
static VmdbResult
PipeBufAfterString(VmdbPipeBuf *buf)
{
   if (buf->storage[buf->position] != 0) {
      return 0;
   }
   uint32_t restFrom = buf->position + 1;
   uint32_t rest = buf->dataEnd - restFrom;
   buf->haveEnd = memchr(buf->storage + restFrom, 0, rest) != NULL;
   if (rest <= restFrom) {
      memmove(buf->storage, buf->storage + restFrom, rest);
      buf->position = 0;
      buf->dataEnd = rest;
      buf->start = 0;
      buf->scan = 0;
      /* Shrinking cannot fail in practice; if it does the storage stays. */
      (void)PipeBufResize(buf, VmdbPipeBuf_SizeClass(rest + 1));
      if (rest == 0) {
         buf->appended = 0;
      }
   } else {
      buf->start = restFrom;
      buf->position = restFrom;
      buf->scan = restFrom;
   }
   return buf->haveEnd ? 0 : 1;
}

VmdbResult
VmdbPipeBuf_ReadStr(VmdbPipeBuf *buf, char *dst, size_t dstSize)
{
   ASSERT(!buf->isWriter);
   uint32_t length;
   uint32_t body;
   VmdbResult res = PipeBufParseHeader(buf, "VmdbPipeBuf_ReadStr", &length, &body);
   if (res < 0) {
      return res;
   }
   if (dstSize <= length) {
      return VMDB_E_BUFFER;
   }
   memcpy(dst, buf->storage + body, length);
   dst[length] = '\0';
   buf->position = body + length;
   return PipeBufAfterString(buf);
}

VmdbResult
VmdbPipeBuf_AllocReadStr(VmdbPipeBuf *buf, MemAllocator *alloc, char **out)
{
   ASSERT(!buf->isWriter);
   uint32_t length;
   uint32_t body;
   *out = NULL;
   VmdbResult res = PipeBufParseHeader(buf, "VmdbPipeBuf_AllocReadStr", &length, &body);
   if (res < 0) {
      return res;
   }
   char *str = NULL;
   if (length > 0) {
      str = alloc != NULL ? (char *)alloc->alloc(alloc, (size_t)length + 1)
                          : (char *)malloc((size_t)length + 1);
      if (str == NULL) {
         return VMDB_E_MEMORY;
      }
      memcpy(str, buf->storage + body, length);
      str[length] = '\0';
   }
   buf->position = body + length;
   *out = str;
   return PipeBufAfterString(buf);
}
