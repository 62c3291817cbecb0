/*
 * vmdbMsg.cpp --
 *
 *    Writers and readers of the sections two trees exchange (vmdbMsg.h).
 */

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include "panic.h"
#include "runtimeHooks.h"
#include "str.h"
#include "vmdbMsg.h"
#include "vmdbNumText.h"

// Translates between records in memory and the strings two trees exchange over a VmdbPipe2. A
// section is a tag, an optional argument and a line feed string, then a body closed by another
// one. VmdbMsg_RecvSection consumes the header and hands the body to a handler, which can use the
// readers here. Writers and readers must agree on field order. Schema and tuple paths are sent
// relative to prevPath, so both sides must start with the same one and go through the records in
// the same order.
const char VMDB_MSG_LF[] = "\n";

// Versions are matched as exact pairs: 1.2 and 1.3 are known, while 1.4 is not, although its major
// number matches.
const VmdbMsgVersion VMDB_MSG_VERSIONS[] = {{1, 3}, {1, 2}};
const size_t VMDB_MSG_NUM_VERSIONS = sizeof VMDB_MSG_VERSIONS / sizeof VMDB_MSG_VERSIONS[0];

// Leaves the calling function on a negative result. Positive results, such as the 1 that readers
// return at the end of a list, are dropped and count as success. Anything allocated must be
// reachable by the caller before a TRY that can fail.
#define TRY(expr)                 \
   do {                           \
      VmdbResult _res = (expr);   \
      if (_res < 0) {             \
         return _res;             \
      }                           \
   } while (0)

bool
VmdbMsg_IsKnownVersion(int32_t major, int32_t minor)
{
   for (size_t i = 0; i < VMDB_MSG_NUM_VERSIONS; i++) {
      if (VMDB_MSG_VERSIONS[i].major == major && VMDB_MSG_VERSIONS[i].minor == minor) {
         return true;
      }
   }
   return false;
}

static bool
IsLF(const char *s)
{
   return s[0] == '\n' && s[1] == '\0';
}

// Accepts an optional minus and decimal digits, with no plus sign, spaces or empty text. `value`
// is written only on success, which callers with a fallback rely on.
bool
VmdbMsg_ParseInt(const char *text, int32_t *value)
{
   const char *p = text;
   bool negative = *p == '-';
   if (negative) {
      p++;
   }
   if (*p == '\0') {
      return false;
   }
   int64_t v = 0;
   for (; *p != '\0'; p++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
      v = v * 10 + (*p - '0');
      // The limit inside the loop is one above INT32_MAX so that "-2147483648" gets through; a
      // positive "2147483648" is refused after the sign is applied. Stopping here also keeps the
      // 64-bit product from overflowing on long input.
      if (v > (int64_t)INT32_MAX + 1) {
         return false;
      }
   }
   v = negative ? -v : v;
   if (v > INT32_MAX || v < INT32_MIN) {
      return false;
   }
   *value = (int32_t)v;
   return true;
}

static VmdbResult
WriteInt(VmdbPipe2 *p, int64_t value)
{
   char text[VMDB_NUM_TEXT_SIZE];
   VmdbNumText_Decimal(value, text);
   return VmdbPipe2_WriteStr(p, text);
}

/* ---------------------------------------------------------------------
 * Writers.
 */

VmdbResult
VmdbMsg_WriteSectionStart(VmdbPipe2 *p, const char *tag, const char *root)
{
   TRY(VmdbPipe2_WriteStr(p, tag));
   // Without a root the line feed directly follows the tag, and that is how the receiver knows
   // there is no argument.
   if (root != NULL) {
      TRY(VmdbPipe2_WriteStr(p, root));
   }
   return VmdbPipe2_WriteStr(p, VMDB_MSG_LF);
}

VmdbResult
VmdbMsg_WriteSectionEnd(VmdbPipe2 *p)
{
   return VmdbPipe2_WriteStr(p, VMDB_MSG_LF);
}

