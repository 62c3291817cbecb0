/*
 * dazavoMarshal.cpp --
 *
 *    Values to wire bytes and back, driven by a signature.  Decoding never
 *    trusts the payload: every length and count must fit in what remains, a
 *    text must end with its NUL inside its length, and the payload must be
 *    consumed exactly.  Decoded values are typed (see DAZavoArgs); arrays
 *    whose elements would sit unaligned in the payload are copied into
 *    aligned storage, and the text pointers of a text array get an array of
 *    their own because the four bytes the wire reserves for each cannot hold
 *    a pointer on a 64-bit host.
 */

#include <stdlib.h>
#include <string.h>

#include "ipcInt.h"
#include "panic.h"
#include "util.h"

namespace {

// Adds n bytes at the end of the payload, with hdr.length as the write position. Growing may yield
// a different message, so the new pointer goes back through pm, and a payload pointer taken before
// the call must not be used after it.
void
Append(IPCMessage **pm, const void *data, uint32_t n)
{
   IPCMessage *m = *pm;
   uint32_t len = m->hdr.length;
   // The sum is taken in 64 bits because len + n could wrap in 32 bits and slip under the limit.
   ASSERT((uint64_t)len + n <= IPC_MAX_PAYLOAD);
   if (len + n > m->capacity) {
      m = IPCMsgGrow(m, len + n, len);
      *pm = m;
   }
   // A zero-length append may come with a NULL pointer, as for an empty array or block, and memcpy
   // must not be given one.
   if (n > 0) {
      memcpy(m->payload + len, data, n);
   }
   m->hdr.length = len + n;
   ASSERT(m->hdr.length <= m->capacity);
}

void
AppendU32(IPCMessage **pm, uint32_t v)
{
   Append(pm, &v, 4);
}

// The length word counts the NUL, which keeps NULL and the empty text apart: NULL is sent as
// length 0 alone, "" as length 1 and one NUL, "abc" as length 4 and four bytes. No padding
// follows, so later values can start at any offset.
void
AppendText(IPCMessage **pm, const char *s)
{
   if (s == NULL) {
      AppendU32(pm, 0);
      return;
   }
   uint32_t n = (uint32_t)strlen(s) + 1;
   AppendU32(pm, n);
   Append(pm, s, n);
}

void
AppendZeros(IPCMessage **pm, uint32_t n)
{
   static const uint8_t zeros[64] = {0};
   while (n > 0) {
      uint32_t k = n < sizeof zeros ? n : (uint32_t)sizeof zeros;
      Append(pm, zeros, k);
      n -= k;
   }
}

/* The elements of an array: pointer and count as the caller gave them. */
void
AppendArray(IPCMessage **pm, char letter, bool inputTexts, const void *arr, int32_t count)
{
   ASSERT(count >= 0);
   AppendU32(pm, (uint32_t)count);
   switch (letter) {
   case 'd':
      Append(pm, arr, (uint32_t)count * 4);
      break;
   case 'a': {
      Append(pm, arr, (uint32_t)count);
      // Pads byte arrays to a multiple of four: count 5 gives 3 zeros, count 8 gives (4 - 0) % 4 =
      // 0. The decoders arrive at the same size by rounding the count up.
      AppendZeros(pm, (4 - (uint32_t)count % 4) % 4);
      break;
   }
   case 'f':
   case 'l':
      Append(pm, arr, (uint32_t)count * 8);
      break;
   case 's': {
      // Only an input text array carries one reserved word per element ahead of its texts;
      // DAZavoUnmarshalInputs steps over them and DAZavoUnmarshalOutputs expects none. The flag
      // must match the direction, or the reader takes the zeros for text lengths.
      if (inputTexts) {
         AppendZeros(pm, (uint32_t)count * 4);
      }
      const char *const *texts = static_cast<const char *const *>(arr);
      for (int32_t i = 0; i < count; i++) {
         AppendText(pm, texts[i]);
      }
      break;
   }
   default:
      NOT_REACHED();
   }
}

// The count of an array has an element of its own in the signature, but its value is sent ahead of
// the array data. The marshallers only check that element here and then step over it.
void
CheckCountElement(const char *p)
{
   ASSERT(p[0] == '<' || p[0] == '>' || p[0] == '|');
   ASSERT(p[1] == 'd');
}

/* A bounded reader over a payload. */
struct Reader {
   const uint8_t *p;
   uint32_t len;
   uint32_t pos;

