/*
 * Bytes from a peer, fed to the pipe framing buffer (plain and through the
 * inflater) in pieces of varying size and read string by string, and to the
 * section reader with every kind of section accepted and every record read.
 * Nothing may crash, read outside the buffer or leak; every string read must
 * fit the buffer it was read into.
 */

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "runtimeHooks.h"
#include "vmdbMsg.h"
#include "vmdbPipe2.h"

// Splits an input into a mode byte, a seed byte and a payload, and sends the payload down one of
// two paths. FuzzFeed pushes it piece by piece into a VmdbPipeBuf, and DrainMessage reads strings
// out after each feed that returns 0. FuzzSections injects it whole into a memory pipe, where
// VmdbMsg_RecvSection gets the Read functions through kHandlers.
static void
Check(bool cond)
{
   if (!cond) {
      abort();
   }
}

/* Poll hooks on which nothing is ever armed (memory pipes have no fd). */
static int PollAddRef(VmdbPoll *) { return 1; }
static int PollRelease(VmdbPoll *) { return 0; }
static VmdbResult PollAddWatch(VmdbPoll *, int, VmdbPollCallback, void *, int) { return 0; }
static void PollRemoveWatch(VmdbPoll *, int, VmdbPollCallback, void *) {}
static const VmdbPollOps kPollOps = {PollAddRef, PollRelease, PollAddWatch, PollRemoveWatch,
                                     NULL, NULL};
// Static storage, so the reference hooks return constants and keep no count.
static VmdbPoll gPoll = {&kPollOps};

static void
DrainMessage(VmdbPipeBuf *r, bool alloc)
{
   for (int i = 0; i < 100000; i++) {
      VmdbResult res;
      if (alloc) {
         char *s = NULL;
         res = VmdbPipeBuf_AllocReadStr(r, NULL, &s);
         // A failed read must leave s null; the free below then does nothing.
         Check(res >= 0 || s == NULL);
         free(s);
      } else {
         char s[32];
         res = VmdbPipeBuf_ReadStr(r, s, sizeof s);
         if (res >= 0) {
            Check(strlen(s) < sizeof s);
         }
      }
      if (res != 0) {
         return;
      }
   }
}

static void
FuzzFeed(const uint8_t *data, size_t size, bool compressed, uint8_t pieceSeed)
{
   VmdbPipeBuf *r = VmdbPipeBuf_Alloc(false, compressed);
   VmdbPipeBuf_SetLimit(r, 1 << 20);
   size_t off = 0;
   // Pieces are 1 to 61 bytes long: seed 60 gives 61, seed 61 gives 1 again.
   size_t piece = pieceSeed % 61 + 1;
   while (off < size) {
      uint32_t n = (uint32_t)(size - off < piece ? size - off : piece);
      uint8_t *space;
      uint32_t room;
      VmdbPipeBuf_GetFeedSpace(r, &space, &room);
      VmdbResult res;
      // Odd-numbered pieces are fed in place if they fit: with piece 4, offsets 0, 4 and 8 are
      // pieces 0, 1 and 2, so only the one at 4 qualifies.
      if (room >= n && (off / piece) % 2 == 1) {
         memcpy(space, data + off, n);
         res = VmdbPipeBuf_FeedInPlace(r, n);
      } else {
         res = VmdbPipeBuf_Feed(r, data + off, n);
      }
      off += n;
      if (res < 0) {
         break;
      }
      // The parity of the new offset picks the kind of read, so an odd piece size alternates
      // between allocated strings and the 32-byte buffer.
      if (res == 0) {
         DrainMessage(r, (off & 1) != 0);
      }
      // Checked after draining, so reading may not take the capacity below the minimum either.
      Check(VmdbPipeBuf_GetCapacity(r) >= VMDB_PIPEBUF_MIN_SIZE);
   }
   VmdbPipeBuf_Free(r);
}

static VmdbResult
ReadList(void *, VmdbPipe2 *p)
{
   char path[VMDB_MSG_PATH_SIZE];
   VmdbResult res;
   while ((res = VmdbMsg_ReadListPath(p, path, sizeof path)) == 0) {
      Check(strlen(path) < sizeof path);
   }
   // A positive result ends the list normally and becomes 0; errors are passed on.
   return res < 0 ? res : 0;
}

