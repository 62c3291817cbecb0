/*
 * dictll.cpp --
 *
 *    Reading, splitting and writing single dictionary lines.
 */

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "dictll.h"
#include "escape.h"
#include "panic.h"
#include "util.h"
#include "vmstdio.h"

namespace {

// Converts between dictionary lines and name/value pairs. DictLL_ParseLine holds the grammar; the
// stream and buffer readers cut out one line and pass it through Split, which reports a line that
// is no assignment as a NULL name and value. Writing goes the other way, with DictLL_MarshalLine
// building the line in a DynBuf and DictLL_WriteLine sending it to a stream. Strings handed back
// are allocated and belong to the caller.
const char kEscapeChar = '|';

bool
IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

bool
IsNameChar(char c)
{
   return c != '\0' && !IsBlank(c) && c != '#' && c != '=';
}

// Unlike a name, an unquoted value may contain "=", so `name = x=y` sets "x=y".
bool
IsUnquotedValueChar(char c)
{
   return c != '\0' && !IsBlank(c) && c != '#';
}

// Takes an unsigned char so that bytes from 0x80 up do not compare as negative and fall below
// 0x20; UTF-8 text is therefore written as it is.
bool
NeedsEscape(unsigned char c)
{
   return (c < 0x20 && c != '\t') || c == '"' || c == '#' || c == '|' || c == 0x7f;
}

char *
CopyBytes(const char *p, size_t n)
{
   char *copy = static_cast<char *>(Util_SafeMalloc(n + 1));
   memcpy(copy, p, n);
   copy[n] = '\0';
   return copy;
}

} // namespace

// Returns false for a line that is no assignment and then leaves both outputs untouched. Either
// output may be NULL if the caller does not want it.
bool
DictLL_ParseLine(const char *p, size_t len, char **name, char **value)
{
   size_t i = 0;
   while (i < len && IsBlank(p[i])) {
      i++;
   }
   size_t nameStart = i;
   while (i < len && IsNameChar(p[i])) {
      i++;
   }
   size_t nameEnd = i;
   if (nameEnd == nameStart) {
      return false;
   }
   while (i < len && IsBlank(p[i])) {
      i++;
   }
   if (i == len || p[i] != '=') {
      return false;
   }
   i++;
   while (i < len && IsBlank(p[i])) {
      i++;
   }
   size_t valueStart, valueEnd;
   if (i < len && p[i] == '"') {
      i++;
      valueStart = i;
      // The first raw quote closes the value. A quote inside the value is written as |22, so it
      // cannot end the scan early.
      while (i < len && p[i] != '"' && p[i] != '\0') {
         i++;
      }
      if (i == len || p[i] != '"') {
         return false;   // never closed, or a NUL inside
      }
      valueEnd = i;
      i++;
   } else {
      valueStart = i;
      while (i < len && IsUnquotedValueChar(p[i])) {
         i++;
      }
      valueEnd = i;
   }
   while (i < len && IsBlank(p[i])) {
      i++;
   }
   // Only a comment may follow the value, so `name = a b` is refused at the "b".
   if (i < len && p[i] != '#') {
      return false;
   }

   if (name != NULL) {
      *name = CopyBytes(p + nameStart, nameEnd - nameStart);
   }
   if (value != NULL) {
      *value = Escape_Undo(kEscapeChar, p + valueStart, valueEnd - valueStart, NULL);
      ASSERT_MEM_ALLOC(*value);
   }
   return true;
}

bool
DictLL_IsValidName(const char *name)
{
   if (name == NULL || *name == '\0') {
      return false;
   }
   for (const char *p = name; *p != '\0'; p++) {
      // IsNameChar lets line ends through because the parser gets lines without them. In a written
      // name they would split the line in two.
      if (!IsNameChar(*p) || *p == '\r' || *p == '\n') {
         return false;
      }
   }
   return true;
}

static void
Split(const char *text, size_t len, char **name, char **value)
{
   *name = NULL;
   *value = NULL;
   if (!DictLL_ParseLine(text, len, name, value)) {
      *name = NULL;
      *value = NULL;
   }
}

DictLLResult
DictLL_ReadLine(FILE *stream, char **line, char **name, char **value)
{
   *line = NULL;
   *name = NULL;
   *value = NULL;
   char *buf = NULL;
   size_t count = 0;
   switch (StdIO_ReadNextLine(stream, &buf, 0, &count)) {
   case StdIO_Error:
      return DICTLL_ERROR;
   case StdIO_EOF:
      return DICTLL_EOF;
   case StdIO_Success:
      break;
   }
   Split(buf, count, name, value);
   *line = buf;
   return DICTLL_LINE;
}

// Returns where the next line starts, or NULL once `length` is 0. A last line without a line feed
// returns buffer + length, so a caller that subtracts what was consumed ends on the next call.
const char *
DictLL_UnmarshalLine(const char *buffer, size_t length, char **line, char **name,
                     char **value)
{
   *line = NULL;
   *name = NULL;
   *value = NULL;
   if (length == 0) {
      return NULL;
   }
   const char *nl = static_cast<const char *>(memchr(buffer, '\n', length));
   size_t lineLen = nl != NULL ? (size_t)(nl - buffer) : length;
   const char *next = nl != NULL ? nl + 1 : buffer + length;
   if (lineLen > 0 && buffer[lineLen - 1] == '\r') {
      lineLen--;
   }
   Split(buffer, lineLen, name, value);
   *line = CopyBytes(buffer, lineLen);
   return next;
}

bool
DictLL_MarshalLine(DynBuf *output, const char *name, const char *value)
{
   uint32_t before = output->size;
   bool ok = true;
   if (name != NULL) {
      static const char kHex[] = "0123456789abcdef";
      ok = DynBuf_Append(output, name, strlen(name)) && DynBuf_Append(output, " = \"", 4);
      const char *v = value != NULL ? value : "";
      const char *run = v;
      // Plain bytes are collected into a run and appended together. For "x#y" the "#" flushes "x"
      // and adds "|23", then the closing NUL flushes "y" and ends the loop.
      for (const char *p = v; ok; p++) {
         unsigned char c = (unsigned char)*p;
         if (c != '\0' && !NeedsEscape(c)) {
            continue;
         }
         ok = DynBuf_Append(output, run, (size_t)(p - run));
         if (!ok || c == '\0') {
            break;
         }
         char esc[3] = {kEscapeChar, kHex[c >> 4], kHex[c & 0xf]};
         ok = DynBuf_Append(output, esc, sizeof esc);
         run = p + 1;
      }
      ok = ok && DynBuf_Append(output, "\"\n", 2);
   } else {
      ok = (value == NULL || DynBuf_Append(output, value, strlen(value))) &&
           DynBuf_Append(output, "\n", 1);
   }
   // Drops a half-built line, so on failure the buffer keeps just what it held before the call.
   if (!ok) {
      DynBuf_SetSize(output, before);
   }
   return ok;
}

bool
DictLL_WriteLine(FILE *stream, const char *name, const char *value)
{
   DynBuf buf;
   DynBuf_Init(&buf);
   if (!DictLL_MarshalLine(&buf, name, value)) {
      DynBuf_Destroy(&buf);
      errno = ENOMEM;
      return false;
   }
   // On a buffered stream success means only that stdio took the bytes; a device error may not
   // show until a flush or close.
   bool ok = fwrite(DynBuf_Get(&buf), 1, DynBuf_GetSize(&buf), stream) == DynBuf_GetSize(&buf);
   DynBuf_Destroy(&buf);
   return ok;
}