   bool Take(uint32_t n, const uint8_t **out)
   {
      // Relies on pos <= len, which holds because pos grows only here. Comparing with len - pos
      // avoids pos + n, which could wrap for a huge n.
      if (n > len - pos) {
         return false;
      }
      *out = p + pos;
      pos += n;
      return true;
   }
   bool U32(uint32_t *v)
   {
      const uint8_t *q;
      if (!Take(4, &q)) {
         return false;
      }
      memcpy(v, q, 4);
      return true;
   }
   /* A text: NULL for length 0, else it must end with its NUL. */
   bool Text(const char **out)
   {
      uint32_t n;
      const uint8_t *q;
      if (!U32(&n) || !Take(n, &q)) {
         return false;
      }
      if (n == 0) {
         *out = NULL;
         return true;
      }
      if (q[n - 1] != '\0') {
         return false;
      }
      *out = reinterpret_cast<const char *>(q);
      return true;
   }
   /* An array count whose elements (at least minBytes each) fit. */
   bool Count(uint32_t minBytes, uint32_t *count)
   {
      if (!U32(count) || *count > INT32_MAX) {
         return false;
      }
      // The product needs 64 bits: 0x20000000 elements of 8 bytes would wrap to 0 in 32 bits and
      // pass. Once this holds, count times minBytes is at most len, so the decoders may multiply
      // in 32 bits.
      return (uint64_t)*count * minBytes <= len - pos;
   }
};

uint32_t
ElementBytes(char letter)
{
   switch (letter) {
   case 'f':
   case 'l':
      return 8;
   case 'd':
      return 4;
   case 'a':
      return 1;
   case 's':
      return 4;   /* at least its length word */
   default:
      // With zero, Reader::Count does not limit the count by the remaining bytes; the letter
      // switch that follows in each decoder then rejects the letter.
      return 0;
   }
}

// The block is recorded in scratch before it is filled, so a decode that fails halfway still
// leaves it for DAZavoScratchFree. A request for 0 bytes becomes 1, so an empty array gets a block
// too.
void *
ScratchAlloc(DAZavoScratch *scratch, size_t bytes)
{
   ASSERT(scratch->count < DAZAVO_MAX_ARGS);
   void *p = Util_SafeMalloc(bytes == 0 ? 1 : bytes);
   scratch->blocks[scratch->count++] = p;
   return p;
}

/* Owned results of an output decode, freed if the decode fails. */
struct OutTemp {
   uint64_t word[DAZAVO_MAX_ARGS];
   void *owned[DAZAVO_MAX_ARGS];
   uint32_t ownedTexts[DAZAVO_MAX_ARGS];   /* a text array's element count */
   int ownedCount;

   void Own(void *p, uint32_t texts = 0)
   {
      ownedTexts[ownedCount] = texts;
      owned[ownedCount++] = p;
   }
   // ownedTexts is 0 for a plain block, so its bytes are not read as pointers; only a text array
   // has its elements freed before itself.
   void FreeAll()
   {
      for (int i = 0; i < ownedCount; i++) {
         char **texts = static_cast<char **>(owned[i]);
         for (uint32_t j = 0; j < ownedTexts[i]; j++) {
            free(texts[j]);
         }
         free(owned[i]);
      }
      ownedCount = 0;
   }
};

void *
CopyOrDie(const void *src, size_t n)
{
   void *p = malloc(n);
   ASSERT_MEM_ALLOC(p);
   memcpy(p, src, n);
   return p;
}

} // namespace

