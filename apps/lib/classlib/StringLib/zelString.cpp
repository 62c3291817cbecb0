/*
 * Holds a run of bytes as pointer and length and decides, for each way of filling it, whether to
 * copy the bytes, take over their array or just point at them. The constructors other than the
 * move one start from the default one and then run an assignment routine, so construction and
 * reassignment share one path. mKind tells Free whether to delete mBuffer, while comparisons and
 * searches read only mData and mLength. They settle empty operands without touching the bytes,
 * because an empty string may have null data.
 */
#include "classlib/StringLib/zelString.h"

#include <climits>
#include <cstring>

#include "classlib/exceptions.h"
#include "classlib/StringLib/stringLib.h"

namespace zel {

static const char gEmpty[] = "";

const char *
String::EmptyLiteral()
{
   return gEmpty;
}

// Null counts as length 0. The size is checked before the cast, which would turn a larger value
// into a wrong, possibly negative length.
static int32_t
TextLength(const char *text)
{
   if (text == nullptr) {
      return 0;
   }
   size_t length = strlen(text);
   if (length > INT32_MAX) {
      throw NewRuntimeException("String: text too long");
   }
   return (int32_t)length;
}

// The other constructors delegate here because Free reads mKind and mBuffer, which need valid
// values before an assignment runs.
String::String()
   : mKind(Borrowed), mData(nullptr), mBuffer(nullptr), mLength(0)
{
}

String::String(Kind kind, const char *text, int32_t length)
   : String()
{
   Assign(kind, text, length);
}

String::String(Kind kind, const char *text)
   : String()
{
   Assign(kind, text, TextLength(text));
}

String
String::Adopt(Kind kind, char *text, int32_t length)
{
   String s;
   s.AssignAdopt(kind, text, length);
   return s;
}

String::String(Kind kind, String &other)
   : String()
{
   Transfer(kind, other);
}

String::String(Kind kind, const String &other)
   : String()
{
   FromConst(kind, other);
}

String::String(const String &other)
   : String()
{
   FromConst(Copy, other);
}

// The source loses mBuffer and its Owned kind, so just one of the two strings deletes the array.
String::String(String &&other) noexcept
   : String()
{
   if (other.mKind == Owned) {
      mKind = Owned;
      mData = other.mData;
      mBuffer = other.mBuffer;
      mLength = other.mLength;
      other.mKind = Borrowed;
      other.mBuffer = nullptr;
   } else {
      mData = other.mData;
      mLength = other.mLength;
   }
}

String::~String()
{
   Free();
}

String &
String::operator=(const String &other)
{
   if (this != &other) {
      FromConst(Copy, other);
   }
   return *this;
}

String &
String::operator=(String &&other) noexcept
{
   if (this != &other) {
      Free();
      mKind = other.mKind;
      mData = other.mData;
      mBuffer = other.mBuffer;
      mLength = other.mLength;
      other.mKind = Borrowed;
      other.mBuffer = nullptr;
   }
   return *this;
}

void
String::Free()
{
   if (mKind == Owned) {
      delete[] mBuffer;
   }
   mKind = Borrowed;
   mBuffer = nullptr;
   mData = nullptr;
   mLength = 0;
}

// Overwrites mBuffer without deleting it, so an owned array must be freed or handed over first.
void
String::SetBorrowed(const char *text, int32_t length)
{
   mKind = Borrowed;
   mData = text;
   mBuffer = nullptr;
   mLength = length;
}

void
String::SetCopy(const char *text, int32_t length)
{
   if (text == nullptr) {
      SetBorrowed(nullptr, 0);
   } else if (length == 0) {
      // An empty copy needs no allocation, so it ends up Borrowed although a copy was asked for.
      SetBorrowed(gEmpty, 0);
   } else {
      char *copy = new char[(size_t)length + 1];
      memcpy(copy, text, (size_t)length);
      copy[length] = '\0';
      mKind = Owned;
      mData = copy;
      mBuffer = copy;
      mLength = length;
   }
}

// Builds the result in a separate string and moves it in last, so this string keeps its old value
// if the allocation throws. Owned copies just as Copy does, since a const text cannot be taken
// over.
void
String::Assign(Kind kind, const char *text, int32_t length)
{
   if (length < 0) {
      throw NewIllegalArgumentException("String: negative length");
   }
   /* The text may be our own bytes: copy before freeing them. */
   String fresh;
   if (kind == Borrowed) {
      fresh.SetBorrowed(text, text != nullptr ? length : 0);
   } else {
      fresh.SetCopy(text, length);
   }
   *this = static_cast<String &&>(fresh);
}

void
String::Assign(Kind kind, const char *text)
{
   Assign(kind, text, TextLength(text));
}

void
String::AssignAdopt(Kind kind, char *text, int32_t length)
{
   if (kind == Copy) {
      Assign(Copy, text, length);
      return;
   }
   if (length < 0) {
      throw NewIllegalArgumentException("String: negative length");
   }
   // Without this branch Free would delete the very array being adopted. With Borrowed the string
   // gives up ownership but goes on reading the bytes, so deleting the array falls to the caller.
   if (text == mBuffer && mKind == Owned) {
      /* Adopting our own array: keep it, only the length may change. */
      mKind = kind;
      mLength = length;
      if (kind != Owned) {
         mBuffer = nullptr;
      }
      return;
   }
   Free();
   mKind = kind;
   mData = text;
   mBuffer = kind == Owned ? text : nullptr;
   mLength = text != nullptr ? length : 0;
}

// The array moves only when Owned is asked for and the source owns one. Owned from a borrowed
// source, and Copy from either, make a fresh copy and leave the source as it was.
void
String::Transfer(Kind kind, String &other)
{
   if (this == &other) {
      return;
   }
   if (kind == Borrowed) {
      if (other.mLength == 0) {
         Free();
         SetBorrowed(gEmpty, 0);
      } else {
         const char *data = other.mData;
         int32_t length = other.mLength;
         Free();
         SetBorrowed(data, length);
      }
   } else if (kind == Owned && other.mKind == Owned) {
      Free();
      mKind = Owned;
      mData = other.mData;
      mBuffer = other.mBuffer;
      mLength = other.mLength;
      other.mKind = Borrowed;
      other.mBuffer = nullptr;
   } else {
      Assign(Copy, other.mData, other.mLength);
   }
}

void
String::FromConst(Kind kind, const String &other)
{
   if (this == &other && kind != Borrowed) {
      return;
   }
   if (other.mLength == 0) {
      Free();
      // Null data survives only when borrowing; a copy of a string without text gets the empty
      // literal instead.
      SetBorrowed(other.mData == nullptr && kind == Borrowed ? nullptr : gEmpty, 0);
   } else if (kind == Borrowed) {
      const char *data = other.mData;
      int32_t length = other.mLength;
      if (this != &other) {
         Free();
      } else {
         /* Borrowing from oneself keeps one's own array alive. */
         return;
      }
      SetBorrowed(data, length);
   } else {
      Assign(Copy, other.mData, other.mLength);
   }
}

void
String::Assign(Kind kind, String &other)
{
   Transfer(kind, other);
}

void
String::Assign(Kind kind, const String &other)
{
   FromConst(kind, other);
}

void
String::AssignEmpty()
{
   Free();
   SetBorrowed(gEmpty, 0);
}

const String &
String::CheckIndex(int32_t index) const
{
   // An index equal to the length passes as an end position: for length 5, 0 to 5 are accepted and
   // 6 throws. A pointer is thrown, so handlers must catch a pointer.
   if (index < 0 || index > mLength) {
      throw new IndexOutOfBoundsException();
   }
   return *this;
}

void
String::Substring(String &target, Kind kind, const String &source, int32_t begin, int32_t end)
{
   if (begin < 0 || begin > end) {
      String text;
      StringLib::FromInt(text, begin);
      throw new IndexOutOfBoundsException(text);
   }
   if (end >= source.mLength) {
      String text;
      StringLib::FromInt(text, end);
      throw new IndexOutOfBoundsException(text);
   }
   // The included end adds one: in "hello", begin 1 and end 3 give 3 - 1 + 1 = 3 bytes, "ell". An
   // empty range cannot be expressed, and an empty source fails the checks above for every range.
   target.Assign(kind == Borrowed ? Borrowed : Copy, source.mData + begin, end - begin + 1);
}

// The caller must delete[] the result. A string that gave up its own array still reads it, and so
// must not be read after that.
char *
String::Detach()
{
   if (mKind == Owned) {
      char *array = mBuffer;
      mKind = Borrowed;
      mBuffer = nullptr;
      return array;
   }
   return Duplicate();
}

char *
String::Duplicate() const
{
   return StringLib::CopyRange(mData != nullptr ? mData : gEmpty, 0, mLength);
}

int
String::Compare(const String &a, const String &b)
{
   if (a.mLength == b.mLength) {
      return a.mLength == 0 ? 0 : strncmp(a.mData, b.mData, (size_t)a.mLength);
   }
   // The common prefix decides first, then the length: "ab" against "abc" compares 2 bytes, finds
   // them equal and returns -1.
   int32_t shorter = a.mLength < b.mLength ? a.mLength : b.mLength;
   int result = shorter == 0 ? 0 : strncmp(a.mData, b.mData, (size_t)shorter);
   if (result != 0) {
      return result;
   }
   return a.mLength < b.mLength ? -1 : 1;
}

bool
String::RegionMatches(int32_t offset, const char *text, int32_t count) const
{
   // The sum is taken in 64 bits because offset 2147483647 plus count 1 would overflow an int32_t.
   if (offset < 0 || count < 0 || (int64_t)offset + count > mLength) {
      return false;
   }
   return count == 0 || strncmp(mData + offset, text, (size_t)count) == 0;
}

int
String::CompareN(const String &other, int32_t count) const
{
   /* strncmp stops at a NUL; past a borrowed text's end there may be none,
    * so stay within both lengths and let the shorter one compare lower. */
   int32_t limit = count;
   int32_t shorter = mLength < other.mLength ? mLength : other.mLength;
   // Here the count reaches past the shorter string, so lengths can decide: "ab" against "abc"
   // gives -1 for count 3. Count 2 skips this branch and gives 0, as does a zero or negative
   // count.
   if (limit > shorter) {
      int result = shorter == 0 ? 0 : strncmp(mData, other.mData, (size_t)shorter);
      if (result != 0 || mLength == other.mLength) {
         return result;
      }
      return mLength < other.mLength ? -1 : 1;
   }
   return limit <= 0 ? 0 : strncmp(mData, other.mData, (size_t)limit);
}

int
String::CompareN(const char *text, int32_t count) const
{
   String other(Borrowed, text);
   return CompareN(other, count);
}

int32_t
String::IndexOf(char c, int32_t start) const
{
   if (start < 0) {
      start = 0;
   }
   for (int32_t i = start; i < mLength; i++) {
      if (mData[i] == c) {
         return i;
      }
   }
   return -1;
}

int32_t
String::IndexOf(const String &needle) const
{
   if (needle.mLength == 0) {
      return 0;
   }
   if (needle.mLength > mLength) {
      return -1;
   }
   // The last start tried is where the needle still fits, 3 for length 5 and needle length 2,
   // which keeps memcmp inside both texts.
   for (int32_t i = 0; i <= mLength - needle.mLength; i++) {
      if (memcmp(mData + i, needle.mData, (size_t)needle.mLength) == 0) {
         return i;
      }
   }
   return -1;
}

int32_t
String::IndexOf(const char *needle) const
{
   return IndexOf(String(Borrowed, needle));
}

// Finds the first byte of this string that occurs in the set; the order within the set does not
// matter, and an empty set gives -1.
int32_t
String::IndexOfAny(const String &set) const
{
   for (int32_t i = 0; i < mLength; i++) {
      if (set.IndexOf(mData[i]) >= 0) {
         return i;
      }
   }
   return -1;
}

int32_t
String::IndexOfAny(const char *set) const
{
   return IndexOfAny(String(Borrowed, set));
}

int32_t
String::LastIndexOf(char c) const
{
   for (int32_t i = mLength - 1; i >= 0; i--) {
      if (mData[i] == c) {
         return i;
      }
   }
   return -1;
}

int32_t
String::LastIndexOf(const String &needle) const
{
   if (needle.mLength > mLength) {
      return -1;
   }
   // An empty needle matches at the end, so the result is the length and not the index of a byte.
   if (needle.mLength == 0) {
      return mLength;
   }
   // Walking down makes the first hit the rightmost: "ab" in "abab" starts at 4 - 2 = 2 and
   // returns 2.
   for (int32_t i = mLength - needle.mLength; i >= 0; i--) {
      if (memcmp(mData + i, needle.mData, (size_t)needle.mLength) == 0) {
         return i;
      }
   }
   return -1;
}

int32_t
String::LastIndexOf(const char *needle) const
{
   return LastIndexOf(String(Borrowed, needle));
}

} // namespace zel