VmdbResult
VmdbMsg_WriteVersion(VmdbPipe2 *p, int32_t major, int32_t minor)
{
   TRY(VmdbMsg_WriteSectionStart(p, "VERSION", NULL));
   TRY(WriteInt(p, major));
   TRY(WriteInt(p, minor));
   // This line feed ends the pair of numbers and the next one ends the section.
   // VmdbMsg_ReadVersion skips to an end twice to match.
   TRY(VmdbPipe2_WriteStr(p, VMDB_MSG_LF));
   return VmdbMsg_WriteSectionEnd(p);
}

// Each path is closed by its own line feed, so the bare line feed of the section end, found where
// a path would start, marks the end of the list. A count of 0 writes nothing and never touches
// `paths`.
static VmdbResult
WritePathList(VmdbPipe2 *p, const char *const *paths, size_t count)
{
   for (size_t i = 0; i < count; i++) {
      TRY(VmdbPipe2_WriteStr(p, paths[i]));
      TRY(VmdbPipe2_WriteStr(p, VMDB_MSG_LF));
   }
   return VMDB_S_OK;
}

VmdbResult
VmdbMsg_WriteSubscribe(VmdbPipe2 *p, const char *const *paths, size_t count)
{
   TRY(VmdbMsg_WriteSectionStart(p, "SUBSCRIBE", NULL));
   TRY(WritePathList(p, paths, count));
   return VmdbMsg_WriteSectionEnd(p);
}

VmdbResult
VmdbMsg_WritePublish(VmdbPipe2 *p)
{
   TRY(VmdbMsg_WriteSectionStart(p, "PUBLISH", NULL));
   return VmdbMsg_WriteSectionEnd(p);
}

// The code travels as the header argument and the body is empty: "STATUS", "0", line feed, line
// feed for a code of 0.
VmdbResult
VmdbMsg_WriteStatus(VmdbPipe2 *p, VmdbResult code)
{
   char text[VMDB_NUM_TEXT_SIZE];
   VmdbNumText_Decimal(code, text);
   TRY(VmdbMsg_WriteSectionStart(p, "STATUS", text));
   return VmdbMsg_WriteSectionEnd(p);
}

// The two lists are written back to back with no separator, so the reader sees a single list.
VmdbResult
VmdbMsg_WriteEnd(VmdbPipe2 *p, const char *const *paths1, size_t count1,
                 const char *const *paths2, size_t count2)
{
   TRY(VmdbMsg_WriteSectionStart(p, "END", NULL));
   TRY(WritePathList(p, paths1, count1));
   TRY(WritePathList(p, paths2, count2));
   return VmdbMsg_WriteSectionEnd(p);
}

// An unknown version is answered with 0.0 and a VMDB_E_PIPE_BAD_VERSION status. That status is
// also the return value, so a negative result can mean that both sections were written and the
// version was refused.
VmdbResult
VmdbMsg_WriteVersionAnswer(VmdbPipe2 *p, int32_t major, int32_t minor)
{
   bool known = VmdbMsg_IsKnownVersion(major, minor);
   TRY(VmdbMsg_WriteVersion(p, known ? major : 0, known ? minor : 0));
   VmdbResult status = known ? VMDB_S_OK : VMDB_E_PIPE_BAD_VERSION;
   TRY(VmdbMsg_WriteStatus(p, status));
   return status;
}

// Sends the length of the prefix shared with prevPath, then the rest. After "/vm/a/x", the path
// "/vm/a/y" goes out as "6" and "y"; an identical path goes out as its full length and an empty
// string. With a NULL prevPath the whole path is sent without a count.
VmdbResult
VmdbCnxWritePath(VmdbPipe2 *p, const char *prevPath, const char *path)
{
   if (prevPath == NULL) {
      return VmdbPipe2_WriteStr(p, path);
   }
   size_t shared = 0;
   // Testing only prevPath for its end is enough: if `path` ends first, its terminator differs
   // from the character in prevPath and stops the loop.
   while (prevPath[shared] != '\0' && prevPath[shared] == path[shared]) {
      shared++;
   }
   TRY(WriteInt(p, (int64_t)shared));
   return VmdbPipe2_WriteStr(p, path + shared);
}