// Walks the signature in pairs of prefix and letter and pulls the matching arguments from the
// caller's va_list, which advances through the pointer. An array takes two arguments, pointer then
// count, and two signature elements. The returned message may differ from msg, so the caller must
// go on with the result.
IPCMessage *
DAZavoMarshalV(IPCMessage *msg, const char *sig, va_list *args)
{
   IPCMessage *m = msg;
   for (const char *p = sig; p[0] != '\0'; p += 2) {
      char prefix = p[0];
      char letter = p[1];
      if (prefix == '*' || prefix == '&') {
         const void *arr = va_arg(*args, const void *);
         int32_t count = va_arg(*args, int32_t);
         CheckCountElement(p + 2);
         AppendArray(&m, letter, prefix == '*', arr, count);
         p += 2;
         continue;
      }
      switch (letter) {
      case 'd':
      case 'a': {
         int32_t v = va_arg(*args, int32_t);
         Append(&m, &v, 4);
         break;
      }
      case 's':
         AppendText(&m, va_arg(*args, const char *));
         break;
      case 'b': {
         const void *data = va_arg(*args, const void *);
         int32_t n = va_arg(*args, int32_t);
         ASSERT(n >= 0);
         AppendU32(&m, (uint32_t)n);
         Append(&m, data, (uint32_t)n);
         break;
      }
      case 'f': {
         double v = va_arg(*args, double);
         Append(&m, &v, 8);
         break;
      }
      case 'l': {
         int64_t v = va_arg(*args, int64_t);
         Append(&m, &v, 8);
         break;
      }
      case 'v':
         break;
      case '.': {
         const char *nested = va_arg(*args, const char *);
         va_list *nestedArgs = va_arg(*args, va_list *);
         AppendText(&m, nested);
         // Remembers an offset, not a pointer, because the recursive call may move the message.
         // The size is unknown until the nested values are written, so a zero holds its place.
         // Nested ">d" in an empty message: the text takes 4 + 3 bytes, at is 7, the final length
         // is 15, and size is 15 - 7 - 4 = 4.
         uint32_t at = m->hdr.length;
         AppendU32(&m, 0);
         m = DAZavoMarshalV(m, nested, nestedArgs);
         uint32_t size = m->hdr.length - at - 4;
         memcpy(m->payload + at, &size, 4);
         break;
      }
      default:
         NOT_REACHED();
      }
   }
   return m;
}

// Each outputs[k] points to a slot holding the value, so texts, arrays and blocks need one more
// dereference. k counts slots while p walks signature elements: an array or a block uses two
// slots, a v none.
IPCMessage *
DAZavoMarshalOutputs(IPCMessage *msg, const char *sig, void *const *outputs)
{
   IPCMessage *m = msg;
   int k = 0;
   for (const char *p = sig; p != NULL && p[0] != '\0'; p += 2) {
      char letter = p[1];
      if (p[0] == '&') {
         CheckCountElement(p + 2);
         const void *arr = *static_cast<void *const *>(outputs[k]);
         int32_t count = *static_cast<const int32_t *>(outputs[k + 1]);
         if (arr == NULL) {
            count = 0;
         }
         AppendArray(&m, letter, false, arr, count);
         k += 2;
         p += 2;
         continue;
      }
      switch (letter) {
      case 'd':
      case 'a':
         /* A byte output travels as a whole word; the receiver reads its first byte. */
         Append(&m, outputs[k++], 4);
         break;
      case 's':
         AppendText(&m, *static_cast<const char *const *>(outputs[k++]));
         break;
      case 'b': {
         const void *data = *static_cast<void *const *>(outputs[k]);
         int32_t n = *static_cast<const int32_t *>(outputs[k + 1]);
         if (data == NULL || n < 0) {
            n = 0;
         }
         AppendU32(&m, (uint32_t)n);
         Append(&m, data, (uint32_t)n);
         k += 2;
         break;
      }
      case 'f':
      case 'l':
         Append(&m, outputs[k++], 8);
         break;
      case 'v':
         break;
      default:
         NOT_REACHED();
      }
   }
   return m;
}

