/*
 * Works on NUL-terminated texts and Strings: searching, copying, joining, splitting node paths and
 * turning numbers into text. The Concat overloads wrap raw texts as borrowed Strings and meet in
 * JoinBytes, so the size check sits in one place. LastPathName repeats SplitPath until nothing is
 * left. The number writers share Format, which builds the text in a stack buffer and copies it
 * out.
 */
#include "classlib/StringLib/stringLib.h"

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/StringLib/numbers.h"
#include "str.h"
#include "util.h"

namespace zel {
namespace StringLib {

int32_t
Length(const char *text)
{
   return String(String::Borrowed, text).GetLength();
}

bool
Equals(const char *a, const char *b)
{
   return strcmp(a, b) == 0;
}

int
Compare(const char *a, const char *b)
{
   return strcmp(a, b);
}

char *
Dup(const char *text)
{
   return CopyRange(text, 0, Length(text));
}

char *
CopyRange(const char *text, int32_t offset, int32_t count)
{
   // Only negative values are refused. The caller must keep offset + count within the text, since
   // its length is not looked at.
   if (offset < 0 || count < 0) {
      throw NewIllegalArgumentException("CopyRange");
   }
   char *copy = new char[(size_t)count + 1];
   // With a count of 0 the text is not touched, so it may be null.
   if (count > 0) {
      memcpy(copy, text + offset, (size_t)count);
   }
   copy[count] = '\0';
   return copy;
}

/* Where the C library found something in `text`, or -1. */
static int32_t
OffsetIn(const char *text, const char *found)
{
   return found != nullptr ? (int32_t)(found - text) : -1;
}

int32_t
IndexOf(const char *text, char c)
{
   // strchr also matches the terminator, so searching for NUL gives the text's length, not -1.
   return OffsetIn(text, strchr(text, c));
}

int32_t
IndexOf(const char *text, const char *needle)
{
   return OffsetIn(text, strstr(text, needle));
}

int32_t
LastIndexOf(const char *text, char c)
{
   return OffsetIn(text, strrchr(text, c));
}

int32_t
LastIndexOf(const char *text, const char *needle)
{
   String s(String::Borrowed, text != nullptr ? text : "");
   return s.LastIndexOf(needle != nullptr ? needle : "");
}

char *
NewArray(size_t count)
{
   return new char[count];
}

char *
NewZeroedArray(size_t count)
{
   // The empty parentheses zero the array; NewArray leaves its bytes unset.
   return new char[count]();
}

void
DeleteArray(char *array)
{
   delete[] array;
}

void *
Malloc(size_t size)
{
   return Util_SafeMalloc(size);
}

void
Free(void *block)
{
   free(block);
}

static char *
JoinBytes(const char *a, int32_t aLength, const char *b, int32_t bLength)
{
   // Added in 64 bits, because two int32 lengths can sum past INT32_MAX.
   int64_t total = (int64_t)aLength + bLength;
   if (total > INT32_MAX) {
      throw NewRuntimeException("Concat: text too long");
   }
   char *joined = new char[(size_t)total + 1];
   // memcpy must not be given a null pointer even for zero bytes, so an empty side is skipped.
   if (aLength > 0) {
      memcpy(joined, a, (size_t)aLength);
   }
   if (bLength > 0) {
      memcpy(joined + aLength, b, (size_t)bLength);
   }
   joined[total] = '\0';
   return joined;
}

char *
Concat(const String &a, const String &b)
{
   return JoinBytes(a.GetData(), a.GetLength(), b.GetData(), b.GetLength());
}

char *
Concat(const char *a, const char *b)
{
   return Concat(String(String::Borrowed, a), String(String::Borrowed, b));
}

void
Concat(const String &a, const String &b, String &target)
{
   char *joined = Concat(a, b);   // refuses a total past INT32_MAX
   // The joined text and its length are both ready before the target changes, so target may be a
   // or b itself.
   int32_t length = a.GetLength() + b.GetLength();
   target.AssignAdopt(String::Owned, joined, length);
}

void
Concat(const String &a, const char *b, String &target)
{
   Concat(a, String(String::Borrowed, b), target);
}

void
Concat(const char *a, const String &b, String &target)
{
   Concat(String(String::Borrowed, a), b, target);
}

void
Concat(const char *a, const char *b, String &target)
{
   Concat(String(String::Borrowed, a), String(String::Borrowed, b), target);
}

// For "/a[2]/b" the name is "a", the index 2 and the rest "b". No "/" is needed after the bracket:
// "a[2]b" splits the same way.
void
SplitPath(const String &path, String &name, int32_t &index, String &rest)
{
   const char *data = path.GetData();
   int32_t length = path.GetLength();
   int32_t pos = 0;
   while (pos < length && data[pos] == '/') {
      pos++;
   }
   if (pos == length) {
      name.AssignEmpty();
      rest.AssignEmpty();
      return;
   }
   int32_t nameStart = pos;
   while (pos < length && data[pos] != '/' && data[pos] != '[') {
      pos++;
   }
   int32_t nameEnd = pos;
   int32_t stepIndex = 0;
   if (pos < length && data[pos] == '[') {
      int32_t open = pos + 1;
      int32_t close = open;
      // A "/" inside the brackets belongs to the index, so "a[1/2]" makes ParseInt throw with "/2"
      // as the rest.
      while (close < length && data[close] != ']') {
         close++;
      }
      if (close == length) {
         throw new NumberRangeException();
      }
      // Parsed before any output is assigned, so when it throws, name, index and rest are as they
      // were.
      stepIndex = ParseInt(data + open, close - open);
      pos = close + 1;
   }
   while (pos < length && data[pos] == '/') {
      pos++;
   }
   name.Assign(String::Borrowed, data + nameStart, nameEnd - nameStart);
   index = stepIndex;
   if (pos == length) {
      rest.AssignEmpty();
   } else {
      rest.Assign(String::Borrowed, data + pos, length - pos);
   }
}

// Trailing "/" are dropped by SplitPath, so "a/b[2]/c/" gives "c"; an empty path gives an empty
// name. The name is borrowed, not copied, so the path's text must outlive it.
void
LastPathName(const String &path, String &name)
{
   String rest(String::Borrowed, path);
   String step;
   int32_t index = 0;
   name.AssignEmpty();
   while (!rest.IsEmpty()) {
      String next;
      SplitPath(rest, step, index, next);
      name.Assign(String::Borrowed, step);
      rest.Assign(String::Borrowed, next);
   }
}

int32_t
Hash(const char *data, int32_t length)
{
   uint32_t h = 0;
   for (int32_t i = 0; i < length; i++) {
      // The signed char cast gives byte 0xFF the value -1 whether or not plain char is signed.
      // "ab" hashes to 97 * 31 + 98 = 3105.
      h = h * 31u + (uint32_t)(int32_t)(signed char)data[i];
   }
   // Clearing the top bit keeps the result non-negative, so a caller can take it modulo a table
   // size and use it as an index.
   return (int32_t)(h & 0x7fffffffu);
}

/* Every number fits easily: 64 bytes hold any of the formats below. */
static void
Format(String &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

static void
Format(String &out, const char *fmt, ...)
{
   char buffer[64];
   va_list args;
   va_start(args, fmt);
   int length = Str_Vsnprintf(buffer, sizeof buffer, fmt, args);
   va_end(args);
   // A negative result is no length, so the text in the buffer is measured instead.
   out.Assign(String::Copy, buffer, length < 0 ? (int32_t)strlen(buffer) : length);
}

void
IdentityString(String &out, const void *object, const char *className)
{
   String address;
   FromPointer(address, object);
   String withAt;
   Concat(className, "@", withAt);
   Concat(withAt, address, out);
}

void
FromInt(String &out, int32_t value)
{
   Format(out, "%d", value);
}

void
FromUnsigned(String &out, uint32_t value)
{
   Format(out, "%u", value);
}

// Zero-filled to eight digits: 255 gives "000000ff".
void
FromHex(String &out, uint32_t value)
{
   Format(out, "%08x", value);
}

void
FromPointer(String &out, const void *value)
{
   Format(out, "%8p", value);
}

void
FromInt64(String &out, int64_t value)
{
   // int64_t may be long or long long depending on the platform; the cast matches it to %lld.
   Format(out, "%lld", (long long)value);
}

void
FromHex64(String &out, uint64_t value)
{
   Format(out, "%016llx", (unsigned long long)value);
}

// Always six decimals: 0.5 gives "0.500000".
void
FromFloat(String &out, float value)
{
   /* "%f" of the largest float takes 46 characters. */
   Format(out, "%f", (double)value);
}

} // namespace StringLib
} // namespace zel
