/*
 * codeset.h --
 *
 *    Conversion between the current locale's code set, UTF-8 and UTF-16
 *    through the C library's iconv.  Code-set names are iconv names
 *    ("UTF-8", "UTF-16LE", "UTF-16BE", "UTF-16" with iconv's own byte order
 *    and mark); the current code set is nl_langinfo(CODESET) of the
 *    process's locale.
 *
 *    The allocating conversions hand out a heap block the caller frees,
 *    followed by a terminator of 4 zero bytes when the target may be a wide
 *    encoding (UTF-16 or the current code set) and 1 zero byte for UTF-8;
 *    the reported length excludes the terminator.  On failure nothing is
 *    written to the out arguments and nothing stays allocated.
 *
 *    Conversions out of the current code set, and into it from UTF-8, are
 *    lenient: input that cannot be converted (invalid, unconvertible or
 *    truncated at the end) ends the result early instead of failing it (a
 *    message is better shown cut than not at all).  The others fail on such
 *    input.  All of them fail when memory runs out or iconv knows no
 *    conversion between the two code sets.
 */
#pragma once

#include <stddef.h>

#include "dynbuf.h"

/*
 * Appends the conversion of `bufIn` to `db` (no terminator).  On failure
 * the bytes converted so far stay appended.
 */
bool CodeSet_GenericToGenericDb(const char *codeIn, const char *bufIn, size_t sizeIn,
                                const char *codeOut, DynBuf *db);
bool CodeSet_Utf16leToUtf8Db(const char *bufIn, size_t sizeIn, DynBuf *db);

/* Lenient: a conversion error ends the text there. */
bool CodeSet_Utf8ToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_CurrentToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_CurrentToUtf16(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
/* Strict: a conversion error fails. */
bool CodeSet_Utf16leToUtf8(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf8ToUtf16le(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
bool CodeSet_Utf16beToCurrent(const char *bufIn, size_t sizeIn, char **bufOut, size_t *sizeOut);
