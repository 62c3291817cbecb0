/*
 * fileParser.cpp --
 *
 *    Reading map text, from a map file or the map program's output.  The
 *    lines follow scanf-like formats; they are parsed by hand so that a
 *    number too large for 64 bits, an over-long word or a truncated line
 *    is refused rather than read as something else.
 */

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "blockListInt.h"
#include "runtimeHooks.h"
#include "util.h"

// Turns a descriptor into lines and lines into the parts of a map. LineSource buffers the reads
// and hands out one line at a time, a Cursor matches each line against its format, and the MapText
// functions keep the size and the properties. The stream is only read forwards, so the calls must
// follow the text: the mapping line first, then the extents, then the property count and the
// properties. A read failure, a time-out or an exceeded byte limit sets `failed`, which stops
// further reading for good.
void
LineSource_Init(LineSource *source, int fd, int timeoutMs, uint64_t byteLimit)
{
   memset(source, 0, sizeof *source);
   source->fd = fd;
   source->timeoutMs = timeoutMs;
   source->byteLimit = byteLimit;
}

/* More bytes into the buffer: false at the end, a failure or the limit. */
static bool
LineSourceFill(LineSource *source)
{
   if (source->eof || source->failed) {
      return false;
   }
   // LineSource_Next uses up the buffered bytes before it asks for more, so for that caller this
   // moves nothing and just sets both ends back to 0, freeing the whole buffer.
   if (source->start > 0) {
      memmove(source->buffer, source->buffer + source->start, source->end - source->start);
      source->end -= source->start;
      source->start = 0;
   }
   if (source->end == sizeof source->buffer) {
      return true;
   }
   // The limit is tested before a read, not after it, so the total can pass it by less than one
   // buffer.
   if (source->bytesRead >= source->byteLimit) {
      Log("BLOCKLIST: map text longer than %llu bytes\n", (unsigned long long)source->byteLimit);
      source->failed = true;
      return false;
   }
   for (;;) {
      struct pollfd p = {source->fd, POLLIN, 0};
      // The time-out covers each wait for data, not the whole text, and starts afresh after an
      // interrupted call.
      int ready = poll(&p, 1, source->timeoutMs);
      if (ready < 0 && errno == EINTR) {
         continue;
      }
      if (ready <= 0) {
         Log("BLOCKLIST: no map text within %d ms\n", source->timeoutMs);
         source->failed = true;
         return false;
      }
      ssize_t n = read(source->fd, source->buffer + source->end, sizeof source->buffer - source->end);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         source->failed = true;
         return false;
      }
      if (n == 0) {
         source->eof = true;
         return false;
      }
      source->end += (size_t)n;
      source->bytesRead += (uint64_t)n;
      return true;
   }
}

// Returns 1 with a line, 0 at the end of the text, and -1 for an over-long line or a failed
// source. `line` needs BLOCKLIST_MAX_LINE + 1 bytes and never includes the newline. After an
// over-long line the next call starts at the line behind it.
int
LineSource_Next(LineSource *source, char *line)
{
   bool tooLong = false;
   size_t length = 0;
   for (;;) {
      char *newline = (char *)memchr(source->buffer + source->start, '\n', source->end - source->start);
      size_t take = newline != NULL ? (size_t)(newline - (source->buffer + source->start))
                                    : source->end - source->start;
      // A line can span several fills. Once it is too long its bytes are skipped but still
      // consumed, and `length` stays within bounds for the terminator.
      if (!tooLong) {
         if (length + take > BLOCKLIST_MAX_LINE) {
            tooLong = true;
         } else {
            memcpy(line + length, source->buffer + source->start, take);
            length += take;
         }
      }
      source->start += take;
      if (newline != NULL) {
         source->start++;
         line[length] = '\0';
         return tooLong ? -1 : 1;
      }
      if (!LineSourceFill(source)) {
         line[length] = '\0';
         // The end of the text may close a last line that has no newline, but a failure may have
         // cut the line anywhere, so what was gathered is then refused.
         if (source->failed || tooLong) {
            return -1;
         }
         return length > 0 ? 1 : 0;
      }
   }
}