// Fills args->in with one entry per input, an array and its count sharing an entry. Texts, blocks,
// byte arrays and nested values point straight into payload, which must outlive args; the other
// arrays live in scratch. scratch->count is not reset here, and after a failure the caller still
// has to release the blocks already taken.
bool
DAZavoUnmarshalInputs(const char *sig, const uint8_t *payload, uint32_t length,
                      DAZavoArgs *args, DAZavoScratch *scratch)
{
   Reader r = {payload, length, 0};
   int words = 0;
   memset(args, 0, sizeof *args);
   for (const char *p = sig; p != NULL && p[0] != '\0'; p += 2) {
      char prefix = p[0];
      char letter = p[1];
      if (args->inCount >= DAZAVO_MAX_INPUT_WORDS) {
         return false;
      }
      DAZavoValue *v = &args->in[args->inCount];
      v->letter = letter;
      if (prefix == '*') {
         uint32_t count;
         words += 2;
         // Another element must follow the array, because p moves by four characters in total;
         // with none, the walk would run past the terminator.
         if (words > DAZAVO_MAX_INPUT_WORDS || p[2] == '\0' || !r.Count(ElementBytes(letter), &count)) {
            return false;
         }
         v->isArray = true;
         v->u.block.length = (int32_t)count;
         const uint8_t *q;
         switch (letter) {
         case 'd':
         case 'f':
         case 'l': {
            uint32_t bytes = count * ElementBytes(letter);
            if (!r.Take(bytes, &q)) {
               return false;
            }
            void *copy = ScratchAlloc(scratch, bytes);
            memcpy(copy, q, bytes);
            v->u.block.data = copy;
            break;
         }
         case 'a':
            if (!r.Take((count + 3) / 4 * 4, &q)) {
               return false;
            }
            v->u.block.data = q;
            break;
         case 's': {
            if (!r.Take(count * 4, &q)) {
               return false;
            }
            const char **texts =
               static_cast<const char **>(ScratchAlloc(scratch, count * sizeof(char *)));
            for (uint32_t i = 0; i < count; i++) {
               if (!r.Text(&texts[i])) {
                  return false;
               }
            }
            v->u.block.data = texts;
            break;
         }
         default:
            return false;
         }
         args->inCount++;
         p += 2;
         continue;
      }
      words += (letter == 'b' || letter == 'f' || letter == 'l' || letter == '.') ? 2 : 1;
      if (words > DAZAVO_MAX_INPUT_WORDS) {
         return false;
      }
      const uint8_t *q;
      switch (letter) {
      case 'd': {
         uint32_t w;
         if (!r.U32(&w)) {
            return false;
         }
         v->u.d = (int32_t)w;
         break;
      }
      case 'a':
         if (!r.Take(4, &q)) {
            return false;
         }
         // Four bytes were sent, but only the first is kept, as a signed value: byte 0xC8 becomes
         // -56.
         v->u.a = (int8_t)q[0];
         break;
      case 's':
         if (!r.Text(&v->u.s)) {
            return false;
         }
         break;
      case 'b': {
         uint32_t n;
         if (!r.U32(&n) || n > INT32_MAX || !r.Take(n, &q)) {
            return false;
         }
         v->u.block.data = q;
         v->u.block.length = (int32_t)n;
         break;
      }
      case 'f':
         if (!r.Take(8, &q)) {
            return false;
         }
         memcpy(&v->u.f, q, 8);
         break;
      case 'l':
         if (!r.Take(8, &q)) {
            return false;
         }
         memcpy(&v->u.l, q, 8);
         break;
      case '.': {
         uint32_t size;
         if (!r.Text(&v->u.nested.signature) || v->u.nested.signature == NULL ||
             !r.U32(&size) || !r.Take(size, &q)) {
            return false;
         }
         v->u.nested.values = q;
         v->u.nested.size = size;
         break;
      }
      default:
         return false;
      }
      args->inCount++;
   }
   return r.pos == r.len;
}

void
DAZavoScratchFree(DAZavoScratch *scratch)
{
   for (int i = 0; i < scratch->count; i++) {
      free(scratch->blocks[i]);
   }
   scratch->count = 0;
}