/* Writes the compressed path and remembers it as the previous one. */
static VmdbResult
WriteRecordPath(VmdbPipe2 *p, char *prevPath, const char *path)
{
   TRY(VmdbCnxWritePath(p, prevPath, path));
   // prevPath must have room for VMDB_MSG_PATH_SIZE bytes. The longest path it holds whole is one
   // character shorter, as the terminator takes the last byte.
   size_t length = strlen(path);
   if (length >= VMDB_MSG_PATH_SIZE) {
      /* The peer could not rebuild a path this long. */
      memcpy(prevPath, path, VMDB_MSG_PATH_SIZE - 1);
      prevPath[VMDB_MSG_PATH_SIZE - 1] = '\0';
      return VMDB_E_BUFFER;
   }
   memcpy(prevPath, path, length + 1);
   return VMDB_S_OK;
}

VmdbResult
VmdbMsg_WriteSchemaRecord(VmdbPipe2 *p, char *prevPath, const VmdbMsgSchemaRecord *rec)
{
   // The reader only checks that this first string is not a line feed, which would mean the end of
   // the section; its value is not used.
   TRY(VmdbPipe2_WriteStr(p, "0"));
   TRY(WriteRecordPath(p, prevPath, rec->path));
   TRY(WriteInt(p, rec->protection));
   TRY(WriteInt(p, rec->type));
   TRY(VmdbPipe2_WriteStr(p, rec->defaultValue));
   TRY(VmdbPipe2_WriteStr(p, rec->tmplSrcLink));
   TRY(VmdbPipe2_WriteStr(p, rec->tmplCopyLink));
   TRY(VmdbPipe2_WriteStr(p, rec->xrefTarget));
   // A negative count is sent as 0, so the number on the wire matches the strings that follow.
   int32_t n = rec->numEnumValues < 0 ? 0 : rec->numEnumValues;
   TRY(WriteInt(p, n));
   for (int32_t i = 0; i < n; i++) {
      TRY(VmdbPipe2_WriteStr(p, rec->enumValues[i]));
   }
   return VmdbPipe2_WriteStr(p, VMDB_MSG_LF);
}

// The action doubles as the sign that another record follows, since a number can never be mistaken
// for the closing line feed. The sequence is hexadecimal, as ParseSequence expects.
VmdbResult
VmdbMsg_WriteTupleRecord(VmdbPipe2 *p, char *prevPath, int32_t action, const char *path,
                         uint64_t sequence, const char *value)
{
   char seq[VMDB_NUM_TEXT_SIZE];
   TRY(WriteInt(p, action));
   TRY(WriteRecordPath(p, prevPath, path));
   VmdbNumText_Hex(sequence, seq);
   TRY(VmdbPipe2_WriteStr(p, seq));
   TRY(VmdbPipe2_WriteStr(p, value));
   return VmdbPipe2_WriteStr(p, VMDB_MSG_LF);
}

/* ---------------------------------------------------------------------
 * Readers.
 */

VmdbResult
VmdbCnxExpectEnd(VmdbPipe2 *p)
{
   char s[VMDB_MSG_SHORT_SIZE];
   TRY(VmdbPipe2_ReadStr(p, s, sizeof s));
   return IsLF(s) ? VMDB_S_OK : VMDB_E_PIPE_BAD_TOKEN;
}

// Discards strings up to and including the next line feed, which lets a peer add fields that the
// reader does not know.
VmdbResult
VmdbCnxSkipToEnd(VmdbPipe2 *p)
{
   for (;;) {
      char *s = NULL;
      TRY(VmdbPipe2_AllocReadStr(p, NULL, &s));
      // An empty string arrives as NULL and is refused, so only non-empty fields can be skipped.
      if (s == NULL) {
         return VMDB_E_PIPE_BAD_TOKEN;
      }
      bool lf = IsLF(s);
      free(s);
      if (lf) {
         return VMDB_S_OK;
      }
   }
}