static VmdbResult
ReadSchema(void *, VmdbPipe2 *p, const char *)
{
   // One buffer is passed to every record read of a section, and starts empty for the next
   // section.
   char prev[VMDB_MSG_PATH_SIZE] = "";
   VmdbMsgSchemaRecord rec;
   VmdbResult res;
   while ((res = VmdbMsg_ReadSchemaRecord(p, prev, NULL, &rec)) == 0) {
      Check(strlen(rec.path) < sizeof rec.path);
      VmdbMsg_FreeSchemaRecord(NULL, &rec);
   }
   return res < 0 ? res : 0;
}

static VmdbResult
ReadTuples(void *, VmdbPipe2 *p, const char *)
{
   char prev[VMDB_MSG_PATH_SIZE] = "";
   VmdbMsgTupleRecord rec;
   VmdbResult res;
   while ((res = VmdbMsg_ReadTupleRecord(p, prev, NULL, &rec)) == 0) {
      Check(rec.action >= 0 && rec.action <= 2);
      VmdbMsg_FreeTupleRecord(NULL, &rec);
   }
   return res < 0 ? res : 0;
}

static VmdbResult
ReadStatus(void *, VmdbPipe2 *p, const char *arg)
{
   VmdbResult code;
   return VmdbMsg_ReadStatus(p, arg, &code);
}

static VmdbResult
ReadPublish(void *, VmdbPipe2 *p)
{
   return VmdbMsg_ReadPublish(p);
}

static VmdbResult
ReadVersion(void *, VmdbPipe2 *p)
{
   int32_t major, minor;
   return VmdbMsg_ReadVersion(p, &major, &minor);
}

// Filled by position, so the order must follow the fields of VmdbMsgHandlers; ReadList takes two
// slots.
static const VmdbMsgHandlers kHandlers = {ReadPublish, ReadList,   ReadSchema, ReadTuples,
                                          ReadStatus,  ReadList,   ReadVersion};

static void
FuzzSections(const uint8_t *data, size_t size, uint32_t accepted)
{
   VmdbPipe *a, *b;
   if (VmdbPipe_AllocMemoryPair(&a, &b) != 0) {
      return;
   }
   // This reference keeps the peer end alive until p2 has been released.
   VmdbPipe_AddRef(a);
   VmdbPipe2 *p2 = VmdbPipe2_AddRef(VmdbPipe2_AllocOnPipe(b, &gPoll));
   VmdbPipeMem_Inject(b, data, (uint32_t)size);
   for (int i = 0; i < 100000 && (VmdbPipe2_GetState(p2) & VMDB_PIPE_READABLE); i++) {
      uint32_t kind;
      if (VmdbMsg_RecvSection(p2, accepted, &kHandlers, NULL, &kind) < 0) {
         break;
      }
   }
   VmdbPipe2_Release(p2);
   VmdbPipe_Release(a);
}

static void
Quiet(const char *, va_list)
{
}

extern "C" int
LLVMFuzzerInitialize(int *, char ***)
{
   /* Every refused input logs a line; the fuzzer's output would drown. */
   RuntimeHooks hooks = {};
   hooks.logV = Quiet;
   hooks.warningV = Quiet;
   RuntimeHooks_Install(&hooks);
   return 0;
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   // Two bytes are enough: the payload is then empty and FuzzFeed only allocates and frees its
   // buffer.
   if (size < 2) {
      return 0;
   }
   uint8_t mode = data[0];
   uint8_t seed = data[1];
   data += 2;
   size -= 2;
   switch (mode % 3) {
   case 0:
      FuzzFeed(data, size, false, seed);
      break;
   case 1:
      FuzzFeed(data, size, true, seed);
      break;
   default:
      // The seed serves as the mask of accepted sections with bit 7 forced on, so 0x05 becomes
      // 0x85 and the mask is never zero.
      FuzzSections(data, size, seed | 0x80u);
      break;
   }
   return 0;
}