// Decodes everything into t and writes to outputs only after the whole payload has been accepted,
// so on failure the caller's variables keep their values. On success the caller owns the allocated
// texts, blocks and arrays, and for a text array each element as well as the array itself.
bool
DAZavoUnmarshalOutputs(const char *sig, const uint8_t *payload, uint32_t length,
                       void *const *outputs)
{
   Reader r = {payload, length, 0};
   OutTemp t;
   memset(&t, 0, sizeof t);
   /* Letter stored per output word, to commit with the right width. */
   char kind[DAZAVO_MAX_ARGS] = {0};
   // Index of the next output word, shared by t.word, kind and outputs. An array or a block fills
   // two, pointer ('p') then count ('d'), so the caller's pointers must come in that order.
   int k = 0;
   bool ok = true;

   for (const char *p = sig; ok && p != NULL && p[0] != '\0'; p += 2) {
      char letter = p[1];
      if (p[0] == '&') {
         uint32_t count;
         if (p[2] == '\0' || k + 2 > DAZAVO_MAX_ARGS || !r.Count(ElementBytes(letter), &count)) {
            ok = false;
            break;
         }
         void *arr = NULL;
         const uint8_t *q;
         switch (letter) {
         case 'd':
         case 'f':
         case 'l': {
            uint32_t bytes = count * ElementBytes(letter);
            ok = r.Take(bytes, &q);
            if (ok && count > 0) {
               arr = CopyOrDie(q, bytes);
               t.Own(arr);
            }
            break;
         }
         case 'a': {
            uint32_t bytes = (count + 3) / 4 * 4;
            ok = r.Take(bytes, &q);
            if (ok && count > 0) {
               arr = CopyOrDie(q, bytes);
               t.Own(arr);
            }
            break;
         }
         case 's': {
            if (count == 0) {
               break;
            }
            // calloc leaves the entries not yet reached as NULL, so the cleanup below can free all
            // of them after a failure at any element. The array passes to t only once it is
            // complete.
            char **texts = static_cast<char **>(calloc(count, sizeof(char *)));
            ASSERT_MEM_ALLOC(texts);
            for (uint32_t i = 0; ok && i < count; i++) {
               const char *s;
               ok = r.Text(&s);
               if (ok && s != NULL) {
                  texts[i] = strdup(s);
                  ASSERT_MEM_ALLOC(texts[i]);
               }
            }
            if (!ok) {
               for (uint32_t i = 0; i < count; i++) {
                  free(texts[i]);
               }
               free(texts);
            } else {
               arr = texts;
               t.Own(arr, count);
            }
            break;
         }
         default:
            ok = false;
         }
         if (!ok) {
            break;
         }
         memcpy(&t.word[k], &arr, sizeof arr);
         kind[k++] = 'p';
         t.word[k] = (uint32_t)count;
         kind[k++] = 'd';
         p += 2;
         continue;
      }
      const uint8_t *q;
      switch (letter) {
      case 'd':
      case 'a':
         ok = k < DAZAVO_MAX_ARGS && r.Take(4, &q);
         if (ok) {
            uint32_t w;
            memcpy(&w, q, 4);
            t.word[k] = w;
            kind[k++] = letter;
         }
         break;
      case 'f':
      case 'l':
         ok = k < DAZAVO_MAX_ARGS && r.Take(8, &q);
         if (ok) {
            memcpy(&t.word[k], q, 8);
            kind[k++] = 'w';
         }
         break;
      case 's': {
         const char *s;
         ok = k < DAZAVO_MAX_ARGS && r.Text(&s);
         if (ok) {
            char *copy = NULL;
            if (s != NULL) {
               copy = strdup(s);
               ASSERT_MEM_ALLOC(copy);
               t.Own(copy);
            }
            memcpy(&t.word[k], &copy, sizeof copy);
            kind[k++] = 'p';
         }
         break;
      }
      case 'b': {
         uint32_t n;
         ok = k + 2 <= DAZAVO_MAX_ARGS && r.U32(&n) && n <= INT32_MAX && r.Take(n, &q);
         if (ok) {
            void *copy = NULL;
            if (n > 0) {
               copy = CopyOrDie(q, n);
               t.Own(copy);
            }
            memcpy(&t.word[k], &copy, sizeof copy);
            kind[k++] = 'p';
            t.word[k] = n;
            kind[k++] = 'd';
         }
         break;
      }
      case 'v':
         break;
      default:
         ok = false;
      }
   }
   if (!ok || r.pos != r.len) {
      t.FreeAll();
      return false;
   }
   // No decoding step is left that could fail, so ownership passes to the caller and FreeAll is
   // not run. The width follows kind: a byte output writes a single byte and leaves what lies next
   // to it intact.
   for (int i = 0; i < k; i++) {
      switch (kind[i]) {
      case 'd':
         memcpy(outputs[i], &t.word[i], 4);
         break;
      case 'a':
         memcpy(outputs[i], &t.word[i], 1);
         break;
      case 'w':
         memcpy(outputs[i], &t.word[i], 8);
         break;
      case 'p':
         memcpy(outputs[i], &t.word[i], sizeof(void *));
         break;
      }
   }
   return true;
}