namespace {

/* A cursor over one line with scanf's matching rules: a blank in the
 * format matches any run of white space, numbers skip white space first. */
struct Cursor {
   // The next unread byte. A failed match can leave it part way through the line, so callers give
   // up at the first failure.
   const char *p;

   void SkipSpace()
   {
      while (*p != '\0' && isspace((unsigned char)*p)) {
         p++;
      }
   }

   // The blank also matches no space at all: " (" accepts both "  (" and "(".
   bool Literal(const char *text)
   {
      for (; *text != '\0'; text++) {
         if (isspace((unsigned char)*text)) {
            SkipSpace();
         } else if (*p == *text) {
            p++;
         } else {
            return false;
         }
      }
      return true;
   }

   bool Int64(int64_t *value)
   {
      SkipSpace();
      const char *start = p;
      if (*p == '+' || *p == '-') {
         p++;
      }
      if (!isdigit((unsigned char)*p)) {
         p = start;
         return false;
      }
      // strtoll reports overflow through errno and leaves it alone on success, so an old ERANGE
      // has to be cleared first. 9223372036854775808 is then refused instead of being read as
      // 9223372036854775807.
      errno = 0;
      char *end;
      long long v = strtoll(start, &end, 10);
      if (errno == ERANGE) {
         return false;
      }
      p = end;
      *value = v;
      return true;
   }

   bool Int(int *value)
   {
      int64_t v;
      // The range is tested before narrowing; 4294967296 would otherwise turn into 0 where int has
      // 32 bits.
      if (!Int64(&v) || v < INT_MIN || v > INT_MAX) {
         return false;
      }
      *value = (int)v;
      return true;
   }

   /* Hexadecimal digits (scanf's %x takes its own "0x" too). */
   bool Hex(uint64_t *value)
   {
      SkipSpace();
      if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
         p += 2;
      }
      // Requiring a digit here also keeps out a sign, which strtoull would accept: "-1" would
      // become the largest 64-bit value.
      if (!isxdigit((unsigned char)*p)) {
         return false;
      }
      errno = 0;
      char *end;
      unsigned long long v = strtoull(p, &end, 16);
      if (errno == ERANGE) {
         return false;
      }
      p = end;
      *value = v;
      return true;
   }

   /* A word without white space, of at most size - 1 bytes. */
   bool Word(char *out, size_t size)
   {
      SkipSpace();
      size_t n = 0;
      while (*p != '\0' && !isspace((unsigned char)*p)) {
         // Keeps one byte for the terminator: with a size of 4, "abc" fits and a fourth byte is
         // refused. `out` is left unterminated in that case.
         if (n + 1 >= size) {
            return false;
         }
         out[n++] = *p++;
      }
      out[n] = '\0';
      return n > 0;
   }

   /* At least one byte up to `stop`, of at most size - 1 bytes. */
   bool Until(char stop, char *out, size_t size)
   {
      size_t n = 0;
      // The stop byte is not consumed, and the end of the line ends the run as well, so the caller
      // must match the stop byte itself.
      while (*p != '\0' && *p != stop) {
         if (n + 1 >= size) {
            return false;
         }
         out[n++] = *p++;
      }
      out[n] = '\0';
      return n > 0;
   }
};

} // namespace

bool
BlockListParseMappingLine(const char *line, char *name, size_t nameSize, uint64_t *size)
{
   Cursor c{line};
   int64_t bytes;
   // "Mapping for file a.dsk (1024 bytes in Size):" gives the name "a.dsk" and the size 1024.
   // `name` may be overwritten even when the line is refused.
   if (!c.Literal("Mapping for file") || !c.Word(name, nameSize) || !c.Literal(" (") ||
       !c.Int64(&bytes) || !c.Literal(" bytes in Size):") || bytes < 0) {
      return false;
   }
   *size = (uint64_t)bytes;
   return true;
}

