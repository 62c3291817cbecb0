/*
 * base64.h --
 *
 *    Base64 of RFC 4648: the alphabet "A"-"Z", "a"-"z", "0"-"9", "+", "/",
 *    and "=" padding to a multiple of four characters.  The encoder writes no
 *    line breaks.  The decoder skips white space (the C library's isspace in
 *    the "C" locale), ends at a NUL or the first "=", and refuses any other
 *    byte outside the alphabet; bits left over at the end are dropped and
 *    the number of "=" characters is not checked.
 *
 *    Sizes: the encoding of n bytes takes (n + 2) / 3 * 4 characters; the
 *    encoder also writes a NUL after them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

/*
 * Writes the encoding of `src` and a NUL into `dst`.  False, with nothing
 * written and *dstSize 0, when `dst` cannot hold the encoding and its NUL.
 * *dstSize receives the length without the NUL.
 */
bool Base64_Encode(const uint8_t *src, size_t srcSize, char *dst, size_t dstMax, size_t *dstSize);
/*
 * Decodes the NUL-terminated text `src` into `dst`.  False on a byte
 * outside the alphabet or when `dst` is full before the text ends; what was
 * written by then is not to be used.  *dstSize receives the bytes written.
 */
bool Base64_Decode(const char *src, uint8_t *dst, size_t dstMax, size_t *dstSize);
/* True when each of the `srcLength` bytes is a letter, digit, "+", "/" or "=". */
bool Base64_ValidEncoding(const char *src, size_t srcLength);
/* The encoded size of `srcLength` bytes, terminator included. */
size_t Base64_EncodedLength(const uint8_t *src, size_t srcLength);
/* Room enough for decoding `srcLength` characters of `src` (padding counted). */
size_t Base64_DecodedLength(const char *src, size_t srcLength);

/*
 * Allocating forms.  The results are heap blocks the caller frees.  On
 * failure (memory, or invalid text for decoding) the out pointer is NULL
 * (and the out length 0) and nothing is left allocated.
 */
bool Base64_EasyEncode(const uint8_t *src, size_t srcLength, char **target);
bool Base64_EasyDecode(const char *src, uint8_t **target, size_t *targSize);
