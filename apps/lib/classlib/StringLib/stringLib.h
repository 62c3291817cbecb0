/*
 * stringLib.h --
 *
 *    zel::StringLib: functions on NUL-terminated texts and on zel::String
 *    values: searching, comparing, joining, node-path steps, numbers to
 *    text, hashing and the identity text of library objects.
 *
 *    Every returned array belongs to the caller and is freed with delete[]
 *    (DeleteArray); Malloc blocks are freed with Free.  Functions that fill
 *    an output string leave it owning its text.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "classlib/StringLib/zelString.h"

namespace zel {
namespace StringLib {

/* Texts. */
int32_t Length(const char *text);
bool Equals(const char *a, const char *b);
int Compare(const char *a, const char *b);
char *Dup(const char *text);
/* count bytes at offset, and a NUL. */
char *CopyRange(const char *text, int32_t offset, int32_t count);
int32_t IndexOf(const char *text, char c);
int32_t IndexOf(const char *text, const char *needle);
int32_t LastIndexOf(const char *text, char c);
/* Null counts as empty; an empty needle is found at the text's length. */
int32_t LastIndexOf(const char *text, const char *needle);

char *NewArray(size_t count);
char *NewZeroedArray(size_t count);
void DeleteArray(char *array);
/* The process heap; running out of memory ends the process. */
void *Malloc(size_t size);
void Free(void *block);

/* Joining: a new array, or the target made to own the joined text.  Null
 * texts count as empty. */
char *Concat(const String &a, const String &b);
char *Concat(const char *a, const char *b);
void Concat(const String &a, const String &b, String &target);
void Concat(const String &a, const char *b, String &target);
void Concat(const char *a, const String &b, String &target);
void Concat(const char *a, const char *b, String &target);

/*
 * One step of a node path such as "a/b[2]/c": leading "/" are skipped, the
 * name runs to the next "/" or "[", an index in brackets is read as a
 * decimal number (0 without brackets or for "[]"), and the "/" after the
 * step are skipped.  Name and rest borrow from the path.  A path of only
 * "/" gives an empty name and rest and leaves the index as it was.  A "["
 * without "]" throws NumberRangeException.
 */
void SplitPath(const String &path, String &name, int32_t &index, String &rest);
/* The name of the path's last step. */
void LastPathName(const String &path, String &name);

/* 31 * h + (signed) byte over the bytes, wrapping; the top bit cleared. */
int32_t Hash(const char *data, int32_t length);

/* "<className>@<%8p of object>". */
void IdentityString(String &out, const void *object, const char *className);

/* Numbers to text. */
void FromInt(String &out, int32_t value);
void FromUnsigned(String &out, uint32_t value);
void FromHex(String &out, uint32_t value);
void FromPointer(String &out, const void *value);
void FromInt64(String &out, int64_t value);
void FromHex64(String &out, uint64_t value);
void FromFloat(String &out, float value);

} // namespace StringLib
} // namespace zel