// Returns how many leading values were read, as sscanf would, with 6 for a whole line. "[0:128]
// --> [dev/3:(64 --> 191)]" gives offset 0, length 128, device "dev", lun 3, first 64 and last
// 191. Outputs beyond the returned count may be unset.
int
BlockListParseExtentLine(const char *line, uint64_t *diskOffset, uint64_t *length, char *device,
                         int *lun, uint64_t *lunFirst, uint64_t *lunLast)
{
   Cursor c{line};
   int64_t v;
   int count = 0;
   if (!c.Literal("[") || !c.Int64(&v)) {
      return count;
   }
   *diskOffset = (uint64_t)v;
   count++;
   // A negative value is counted but ends the parse, so the caller sees fewer than 6 values and
   // refuses the line.
   if (v < 0 || !c.Literal(":") || !c.Int64(&v)) {
      return count;
   }
   *length = (uint64_t)v;
   count++;
   if (v < 0 || !c.Literal("] --> [")) {
      return count;
   }
   char raw[BLOCKLIST_MAX_LINE + 1];
   if (!c.Until('/', raw, sizeof raw)) {
      return count;
   }
   const char *start = raw;
   while (*start == ' ' || *start == '\t') {
      start++;
   }
   // Bounds the strcpy below; `device` must have room for BLOCKLIST_MAX_DEVICE_NAME + 1 bytes.
   if (strlen(start) > BLOCKLIST_MAX_DEVICE_NAME) {
      return count;
   }
   strcpy(device, start);
   count++;
   if (!c.Literal("/") || !c.Int(lun)) {
      return count;
   }
   count++;
   if (!c.Literal(":(") || !c.Int64(&v) || v < 0) {
      return count;
   }
   *lunFirst = (uint64_t)v;
   count++;
   if (!c.Literal(" -->") || !c.Int64(&v)) {
      return count;
   }
   *lunLast = (uint64_t)v;
   count++;
   // Without the closing ")]" the last number may have been cut, such as 191 to 19, so it is not
   // counted and the result is 5.
   return c.Literal(")]") ? count : count - 1;
}

bool
BlockListParseResultLine(const char *line, int *code)
{
   Cursor c{line};
   return c.Literal("*RESULT*") && c.Int(code);
}

bool
BlockListParseHandleLine(const char *line, uint64_t *handle)
{
   Cursor c{line};
   uint64_t first;
   // The first number must fit 32 bits but is then dropped; the second is the handle. "Handle: 0x1
   // 0x2f" stores 47.
   return c.Literal("Handle: 0x") && c.Hex(&first) && first <= UINT32_MAX && c.Literal(" 0x") &&
          c.Hex(handle);
}

bool
BlockListParseCountLine(const char *line, int *count)
{
   Cursor c{line};
   return c.Literal("NUM_PROPERTIES:") && c.Int(count);
}

bool
BlockListParsePropertyLine(const char *line, char *name, char *value)
{
   Cursor c{line};
   return c.Literal("PROPERTY:") && c.Word(name, BLOCKLIST_MAX_LINE + 1) && c.Literal(" ---") &&
          c.Word(value, BLOCKLIST_MAX_LINE + 1);
}

// Leaves the source just behind the matching line, where the extents begin. Lines that do not
// match are consumed, so an earlier name cannot be found by a second search.
int
MapText_FindName(MapText *text, const char *name)
{
   char line[BLOCKLIST_MAX_LINE + 1];
   char found[BLOCKLIST_MAX_LINE + 1];
   int got;
   while ((got = LineSource_Next(&text->source, line)) != 0) {
      uint64_t size;
      if (got > 0 && BlockListParseMappingLine(line, found, sizeof found, &size) &&
          strcmp(found, name) == 0) {
         text->size = size;
         text->nextOffset = 0;
         return BLOCKLIST_SUCCESS;
      }
      // An over-long line also gives -1 but leaves `failed` clear, so the search passes over it
      // and goes on.
      if (text->source.failed) {
         break;
      }
   }
   return BLOCKLIST_NO_SUCH_NAME;
}