// Reverses VmdbCnxWritePath: with prevPath "/vm/a/x", the strings "6" and "y" give "/vm/a/y". The
// caller must pass the path of the record before this one, or NULL if the peer sends whole paths.
VmdbResult
VmdbCnxReadPath(VmdbPipe2 *p, const char *prevPath, char *out, size_t size)
{
   if (prevPath == NULL) {
      return VmdbPipe2_ReadStr(p, out, size);
   }
   char count[VMDB_MSG_NUMBER_SIZE];
   int32_t shared;
   TRY(VmdbPipe2_ReadStr(p, count, sizeof count));
   // The minus test also refuses "-0", which would parse as 0. The count may not reach past the
   // end of prevPath, or the copy below would read beyond it.
   if (count[0] == '-' || !VmdbMsg_ParseInt(count, &shared) ||
       (size_t)shared > strlen(prevPath)) {
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   // At least one byte must remain for the terminator of the rest: with a size of 10, a shared
   // length of 9 still passes and 10 does not.
   if ((size_t)shared >= size) {
      return VMDB_E_BUFFER;
   }
   /* The rest lands behind the shared part; prevPath may be `out`. */
   memmove(out, prevPath, shared);
   return VmdbPipe2_ReadStr(p, out + shared, size - shared);
}

/* A number field: decimal, else a bad token. */
static VmdbResult
ReadInt(VmdbPipe2 *p, int32_t *value)
{
   char s[VMDB_MSG_NUMBER_SIZE];
   TRY(VmdbPipe2_ReadStr(p, s, sizeof s));
   return VmdbMsg_ParseInt(s, value) ? VMDB_S_OK : VMDB_E_PIPE_BAD_TOKEN;
}

// A field that is not a number becomes -1 instead of an error, so the section is still read to its
// end and the pair then fails VmdbMsg_IsKnownVersion, which lets the peer be answered.
VmdbResult
VmdbMsg_ReadVersion(VmdbPipe2 *p, int32_t *major, int32_t *minor)
{
   char s[VMDB_MSG_SHORT_SIZE];
   TRY(VmdbPipe2_ReadStr(p, s, sizeof s));
   if (!VmdbMsg_ParseInt(s, major)) {
      *major = -1;
   }
   TRY(VmdbPipe2_ReadStr(p, s, sizeof s));
   if (!VmdbMsg_ParseInt(s, minor)) {
      *minor = -1;
   }
   TRY(VmdbCnxSkipToEnd(p));
   return VmdbCnxSkipToEnd(p);
}

VmdbResult
VmdbMsg_ReadStatus(VmdbPipe2 *p, const char *arg, VmdbResult *code)
{
   // The empty body is consumed before the argument is judged, so a bad code leaves the pipe
   // behind this section.
   TRY(VmdbCnxExpectEnd(p));
   int32_t value;
   if (arg == NULL || !VmdbMsg_ParseInt(arg, &value)) {
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   *code = value;
   return VMDB_S_OK;
}

VmdbResult
VmdbMsg_ReadPublish(VmdbPipe2 *p)
{
   return VmdbCnxExpectEnd(p);
}

// Returns 1 at the line feed that closes the list, which also ends the section; `out` then holds
// that line feed and not a path. After a path, further fields up to its line feed are ignored.
VmdbResult
VmdbMsg_ReadListPath(VmdbPipe2 *p, char *out, size_t size)
{
   TRY(VmdbPipe2_ReadStr(p, out, size));
   if (IsLF(out)) {
      return 1;
   }
   TRY(VmdbCnxSkipToEnd(p));
   return VMDB_S_OK;
}

/* Reads a string into the allocator; NULL when empty. */
static VmdbResult
ReadValue(VmdbPipe2 *p, MemAllocator *alloc, char **out)
{
   return VmdbPipe2_AllocReadStr(p, alloc, out);
}

// `alloc` must be the one the string was read with; NULL stands for the plain heap.
static void
FreeValue(MemAllocator *alloc, char *s)
{
   if (s == NULL) {
      return;
   }
   if (alloc != NULL) {
      alloc->free(alloc, s);
   } else {
      free(s);
   }
}

// Also handles a record that was only partly read. The strings belong to `alloc`, but the array
// comes from realloc and is released with free. The fields are reset, so a second call finds
// nothing to release.
void
VmdbMsg_FreeSchemaRecord(MemAllocator *alloc, VmdbMsgSchemaRecord *rec)
{
   FreeValue(alloc, rec->defaultValue);
   rec->defaultValue = NULL;
   for (int32_t i = 0; i < rec->numEnumValues && rec->enumValues != NULL; i++) {
      FreeValue(alloc, rec->enumValues[i]);
   }
   free(rec->enumValues);
   rec->enumValues = NULL;
   rec->numEnumValues = 0;
}

/* The bytes a string took on the wire: its hexadecimal length, a space, itself. */
static size_t
FramedSize(const char *s)
{
   size_t length = s != NULL ? strlen(s) : 0;
   // The 2 covers the space and the first length digit; the loop adds one for each further digit.
   // An empty string costs 2 bytes, and one of 20 characters (hexadecimal 14) costs 20 + 2 + 1 =
   // 23.
   size_t size = length + 2;
   for (size_t rest = length >> 4; rest != 0; rest >>= 4) {
      size++;
   }
   return size;
}

// On failure the strings read so far stay in `rec` for VmdbMsg_ReadSchemaRecord to release. The
// strings must be read in the order VmdbMsg_WriteSchemaRecord sends them.
static VmdbResult
ReadSchemaBody(VmdbPipe2 *p, char *prevPath, MemAllocator *alloc, VmdbMsgSchemaRecord *rec)
{
   TRY(VmdbCnxReadPath(p, prevPath, rec->path, sizeof rec->path));
   TRY(ReadInt(p, &rec->protection));
   TRY(ReadInt(p, &rec->type));
   /* The type selects how every later value of the node is read and checked. */
   if (rec->type < VMDB_TYPE_NONE || rec->type > VMDB_TYPE_BINARY) {
      Warning("VmdbCnxRecvSchema: node '%s' of unknown type %d refused\n", rec->path,
              rec->type);
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   TRY(ReadValue(p, alloc, &rec->defaultValue));
   TRY(VmdbPipe2_ReadStr(p, rec->tmplSrcLink, sizeof rec->tmplSrcLink));
   TRY(VmdbPipe2_ReadStr(p, rec->tmplCopyLink, sizeof rec->tmplCopyLink));
   TRY(VmdbPipe2_ReadStr(p, rec->xrefTarget, sizeof rec->xrefTarget));
   int32_t count;
   TRY(ReadInt(p, &count));
   /*
    * The array grows as values arrive rather than trusting the count, and
    * never past the bytes those values took on the wire, beyond a first
    * allowance: a value can cost two bytes there ("0 ") but a slot costs
    * eight here.  Values too small to pay for their slots are refused.
    */
   size_t capacity = 0;
   size_t received = 0;
   for (int32_t i = 0; i < count; i++) {
      if ((size_t)i == capacity) {
         // With 8-byte pointers, 800 bytes received allow 100 slots on top of the allowance.
         // Capacity starts at 8 and doubles, but is cut to this limit; when the limit leaves no
         // room to grow, the record is refused.
         size_t allowed = VMDB_MSG_ENUM_ALLOWANCE + received / sizeof(char *);
         size_t next = capacity == 0 ? 8 : capacity * 2;
         next = next < allowed ? next : allowed;
         if (next <= capacity) {
            Warning("VmdbCnxRecvSchema: %d enumeration values in %llu bytes refused\n", count,
                    (unsigned long long)received);
            return VMDB_E_BUFFER;
         }
         // The result is kept apart until it is checked, because after a failed realloc the old
         // array still exists and must remain in `rec` to be released.
         char **grown = (char **)realloc(rec->enumValues, next * sizeof *grown);
         if (grown == NULL) {
            return VMDB_E_MEMORY;
         }
         rec->enumValues = grown;
         capacity = next;
      }
      // The slot is cleared and counted before the read. If the read fails,
      // VmdbMsg_FreeSchemaRecord walks only slots that hold NULL or a string.
      rec->enumValues[i] = NULL;
      rec->numEnumValues = i + 1;
      TRY(ReadValue(p, alloc, &rec->enumValues[i]));
      received += FramedSize(rec->enumValues[i]);
   }
   rec->numEnumValues = count;
   TRY(VmdbCnxExpectEnd(p));
   // prevPath moves on only after the whole record has been accepted, in step with the sender,
   // which compresses the next path against this one.
   Str_Strcpy(prevPath, rec->path, VMDB_MSG_PATH_SIZE);
   return VMDB_S_OK;
}

VmdbResult
VmdbMsg_ReadSchemaRecord(VmdbPipe2 *p, char *prevPath, MemAllocator *alloc,
                         VmdbMsgSchemaRecord *rec)
{
   // Cleared before the first read that can fail, so the pointers are NULL on an early return and
   // the body reader can grow the array from nothing.
   memset(rec, 0, sizeof *rec);
   char first[VMDB_MSG_SHORT_SIZE];
   TRY(VmdbPipe2_ReadStr(p, first, sizeof first));
   // Returns 1 when the section is over; a caller looping over records must tell this apart from
   // VMDB_S_OK.
   if (IsLF(first)) {
      return 1;
   }
   VmdbResult res = ReadSchemaBody(p, prevPath, alloc, rec);
   if (res < 0) {
      VmdbMsg_FreeSchemaRecord(alloc, rec);
      return res;
   }
   return VMDB_S_OK;
}

void
VmdbMsg_FreeTupleRecord(MemAllocator *alloc, VmdbMsgTupleRecord *rec)
{
   FreeValue(alloc, rec->value);
   rec->value = NULL;
}

static VmdbResult
ParseSequence(const char *text, uint64_t *value)
{
   uint64_t v = 0;
   size_t digits = 0;
   for (const char *s = text; *s != '\0'; s++) {
      int d;
      if (*s >= '0' && *s <= '9') {
         d = *s - '0';
      } else if (*s >= 'a' && *s <= 'f') {
         d = *s - 'a' + 10;
      } else if (*s >= 'A' && *s <= 'F') {
         d = *s - 'A' + 10;
      } else {
         return VMDB_E_PIPE_BAD_TOKEN;
      }
      // Another digit would push out the top four bits if they are in use. Sixteen digits "f" are
      // accepted and a seventeenth is refused, while leading zeros do not count towards the limit.
      if (v >> 60 != 0) {
         return VMDB_E_PIPE_BAD_TOKEN;
      }
      v = v * 16 + d;
      digits++;
   }
   if (digits == 0) {
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   *value = v;
   return VMDB_S_OK;
}

VmdbResult
VmdbMsg_ReadTupleRecord(VmdbPipe2 *p, char *prevPath, MemAllocator *alloc,
                        VmdbMsgTupleRecord *rec)
{
   memset(rec, 0, sizeof *rec);
   char s[VMDB_MSG_NUMBER_SIZE];
   TRY(VmdbPipe2_ReadStr(p, s, sizeof s));
   if (IsLF(s)) {
      return 1;
   }
   // The range test relies on VMDB_ACTION_GET being the lowest action and VMDB_ACTION_UNSET the
   // highest.
   if (!VmdbMsg_ParseInt(s, &rec->action) || rec->action < VMDB_ACTION_GET ||
       rec->action > VMDB_ACTION_UNSET) {
      return VMDB_E_PIPE_BAD_TOKEN;
   }
   TRY(VmdbCnxReadPath(p, prevPath, rec->path, sizeof rec->path));
   TRY(VmdbPipe2_ReadStr(p, s, sizeof s));
   TRY(ParseSequence(s, &rec->sequence));
   TRY(ReadValue(p, alloc, &rec->value));
   // The value is the only allocation and is read last, so this is the one step that has to
   // release it on failure; TRY would lose it.
   VmdbResult res = VmdbCnxExpectEnd(p);
   if (res < 0) {
      VmdbMsg_FreeTupleRecord(alloc, rec);
      return res;
   }
   Str_Strcpy(prevPath, rec->path, VMDB_MSG_PATH_SIZE);
   return VMDB_S_OK;
}

/* ---------------------------------------------------------------------
 * Sections.
 */

static const struct {
   // `accepted` is tested against this with a bitwise and, so the kinds must be separate bits.
   uint32_t kind;
   const char *tag;
} kSectionTags[] = {
   {VMDB_SECTION_PUBLISH, "PUBLISH"}, {VMDB_SECTION_SUBSCRIBE, "SUBSCRIBE"},
   {VMDB_SECTION_SCHEMA, "SCHEMA"},   {VMDB_SECTION_TUPLES, "TUPLES"},
   {VMDB_SECTION_STATUS, "STATUS"},   {VMDB_SECTION_END, "END"},
   {VMDB_SECTION_VERSION, "VERSION"},
};

// A section without a handler is refused as a bad token. Only schema, tuples and status handlers
// receive the argument, which is NULL if the header had none. `kind` must come from kSectionTags,
// or the default case is reached.
static VmdbResult
Dispatch(const VmdbMsgHandlers *h, void *data, VmdbPipe2 *p, uint32_t kind, const char *arg)
{
   switch (kind) {
   case VMDB_SECTION_PUBLISH:
      return h->publish != NULL ? h->publish(data, p) : VMDB_E_PIPE_BAD_TOKEN;
   case VMDB_SECTION_SUBSCRIBE:
      return h->subscribe != NULL ? h->subscribe(data, p) : VMDB_E_PIPE_BAD_TOKEN;
   case VMDB_SECTION_SCHEMA:
      return h->schema != NULL ? h->schema(data, p, arg) : VMDB_E_PIPE_BAD_TOKEN;
   case VMDB_SECTION_TUPLES:
      return h->tuples != NULL ? h->tuples(data, p, arg) : VMDB_E_PIPE_BAD_TOKEN;
   case VMDB_SECTION_STATUS:
      return h->status != NULL ? h->status(data, p, arg) : VMDB_E_PIPE_BAD_TOKEN;
   case VMDB_SECTION_END:
      return h->end != NULL ? h->end(data, p) : VMDB_E_PIPE_BAD_TOKEN;
   case VMDB_SECTION_VERSION:
      return h->version != NULL ? h->version(data, p) : VMDB_E_PIPE_BAD_TOKEN;
   default:
      NOT_REACHED();
   }
}

static VmdbResult
RecvSection(VmdbPipe2 *p, uint32_t accepted, const VmdbMsgHandlers *handlers, void *data,
            uint32_t *kind, char *tag)
{
   char arg[VMDB_MSG_ARG_SIZE];
   TRY(VmdbPipe2_ReadStr(p, tag, VMDB_MSG_TAG_SIZE));
   TRY(VmdbPipe2_ReadStr(p, arg, sizeof arg));
   // The second string is either the argument or already the line feed that ends the header. Only
   // after an argument is there still a line feed to consume before the body.
   bool hasArg = !IsLF(arg);
   if (hasArg) {
      TRY(VmdbCnxSkipToEnd(p));
   }
   for (const auto &t : kSectionTags) {
      if (strcmp(t.tag, tag) == 0) {
         // Checked before the handler runs, so a known section that is not wanted now has no
         // effect and `kind` stays 0. Once accepted, `kind` is set first and tells the caller
         // which section a failing handler was working on.
         if (!(accepted & t.kind)) {
            return VMDB_E_PIPE_BAD_TOKEN;
         }
         *kind = t.kind;
         return Dispatch(handlers, data, p, t.kind, hasArg ? arg : NULL);
      }
   }
   return VMDB_E_PIPE_BAD_TOKEN;
}

VmdbResult
VmdbMsg_RecvSection(VmdbPipe2 *p, uint32_t accepted, const VmdbMsgHandlers *handlers,
                    void *data, uint32_t *kind)
{
   // Starts empty so that the warning below has a terminated string to print even if reading the
   // tag fails.
   char tag[VMDB_MSG_TAG_SIZE] = "";
   *kind = 0;
   VmdbResult res = RecvSection(p, accepted, handlers, data, kind, tag);
   if (res < 0) {
      Warning("VmdbCnxRecvSection failed: %s (%d) %s\n", tag, res, Vmdb_GetErrorText(res));
   }
   return res;
}
