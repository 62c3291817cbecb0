/*
 * strutil.h --
 *
 *    Splitting a string into delimiter-separated tokens, and numbers from
 *    text.  The index of a scan is a byte offset into the string, never
 *    past its end; after a token it rests on the delimiter that ended it
 *    (or the end), so the next call skips that delimiter.
 */
#pragma once

#include <stdint.h>

/*
 * The next token at or after *index: delimiter characters are skipped,
 * and the token runs to the next delimiter or the end.  A new heap string
 * the caller frees, or NULL (with *index at the end) when only delimiters
 * remain.
 */
char *StrUtil_GetNextToken(unsigned int *index, const char *str, const char *delimiters);
/*
 * The next token as a number (see StrUtil_StrToInt); without a token,
 * *ok is false and the value 0.
 */
int32_t StrUtil_GetNextIntToken(bool *ok, unsigned int *index, const char *str,
                                const char *delimiters);
/*
 * strtol with base 0 (decimal, "0x" hexadecimal, leading "0" octal;
 * leading white space allowed).  *ok is true exactly when nothing follows
 * the number and the number fits in 32 bits.
 */
int32_t StrUtil_StrToInt(bool *ok, const char *str);