int
MapText_GetExtent(MapText *text, uint64_t offset, MapperExtent *extent)
{
   char line[BLOCKLIST_MAX_LINE + 1];
   uint64_t diskOffset = 0, length = 0, first = 0, last = 0;
   int values = 0;
   if (LineSource_Next(&text->source, line) > 0) {
      values = BlockListParseExtentLine(line, &diskOffset, &length, extent->device, &extent->lun,
                                        &first, &last);
   }
   /* A zero length would never move the map's offset on. */
   if (values < 6 || length == 0) {
      // Six values can only get here with a zero length, which is logged as 5 so that the message
      // does not claim 6 of 6.
      Log("Unexpected value in mapping file.\nCould only map %d tokens (%d expected)\n",
          values == 6 ? 5 : values, 6);
      return BLOCKLIST_RPC_FAILURE;
   }
   // Extents must join up: after one at 0 with length 128, the next line has to start at 128. The
   // line is already consumed, so the call cannot be repeated with another offset.
   if (diskOffset != offset) {
      Log("Non-sequential map queries are not handled by the file mapper engine.\n");
      return BLOCKLIST_ERROR;
   }
   extent->lunOffset = first;
   extent->length = length;
   text->nextOffset = offset + length;
   return BLOCKLIST_SUCCESS;
}

void
MapText_FreeProperties(MapText *text)
{
   BlockList_FreeStrings(text->propertyNames);
   BlockList_FreeStrings(text->propertyValues);
   text->propertyNames = NULL;
   text->propertyValues = NULL;
}

/* Reads the count line and the property lines: 0 or 14. */
static int
MapTextReadProperties(MapText *text)
{
   char line[BLOCKLIST_MAX_LINE + 1];
   int count;
   if (LineSource_Next(&text->source, line) <= 0 || !BlockListParseCountLine(line, &count) ||
       count < 0 || count > BLOCKLIST_MAX_PROPERTIES) {
      Log("BLOCKLIST: missing or invalid property count\n");
      return BLOCKLIST_RPC_FAILURE;
   }
   // The extra slot holds the empty string that ends each list.
   text->propertyNames = (char **)Util_SafeCalloc((size_t)count + 1, sizeof(char *));
   text->propertyValues = (char **)Util_SafeCalloc((size_t)count + 1, sizeof(char *));
   char name[BLOCKLIST_MAX_LINE + 1];
   char value[BLOCKLIST_MAX_LINE + 1];
   for (int i = 0; i < count; i++) {
      if (LineSource_Next(&text->source, line) <= 0 || !BlockListParsePropertyLine(line, name, value)) {
         Log("BLOCKLIST: property %d of %d is missing or invalid\n", i + 1, count);
         return BLOCKLIST_RPC_FAILURE;
      }
      text->propertyNames[i] = UTIL_STRDUP(name);
      text->propertyValues[i] = UTIL_STRDUP(value);
   }
   // Readers stop at the first empty name. Word refuses an empty word, so no parsed property can
   // end the list early.
   text->propertyNames[count] = UTIL_STRDUP("");
   text->propertyValues[count] = UTIL_STRDUP("");
   return BLOCKLIST_SUCCESS;
}

char **
MapText_GetPropertyNames(MapText *text)
{
   if (!text->propertiesRead) {
      // Set before parsing, so a failed read is not tried again from the middle of the stream;
      // later calls return NULL.
      text->propertiesRead = true;
      if (MapTextReadProperties(text) != BLOCKLIST_SUCCESS) {
         MapText_FreeProperties(text);
         Util_WriteStderrSafe("Could not parse property list!\n", NULL);
      }
   }
   return text->propertyNames;
}

// Finds nothing until MapText_GetPropertyNames has read the lists. With duplicate names the first
// one wins. The returned string belongs to `text` and lasts until MapText_FreeProperties.
const char *
MapText_GetProperty(MapText *text, const char *name)
{
   if (text->propertyNames == NULL) {
      return NULL;
   }
   for (int i = 0; text->propertyNames[i][0] != '\0'; i++) {
      if (strcmp(text->propertyNames[i], name) == 0) {
         return text->propertyValues[i];
      }
   }
   return NULL;
}
