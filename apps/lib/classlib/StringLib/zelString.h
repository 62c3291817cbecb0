/*
 * zelString.h --
 *
 *    zel::String: the text value of the class library.  A string either
 *    owns a NUL-terminated array (kind Owned) or borrows bytes owned
 *    elsewhere (kind Borrowed), which need not be followed by a NUL: every
 *    operation works on data and length.  Kind Copy is never stored; it asks
 *    a constructor or an assignment for a private copy.  An empty string made
 *    from an empty source borrows the shared empty literal.
 *
 *    Lengths are int32; a text that would be longer throws
 *    zel::RuntimeException.  An owned array is freed with delete[] when the
 *    string is destroyed or reassigned.  A borrowed string is valid only as
 *    long as its owner keeps the bytes.
 *
 *    Transferring from an owned string moves its array: the source is left
 *    borrowing the same bytes, so it stays readable but frees nothing.
 */
#pragma once

#include <cstdint>

namespace zel {

class String
{
public:
   enum Kind {
      Owned = 1,
      Borrowed = 2,
      Copy = 3,
   };

   /* A borrowed string with no text. */
   String();
   /* Copying form: Borrowed points at the text, any other kind copies it. */
   String(Kind kind, const char *text, int32_t length);
   /* The copying form over a NUL-terminated text. */
   String(Kind kind, const char *text);
   /* Adopting form: Copy copies; Owned takes over an array made with new[]
    * (it must hold a NUL after `length` bytes); Borrowed borrows. */
   static String Adopt(Kind kind, char *text, int32_t length);
   /* Transferring form (see above). */
   String(Kind kind, String &other);
   /* From a constant string: Borrowed points at its text, other kinds copy. */
   String(Kind kind, const String &other);
   /* A private copy. */
   String(const String &other);
   /* Transfers: takes the other's array when it owns one. */
   String(String &&other) noexcept;
   ~String();

   String &operator=(const String &other);
   String &operator=(String &&other) noexcept;

   void Assign(Kind kind, const char *text, int32_t length);
   void Assign(Kind kind, const char *text);
   void AssignAdopt(Kind kind, char *text, int32_t length);
   void Assign(Kind kind, String &other);
   void Assign(Kind kind, const String &other);
   /* Frees the old array and borrows the empty literal. */
   void AssignEmpty();

   Kind GetKind() const { return mKind; }
   const char *GetData() const { return mData; }
   int32_t GetLength() const { return mLength; }
   bool IsEmpty() const { return mLength == 0; }

   /* This string when 0 <= index <= length; IndexOutOfBoundsException
    * without message otherwise. */
   const String &CheckIndex(int32_t index) const;
   /* target := source bytes begin..end, end included.  Borrowed points into
    * the source, other kinds copy.  Needs 0 <= begin <= end < length, else
    * IndexOutOfBoundsException with the bad index (begin first) as message;
    * the target keeps its value then. */
   static void Substring(String &target, Kind kind, const String &source,
                         int32_t begin, int32_t end);
   /* The owned array handed to the caller (the string then borrows it), or
    * a new NUL-terminated copy when the string borrows. */
   char *Detach();
   /* A new NUL-terminated copy. */
   char *Duplicate() const;

   static int Compare(const String &a, const String &b);
   bool RegionMatches(int32_t offset, const char *text, int32_t count) const;
   int CompareN(const String &other, int32_t count) const;
   int CompareN(const char *text, int32_t count) const;

   int32_t IndexOf(char c, int32_t start = 0) const;
   int32_t IndexOf(const String &needle) const;
   int32_t IndexOf(const char *needle) const;
   int32_t IndexOfAny(const String &set) const;
   int32_t IndexOfAny(const char *set) const;
   int32_t LastIndexOf(char c) const;
   int32_t LastIndexOf(const String &needle) const;
   int32_t LastIndexOf(const char *needle) const;

   /* The shared empty literal. */
   static const char *EmptyLiteral();

private:
   void Free();
   void SetCopy(const char *text, int32_t length);
   void SetBorrowed(const char *text, int32_t length);
   void Transfer(Kind kind, String &other);
   void FromConst(Kind kind, const String &other);

   Kind mKind;
   const char *mData;
   char *mBuffer;
   int32_t mLength;
};

} // namespace zel
